// Compression entries: capabilities per device, sessions in the caller's memory, the CRC-64
// model, the session size and the metadata-size queries; the requests of entries 59 and 61
// checked with the standard decoders and encoders, their rings, order and completion knobs.
#include "accel_fixture.h"

#include <hyl/kio.h>

#include <lz4.h>
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

namespace {

// Fixture for the entries that need no running request. SetUp adds the device, fetches its table
// and takes the handle of compression instance 0, in that order, because each step needs the
// device number.
class AccelCompression : public AccelTest {
protected:
    void SetUp() override
    {
        // Two compression instances, so that instance 1 can play the handle that does not own a
        // session, and one asymmetric instance, whose handle is of the wrong type for these
        // entries.
        Device = Add(2, 1, 0);
        Table = Interface(Device);
        Compression = Handle(Device, AccelServiceCompression, 0);
    }

    // Any type other than deflate gets the xxHash32, unknown types included, so a test of types 0
    // and 6 differs from an LZ4 setup in the type alone.
    static ACCEL_COMPRESSION_SETUP Setup(ULONG Type)
    {
        ACCEL_COMPRESSION_SETUP setup{};
        setup.Level = 1;
        setup.CompressionType = Type;
        setup.ChecksumKind = Type == ACCEL_COMPRESSION_DEFLATE ? ACCEL_CHECKSUM_CRC32 : ACCEL_CHECKSUM_XXHASH32;
        return setup;
    }

    // Session memory of the size entry 72 reports.
    std::vector<UCHAR> SessionMemory(ACCEL_COMPRESSION_SETUP& Setup)
    {
        ULONG size = 0;
        // Starts at a value the entry would not report, so the check for 0 below proves that the
        // entry wrote it.
        ULONG second = 99;
        EXPECT_EQ(Table.CompressionSessionSize(Compression, &Setup, &size, &second), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(second, 0u);
        EXPECT_GT(size, 0u);
        // The caller owns this memory and must keep it until the session is removed, since the
        // session lives in it.
        return std::vector<UCHAR>(size);
    }

    ULONG Device = 0;
    // Fetched once by SetUp. Tests go on calling through it after the device was removed and
    // expect a status in answer.
    ACCEL_INTERFACE Table{};
    ACCEL_SERVICE_HANDLE Compression = nullptr;
};

TEST_F(AccelCompression, CapabilitiesOfferEveryKindUntilSet)
{
    ACCEL_COMPRESSION_CAPABILITIES capabilities{};
    ASSERT_EQ(Table.CompressionCapabilities(Compression, &capabilities), ACCEL_STATUS_SUCCESS);
    for (ULONG flag : capabilities.Deflate) {
        EXPECT_EQ(flag, 1u);
    }
    for (ULONG flag : capabilities.Lz4) {
        EXPECT_EQ(flag, 1u);
    }
    EXPECT_EQ(capabilities.Lz4s, 1u);

    // Changes one flag of a full set, so that the reads below can tell the changed flag from the
    // kept ones.
    ACCEL_COMPRESSION_CAPABILITIES noLz4s = capabilities;
    noLz4s.Lz4s = 0;
    ASSERT_EQ(HylAccelSetCompressionCapabilities(Device, &noLz4s), STATUS_SUCCESS);
    ULONG other = Add(1, 0, 0);
    ACCEL_COMPRESSION_CAPABILITIES read{};
    // Read through instance 1 to show that the setting holds for the whole device, while the other
    // device below still offers LZ4s.
    ASSERT_EQ(Table.CompressionCapabilities(Handle(Device, AccelServiceCompression, 1), &read), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(read.Lz4s, 0u);
    EXPECT_EQ(read.Deflate[0], 1u);
    ASSERT_EQ(Table.CompressionCapabilities(Handle(other, AccelServiceCompression, 0), &read), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(read.Lz4s, 1u);

    // No device has the number 999. The calls after it cover a null result, a handle of another
    // service and a null handle.
    EXPECT_EQ(HylAccelSetCompressionCapabilities(999, &noLz4s), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Table.CompressionCapabilities(Compression, nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionCapabilities(Handle(Device, AccelServiceAsymmetric, 0), &read),
        ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionCapabilities(nullptr, &read), ACCEL_STATUS_INVALID_PARAM);
}

TEST_F(AccelCompression, SessionsOpenOnlyForOfferedKnownTypes)
{
    ACCEL_COMPRESSION_CAPABILITIES capabilities = {};
    // One flag of a kind is enough: deflate sessions open although Deflate[0] is 0.
    capabilities.Deflate[3] = 1;
    capabilities.Lz4[1] = 2; // only 1 counts
    ASSERT_EQ(HylAccelSetCompressionCapabilities(Device, &capabilities), STATUS_SUCCESS);
    struct Case {
        ULONG Type;
        ACCEL_STATUS Status;
    };
    // A known type that the device does not offer is unsupported, while a type that does not exist
    // is an invalid parameter. LZ4 falls under the first because its only nonzero flag is 2.
    const Case cases[] = {
        {ACCEL_COMPRESSION_DEFLATE, ACCEL_STATUS_SUCCESS},
        {ACCEL_COMPRESSION_LZ4, ACCEL_STATUS_UNSUPPORTED},
        {ACCEL_COMPRESSION_LZ4S, ACCEL_STATUS_UNSUPPORTED},
        {0, ACCEL_STATUS_INVALID_PARAM},
        {6, ACCEL_STATUS_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Type);
        ACCEL_COMPRESSION_SETUP setup = Setup(c.Type);
        ULONG size = 0;
        // The size query and the session's set-up must judge a type alike, so both are held to the
        // same status.
        EXPECT_EQ(Table.CompressionSessionSize(Compression, &setup, &size, nullptr), c.Status);
        UCHAR memory[512] = {};
        EXPECT_EQ(Table.CompressionInitSession(Compression, memory, &setup, nullptr, nullptr), c.Status);
    }
    ULONG size = 0;
    EXPECT_EQ(Table.CompressionSessionSize(Compression, nullptr, &size, nullptr), ACCEL_STATUS_INVALID_PARAM);
}

TEST_F(AccelCompression, SessionLivesFromSetUpToRemoval)
{
    ACCEL_COMPRESSION_SETUP setup = Setup(ACCEL_COMPRESSION_LZ4);
    std::vector<UCHAR> memory = SessionMemory(setup);
    int context = 0;
    ASSERT_EQ(Table.CompressionInitSession(Compression, memory.data(), &setup, &context, &context), ACCEL_STATUS_SUCCESS);

    ACCEL_CRC64_CONTROL model = {0x42F0E1EBA9EA3693ULL, ~0ULL, 1, 1, ~0ULL};
    EXPECT_EQ(Table.CompressionResetSession(Compression, memory.data(), &model), ACCEL_STATUS_SUCCESS);
    // A reset needs a model; the session survives this refusal and the next two, as the successful
    // removal below shows.
    EXPECT_EQ(Table.CompressionResetSession(Compression, memory.data(), nullptr), ACCEL_STATUS_INVALID_PARAM);
    // Another instance's handle does not own the session.
    ACCEL_SERVICE_HANDLE other = Handle(Device, AccelServiceCompression, 1);
    EXPECT_EQ(Table.CompressionResetSession(other, memory.data(), &model), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionRemoveSession(other, memory.data()), ACCEL_STATUS_INVALID_PARAM);

    EXPECT_EQ(Table.CompressionRemoveSession(Compression, memory.data()), ACCEL_STATUS_SUCCESS);
    // The memory is still allocated and unchanged by the test, yet it no longer holds a session,
    // so a second removal and a reset are refused.
    EXPECT_EQ(Table.CompressionRemoveSession(Compression, memory.data()), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionResetSession(Compression, memory.data(), &model), ACCEL_STATUS_INVALID_PARAM);
    // Zeroed memory of the right size in which no session was ever set up.
    std::vector<UCHAR> never(memory.size());
    EXPECT_EQ(Table.CompressionRemoveSession(Compression, never.data()), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionRemoveSession(Compression, nullptr), ACCEL_STATUS_INVALID_PARAM);
}

TEST_F(AccelCompression, QueriesGiveMetadataSizesOfBufferLists)
{
    ULONG one = 0;
    ULONG most = 0;
    ASSERT_EQ(Table.CompressionQuery(Compression, 1, &one), ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(Table.CompressionQuery(Compression, ACCEL_QUERY_MAX_BUFFER_LIST, &most), ACCEL_STATUS_SUCCESS);
    EXPECT_GT(one, 0u);
    // More buffers in a list need more metadata, so the largest list must ask for more than a list
    // of one.
    EXPECT_GT(most, one);
    ULONG answer = 7;
    EXPECT_EQ(Table.CompressionQuery(Compression, 0, &answer), ACCEL_STATUS_INVALID_PARAM);
    // The range is 1 to ACCEL_QUERY_MAX_BUFFER_LIST with both ends accepted, so 0 and one past the
    // maximum are the nearest refusals.
    EXPECT_EQ(Table.CompressionQuery(Compression, ACCEL_QUERY_MAX_BUFFER_LIST + 1, &answer), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionQuery(Compression, 1, nullptr), ACCEL_STATUS_INVALID_PARAM);
    // Still the preset 7: a refused query does not write its result.
    EXPECT_EQ(answer, 7u);
}

TEST_F(AccelCompression, PlannedFaultsAndRemovedDevicesAnswerFirst)
{
    // Planned for a single call: the first call fails without filling the structure, the second
    // succeeds, and both are counted.
    ASSERT_EQ(HylAccelSetFault(Device, 54, ACCEL_STATUS_NO_MEMORY, 1), STATUS_SUCCESS);
    ACCEL_COMPRESSION_CAPABILITIES capabilities{};
    EXPECT_EQ(Table.CompressionCapabilities(Compression, &capabilities), ACCEL_STATUS_NO_MEMORY);
    EXPECT_EQ(capabilities.Deflate[0], 0u);
    EXPECT_EQ(Table.CompressionCapabilities(Compression, &capabilities), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(Calls(Device, 54), 2u);

    ACCEL_COMPRESSION_SETUP setup = Setup(ACCEL_COMPRESSION_DEFLATE);
    std::vector<UCHAR> memory = SessionMemory(setup);
    ASSERT_EQ(Table.CompressionInitSession(Compression, memory.data(), &setup, nullptr, nullptr), ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(HylAccelRemoveDevice(Device), STATUS_SUCCESS);
    // The device is already gone, so TearDown must not remove it a second time.
    Added.clear();
    // The device's removal ended the session, so there is nothing left to remove even though its
    // memory is intact.
    EXPECT_EQ(Table.CompressionRemoveSession(Compression, memory.data()), ACCEL_STATUS_INVALID_PARAM);
}

// One request with its memory: the input and output cut into flat buffers, and its records.
struct Request {
    // OutputSize is the room the request may use, and Pieces cuts input and output into the same
    // number of flat buffers. Input and Output must have their final size before Cut runs, because
    // the lists keep pointers into them.
    Request(std::vector<UCHAR> Data, SIZE_T OutputSize, ULONG Pieces = 1) : Input(std::move(Data))
    {
        // A guard beyond the output's last flat buffer shows any write past its length.
        Output.assign(OutputSize + Guard, 0xA5);
        Cut(Input.data(), Input.size(), Pieces, SourceBuffers, Source);
        // Cut gets OutputSize and not Output.size(), which keeps the guard outside the destination
        // list.
        Cut(Output.data(), OutputSize, Pieces, DestinationBuffers, Destination);
        // Together these three mark the request as one whole stream. A submission with FlushFinal
        // at 0 is refused.
        Operation.FlushFinal = 1;
        Operation.InputFinal = 1;
        Operation.NewStream = 1;
    }
    // A copy's buffer lists would still point into the first object's vectors. Tests that need
    // many requests therefore keep them behind unique_ptr, where growing the vector does not move
    // them.
    Request(const Request&) = delete;

    void AskCrc64()
    {
        // Crc64Request alone is refused, as it does not say which data to sum, so the flag for the
        // uncompressed side is set with it.
        Operation.Crc64Request = 1;
        Operation.Crc64Uncompressed = 1;
        Operation.Crc64 = &Crc64;
    }

    // Meaningful only after the completion, when Results is filled. The pieces are cut from one
    // contiguous block, so the output is simply its first Produced bytes.
    std::vector<UCHAR> Produced() const { return {Output.begin(), Output.begin() + Results.Produced}; }

    bool GuardIntact() const
    {
        // Looks only at the last 64 bytes. Bytes between Produced and the end of the destination
        // may have changed and are not checked.
        for (SIZE_T i = Output.size() - Guard; i < Output.size(); i++) {
            if (Output[i] != 0xA5) {
                return false;
            }
        }
        return true;
    }

    // Makes pieces of Length / Pieces bytes and gives the last one the remainder: 100000 bytes in
    // 3 pieces become 33333, 33333 and 33334. A length of 0 still gives a buffer, of length 0.
    // Buffers must be empty on entry, because the list takes its count from the vector's size.
    static void Cut(PUCHAR Data, SIZE_T Length, ULONG Pieces, std::vector<ACCEL_FLAT_BUFFER>& Buffers,
        ACCEL_BUFFER_LIST& List)
    {
        SIZE_T offset = 0;
        for (ULONG i = 0; i < Pieces; i++) {
            SIZE_T piece = i + 1 == Pieces ? Length - offset : Length / Pieces;
            Buffers.push_back({(ULONG)piece, Data + offset});
            offset += piece;
        }
        // The total must equal the sum of the pieces, or the submission is refused.
        List = {(ULONG)Buffers.size(), Buffers.data(), nullptr, nullptr, Data, (ULONG)Length};
    }

    static constexpr SIZE_T Guard = 64;
    std::vector<UCHAR> Input;
    std::vector<UCHAR> Output;
    std::vector<ACCEL_FLAT_BUFFER> SourceBuffers;
    std::vector<ACCEL_FLAT_BUFFER> DestinationBuffers;
    ACCEL_BUFFER_LIST Source{};
    ACCEL_BUFFER_LIST Destination{};
    ACCEL_COMPRESSION_OP_DATA Operation{};
    ACCEL_COMPRESSION_RESULTS Results{};
    ACCEL_CRC64_RESULTS Crc64{};
};

// What the sessions' callbacks saw, in the order they ran.
struct Completion {
    // The request itself, handed in as the last argument of the submission.
    Request* Cookie;
    ACCEL_STATUS Status;
    // The level at the time of the callback, recorded there because the test's own thread cannot
    // find it out later.
    KIRQL Irql;
};

// Guards Completions, which callbacks fill while the test's thread reads it.
std::mutex CompletionLock;
std::condition_variable CompletionChanged;
// Shared by all tests here, so each one that counts completions must start from an empty vector.
std::vector<Completion> Completions;

// Checks that the callback gets back the very pointers the request was submitted with, then
// records it. A request must therefore stay alive until its callback has run.
void RecordCompletion(PVOID Cookie, ACCEL_STATUS Status, PVOID OperationData, PVOID Results)
{
    auto* request = static_cast<Request*>(Cookie);
    EXPECT_EQ(OperationData, &request->Operation);
    EXPECT_EQ(Results, &request->Results);
    std::lock_guard lock(CompletionLock);
    Completions.push_back({request, Status, KeGetCurrentIrql()});
    CompletionChanged.notify_all();
}

// Gives the same compressible bytes at every call. Stepping by 7/5 skips letters (indices 0, 1, 2,
// 4, 5, 7), and as the text has 67 characters the pattern repeats every 335 bytes.
std::vector<UCHAR> Text(SIZE_T Length)
{
    static const char words[] = "the accelerator compresses what the host hands it, chunk by chunk; ";
    std::vector<UCHAR> text(Length);
    for (SIZE_T i = 0; i < Length; i++) {
        text[i] = (UCHAR)words[(i * 7 / 5) % (sizeof words - 1)];
    }
    return text;
}

// The fixed seed, set anew in each call, makes the bytes the same in every run, and they are
// random enough that neither format can shrink them.
std::vector<UCHAR> Noise(SIZE_T Length)
{
    std::mt19937 generator(33);
    std::vector<UCHAR> noise(Length);
    for (UCHAR& byte : noise) {
        byte = (UCHAR)generator();
    }
    return noise;
}

// Stops at the first zero byte and leaves the terminator out, so "123456789" gives nine bytes.
std::vector<UCHAR> Bytes(const char* Text) { return {Text, Text + std::strlen(Text)}; }

// The top byte is widened to ULONG before its shift, because it may reach bit 31, which a signed
// int has as its sign. That bit is the one that marks a stored LZ4 block.
ULONG LittleEndian32(const UCHAR* Bytes) { return Bytes[0] | Bytes[1] << 8 | Bytes[2] << 16 | (ULONG)Bytes[3] << 24; }

// Raw deflate decoded by zlib; false when it is not one whole stream of exactly that data.
bool Inflates(const std::vector<UCHAR>& Stream, const std::vector<UCHAR>& Expected)
{
    z_stream stream = {};
    // Negative window bits make zlib expect raw deflate, without the zlib header and trailer.
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    // The extra byte lets a stream that decodes to more than expected show itself in total_out,
    // and gives an empty expectation a real buffer.
    std::vector<UCHAR> output(Expected.size() + 1);
    stream.next_in = const_cast<UCHAR*>(Stream.data());
    stream.avail_in = (uInt)Stream.size();
    stream.next_out = output.data();
    stream.avail_out = (uInt)output.size();
    int status = inflate(&stream, Z_FINISH);
    // All three must hold: the final block ended, no input is left after it, and the length is
    // exact. A truncated stream fails the first, trailing bytes the second.
    bool whole = status == Z_STREAM_END && stream.avail_in == 0 && stream.total_out == Expected.size();
    inflateEnd(&stream);
    output.resize(Expected.size());
    return whole && output == Expected;
}

// A raw deflate stream written by zlib with the strategy's block kinds.
std::vector<UCHAR> ZlibDeflate(const std::vector<UCHAR>& Data, int Level, int Strategy)
{
    // Level 0 yields stored blocks, Z_FIXED the static codes, and the default strategy leaves the
    // choice of block to zlib.
    z_stream stream = {};
    EXPECT_EQ(deflateInit2(&stream, Level, Z_DEFLATED, -15, 8, Strategy), Z_OK);
    // With room for the worst case, the single Z_FINISH call below must reach the end of the
    // stream.
    std::vector<UCHAR> output(deflateBound(&stream, Data.size()));
    stream.next_in = const_cast<UCHAR*>(Data.data());
    stream.avail_in = (uInt)Data.size();
    stream.next_out = output.data();
    stream.avail_out = (uInt)output.size();
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return output;
}

// Builds the framing that the LZ4 sessions use: a four-byte size field, then the block. The field
// counts the block only, so the whole is 4 + size bytes.
std::vector<UCHAR> Lz4Block(const std::vector<UCHAR>& Data)
{
    std::vector<UCHAR> block(4 + LZ4_compressBound((int)Data.size()));
    int size = LZ4_compress_default((const char*)Data.data(), (char*)block.data() + 4, (int)Data.size(),
        (int)block.size() - 4);
    EXPECT_GT(size, 0);
    std::memcpy(block.data(), &size, 4);
    block.resize(4 + size);
    return block;
}

std::vector<UCHAR> StoredLz4Block(const std::vector<UCHAR>& Data)
{
    std::vector<UCHAR> block(4 + Data.size());
    // The same framing for data kept as it is: two bytes of data give the field 0x80000002 and six
    // bytes in all.
    ULONG field = (ULONG)Data.size() | ACCEL_LZ4_STORED_BLOCK;
    std::memcpy(block.data(), &field, 4);
    std::copy(Data.begin(), Data.end(), block.begin() + 4);
    return block;
}

// The two models share the polynomial. This one starts from zero and reflects nothing; the next
// reflects input and output, starts from all ones and inverts the result.
const ACCEL_CRC64_CONTROL Ecma182 = {0x42F0E1EBA9EA3693ULL, 0, 0, 0, 0};
const ACCEL_CRC64_CONTROL Xz = {0x42F0E1EBA9EA3693ULL, ~0ULL, 1, 1, ~0ULL};

// Adds sessions and requests to the base fixture. Open creates a session, Submit hands it a
// request, RecordCompletion notes the callback on another thread, and WaitCompletions or Run
// brings the outcome back to the test. Requests are locals of a test and are gone before TearDown,
// so a test must see its requests completed before it returns.
class AccelRequests : public AccelCompression {
protected:
    void SetUp() override
    {
        AccelCompression::SetUp();
        std::lock_guard lock(CompletionLock);
        // Drops what an earlier test recorded, as the waits compare against the total count.
        Completions.clear();
    }

    void TearDown() override
    {
        // Sessions are removed while their device and memory still exist. The status is not
        // checked, since a test may have ended a session itself.
        for (auto& [memory, handle] : Sessions) {
            Table.CompressionRemoveSession(handle, memory->data());
        }
        AccelCompression::TearDown();
    }

    // A session of the kind on the instance, its requests completing into RecordCompletion.
    PVOID Open(ULONG Type, ULONG Huffman, ULONG Checksum, ACCEL_SERVICE_HANDLE Instance = nullptr, ULONG Level = 6)
    {
        ACCEL_SERVICE_HANDLE handle = Instance != nullptr ? Instance : Compression;
        ACCEL_COMPRESSION_SETUP setup{};
        setup.Level = Level;
        setup.CompressionType = Type;
        setup.HuffmanKind = Huffman;
        setup.ChecksumKind = Checksum;
        ULONG size = 0;
        EXPECT_EQ(Table.CompressionSessionSize(handle, &setup, &size, nullptr), ACCEL_STATUS_SUCCESS);
        auto memory = std::make_unique<std::vector<UCHAR>>(size);
        EXPECT_EQ(Table.CompressionInitSession(handle, memory->data(), &setup, nullptr,
                      (ACCEL_CALLBACK)RecordCompletion),
            ACCEL_STATUS_SUCCESS);
        // Taken before the move below, after which memory is empty. The vector's bytes stay where
        // they are, so the pointer remains the session's address.
        PVOID session = memory->data();
        // The handle is kept with the memory because only the instance that opened a session may
        // remove it.
        Sessions.emplace_back(std::move(memory), handle);
        return session;
    }

    ACCEL_STATUS Submit(PVOID Session, Request& R, bool Compress = true, ACCEL_SERVICE_HANDLE Instance = nullptr)
    {
        // Both entries take the same arguments. The address of R goes along as the cookie, by
        // which RecordCompletion finds the request again.
        PACCEL_COMP_SUBMIT entry = Compress ? Table.CompressSubmit : Table.DecompressSubmit;
        return entry(Instance != nullptr ? Instance : Compression, Session, &R.Source, &R.Destination, &R.Operation,
            &R.Results, &R);
    }

    // Waits until Count completions were seen; a bound only against a hang.
    std::vector<Completion> WaitCompletions(SIZE_T Count)
    {
        std::unique_lock lock(CompletionLock);
        // Tests for at least Count, so completions that came before the wait also count. After a
        // timeout the expectation fails, but the caller still gets what was recorded.
        EXPECT_TRUE(CompletionChanged.wait_for(lock, std::chrono::seconds(60), [&] { return Completions.size() >= Count; }));
        // A copy made under the lock, which the caller can read while further callbacks run. A
        // Count of 0 returns at once with what is already there.
        return Completions;
    }

    // Submits and waits for the one completion.
    ACCEL_COMPRESSION_RESULTS Run(PVOID Session, Request& R, bool Compress = true)
    {
        SIZE_T before;
        {
            std::lock_guard lock(CompletionLock);
            // Read before the submission, because the callback may run before Submit returns.
            before = Completions.size();
        }
        EXPECT_EQ(Submit(Session, R, Compress), ACCEL_STATUS_SUCCESS);
        std::vector<Completion> seen = WaitCompletions(before + 1);
        // Holds only if no other request can complete meanwhile, so Run is not for use while
        // others are about to finish.
        EXPECT_EQ(seen.back().Cookie, &R);
        EXPECT_EQ(seen.back().Status, R.Results.Status);
        EXPECT_EQ(seen.back().Irql, DISPATCH_LEVEL);
        EXPECT_TRUE(R.GuardIntact());
        return R.Results;
    }

    SIZE_T CompletionCount()
    {
        std::lock_guard lock(CompletionLock);
        return Completions.size();
    }

    // Each session's memory with the handle that opened it. Clearing the vector frees the memory,
    // so the sessions must have ended first.
    std::vector<std::pair<std::unique_ptr<std::vector<UCHAR>>, ACCEL_SERVICE_HANDLE>> Sessions;
};

TEST_F(AccelRequests, DeflateStreamsInflateWithZlibWithTheirHuffmanKind)
{
    struct Case {
        ULONG Huffman;
        ULONG Checksum;
        ULONG Level;
        int BlockType; // of the first block
    };
    // Covers both checksums and several levels; the last column is the block type that the first
    // block must carry.
    const Case cases[] = {
        {ACCEL_HUFFMAN_STATIC, ACCEL_CHECKSUM_CRC32, 6, 1},
        {ACCEL_HUFFMAN_STATIC, ACCEL_CHECKSUM_ADLER32, 1, 1},
        {ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_CRC32, 6, 2},
        {ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_ADLER32, 12, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Huffman << " " << c.Checksum << " " << c.Level);
        PVOID session = Open(ACCEL_COMPRESSION_DEFLATE, c.Huffman, c.Checksum, nullptr, c.Level);
        Request request(Text(100000), 100000, 3);
        ACCEL_COMPRESSION_RESULTS results = Run(session, request);
        ASSERT_EQ(results.Status, ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(results.Consumed, 100000u);
        EXPECT_LT(results.Produced, 20000u);
        EXPECT_TRUE(Inflates(request.Produced(), request.Input));
        // In deflate, bit 0 of the first byte marks the final block and bits 1 and 2 give its
        // type. A first byte of 0x05 gives (5 >> 1) & 3 = 2, the dynamic codes.
        EXPECT_EQ((request.Output[0] >> 1) & 3, c.BlockType);
        // The checksum is over the uncompressed data. The start values differ: 0 for CRC-32 and 1
        // for Adler-32.
        ULONG expected = c.Checksum == ACCEL_CHECKSUM_CRC32 ? crc32(0, request.Input.data(), (uInt)request.Input.size())
                                                            : adler32(1, request.Input.data(), (uInt)request.Input.size());
        EXPECT_EQ(results.Checksum, expected);
    }
    // A request of nothing is still a whole stream.
    PVOID session = Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_CRC32);
    Request empty({}, 64);
    ASSERT_EQ(Run(session, empty).Status, ACCEL_STATUS_SUCCESS);
    EXPECT_GT(empty.Results.Produced, 0u);
    EXPECT_TRUE(Inflates(empty.Produced(), {}));
    // The CRC-32 of no data is 0.
    EXPECT_EQ(empty.Results.Checksum, 0u);
}

TEST_F(AccelRequests, Lz4BlocksDecodeWithLiblz4AndCarryTheirBlockChecksum)
{
    PVOID session = Open(ACCEL_COMPRESSION_LZ4, 0, ACCEL_CHECKSUM_XXHASH32);
    Request text(Text(70000), 80000, 2);
    ASSERT_EQ(Run(session, text).Status, ACCEL_STATUS_SUCCESS);
    ULONG field = LittleEndian32(text.Output.data());
    ASSERT_EQ(field & ACCEL_LZ4_STORED_BLOCK, 0u);
    // Produced counts the size field too, while the field itself does not.
    ASSERT_EQ(text.Results.Produced, 4 + field);
    std::vector<UCHAR> decoded(text.Input.size());
    EXPECT_EQ(LZ4_decompress_safe((const char*)text.Output.data() + 4, (char*)decoded.data(), (int)field,
                  (int)decoded.size()),
        (int)decoded.size());
    EXPECT_EQ(decoded, text.Input);
    // Unlike deflate's, this checksum covers the compressed block after its size field, not the
    // input.
    EXPECT_EQ(text.Results.Checksum, XXH32(text.Output.data() + 4, field, 0));

    // What does not shrink is stored, the size field's bit 31 set.
    Request noise(Noise(5000), 6000);
    ASSERT_EQ(Run(session, noise).Status, ACCEL_STATUS_SUCCESS);
    // 5000 bytes of noise come out as 5004, which the 6000 bytes of room allow.
    EXPECT_EQ(noise.Produced(), StoredLz4Block(noise.Input));
    EXPECT_EQ(noise.Results.Checksum, XXH32(noise.Input.data(), noise.Input.size(), 0));

    // LZ4s: the block alone.
    PVOID lz4s = Open(ACCEL_COMPRESSION_LZ4S, 0, ACCEL_CHECKSUM_XXHASH32);
    Request sequences(Text(20000), 20000);
    ASSERT_EQ(Run(lz4s, sequences).Status, ACCEL_STATUS_SUCCESS);
    std::vector<UCHAR> back(sequences.Input.size());
    // Without a size field the block starts at byte 0, and Produced alone tells its length.
    EXPECT_EQ(LZ4_decompress_safe((const char*)sequences.Output.data(), (char*)back.data(),
                  (int)sequences.Results.Produced, (int)back.size()),
        (int)back.size());
    EXPECT_EQ(back, sequences.Input);
}

TEST_F(AccelRequests, ForeignStreamsDecompress)
{
    std::vector<UCHAR> text = Text(50000);
    struct Case {
        const char* Name;
        ULONG Type;
        std::vector<UCHAR> Stream;
    };
    const Case cases[] = {
        {"zlib dynamic", ACCEL_COMPRESSION_DEFLATE, ZlibDeflate(text, 9, Z_DEFAULT_STRATEGY)},
        {"zlib static", ACCEL_COMPRESSION_DEFLATE, ZlibDeflate(text, 6, Z_FIXED)},
        {"zlib stored", ACCEL_COMPRESSION_DEFLATE, ZlibDeflate(text, 0, Z_DEFAULT_STRATEGY)},
        {"liblz4", ACCEL_COMPRESSION_LZ4, Lz4Block(text)},
        {"stored lz4", ACCEL_COMPRESSION_LZ4, StoredLz4Block(text)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ULONG checksum = c.Type == ACCEL_COMPRESSION_DEFLATE ? ACCEL_CHECKSUM_CRC32 : ACCEL_CHECKSUM_XXHASH32;
        PVOID session = Open(c.Type, ACCEL_HUFFMAN_DYNAMIC, checksum);
        // The output has exactly the size of the text, so a decoder that asked for spare room
        // would fail here.
        Request request(c.Stream, text.size(), 4);
        ASSERT_EQ(Run(session, request, false).Status, ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(request.Results.Consumed, c.Stream.size());
        EXPECT_EQ(request.Produced(), text);
        // Decompressing deflate sums the decoded data, but LZ4 sums the block as it came in,
        // without the four-byte field.
        ULONG expected = c.Type == ACCEL_COMPRESSION_DEFLATE ? crc32(0, text.data(), (uInt)text.size())
                                                             : XXH32(c.Stream.data() + 4, c.Stream.size() - 4, 0);
        EXPECT_EQ(request.Results.Checksum, expected);

        // One byte short of the output: too small, never a write past it.
        Request shortOne(c.Stream, text.size() - 1);
        EXPECT_EQ(Run(session, shortOne, false).Status, ACCEL_STATUS_BUFFER_TOO_SMALL);
    }
}

TEST_F(AccelRequests, BadDataFailsToDecompress)
{
    std::vector<UCHAR> block = Lz4Block(Text(3000));
    std::vector<UCHAR> wrongSize = block;
    // The size field no longer agrees with the bytes that follow it.
    wrongSize[0]++;
    std::vector<UCHAR> corrupt = block;
    // Two bytes are cut off and the size field is then rewritten to match, so the framing is right
    // and only the decoding of the block can fail.
    corrupt.resize(corrupt.size() - 2);
    ULONG field = (ULONG)corrupt.size() - 4;
    std::memcpy(corrupt.data(), &field, 4);
    std::vector<UCHAR> truncated = ZlibDeflate(Text(3000), 6, Z_DEFAULT_STRATEGY);
    // Half a stream has no end of its final block, although its beginning decodes.
    truncated.resize(truncated.size() / 2);
    const std::pair<ULONG, std::vector<UCHAR>> cases[] = {
        {ACCEL_COMPRESSION_DEFLATE, Bytes("\xff\xff not deflate")},
        {ACCEL_COMPRESSION_DEFLATE, truncated},
        {ACCEL_COMPRESSION_LZ4, wrongSize},
        {ACCEL_COMPRESSION_LZ4, corrupt},
        {ACCEL_COMPRESSION_LZ4, Bytes("\x01")},
    };
    for (const auto& [type, stream] : cases) {
        PVOID session = Open(type, ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_CRC32);
        // 10000 bytes are more than the 3000 of the text, so a lack of room cannot be the cause of
        // the failure.
        Request request(stream, 10000);
        EXPECT_EQ(Run(session, request, false).Status, ACCEL_STATUS_DATA_ERROR);
    }
}

TEST_F(AccelRequests, OutputThatDoesNotFitReportsWhatWasConsumed)
{
    for (ULONG type : {ACCEL_COMPRESSION_DEFLATE, ACCEL_COMPRESSION_LZ4}) {
        for (ULONG huffman : {ACCEL_HUFFMAN_STATIC, ACCEL_HUFFMAN_DYNAMIC}) {
            SCOPED_TRACE(testing::Message() << type << " " << huffman);
            PVOID session = Open(type, huffman, ACCEL_CHECKSUM_CRC32);
            // Noise does not shrink, so 8192 bytes cannot fit into two buffers of 1500.
            Request request(Noise(8192), 3000, 2);
            ACCEL_COMPRESSION_RESULTS results = Run(session, request);
            EXPECT_EQ(results.Status, ACCEL_STATUS_BUFFER_TOO_SMALL);
            // The results of a request that ran out of room still describe progress: part of the
            // input was taken and part of the output written. LZ4 is held to this for both Huffman
            // kinds.
            EXPECT_GT(results.Consumed, 0u);
            EXPECT_LT(results.Consumed, 8192u);
            EXPECT_GT(results.Produced, 0u);
            EXPECT_LE(results.Produced, 3000u);
        }
    }
}

TEST_F(AccelRequests, Crc64OfTheUncompressedDataUnderTheSessionsModel)
{
    PVOID session = Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_CRC32);
    // The numbers are the published check values of the two models, that is their CRC-64 of the
    // nine digits "123456789".
    const std::pair<ACCEL_CRC64_CONTROL, ULONG64> models[] = {
        {Ecma182, 0x6C40DF5F0B497347ULL}, {Xz, 0x995DC9BBDF1939FAULL}};
    for (const auto& [model, check] : models) {
        // Changes the model of the open session, so one session serves both rounds.
        ASSERT_EQ(Table.CompressionResetSession(Compression, session, const_cast<PACCEL_CRC64_CONTROL>(&model)),
            ACCEL_STATUS_SUCCESS);
        Request compress(Bytes("123456789"), 64);
        compress.AskCrc64();
        ASSERT_EQ(Run(session, compress).Status, ACCEL_STATUS_SUCCESS);
        // Compressing reports the CRC-64 of its input in this field, and decompressing reports
        // that of its output in the other. Both cover the uncompressed data, so they must be
        // equal, and the unused field stays 0.
        EXPECT_EQ(compress.Crc64.CompressedInput, check);
        EXPECT_EQ(compress.Crc64.DecompressedOutput, 0u);

        Request decompress(compress.Produced(), 9);
        decompress.AskCrc64();
        ASSERT_EQ(Run(session, decompress, false).Status, ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(decompress.Crc64.DecompressedOutput, check);
        EXPECT_EQ(decompress.Crc64.CompressedInput, 0u);
    }
    // Not asked, not written.
    Request plain(Bytes("123456789"), 64);
    // The session still has the last model; it is the request that does not ask.
    ASSERT_EQ(Run(session, plain).Status, ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(plain.Crc64.CompressedInput, 0u);
}

TEST_F(AccelRequests, Lz4ChecksumsOfKnownBlocks)
{
    PVOID session = Open(ACCEL_COMPRESSION_LZ4, 0, ACCEL_CHECKSUM_XXHASH32);
    Request empty(StoredLz4Block({}), 16);
    ASSERT_EQ(Run(session, empty, false).Status, ACCEL_STATUS_SUCCESS);
    // The xxHash32 of no data with seed 0: the stored block is only its size field, and the
    // checksum leaves that out.
    EXPECT_EQ(empty.Results.Checksum, 0x02CC5D05u);
    // The frame descriptor FLG 0x60, BD 0x60 has the header checksum 0x51.
    Request descriptor(StoredLz4Block({0x60, 0x60}), 16);
    ASSERT_EQ(Run(session, descriptor, false).Status, ACCEL_STATUS_SUCCESS);
    // The LZ4 frame format takes the second byte of the descriptor's xxHash32 as its header
    // checksum, hence the shift by 8.
    EXPECT_EQ((descriptor.Results.Checksum >> 8) & 0xFF, 0x51u);
}

TEST_F(AccelRequests, MalformedRequestsAreRefusedUntouched)
{
    PVOID session = Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_CRC32);
    Request request(Text(1000), 1000);
    // Expects the current state of the request to be refused with results and output guard
    // unchanged. The caller breaks one thing before the call and mends it afterwards, so each
    // refusal has a single cause.
    auto refused = [&](const char* What) {
        SCOPED_TRACE(What);
        // Preset to 7 so that any write to the results would show.
        request.Results = {7, 7, 7, 7};
        EXPECT_EQ(Submit(session, request), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(request.Results.Status, 7);
        EXPECT_TRUE(request.GuardIntact());
    };
    request.Source.TotalLength++;
    refused("lengths that do not add up");
    request.Source.TotalLength--;
    // 257 buffers whose lengths still add up to 1000, so that only their number is wrong.
    std::vector<ACCEL_FLAT_BUFFER> many(ACCEL_MAX_FLAT_BUFFERS + 1, ACCEL_FLAT_BUFFER{0, request.Input.data()});
    many[0].Length = 1000;
    ACCEL_BUFFER_LIST tooMany = {(ULONG)many.size(), many.data(), nullptr, nullptr, nullptr, 1000};
    std::swap(request.Source, tooMany);
    refused("more than 256 flat buffers");
    std::swap(request.Source, tooMany);
    request.Operation.Crc64Request = 1;
    refused("a CRC-64 asked for nowhere");
    request.Operation.Crc64Request = 0;
    request.Operation.FlushFinal = 0;
    refused("a request that is not a whole stream");
    request.Operation.FlushFinal = 1;

    EXPECT_EQ(Table.CompressSubmit(Compression, session, &request.Source, &request.Destination, nullptr,
                  &request.Results, &request),
        ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressSubmit(Compression, session, &request.Source, &request.Destination, &request.Operation,
                  nullptr, &request),
        ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.DecompressSubmit(Compression, session, nullptr, &request.Destination, &request.Operation,
                  &request.Results, &request),
        ACCEL_STATUS_INVALID_PARAM);
    // Another instance's handle, or memory that holds no session.
    std::vector<UCHAR> none(64);
    EXPECT_EQ(Submit(session, request, true, Handle(Device, AccelServiceCompression, 1)), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Submit(none.data(), request), ACCEL_STATUS_INVALID_PARAM);
    // A refused request gets no callback.
    EXPECT_EQ(CompletionCount(), 0u);
    // The mended request now runs, which shows that the refusals harmed neither it nor the
    // session.
    EXPECT_EQ(Run(session, request).Status, ACCEL_STATUS_SUCCESS);
}

TEST_F(AccelRequests, AFullRingAnswersRetryUntilItDrains)
{
    ASSERT_EQ(HylAccelSetRingSize(Device, 2), STATUS_SUCCESS);
    EXPECT_EQ(HylAccelSetRingSize(Device, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HylAccelSetRingSize(999, 4), STATUS_NO_SUCH_DEVICE);
    // The longest delay, on every completion, keeps the first requests in the ring while the third
    // is tried.
    ASSERT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionDelay, HYL_ACCEL_MAX_DELAY, HYL_ACCEL_ALWAYS),
        STATUS_SUCCESS);
    PVOID session = Open(ACCEL_COMPRESSION_LZ4, 0, ACCEL_CHECKSUM_XXHASH32);
    PVOID other = Open(ACCEL_COMPRESSION_LZ4, 0, ACCEL_CHECKSUM_XXHASH32);
    std::vector<std::unique_ptr<Request>> requests;
    for (int i = 0; i < 5; i++) {
        requests.push_back(std::make_unique<Request>(Text(1000), 2000));
    }
    EXPECT_EQ(Submit(session, *requests[0]), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(Submit(session, *requests[1]), ACCEL_STATUS_SUCCESS);
    // Retry means that the request was not taken: no callback will come for it, and the caller
    // must submit it again.
    EXPECT_EQ(Submit(session, *requests[2]), ACCEL_STATUS_RETRY);
    // The ring is the session's own.
    EXPECT_EQ(Submit(other, *requests[3]), ACCEL_STATUS_SUCCESS);

    ASSERT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionDelay, 0, 0), STATUS_SUCCESS);
    // Three and not four: requests 0 and 1 of the first session and request 3 of the other. Once
    // they are through, the first session's ring has room for two again.
    WaitCompletions(3);
    EXPECT_EQ(Submit(session, *requests[2]), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(Submit(session, *requests[4]), ACCEL_STATUS_SUCCESS);
    std::vector<Completion> seen = WaitCompletions(5);
    for (const Completion& completion : seen) {
        EXPECT_EQ(completion.Status, ACCEL_STATUS_SUCCESS);
    }
}

TEST_F(AccelRequests, EachSessionCompletesInSubmissionOrderUnlessReordered)
{
    // With 20 requests for each session, a ring of 64 takes them all without a retry.
    ASSERT_EQ(HylAccelSetRingSize(Device, 64), STATUS_SUCCESS);
    ACCEL_SERVICE_HANDLE second = Handle(Device, AccelServiceCompression, 1);
    PVOID sessions[] = {Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_CRC32),
        Open(ACCEL_COMPRESSION_LZ4, 0, ACCEL_CHECKSUM_XXHASH32),
        Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_STATIC, ACCEL_CHECKSUM_ADLER32, second)};
    ACCEL_SERVICE_HANDLE handles[] = {Compression, Compression, second};
    std::vector<std::unique_ptr<Request>> requests;
    std::vector<int> owner;
    for (int i = 0; i < 60; i++) {
        // Larger requests first, so a later one of another session would finish sooner.
        requests.push_back(std::make_unique<Request>(Text(40000 - 600 * i), 50000));
        owner.push_back(i % 3);
        ASSERT_EQ(Submit(sessions[i % 3], *requests.back(), true, handles[i % 3]), ACCEL_STATUS_SUCCESS);
    }
    std::vector<Completion> seen = WaitCompletions(requests.size());
    // The last completed request of each session. Order is required within a session only, not
    // between sessions.
    std::vector<Request*> last(3, nullptr);
    for (const Completion& completion : seen) {
        int index = (int)(std::find_if(requests.begin(), requests.end(),
                              [&](auto& r) { return r.get() == completion.Cookie; })
            - requests.begin());
        // A reference into last, so the assignment at the end of the loop stores this request for
        // the session's next completion.
        Request*& previous = last[owner[index]];
        if (previous != nullptr) {
            int before = (int)(std::find_if(requests.begin(), requests.end(),
                                   [&](auto& r) { return r.get() == previous; })
                - requests.begin());
            // Positions in requests are in submission order: session 0 owns 0, 3, 6 and so on, and
            // must complete them in that order.
            EXPECT_LT(before, index);
        }
        previous = completion.Cookie;
    }

    // Reordered: each request completes after the next one of its session.
    {
        std::lock_guard lock(CompletionLock);
        // The wait below counts from zero again, so the first 60 completions must go.
        Completions.clear();
    }
    // Good for two uses, each of which holds one request back until its successor is through.
    ASSERT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionReorder, 0, 2), STATUS_SUCCESS);
    std::vector<std::unique_ptr<Request>> swapped;
    for (int i = 0; i < 5; i++) {
        swapped.push_back(std::make_unique<Request>(Text(1000), 2000));
        ASSERT_EQ(Submit(sessions[0], *swapped.back()), ACCEL_STATUS_SUCCESS);
    }
    seen = WaitCompletions(5);
    std::vector<Request*> order;
    for (const Completion& completion : seen) {
        order.push_back(completion.Cookie);
    }
    // Request 0 waits for 1 and request 2 for 3, which uses up the count, so 4 completes in its
    // turn: 1, 0, 3, 2, 4.
    EXPECT_EQ(order, (std::vector<Request*>{swapped[1].get(), swapped[0].get(), swapped[3].get(), swapped[2].get(),
                         swapped[4].get()}));
}

TEST_F(AccelRequests, KnobsActOnTheirCompletions)
{
    PVOID session = Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_CRC32);
    for (LONG status : {ACCEL_STATUS_BUFFER_TOO_SMALL, -12, -16, -18, -99}) {
        SCOPED_TRACE(status);
        // Set for one completion at a time, so each round needs it anew and none is left for the
        // checksum part.
        ASSERT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionStatus, status, 1), STATUS_SUCCESS);
        Request forced(Text(4000), 4000);
        ACCEL_COMPRESSION_RESULTS results = Run(session, forced);
        EXPECT_EQ(results.Status, status);
        EXPECT_GT(results.Produced, 0u);
        // A forced lack of room reports half of the 4000 bytes as consumed, to look like partial
        // progress. The other statuses report all of them.
        EXPECT_EQ(results.Consumed, status == ACCEL_STATUS_BUFFER_TOO_SMALL ? 2000u : 4000u);
    }
    ASSERT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionChecksum, 0, 1), STATUS_SUCCESS);
    Request corrupted(Text(4000), 4000);
    ASSERT_EQ(Run(session, corrupted).Status, ACCEL_STATUS_SUCCESS);
    // The knob inverts every bit of the right checksum and leaves the status a success, so only a
    // caller that compares checksums can notice.
    EXPECT_EQ(corrupted.Results.Checksum, ~(ULONG)crc32(0, corrupted.Input.data(), 4000));
    Request after(Text(4000), 4000);
    ASSERT_EQ(Run(session, after).Status, ACCEL_STATUS_SUCCESS);
    // The single use is spent, so the next checksum is right again.
    EXPECT_EQ(after.Results.Checksum, (ULONG)crc32(0, after.Input.data(), 4000));

    // A delay holds each completion back at least that long.
    ASSERT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionDelay, 200, 1), STATUS_SUCCESS);
    // Neither refused call disturbs the delay just set, since the request below is still held back
    // by it.
    EXPECT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionDelay, -1, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionKnobs, 0, 1), STATUS_INVALID_PARAMETER);
    // Taken before the submission, so the measured time includes the whole delay.
    auto start = std::chrono::steady_clock::now();
    Request delayed(Text(100), 200);
    ASSERT_EQ(Run(session, delayed).Status, ACCEL_STATUS_SUCCESS);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));

    HYL_ACCEL_DEVICE_STATUS status;
    ASSERT_EQ(HylAccelQueryDevice(Device, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.RingSize, (ULONG)HYL_ACCEL_DEFAULT_RING_SIZE);
    EXPECT_EQ(status.Knobs[HylAccelCompletionDelay].Remaining, 0u);
    // Remaining runs down with use, but the value last set stays readable.
    EXPECT_EQ(status.Knobs[HylAccelCompletionStatus].Value, -99);
}

TEST_F(AccelRequests, RemovalCompletesWhatIsOutstandingBeforeItReturns)
{
    PVOID session = Open(ACCEL_COMPRESSION_LZ4, 0, ACCEL_CHECKSUM_XXHASH32);
    // The first request is never completed; the next ones still are.
    ASSERT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionNever, 0, 1), STATUS_SUCCESS);
    Request lost(Text(1000), 2000);
    Request done(Text(1000), 2000);
    ASSERT_EQ(Submit(session, lost), ACCEL_STATUS_SUCCESS);
    // Completes although the request before it never did: a request that is withheld does not
    // block its session.
    ASSERT_EQ(Run(session, done).Status, ACCEL_STATUS_SUCCESS);
    // Two more wait behind a long delay.
    ASSERT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionDelay, HYL_ACCEL_MAX_DELAY, HYL_ACCEL_ALWAYS),
        STATUS_SUCCESS);
    Request queued(Text(1000), 2000);
    Request queuedToo(Text(1000), 2000);
    ASSERT_EQ(Submit(session, queued), ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(Submit(session, queuedToo), ACCEL_STATUS_SUCCESS);
    // The one completion is that of done.
    EXPECT_EQ(CompletionCount(), 1u);

    ASSERT_EQ(Table.CompressionRemoveSession(Compression, session), ACCEL_STATUS_SUCCESS);
    Sessions.clear();
    // Does not wait at all: the removal must have run every callback before it returned.
    std::vector<Completion> seen = WaitCompletions(0);
    ASSERT_EQ(seen.size(), 4u);
    // The outstanding requests end in the order they were submitted, the withheld one first.
    EXPECT_EQ(seen[1].Cookie, &lost);
    EXPECT_EQ(seen[2].Cookie, &queued);
    EXPECT_EQ(seen[3].Cookie, &queuedToo);
    for (SIZE_T i = 1; i < 4; i++) {
        EXPECT_EQ(seen[i].Status, ACCEL_STATUS_FATAL);
        // The failure is written into the request's own results as well as passed to the callback.
        EXPECT_EQ(seen[i].Cookie->Results.Status, ACCEL_STATUS_FATAL);
        EXPECT_EQ(seen[i].Irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(Submit(session, queued), ACCEL_STATUS_INVALID_PARAM);
}

TEST_F(AccelRequests, DeviceRemovalCompletesEverySessionsRequests)
{
    ASSERT_EQ(HylAccelSetCompletionKnob(Device, HylAccelCompletionDelay, HYL_ACCEL_MAX_DELAY, HYL_ACCEL_ALWAYS),
        STATUS_SUCCESS);
    // The sessions sit on different instances, so the removal has to reach more than one.
    ACCEL_SERVICE_HANDLE second = Handle(Device, AccelServiceCompression, 1);
    PVOID first = Open(ACCEL_COMPRESSION_LZ4, 0, ACCEL_CHECKSUM_XXHASH32);
    PVOID other = Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_CRC32, second);
    Request a(Text(1000), 2000);
    Request b(Text(1000), 2000);
    ASSERT_EQ(Submit(first, a), ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(Submit(other, b, true, second), ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(HylAccelRemoveDevice(Device), STATUS_SUCCESS);
    // Keeps TearDown from removing the device again.
    Added.clear();
    std::vector<Completion> seen = WaitCompletions(0);
    ASSERT_EQ(seen.size(), 2u);
    // Either request may come first, so the test checks only their number and status.
    EXPECT_EQ(seen[0].Status, ACCEL_STATUS_FATAL);
    EXPECT_EQ(seen[1].Status, ACCEL_STATUS_FATAL);
    EXPECT_EQ(Table.CompressionRemoveSession(Compression, first), ACCEL_STATUS_INVALID_PARAM);
    // The sessions ended with the device, so TearDown has none to remove.
    Sessions.clear();
}

TEST_F(AccelRequests, ZlibHeaderDataAndTrailerAreOneZlibStream)
{
    for (ULONG level : {1u, 2u, 6u, 9u}) {
        SCOPED_TRACE(level);
        PVOID session = Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_ADLER32, nullptr, level);
        std::vector<UCHAR> text = Text(30000);
        // Filled with 0xEE so that a header longer than its two bytes would show at stream[2].
        std::vector<UCHAR> stream(20, 0xEE);
        ACCEL_FLAT_BUFFER header = {20, stream.data()};
        ACCEL_COMPRESSION_RESULTS scratch = {};
        ASSERT_EQ(Table.GenerateHeader(session, &header, &scratch), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(stream[2], 0xEE);
        // zlib's own header at that level.
        std::vector<UCHAR> reference(compressBound((uLong)text.size()));
        uLongf referenceLength = (uLongf)reference.size();
        // The second header byte depends on the level, so the reference must be made at the
        // session's level.
        ASSERT_EQ(compress2(reference.data(), &referenceLength, text.data(), (uLong)text.size(), (int)level), Z_OK);
        EXPECT_EQ(stream[0], reference[0]);
        EXPECT_EQ(stream[1], reference[1]);

        Request data(text, 30000);
        ASSERT_EQ(Run(session, data).Status, ACCEL_STATUS_SUCCESS);
        ULONG deflated = data.Results.Produced;
        // Cuts the filler off after the header, so that the data follows it directly; the 16 new
        // bytes are room for the trailer and show whether more than four are written.
        stream.resize(2);
        stream.insert(stream.end(), data.Output.begin(), data.Output.begin() + deflated);
        stream.resize(stream.size() + 16, 0xEE);
        ACCEL_FLAT_BUFFER trailer = {16, stream.data() + 2 + deflated};
        // The footer takes the checksum out of the request's results and adds its own four bytes
        // to Produced.
        ASSERT_EQ(Table.GenerateFooter(session, &trailer, &data.Results), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(data.Results.Produced, deflated + 4);
        EXPECT_EQ(stream[2 + deflated + 4], 0xEE);
        std::vector<UCHAR> back(text.size());
        uLongf backLength = (uLongf)back.size();
        // Produced now covers data and trailer but never counted the header, hence the 2.
        // uncompress also verifies the Adler-32, so a wrong trailer would fail here.
        ASSERT_EQ(uncompress(back.data(), &backLength, stream.data(), (uLong)(2 + data.Results.Produced)), Z_OK);
        EXPECT_EQ(back, text);
    }

    // Only a deflate session with the Adler-32 frames, and only into room enough.
    PVOID crc = Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_CRC32);
    PVOID lz4 = Open(ACCEL_COMPRESSION_LZ4, 0, ACCEL_CHECKSUM_XXHASH32);
    PVOID adler = Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_STATIC, ACCEL_CHECKSUM_ADLER32);
    UCHAR bytes[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ACCEL_FLAT_BUFFER room = {4, bytes};
    ACCEL_FLAT_BUFFER small = {3, bytes};
    // The checksum has four different bytes, so that the order in which the footer writes them can
    // be seen.
    ACCEL_COMPRESSION_RESULTS results = {0, 10, 10, 0x01020304};
    EXPECT_EQ(Table.GenerateFooter(crc, &room, &results), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.GenerateHeader(lz4, &room, &results), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.GenerateFooter(adler, &small, &results), ACCEL_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Table.GenerateFooter(adler, &room, nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.GenerateHeader(adler, nullptr, &results), ACCEL_STATUS_INVALID_PARAM);
    std::vector<UCHAR> none(64);
    EXPECT_EQ(Table.GenerateHeader(none.data(), &room, &results), ACCEL_STATUS_INVALID_PARAM);
    // None of the refused calls wrote to the buffer or changed Produced.
    EXPECT_EQ(bytes[0], 0xEE);
    EXPECT_EQ(results.Produced, 10u);
    ASSERT_EQ(Table.GenerateFooter(adler, &room, &results), ACCEL_STATUS_SUCCESS);
    // The trailer has the most significant byte first, as zlib's format requires: 0x01020304 gives
    // 01 to 04 in turn.
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[3], 0x04);
    EXPECT_EQ(results.Produced, 14u);
    // Four footers in the loop and four after it, as refused calls are counted too.
    EXPECT_EQ(Calls(Device, 63), 8u);
}

struct Mapped {
    PVOID List;
    PVOID Handle;
    ACCEL_STATUS Status;
    PVOID Context;
};
// Has no lock, unlike Completions: the test reads it directly after the mapping call and expects
// the callback to have run by then.
std::vector<Mapped> Mappings;

void RecordMapping(PVOID BufferList, PVOID MappingHandle, ACCEL_STATUS Status, PVOID Context)
{
    Mappings.push_back({BufferList, MappingHandle, Status, Context});
}

TEST_F(AccelRequests, MappedMdlRangesFeedRequests)
{
    // A locked range that starts inside a page and spans several.
    std::vector<UCHAR> memory(5 * PAGE_SIZE);
    std::vector<UCHAR> text = Text(9000);
    // The MDL starts 300 bytes into the memory and the text 100 bytes into the MDL, so an offset
    // counted from the wrong place would miss the text.
    PUCHAR start = memory.data() + 300;
    std::memcpy(start + 100, text.data(), text.size());
    PMDL mdl = IoAllocateMdl(start, 12000, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    // The range must be locked to be mapped; the same call is refused at the end of the test,
    // after the unlock.
    MmProbeAndLockPages(mdl, KernelMode, IoWriteAccess);
    std::vector<ACCEL_FLAT_BUFFER> flats(ACCEL_MAX_FLAT_BUFFERS);
    // On the way in the count is the room for flat buffers, and on the way out it is the number
    // used.
    ACCEL_BUFFER_LIST list = {ACCEL_MAX_FLAT_BUFFERS, flats.data(), nullptr, nullptr, nullptr, 0};
    PVOID handle = nullptr;
    Mappings.clear();
    ASSERT_EQ(Table.CompressionMapBuffer(Compression, mdl, 100, 9000, ACCEL_MAP_FOR_DEVICE, &list,
                  (ACCEL_CALLBACK)RecordMapping, &list, &handle),
        ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(Mappings.size(), 1u);
    EXPECT_EQ(Mappings[0].List, &list);
    EXPECT_EQ(Mappings[0].Handle, handle);
    EXPECT_EQ(Mappings[0].Status, ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(Mappings[0].Context, &list);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(list.TotalLength, 9000u);
    EXPECT_EQ(list.DataAddress, start + 100);
    ASSERT_GE(list.NumBuffers, 1u);
    // How many flat buffers the range is cut into is left open; only their sum and the first
    // address are fixed.
    ULONG64 sum = 0;
    for (ULONG i = 0; i < list.NumBuffers; i++) {
        sum += flats[i].Length;
    }
    EXPECT_EQ(sum, 9000u);
    EXPECT_EQ(flats[0].Buffer, start + 100);

    // The mapped range is a request's source.
    PVOID session = Open(ACCEL_COMPRESSION_DEFLATE, ACCEL_HUFFMAN_DYNAMIC, ACCEL_CHECKSUM_CRC32);
    Request request({}, 9000);
    // Replaces the request's own empty source. The mapping must stay in place until Run has seen
    // the completion, so it is released only afterwards.
    request.Source = list;
    ASSERT_EQ(Run(session, request).Status, ACCEL_STATUS_SUCCESS);
    EXPECT_TRUE(Inflates(request.Produced(), text));

    EXPECT_EQ(Table.CompressionReleaseMapping(handle), ACCEL_STATUS_SUCCESS);
    // A handle is good for one release.
    EXPECT_EQ(Table.CompressionReleaseMapping(handle), ACCEL_STATUS_INVALID_PARAM);

    // Refusals report nothing and fill nothing.
    struct Case {
        const char* Name;
        ULONG64 Offset;
        ULONG Length;
        UCHAR Flag;
        ULONG Room;
        ACCEL_STATUS Status;
    };
    // The MDL has 12000 bytes, and 3001 + 9000 = 12001 is one too many. A list with no room at all
    // is the one case that is too small rather than invalid.
    const Case cases[] = {
        {"past the MDL", 3001, 9000, ACCEL_MAP_FOR_DEVICE, ACCEL_MAX_FLAT_BUFFERS, ACCEL_STATUS_INVALID_PARAM},
        {"an offset far past it", 1ULL << 40, 1, ACCEL_MAP_FOR_DEVICE, ACCEL_MAX_FLAT_BUFFERS, ACCEL_STATUS_INVALID_PARAM},
        {"nothing", 0, 0, ACCEL_MAP_FOR_DEVICE, ACCEL_MAX_FLAT_BUFFERS, ACCEL_STATUS_INVALID_PARAM},
        {"another flag", 0, 10, 0, ACCEL_MAX_FLAT_BUFFERS, ACCEL_STATUS_INVALID_PARAM},
        {"a list of more than 256", 0, 10, ACCEL_MAP_FOR_DEVICE, ACCEL_MAX_FLAT_BUFFERS + 1, ACCEL_STATUS_INVALID_PARAM},
        {"no room", 0, 10, ACCEL_MAP_FOR_DEVICE, 0, ACCEL_STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The preset total of 7 shows whether a refusal wrote to the list.
        ACCEL_BUFFER_LIST refused = {c.Room, flats.data(), nullptr, nullptr, nullptr, 7};
        PVOID none = nullptr;
        EXPECT_EQ(Table.CompressionMapBuffer(Compression, mdl, c.Offset, c.Length, c.Flag, &refused,
                      (ACCEL_CALLBACK)RecordMapping, nullptr, &none),
            c.Status);
        EXPECT_EQ(refused.TotalLength, 7u);
        EXPECT_EQ(none, nullptr);
    }
    MmUnlockPages(mdl);
    PVOID none = nullptr;
    EXPECT_EQ(Table.CompressionMapBuffer(Compression, mdl, 0, 10, ACCEL_MAP_FOR_DEVICE, &list,
                  (ACCEL_CALLBACK)RecordMapping, nullptr, &none),
        ACCEL_STATUS_INVALID_PARAM);
    IoFreeMdl(mdl);
    // Still only the first mapping, so no refusal called back.
    EXPECT_EQ(Mappings.size(), 1u);
}

// Unloading the simulator ends every session's requests and its completion threads first.
TEST(AccelCompressionUnload, CompletesOutstandingRequests)
{
    // Loads the driver itself, without the fixture, because it needs the driver object to unload
    // it in the middle of the test. No simulator may be loaded at this point, which the fixture's
    // unloading provides for.
    PDRIVER_OBJECT driver;
    ASSERT_EQ(HylIoLoadDriver(u"HylAccel", HylAccelDriverEntry, &driver), STATUS_SUCCESS);
    HYL_ACCEL_CONFIG config = {1, 0, 0};
    ULONG device;
    ASSERT_EQ(HylAccelAddDevice(&config, &device), STATUS_SUCCESS);
    ACCEL_INTERFACE table{};
    ASSERT_EQ(HylAccelQueryInterface(device, &table), STATUS_SUCCESS);
    ACCEL_SERVICE_HANDLE handle;
    ASSERT_EQ(HylAccelServiceHandle(device, AccelServiceCompression, 0, &handle), STATUS_SUCCESS);
    ACCEL_COMPRESSION_SETUP setup{};
    setup.CompressionType = ACCEL_COMPRESSION_LZ4;
    ULONG size = 0;
    ASSERT_EQ(table.CompressionSessionSize(handle, &setup, &size, nullptr), ACCEL_STATUS_SUCCESS);
    std::vector<UCHAR> memory(size);
    ASSERT_EQ(table.CompressionInitSession(handle, memory.data(), &setup, nullptr, (ACCEL_CALLBACK)RecordCompletion),
        ACCEL_STATUS_SUCCESS);
    // No completion will come by itself, so a callback can only be the work of the unload.
    ASSERT_EQ(HylAccelSetCompletionKnob(device, HylAccelCompletionNever, 0, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
    Request request(Text(1000), 2000);
    // No fixture clears the vector for this test.
    Completions.clear();
    ASSERT_EQ(table.CompressSubmit(handle, memory.data(), &request.Source, &request.Destination, &request.Operation,
                  &request.Results, &request),
        ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(HylIoUnloadDriver(driver), STATUS_SUCCESS);
    std::lock_guard lock(CompletionLock);
    // Read without waiting: the callback must have run before the unload returned, while the
    // request and the session's memory still exist.
    ASSERT_EQ(Completions.size(), 1u);
    EXPECT_EQ(Completions[0].Status, ACCEL_STATUS_FATAL);
}

} // namespace
