// The compression engine over the simulated accelerator: requests prepared as the per-buffer
// path prepares them, every framing's stream read back with zlib and liblz4, stored blocks,
// block-metadata lists, the submission loop's limits and the order of completions.
#include "accel_fixture.h"

#include <lz4.h>
#include <lz4frame.h>
#include <zlib.h>

#include <random>

namespace {

// Runs CfCompressRequest against one simulated accelerator and proves the produced stream by
// decoding it again. Compress builds a request by hand in one of three buffer layouts, submits it,
// waits for its finishing and copies what the tests look at into an Outcome before releasing it;
// Decode then undoes the framing with zlib or liblz4. Tests steer the simulator beforehand through
// faults on submissions and knobs on completions, and compare call counts afterwards. Sessions
// must exist before a request is built, and a request's buffers, windows and lists must outlive
// its finishing.
const ULONG MdlTag = 0x206C644D; // 'Mdl '

// Steps through the 62 letters by 7 and shifts by one more every 61 bytes, so the text is
// repetitive enough to compress without being one plain repeated line. Byte 61, for example, takes
// letter (427 + 1) % 62 = 56. The same length always gives the same bytes.
std::vector<UCHAR> Text(size_t Length)
{
    static const char words[] = "the quick brown fox jumps over the lazy dog and keeps running ";
    std::vector<UCHAR> text(Length);
    for (size_t i = 0; i < Length; i++) {
        text[i] = (UCHAR)words[(i * 7 + i / 61) % (sizeof(words) - 1)];
    }
    return text;
}

// A fixed seed gives the same bytes on every run, so tests that depend on how little the noise
// shrinks stay repeatable.
std::vector<UCHAR> Noise(size_t Length, unsigned Seed = 7)
{
    std::mt19937 random(Seed);
    std::vector<UCHAR> noise(Length);
    for (UCHAR& byte : noise) {
        byte = (UCHAR)random();
    }
    return noise;
}

// Reads a little-endian value byte by byte, so it works at the unaligned offsets where length
// fields fall. The bytes 04 22 4D 18 give 0x184D2204. The casts come before the shifts because a
// top byte of 0x80 or more, as in a stored-block field, would not fit a signed int.
ULONG Get32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | (ULONG)Bytes[1] << 8 | (ULONG)Bytes[2] << 16 | (ULONG)Bytes[3] << 24;
}

// What a stream of the framing decodes to with the standard libraries; a malformed stream
// fails the test.
std::vector<UCHAR> Decode(INT Code, const std::vector<UCHAR>& Stream)
{
    std::vector<UCHAR> output;
    const UCHAR* at = Stream.data();
    const UCHAR* end = at + Stream.size();
    if (Code == CF_SETUP_LZ4_FRAME) {
        LZ4F_dctx* context = nullptr;
        EXPECT_FALSE(LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION)));
        std::vector<UCHAR> piece(1 << 20);
        // Starts nonzero so that the loop is entered; an empty stream leaves it at 1 and fails the
        // end-mark check below.
        size_t status = 1;
        while (at < end && status != 0) {
            size_t out = piece.size();
            size_t in = (size_t)(end - at);
            // The call replaces both sizes: out becomes the bytes produced and in the bytes
            // consumed. It returns 0 once the frame is complete, which ends the loop even if bytes
            // follow; the comparison of at with end then catches those.
            status = LZ4F_decompress(context, piece.data(), &out, at, &in, nullptr);
            EXPECT_FALSE(LZ4F_isError(status)) << LZ4F_getErrorName(status);
            if (LZ4F_isError(status)) {
                break;
            }
            output.insert(output.end(), piece.data(), piece.data() + out);
            at += in;
        }
        EXPECT_EQ(status, 0u) << "the frame ends with its end mark";
        EXPECT_EQ(at, end);
        LZ4F_freeDecompressionContext(context);
        return output;
    }
    // The other framings are sequences of independent chunks. Each pass decodes one, and read
    // tells how many stream bytes it took, so that the next pass starts exactly at the following
    // chunk.
    while (at < end) {
        size_t read = 0;
        switch (Code) {
        case CF_SETUP_DEFLATE_BLOCKS:
        case CF_SETUP_ZLIB:
        case CF_SETUP_MSZIP: {
            EXPECT_GE(end - at, 4);
            ULONG length = Get32(at);
            at += 4;
            EXPECT_LE(length, (size_t)(end - at));
            // The two bytes "CK" are counted by the length field but are not part of the deflate
            // data, so they are left out for Inflate and added to read again afterwards.
            size_t skip = Code == CF_SETUP_MSZIP ? 2 : 0;
            if (Code == CF_SETUP_MSZIP) {
                EXPECT_EQ(std::string((const char*)at, 2), "CK");
            }
            // zlib's window bits select the wrapper: 15 expects a zlib header and Adler-32, -15
            // raw deflate, and 16 + 15 a gzip header and trailer.
            read = Inflate(Code == CF_SETUP_ZLIB ? 15 : -15, at + skip, length - skip, output);
            EXPECT_EQ(read, length - skip) << "the length field covers the stream exactly";
            read += skip;
            break;
        }
        case CF_SETUP_GZIP:
        case CF_SETUP_GZIP_EXTRA:
            // No length field here: the end of the gzip member, trailer included, is where the
            // next chunk begins. An extra field is skipped by zlib as part of the header.
            read = Inflate(16 + 15, at, (size_t)(end - at), output);
            break;
        case CF_SETUP_RAW_DEFLATE:
            read = Inflate(-15, at, (size_t)(end - at), output);
            break;
        case CF_SETUP_LZ4S: {
            ULONG field = Get32(at);
            // The top bit marks a stored block and the remaining bits are its length, so the mark
            // has to be masked off before the value is used as a size.
            ULONG length = field & ~ACCEL_LZ4_STORED_BLOCK;
            at += 4;
            if ((field & ACCEL_LZ4_STORED_BLOCK) != 0) {
                output.insert(output.end(), at, at + length);
            } else {
                std::vector<UCHAR> block(1 << 20);
                int produced = LZ4_decompress_safe((const char*)at, (char*)block.data(), (int)length, (int)block.size());
                EXPECT_GE(produced, 0);
                // A failed decode returns a negative count; the clamp to 0 keeps it from forming a
                // range that ends before it begins.
                output.insert(output.end(), block.data(), block.data() + std::max(produced, 0));
            }
            read = length;
            break;
        }
        default:
            ADD_FAILURE() << "no such framing";
        }
        // Without this stop a chunk that takes no bytes would leave the position unchanged and the
        // loop would never end.
        if (read == 0) {
            ADD_FAILURE() << "a chunk of framing " << Code << " does not decode";
            break;
        }
        at += read;
    }
    return output;
}

// A request's finishing, waited for up to a minute of real time whatever the test clock runs at:
// only a request that never finishes meets the bound, however loaded the machine.
NTSTATUS WaitForFinishing(CfRequest* Request)
{
    LARGE_INTEGER timeout;
    // A negative timeout is relative and counts units of 100 ns: 600,000,000 of them are 60
    // seconds. Multiplying by the time scale cancels a faster test clock.
    timeout.QuadPart = -600000000LL * HylKernelGetTimeScale();
    return KeWaitForSingleObject(&Request->done, Executive, KernelMode, FALSE, &timeout);
}

// How a request's buffers are given to the engine.
enum class Layout {
    Windows,  // chunked, pipelined windows: the per-buffer path
    Mdls,     // chunked without windows: the queue path
    Whole,    // whole-buffer mode
};

// Result is what CfCompressRequest returned, Error what the request held after its finishing. They
// can differ: a completion that fails after the submitter has returned leaves Result at 0 and
// shows only in Error. Crc64 has one record per chunk, left zero unless the records were asked
// for.
struct Outcome {
    INT Result;
    LONG Error;
    std::vector<UCHAR> Output;  // the produced bytes
    std::vector<ACCEL_CRC64_RESULTS> Crc64;
    ULONG SignalWindow;
    LONG Expected;
    LONG Completions;
    ULONG DestinationWindows;
};

class CfCompressEngine : public CfAccelTest {
protected:
    void SetUp() override
    {
        CfAccelTest::SetUp();
        Arrive(NewDevice(1, &Simulator), 0);
        // Calls on HYL_ACCEL_MACHINE are not tied to this test's device, so the count is taken as
        // a baseline and subtracted where a test compares mappings made with mappings given back.
        Released = Calls(HYL_ACCEL_MACHINE, 78);
    }

    // The full-ring test leaves the time scale at 1000. It goes back to 1 here, and injected pool
    // failures are cleared, before the base fixture tears down, so neither reaches the next test.
    void TearDown() override
    {
        HylKernelSetTimeScale(1);
        HylPoolClearFailure();
        CfAccelTest::TearDown();
    }

    // CfSessionCreate writes the new index into the setup buffer, and the lookup turns it into the
    // session record. CF_WHOLE_BUFFER as the chunk size gives a session that takes each buffer as
    // one chunk.
    CfSession* NewSession(INT Code, ULONG Chunk, ULONG MaxJobs = 32)
    {
        CfSetupBuffer setup = Setup(Code, Chunk, MaxJobs);
        EXPECT_EQ(CfSessionCreate(&setup), 0);
        return CfSessionLookup(setup.sessionIndex);
    }

    // Each Lock needs an Unlock after the request has finished, since the engine reads and writes
    // through these pages until then.
    static PMDL Lock(PVOID Address, ULONG Length)
    {
        PMDL mdl = IoAllocateMdl(Address, Length, FALSE, FALSE, nullptr);
        MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
        return mdl;
    }

    static void Unlock(PMDL Mdl)
    {
        // Requests in the Windows layout and empty requests never get MDLs, so null is an ordinary
        // argument. The pages are unlocked first because that needs the MDL the next call frees.
        if (Mdl != nullptr) {
            MmUnlockPages(Mdl);
            IoFreeMdl(Mdl);
        }
    }

    // Windows as the per-buffer path cuts them: one source window per chunk, destination
    // windows of a chunk and a page, the last folded into the one before when under a page.
    static void CutWindows(PUCHAR Source, ULONG SourceLength, PUCHAR Destination, ULONG Capacity, ULONG Chunk,
        ULONG Chunks, std::vector<CfBufferWindow>& Sources, std::vector<CfBufferWindow>& Destinations)
    {
        for (ULONG k = 0; k < Chunks; k++) {
            ULONG offset = k * Chunk;
            // The last window is only as long as the rest of the source: 10,000 bytes in chunks of
            // 4096 give windows of 4096, 4096 and 1808.
            Sources.push_back({nullptr, Source + offset, nullptr, std::min(Chunk, SourceLength - offset), offset, 0});
        }
        // Chunks of 4096 and a capacity of 20,000 give windows at 0 and 8192. The rest at 16,384
        // is 3616 bytes, less than a page, so the second window grows to 20,000 - 8192 = 11,808
        // bytes. With a capacity of 40,000 and enough chunks the rest is 7232 bytes and becomes a
        // fifth window.
        ULONG size = Chunk + 4096;
        for (ULONG k = 0; k < Chunks; k++) {
            ULONG offset = k * size;
            if (offset + size < Capacity) {
                Destinations.push_back({nullptr, Destination + offset, nullptr, size, offset, 0});
                continue;
            }
            ULONG length = Capacity - offset;
            if (k > 0 && length < 4096) {
                CfBufferWindow& previous = Destinations.back();
                previous.length = Capacity - previous.offset;
            } else {
                Destinations.push_back({nullptr, Destination + offset, nullptr, length, offset, 0});
            }
            // The window just cut or extended reaches the end of the destination. When the loop
            // runs out of chunks first, the end of a large destination stays without a window.
            break;
        }
    }

    // One compression as the per-buffer path will run it, waited for.
    Outcome Compress(CfSession* Session, std::vector<UCHAR> Source, ULONG Capacity, Layout Shape, bool Crc64 = false,
        HzBlockMetadata* List = nullptr)
    {
        std::vector<UCHAR> destination(Capacity);
        ULONG chunk = Session->setup.params.hwBufferSize;
        bool chunked = chunk != CF_WHOLE_BUFFER;
        ULONG length = (ULONG)Source.size();
        // Rounded up, so a partial last chunk counts: (10,000 + 4095) / 4096 = 3. A whole buffer
        // is one chunk, and an empty source has none in either mode.
        ULONG chunks = chunked ? (length + chunk - 1) / chunk : (length != 0 ? 1 : 0);
        auto* request = (CfRequest*)ExAllocateFromLookasideListEx(&Session->requestList);
        // An entry from a lookaside list can still hold an earlier request's contents, so every
        // field not set below has to be zeroed here.
        RtlZeroMemory(request, sizeof(*request));
        request->session = Session;
        request->processorMode = KernelMode;
        request->callerWaits = 1;
        request->compress = 1;
        // The finishing depends on this count, so it must be the number of chunks the engine will
        // submit; a request that stops early has it lowered to what really completed.
        request->expectedCompletions = (LONG)chunks;
        KeInitializeEvent(&request->done, NotificationEvent, FALSE);
        EXPECT_TRUE(CfRequestClaimGroup(request));
        request->sourceLength = length;
        request->destinationCapacity = Capacity;
        request->chunkSize = (LONG)chunk;
        request->chunked = chunked;
        request->nextDestinationWindow = 1;
        request->blockMetadata = List;
        request->blockMetadataEntries = List != nullptr ? List->blockCount : 0;
        // Sized once and never grown afterwards, because the request keeps a pointer into it while
        // chunks complete.
        std::vector<ACCEL_CRC64_RESULTS> crc(chunks);
        if (Crc64) {
            request->crc64Records = crc.data();
        }
        std::vector<CfBufferWindow> sources;
        std::vector<CfBufferWindow> destinations;
        if (Shape == Layout::Windows) {
            // The windows are all cut before their addresses are stored in the request: push_back
            // may move a vector's storage.
            CutWindows(Source.data(), length, destination.data(), Capacity, chunk, chunks, sources, destinations);
            request->sourceWindowCount = (ULONG)sources.size();
            request->sourceWindows = sources.data();
            request->destinationWindowCount = (ULONG)destinations.size();
            // An empty source gets neither MDLs nor an address. The engine must finish such a
            // request without touching a buffer.
            request->destinationWindows = destinations.data();
        } else if (length != 0) {
            request->sourceMdl = Lock(Source.data(), length);
            request->destinationMdl = Lock(destination.data(), Capacity);
            request->destinationAddress =
                (PUCHAR)MmGetSystemAddressForMdlSafe(request->destinationMdl, HighPagePriority | MdlMappingNoExecute);
        }

        Outcome outcome = {};
        outcome.Result = CfCompressRequest(request);
        // As the caller waits: for the finishing, which a stopped request gets once drained. The
        // count alone does not say the completions are done with the request.
        EXPECT_EQ(WaitForFinishing(request), STATUS_SUCCESS);
        // A stopped request was drained: its expected completions are what completed.
        EXPECT_EQ(request->completions, request->expectedCompletions);
        outcome.Error = request->error;
        outcome.SignalWindow = request->signalWindow;
        outcome.Expected = request->expectedCompletions;
        outcome.Completions = request->completions;
        outcome.DestinationWindows = request->destinationWindowCount;
        EXPECT_LE(request->produced, Capacity);
        // The clamp keeps a wrong produced count, reported by the line above, from reading past
        // the destination vector.
        outcome.Output.assign(destination.begin(), destination.begin() + std::min<ULONG>(request->produced, Capacity));
        outcome.Crc64 = crc;
        // Every window is passed, including those the engine did not get to lock when a request
        // stopped early.
        for (CfBufferWindow& window : sources) {
            CfWindowUnlock(&window);
        }
        for (CfBufferWindow& window : destinations) {
            CfWindowUnlock(&window);
        }
        Unlock(request->sourceMdl);
        Unlock(request->destinationMdl);
        // Last, because the MDL pointers above are still read from the request.
        CfRequestRelease(request);
        return outcome;
    }

    // A failed ASSERT leaves only this helper, not the test that called it. Count limits how many
    // completions the knob touches; HYL_ACCEL_ALWAYS lifts the limit.
    void Knob(HYL_ACCEL_COMPLETION_KNOB Which, LONG Value, ULONG Count)
    {
        ASSERT_EQ(HylAccelSetCompletionKnob(Simulator, Which, Value, Count), STATUS_SUCCESS);
    }

    ULONG Simulator = 0;
    ULONG64 Released = 0; // mappings given back before the test
};

TEST_F(CfCompressEngine, EveryFramingDecodesToItsInputInEveryLayout)
{
    // Text compresses; noise does not, so chunk outputs cross the 8 KiB destination windows.
    std::vector<UCHAR> input = Text(9000);
    std::vector<UCHAR> noise = Noise(12000);
    input.insert(input.end(), noise.begin(), noise.end());
    // The loop relies on the setup codes being consecutive from CF_SETUP_DEFLATE_BLOCKS to
    // CF_SETUP_LZ4S. The 21,000 bytes of input make six chunks of 4096, or one whole buffer.
    for (INT code = CF_SETUP_DEFLATE_BLOCKS; code <= CF_SETUP_LZ4S; code++) {
        for (Layout shape : {Layout::Windows, Layout::Mdls, Layout::Whole}) {
            SCOPED_TRACE(testing::Message() << "framing " << code << " layout " << (int)shape);
            CfSession* session = NewSession(code, shape == Layout::Whole ? CF_WHOLE_BUFFER : 4096);
            ASSERT_NE(session, nullptr);
            Outcome outcome = Compress(session, input, 40000, shape);
            ASSERT_EQ(outcome.Result, 0);
            ASSERT_EQ(outcome.Error, 0);
            EXPECT_EQ(Decode(code, outcome.Output), input);
            if (shape == Layout::Windows) {
                EXPECT_GT(outcome.DestinationWindows, 1u);
                EXPECT_GT(outcome.Output.size(), 8192u) << "the output crosses a window end";
            }
            CfSessionDestroyIndex((ULONG)session->slotIndex);
        }
    }
}

TEST_F(CfCompressEngine, HeadersGapsAndProducedCountsOfEachFraming)
{
    std::vector<UCHAR> input = Text(3000);
    struct Case {
        INT Code;
        std::vector<UCHAR> Head; // after the 4-byte length field where the framing has one
        bool HasLength;
    };
    const Case cases[] = {
        {CF_SETUP_DEFLATE_BLOCKS, {}, true},
        {CF_SETUP_ZLIB, {0x78, 0x01}, true},
        {CF_SETUP_MSZIP, {'C', 'K'}, true},
        {CF_SETUP_GZIP, {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF}, false},
        {CF_SETUP_GZIP_EXTRA, {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 12, 0, 'H', 'Z', 8, 0}, false},
        {CF_SETUP_RAW_DEFLATE, {}, false},
        {CF_SETUP_LZ4_FRAME, {0x04, 0x22, 0x4D, 0x18, 0x60, 0x60, 0x51}, false},
        {CF_SETUP_LZ4S, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code);
        CfSession* session = NewSession(c.Code, CF_WHOLE_BUFFER);
        Outcome outcome = Compress(session, input, 8192, Layout::Whole);
        ASSERT_EQ(outcome.Result, 0);
        const std::vector<UCHAR>& out = outcome.Output;
        size_t head = c.HasLength ? 4 : 0;
        ASSERT_GE(out.size(), head + c.Head.size());
        EXPECT_EQ(std::vector<UCHAR>(out.begin() + head, out.begin() + head + c.Head.size()), c.Head);
        if (c.HasLength) {
            // The length field counts everything behind it: the produced count is its end.
            EXPECT_EQ(Get32(out.data()), out.size() - 4);
        }
        if (c.Code == CF_SETUP_GZIP_EXTRA) {
            // The header is 10 fixed bytes, 2 for the extra length of 12, 4 for the subfield's
            // "HZ" and its length 8, then the input size at 16 and the compressed size at 20: 24
            // bytes in all. With the 8-byte trailer, 32 bytes of the member are not compressed
            // data.
            EXPECT_EQ(Get32(out.data() + 16), input.size());
            EXPECT_EQ(Get32(out.data() + 20), out.size() - 32);
        }
        if (c.Code == CF_SETUP_LZ4_FRAME) {
            EXPECT_EQ(Get32(out.data() + out.size() - 4), 0u);
            // A single block lies between the 7-byte frame header with its 4-byte size field and
            // the 4-byte end mark, so its size is the output less 15.
            EXPECT_EQ(Get32(out.data() + 7) & ~ACCEL_LZ4_STORED_BLOCK, out.size() - 7 - 4 - 4);
        }
        EXPECT_EQ(Decode(c.Code, out), input);
        CfSessionDestroyIndex((ULONG)session->slotIndex);
    }
}

TEST_F(CfCompressEngine, ThreeGzipChunksAreThreeMembersWithTheirOwnTrailers)
{
    std::vector<UCHAR> input = Text(10000);
    CfSession* session = NewSession(CF_SETUP_GZIP, 4096);
    Outcome outcome = Compress(session, input, 20000, Layout::Windows);
    ASSERT_EQ(outcome.Result, 0);
    const UCHAR* at = outcome.Output.data();
    const UCHAR* end = at + outcome.Output.size();
    ULONG members = 0;
    while (at < end) {
        std::vector<UCHAR> member;
        size_t read = Inflate(16 + 15, at, (size_t)(end - at), member);
        // A gzip header of 10 bytes and a trailer of 8 make 18, so a member with any data is
        // longer. It also keeps the trailer reads at read - 8 within the member.
        ASSERT_GT(read, 18u);
        ULONG offset = members * 4096;
        ULONG length = std::min<ULONG>(4096, (ULONG)input.size() - offset);
        EXPECT_EQ(member, std::vector<UCHAR>(input.begin() + offset, input.begin() + offset + length));
        // The trailer holds the CRC-32 and the length of this chunk alone, not of the input so
        // far. The third member covers 10,000 - 8192 = 1808 bytes.
        EXPECT_EQ(Get32(at + read - 8), crc32(0, input.data() + offset, length));
        EXPECT_EQ(Get32(at + read - 4), length);
        at += read;
        members++;
    }
    EXPECT_EQ(members, 3u);
}

TEST_F(CfCompressEngine, AHeaderThatStraddlesAWindowEndGoesOnInTheNextWindow)
{
    // Members of 4,000 bytes of noise are a little longer than their input: the third member's
    // 24-byte header begins shortly before the end of the first window, 8,096 bytes long.
    std::vector<UCHAR> input = Noise(12000);
    CfSession* session = NewSession(CF_SETUP_GZIP_EXTRA, 4000);
    Outcome outcome = Compress(session, input, 20000, Layout::Windows);
    ASSERT_EQ(outcome.Result, 0);
    const std::vector<UCHAR>& out = outcome.Output;
    std::vector<size_t> starts;
    // Each step uses the compressed size stored at offset 20 plus 32 bytes of header and trailer
    // to reach the next member.
    for (size_t at = 0; at < out.size(); at += Get32(out.data() + at + 20) + 32) {
        starts.push_back(at);
    }
    ASSERT_EQ(starts.size(), 3u);
    // Two members take 2 * 4032 = 8064 bytes plus what deflate adds to the noise. The header
    // straddles the boundary only if that addition is 9 to 31 bytes, so a change to the noise or
    // the chunk size can make this test miss its case.
    EXPECT_LT(starts[2], 8096u);
    EXPECT_GT(starts[2] + 24, 8096u);
    EXPECT_EQ(Decode(CF_SETUP_GZIP_EXTRA, out), input);
}

TEST_F(CfCompressEngine, RawDeflateChunksLieBackToBack)
{
    std::vector<UCHAR> input = Text(12000);
    CfSession* session = NewSession(CF_SETUP_RAW_DEFLATE, 4096);
    Outcome outcome = Compress(session, input, 20000, Layout::Windows);
    ASSERT_EQ(outcome.Result, 0);
    std::vector<UCHAR> first;
    // Inflate stops after the first chunk because each chunk closes with a final block of its own.
    // A reader therefore has to start a new inflate for each chunk.
    size_t read = Inflate(-15, outcome.Output.data(), outcome.Output.size(), first);
    ASSERT_GT(read, 0u);
    EXPECT_EQ(first, std::vector<UCHAR>(input.begin(), input.begin() + 4096));
    EXPECT_EQ(Decode(CF_SETUP_RAW_DEFLATE, outcome.Output), input);
}

TEST_F(CfCompressEngine, AnLz4FrameHasOneHeaderThreeBlocksAndOneEndMark)
{
    std::vector<UCHAR> input = Text(10000);
    CfSession* session = NewSession(CF_SETUP_LZ4_FRAME, 4096);
    Outcome outcome = Compress(session, input, 20000, Layout::Windows);
    ASSERT_EQ(outcome.Result, 0);
    const std::vector<UCHAR>& out = outcome.Output;
    // Starts behind the 7-byte frame header and goes from size field to size field until the zero
    // that is the end mark. The stored bit is masked off because it is not part of the length.
    size_t at = 7;
    ULONG blocks = 0;
    while (Get32(out.data() + at) != 0) {
        at += 4 + (Get32(out.data() + at) & ~ACCEL_LZ4_STORED_BLOCK);
        blocks++;
    }
    EXPECT_EQ(blocks, 3u);
    EXPECT_EQ(at + 4, out.size());
    EXPECT_EQ(Decode(CF_SETUP_LZ4_FRAME, out), input);
}

TEST_F(CfCompressEngine, AMetadataListTakesTheFramingOfAnLz4Stream)
{
    std::vector<UCHAR> input = Text(10000);
    std::vector<UCHAR> noise = Noise(4096);
    // The 4096 bytes of noise go in at a chunk boundary, so they fill block 1 exactly. The input
    // grows to 14,096 bytes: three full blocks and one of 1808.
    input.insert(input.begin() + 4096, noise.begin(), noise.end()); // block 1 does not shrink
    CfSession* session = NewSession(CF_SETUP_LZ4_FRAME, 4096);
    std::vector<UCHAR> memory(sizeof(HzBlockMetadata) + 5 * sizeof(HzBlockMetadataEntry));
    auto* list = (HzBlockMetadata*)memory.data();
    list->version = 1;
    list->blockSize = 4096;
    list->bufferSize = 4096;
    list->blockCount = 4;
    list->blocksRecorded = 2; // from an earlier call
    Outcome outcome = Compress(session, input, 20000, Layout::Windows, false, list);
    ASSERT_EQ(outcome.Result, 0);
    // The four blocks are added to the 2 already there, so a caller can sum over several calls.
    // The entries themselves are still filled from index 0.
    EXPECT_EQ(list->blocksRecorded, 6u);
    HzBlockMetadataEntry* entries = hzBlockMetadataEntries(list);
    // No frame header, size fields or end mark: the payloads lie one after another.
    size_t at = 0;
    ULONG previous = 0;
    for (ULONG i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        ULONG offset = i * 4096;
        ULONG length = std::min<ULONG>(4096, (ULONG)input.size() - offset);
        std::vector<UCHAR> expected(input.begin() + offset, input.begin() + offset + length);
        // Each entry carries the size of the payload before it, 0 for the first, so the running
        // value must match the sizes read so far.
        EXPECT_EQ(entries[i].previousSize, previous);
        EXPECT_EQ(entries[i].compressed, i == 1 ? 0u : 1u);
        ULONG size = entries[i].compressedSize;
        ASSERT_LE(at + size, outcome.Output.size());
        std::vector<UCHAR> block(length);
        if (entries[i].compressed) {
            // The blocks are decoded one by one with no history, which works only if none of them
            // refers back into an earlier block.
            EXPECT_EQ(LZ4_decompress_safe((const char*)outcome.Output.data() + at, (char*)block.data(), (int)size,
                          (int)length),
                (int)length);
        } else {
            block.assign(outcome.Output.begin() + at, outcome.Output.begin() + at + size);
        }
        EXPECT_EQ(block, expected);
        at += size;
        previous = size;
    }
    EXPECT_EQ(at, outcome.Output.size());

    // One whole-buffer block: its payload alone, at the start of the destination.
    CfSession* whole = NewSession(CF_SETUP_LZ4_FRAME, CF_WHOLE_BUFFER);
    list->blocksRecorded = 0;
    std::vector<UCHAR> text = Text(3000);
    Outcome single = Compress(whole, text, 8192, Layout::Whole, false, list);
    ASSERT_EQ(single.Result, 0);
    EXPECT_EQ(list->blocksRecorded, 1u);
    EXPECT_EQ(entries[0].compressedSize, single.Output.size());
    std::vector<UCHAR> block(text.size());
    EXPECT_EQ(LZ4_decompress_safe((const char*)single.Output.data(), (char*)block.data(), (int)single.Output.size(),
                  (int)block.size()),
        (int)text.size());
    EXPECT_EQ(block, text);

    // A list with fewer entries than chunks refuses the chunk it has no entry for.
    list->blockCount = 2;
    // The source makes four chunks, so with two entries chunk 2 is the first without one.
    EXPECT_EQ(Compress(session, input, 20000, Layout::Windows, false, list).Error, CF_ERROR_NO_ROOM);
}

TEST_F(CfCompressEngine, StoredBlocksOfAChunkThatDidNotCompress)
{
    struct Case {
        INT Code;
        ULONG Length;
        std::vector<ULONG> Blocks; // stored block lengths, in order
    };
    const Case cases[] = {
        {CF_SETUP_RAW_DEFLATE, 16384, {16384}},
        {CF_SETUP_RAW_DEFLATE, 16385, {16384, 1}},
        {CF_SETUP_DEFLATE_BLOCKS, 16385, {16384, 1}},
        {CF_SETUP_ZLIB, 16385, {16384, 1}},
        {CF_SETUP_MSZIP, 20000, {16384, 3616}},
        {CF_SETUP_GZIP, 16385, {16384, 1}},
        {CF_SETUP_GZIP_EXTRA, 16384, {16384}},
        {CF_SETUP_LZ4_FRAME, 32768, {32768}},
        {CF_SETUP_LZ4S, 32768, {32768}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "framing " << c.Code << " of " << c.Length);
        std::vector<UCHAR> input = Text(c.Length);
        // With chunks of 32,768 bytes every case is a single chunk, so one completion with the
        // altered status turns the whole input into stored blocks.
        CfSession* session = NewSession(c.Code, 32768);
        Knob(HylAccelCompletionStatus, -12, 1);
        Outcome outcome = Compress(session, input, 40000, Layout::Windows, true);
        ASSERT_EQ(outcome.Result, 0);
        ASSERT_EQ(outcome.Error, 0);
        // zlib checks the Adler-32 and gzip the CRC-32 the driver wrote.
        EXPECT_EQ(Decode(c.Code, outcome.Output), input);
        // The CRC-64 of the input is expected for a stored chunk as well, although the
        // accelerator's compressed result is not used.
        EXPECT_EQ(outcome.Crc64[0].CompressedInput,
            crc64Update(0, input.data(), (UINT32)input.size(), &session->setup.params.crc64));
        const UCHAR* at = outcome.Output.data();
        switch (c.Code) {
        case CF_SETUP_LZ4_FRAME:
            EXPECT_EQ(Get32(at + 7), c.Length | ACCEL_LZ4_STORED_BLOCK);
            continue;
        case CF_SETUP_LZ4S:
            EXPECT_EQ(Get32(at), c.Length | ACCEL_LZ4_STORED_BLOCK);
            continue;
        case CF_SETUP_ZLIB:
        case CF_SETUP_MSZIP:
            // Skips to the first stored block: 4 bytes of length field and 2 of zlib header or
            // "CK". The other cases skip the length field alone, the 10-byte gzip header or the
            // 24-byte one.
            at += 6;
            break;
        case CF_SETUP_DEFLATE_BLOCKS:
            at += 4;
            break;
        case CF_SETUP_GZIP:
            at += 10;
            break;
        case CF_SETUP_GZIP_EXTRA:
            at += 24;
            break;
        }
        for (size_t b = 0; b < c.Blocks.size(); b++) {
            // The first byte of a stored deflate block is 1 for the last block and 0 before it.
            // The length and its complement follow as 16-bit little-endian values: 16,384 is
            // 0x4000 with complement 0xBFFF. An input of 16,385 bytes thus ends in a second block
            // holding one byte.
            EXPECT_EQ(at[0], b + 1 == c.Blocks.size() ? 1 : 0);
            EXPECT_EQ(at[1] | at[2] << 8, (int)c.Blocks[b]);
            EXPECT_EQ(at[3] | at[4] << 8, (int)(~c.Blocks[b] & 0xFFFF));
            at += 5 + c.Blocks[b];
        }
        CfSessionDestroyIndex((ULONG)session->slotIndex);
    }
}

TEST_F(CfCompressEngine, ChunksThatDidNotCompressAreStoredOnlyInChunkedMode)
{
    std::vector<UCHAR> input = Text(10000);
    for (LONG status : {-12, -16, -18, -11}) {
        SCOPED_TRACE(status);
        CfSession* chunked = NewSession(CF_SETUP_GZIP, 4096);
        // Two of the three chunks get the status and the other compresses normally, so the stream
        // mixes stored and compressed members.
        Knob(HylAccelCompletionStatus, status, 2);
        Outcome outcome = Compress(chunked, input, 20000, Layout::Windows);
        EXPECT_EQ(outcome.Result, 0);
        EXPECT_EQ(outcome.Error, 0);
        EXPECT_EQ(Decode(CF_SETUP_GZIP, outcome.Output), input);

        CfSession* whole = NewSession(CF_SETUP_GZIP, CF_WHOLE_BUFFER);
        Knob(HylAccelCompletionStatus, status, 1);
        outcome = Compress(whole, input, 20000, Layout::Whole);
        // The result shows the error when the completion came before the submitter returned.
        EXPECT_TRUE(outcome.Result == 0 || outcome.Result == -4) << outcome.Result;
        // A whole buffer has no stored fallback: the completion's status becomes the request's
        // error, and nothing counts as produced.
        EXPECT_EQ(outcome.Error, status);
        EXPECT_TRUE(outcome.Output.empty());
        CfSessionDestroyIndex((ULONG)chunked->slotIndex);
        CfSessionDestroyIndex((ULONG)whole->slotIndex);
    }
}

TEST_F(CfCompressEngine, AnOutputLargerThanTheDestinationIsRefused)
{
    std::vector<UCHAR> noise = Noise(10000);
    CfSession* session = NewSession(CF_SETUP_DEFLATE_BLOCKS, 4096);
    // Three chunks of noise need more than 10,000 bytes of stream.
    Outcome outcome = Compress(session, noise, 10000, Layout::Mdls);
    EXPECT_TRUE(outcome.Result == 0 || outcome.Result == -4) << outcome.Result;
    EXPECT_EQ(outcome.Error, CF_ERROR_NO_ROOM);
    // The rest behind the first 8192 bytes is 1808, under a page, so the windows fold into a
    // single one of 10,000 bytes and the refusal has to come from the total capacity.
    Outcome windows = Compress(session, noise, 10000, Layout::Windows);
    EXPECT_EQ(windows.Error, CF_ERROR_NO_ROOM);
}

TEST_F(CfCompressEngine, NothingToCompressAndNoRoomForTheFraming)
{
    CfSession* chunked = NewSession(CF_SETUP_ZLIB, 4096);
    // With no chunks there is no completion to signal the finishing, yet the wait inside Compress
    // must still succeed. The count of 0 shows that nothing was mapped.
    Outcome empty = Compress(chunked, {}, 4096, Layout::Mdls);
    EXPECT_EQ(empty.Result, 0);
    EXPECT_TRUE(empty.Output.empty());
    EXPECT_EQ(Calls(Simulator, 77), 0u);

    // Header room 6 and trailer room 16 of zlib fill the destination: nothing is submitted.
    CfSession* whole = NewSession(CF_SETUP_ZLIB, CF_WHOLE_BUFFER);
    Outcome full = Compress(whole, Text(100), 22, Layout::Whole);
    EXPECT_EQ(full.Result, -4);
    EXPECT_EQ(full.Error, CF_ERROR_NOT_SUBMITTED);
    EXPECT_EQ(Calls(Simulator, 77), 0u);
    EXPECT_EQ(Calls(Simulator, 59), 0u);
    // One byte more is built and submitted; the data does not fit that byte.
    EXPECT_EQ(Compress(whole, Text(100), 23, Layout::Whole).Error, ACCEL_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Calls(Simulator, 59), 1u);
}

TEST_F(CfCompressEngine, SignalWindowsFollowMaxJobsAndOneSlotServesEveryChunk)
{
    std::vector<UCHAR> input = Text(30000);
    struct Case {
        ULONG MaxJobs;
        ULONG Window;
    };
    // MaxJobs of 4 and 5 give a window of 2, while 6 already gives 5, so the cases sit on both
    // sides of that step; 1 gives none.
    for (Case c : {Case{1, 0}, Case{4, 2}, Case{5, 2}, Case{6, 5}}) {
        SCOPED_TRACE(c.MaxJobs);
        CfSession* session = NewSession(CF_SETUP_LZ4S, 1024, c.MaxJobs);
        // Delayed completions let the submitter run ahead of the accelerator, so the 30 chunks of
        // 1024 bytes really press against the job limit.
        Knob(HylAccelCompletionDelay, 1, HYL_ACCEL_ALWAYS);
        Outcome outcome = Compress(session, input, 40000, Layout::Mdls);
        Knob(HylAccelCompletionDelay, 0, 0);
        ASSERT_EQ(outcome.Result, 0);
        EXPECT_EQ(outcome.SignalWindow, c.Window);
        EXPECT_EQ(outcome.Completions, 30);
        EXPECT_EQ(Decode(CF_SETUP_LZ4S, outcome.Output), input);
        CfSessionDestroyIndex((ULONG)session->slotIndex);
    }
}

TEST_F(CfCompressEngine, ChunksArePlacedInOrderWhateverOrderTheyCompleteIn)
{
    std::vector<UCHAR> input = Text(40000);
    std::vector<UCHAR> noise = Noise(20000);
    input.insert(input.begin() + 5000, noise.begin(), noise.end());
    CfSession* session = NewSession(CF_SETUP_DEFLATE_BLOCKS, 4096, 8);
    // Completions arrive out of order while text and noise chunks produce very different lengths.
    // A chunk's place depends on the lengths of all those before it, so placing by arrival would
    // break the stream.
    Knob(HylAccelCompletionReorder, 0, 5);
    Outcome outcome = Compress(session, input, 80000, Layout::Windows, true);
    ASSERT_EQ(outcome.Result, 0);
    ASSERT_EQ(outcome.Error, 0);
    EXPECT_EQ(Decode(CF_SETUP_DEFLATE_BLOCKS, outcome.Output), input);
    for (size_t k = 0; k < outcome.Crc64.size(); k++) {
        ULONG offset = (ULONG)k * 4096;
        ULONG length = std::min<ULONG>(4096, (ULONG)input.size() - offset);
        // Record k must belong to chunk k, not to the k-th completion. The input is 60,000 bytes,
        // so the last of the 15 records covers 2656 bytes.
        EXPECT_EQ(outcome.Crc64[k].CompressedInput,
            crc64Update(0, input.data() + offset, length, &session->setup.params.crc64))
            << "chunk " << k;
    }
}

TEST_F(CfCompressEngine, AFullRingIsSubmittedAgainUntilItTakesTheChunkOrFor500Submissions)
{
    // Speeds the test clock up a thousandfold for the many submissions below; WaitForFinishing
    // scales its bound to match.
    HylKernelSetTimeScale(1000);
    CfSession* session = NewSession(CF_SETUP_GZIP, CF_WHOLE_BUFFER);
    std::vector<UCHAR> input = Text(3000);
    ASSERT_EQ(HylAccelSetFault(Simulator, 59, ACCEL_STATUS_RETRY, 20), STATUS_SUCCESS);
    Outcome outcome = Compress(session, input, 8192, Layout::Whole);
    EXPECT_EQ(outcome.Result, 0);
    // The 20 refused submissions and the one that is taken.
    EXPECT_EQ(Calls(Simulator, 59), 21u);
    EXPECT_EQ(Decode(CF_SETUP_GZIP, outcome.Output), input);

    ASSERT_EQ(HylAccelSetFault(Simulator, 59, ACCEL_STATUS_RETRY, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
    outcome = Compress(session, input, 8192, Layout::Whole);
    // Lifted before the expectations, because the fault would otherwise refuse every later
    // submission too.
    ASSERT_EQ(HylAccelSetFault(Simulator, 59, ACCEL_STATUS_SUCCESS, 0), STATUS_SUCCESS);
    EXPECT_EQ(outcome.Result, -5);
    EXPECT_EQ(outcome.Error, CF_ERROR_RING_FULL);
    // The count goes on from the 21 above: 500 further submissions, all refused, before the engine
    // gives up with CF_ERROR_RING_FULL.
    EXPECT_EQ(Calls(Simulator, 59), 521u);
    // Every mapping was given back.
    EXPECT_EQ(Calls(HYL_ACCEL_MACHINE, 78) - Released, Calls(Simulator, 77));
}

TEST_F(CfCompressEngine, AFullRingMetAtDispatchLevelIsLeftToTheSubmitter)
{
    CfSession* session = NewSession(CF_SETUP_RAW_DEFLATE, CF_WHOLE_BUFFER);
    std::vector<UCHAR> input = Text(3000);
    std::vector<UCHAR> destination(8192);
    // The chunk is submitted directly, without CfCompressRequest, so the test fills in the request
    // state itself, including walkEnded, the cursors and the progress event. Both cursors start at
    // the destination because raw deflate has no header to leave room for.
    auto* request = (CfRequest*)ExAllocateFromLookasideListEx(&session->requestList);
    RtlZeroMemory(request, sizeof(*request));
    request->session = session;
    request->callerWaits = 1;
    request->compress = 1;
    request->expectedCompletions = 1;
    request->walkEnded = 1;
    request->sourceLength = input.size();
    request->destinationCapacity = destination.size();
    request->chunkSize = (LONG)CF_WHOLE_BUFFER;
    request->destinationAddress = destination.data();
    request->headerCursor = destination.data();
    request->outputCursor = destination.data();
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);
    KeInitializeEvent(&request->progress, SynchronizationEvent, FALSE);
    ASSERT_TRUE(CfRequestClaimGroup(request));
    // The slot as the mappings leave it: the source and the destination behind no header room.
    CfRequestSlot* slot = CfSlotClaimNext(request);
    slot->operation.FlushFinal = 1;
    slot->sourceList->head.NumBuffers = 1;
    // A list's TotalLength has to equal the sum of its buffers; with one buffer that is the
    // buffer's own length.
    slot->sourceList->head.Buffers[0] = {(ULONG)input.size(), input.data()};
    slot->sourceList->head.TotalLength = (ULONG)input.size();
    slot->destinationList->head.NumBuffers = 1;
    slot->destinationList->head.Buffers[0] = {(ULONG)destination.size(), destination.data()};
    slot->destinationList->head.TotalLength = (ULONG)destination.size();
    slot->outputList = slot->destinationList;

    // Three refusals: the first meets the submission at DISPATCH_LEVEL and the other two meet the
    // resumed one, whose third try is taken. That makes the 1 and then 4 calls expected below.
    ASSERT_EQ(HylAccelSetFault(Simulator, 59, ACCEL_STATUS_RETRY, 3), STATUS_SUCCESS);
    KIRQL irql;
    // At DISPATCH_LEVEL a thread may not wait, so the engine can try only once. It has to mark the
    // slot deferred and leave the request's error at 0.
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    CfSubmitCompressChunk(slot->sourceList, nullptr, ACCEL_STATUS_SUCCESS, slot);
    KeLowerIrql(irql);
    EXPECT_EQ(Calls(Simulator, 59), 1u);
    EXPECT_EQ(slot->deferred, 1);
    EXPECT_EQ(request->error, 0);

    // Runs after the IRQL is lowered, as both the repeated submission and the wait for the
    // finishing may block.
    CfResumeDeferredSubmissions(request);
    EXPECT_EQ(Calls(Simulator, 59), 4u);
    ASSERT_EQ(WaitForFinishing(request), STATUS_SUCCESS);
    EXPECT_EQ(request->error, 0);
    std::vector<UCHAR> output;
    ASSERT_GT(Inflate(-15, destination.data(), request->produced, output), 0u);
    EXPECT_EQ(output, input);
    CfRequestRelease(request);
}

TEST_F(CfCompressEngine, AWindowThatCannotBeLockedEndsTheRequestAtOnce)
{
    CfSession* session = NewSession(CF_SETUP_DEFLATE_BLOCKS, 4096);
    std::vector<UCHAR> input = Text(20000);
    // The first windows lock; a later one cannot.
    for (ULONG skip : {0u, 3u}) {
        SCOPED_TRACE(skip);
        // The Windows layout allocates no MDLs in the test itself, so the failure falls on the
        // engine's own window locking: on its first allocation with skip 0, on the fourth with
        // skip 3.
        HylPoolInjectFailure(MdlTag, skip, 1);
        Outcome outcome = Compress(session, input, 40000, Layout::Windows);
        HylPoolClearFailure();
        // The missing window is reported through the result alone, and request->error stays 0.
        // With skip 3 some chunks may already be running; Compress still waits for them, and fewer
        // than the five chunks of the 20,000 bytes complete.
        EXPECT_EQ(outcome.Result, CF_ENGINE_NO_WINDOW);
        EXPECT_EQ(outcome.Error, 0);
        EXPECT_LT(outcome.Completions, 5);
    }
    // Nothing was left mapped.
    EXPECT_EQ(Calls(HYL_ACCEL_MACHINE, 78) - Released, Calls(Simulator, 77));
}

} // namespace
