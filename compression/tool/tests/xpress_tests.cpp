// The xpress provider: its block framing through the session library's data calls, round trips
// of files on this machine, the set-up and close rules, and the room and framing checks of its
// slots on input read from exact heap blocks.
#include <providers.h>

#include <compressapi.h>
#include <hzinternal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

// Words, runs and noise, as a file of mixed content would hold them.
Bytes Mixed(size_t Length, unsigned Seed)
{
    // A fixed seed makes the input repeatable from run to run, so a failing case can be run again
    // on the same data.
    std::mt19937 random(Seed);
    const char* words[] = {"block ", "trailer ", "length ", "window ", "chunk\n"};
    Bytes data;
    while (data.size() < Length) {
        // Of the eight kinds, 0 adds a run of 1 to 300 equal bytes, 1 adds 0 to 63 noise bytes,
        // and the other six each add a word, so most pieces compress well.
        unsigned kind = random() % 8;
        if (kind == 0) {
            data.insert(data.end(), 1 + random() % 300, (UINT8)random());
        } else if (kind == 1) {
            for (unsigned n = random() % 64; n > 0; n--) {
                data.push_back((UINT8)random());
            }
        } else {
            const char* word = words[random() % 5];
            data.insert(data.end(), word, word + std::strlen(word));
        }
    }
    // The last piece may overshoot the length. The loop ends only at or above it, so this cuts and
    // never pads with zeros.
    data.resize(Length);
    return data;
}

Bytes ReadFile(const std::string& Path)
{
    // A file that cannot be opened gives an empty vector and no error, so the caller has to check
    // the size.
    std::ifstream file(Path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Sets a session up for one scope. A test reads status to see whether that worked. The destructor
// closes only while internal is set, so a refused set-up, or a session the test has closed itself,
// is not closed again.
struct XpressSession {
    explicit XpressSession(const HzParams* Params = nullptr) { status = xpressSetupSession(&session, Params); }
    ~XpressSession()
    {
        if (session.internal != nullptr) {
            xpressCloseSession(&session);
        }
    }
    // The member initialisers run before the constructor's body, so set-up is handed a zeroed
    // session.
    HzSession session = {};
    int status = 0;
};

// The shape that xpressCompress and xpressDecompress share, which lets Slot drive either one.
typedef int (*DataCall)(void*, const void*, UINT32*, void*, UINT32*);

// One slot call from a heap block of exactly the input's length into one of exactly Room bytes.
int Slot(DataCall Call, const Bytes& Input, size_t Room, Bytes* Output, UINT32* Consumed = nullptr,
    void* Context = nullptr)
{
    // A null context here means "open one of the provider's own", so this helper cannot pass a
    // null context on to the slot.
    if (Context == nullptr) {
        xpressOpenSlot(nullptr, &Context);
    }
    std::unique_ptr<UINT8[]> in(new UINT8[Input.size() + 1]);
    std::copy(Input.begin(), Input.end(), in.get());
    std::unique_ptr<UINT8[]> out(new UINT8[Room + 1]);
    // Both lengths go in as sizes and come back as counts: bytes consumed and bytes produced.
    UINT32 sourceLength = (UINT32)Input.size();
    UINT32 destinationLength = (UINT32)Room;
    int status = Call(Context, in.get(), &sourceLength, out.get(), &destinationLength);
    EXPECT_LE(destinationLength, Room);
    // A reported length above Room has already failed the expectation; the clamp keeps the copy
    // inside the block all the same.
    Output->assign(out.get(), out.get() + (destinationLength <= Room ? destinationLength : Room));
    if (Consumed != nullptr) {
        *Consumed = sourceLength;
    }
    return status;
}

// The same through the library's data calls on a session.
int Library(bool Compress, HzSession* Session, const Bytes& Input, size_t Room, Bytes* Output)
{
    Bytes in = Input;
    // The buffer has to have its full size before the call writes into it; it is cut to the
    // produced length afterwards.
    Output->assign(Room, 0);
    UINT32 sourceLength = (UINT32)in.size();
    UINT32 destinationLength = (UINT32)Room;
    UINT64 flags = 0;
    int status = Compress
        ? hzCompressExt(Session, in.data(), &sourceLength, Output->data(), &destinationLength, 1, &flags)
        : hzDecompressExt(Session, in.data(), &sourceLength, Output->data(), &destinationLength, &flags);
    Output->resize(destinationLength <= Room ? destinationLength : Room);
    EXPECT_EQ(flags, 0U);
    return status;
}

// Room for input that does not shrink, with its length words and trailer: 200000 bytes get 200000
// + 25000 + 4096 = 229096, and a single byte gets 4097.
size_t CompressRoom(size_t Length)
{
    return Length + Length / 8 + 4096;
}

// Each block's length word and its raw stream, decoded by the Compression API on its own.
std::vector<size_t> BlockSizes(const Bytes& Stream, size_t* Trailer)
{
    // Walks the stream independently of the provider's own decompressor, so an error made the same
    // way in both directions would still show. Returns the original size of each block; Trailer
    // stays 0 when the stream ends right after a block.
    DECOMPRESSOR_HANDLE decompressor = nullptr;
    // COMPRESS_RAW means the blocks carry no header of the API's own, so the length word in front
    // of each is the only framing.
    EXPECT_TRUE(CreateDecompressor(COMPRESS_ALGORITHM_XPRESS | COMPRESS_RAW, nullptr, &decompressor));
    std::vector<size_t> sizes;
    Bytes block(65536);
    size_t at = 0;
    *Trailer = 0;
    while (at + 4 <= Stream.size()) {
        // A word that promises more bytes than remain is taken as the trailer. For a 1-byte input
        // the last word is 1 with nothing behind it, so it cannot be a block.
        UINT32 length = getU32(Stream.data() + at);
        if (at + 4 + length > Stream.size()) {
            *Trailer = length;
            at += 4;
            break;
        }
        SIZE_T size = 0;
        EXPECT_TRUE(Decompress(decompressor, Stream.data() + at + 4, length, block.data(), block.size(), &size));
        sizes.push_back(size);
        at += 4 + length;
    }
    // Holds only if the walk ended exactly at the end: nothing may follow the trailer, and no
    // partial word may be left over.
    EXPECT_EQ(at, Stream.size());
    CloseDecompressor(decompressor);
    return sizes;
}

TEST(Xpress, BlocksAndTrailerOfEachInputSize)
{
    // Input is cut into 64 KiB blocks, and a short last block is followed by a trailer with its
    // original size: 200000 = 3 * 65536 + 3392, so the trailer is 3392. Whole multiples of 64 KiB
    // have no trailer.
    struct Case {
        size_t length;
        std::vector<size_t> blocks;
        size_t trailer;
    } cases[] = {
        {1, {1}, 1},
        {65536, {65536}, 0},
        {131072, {65536, 65536}, 0},
        {200000, {65536, 65536, 65536, 3392}, 3392},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes input = Mixed(c.length, (unsigned)c.length);
        XpressSession xpress;
        ASSERT_EQ(xpress.status, HZ_OK);
        Bytes stream;
        ASSERT_EQ(Library(true, &xpress.session, input, CompressRoom(input.size()), &stream), HZ_OK);
        size_t trailer = 0;
        EXPECT_EQ(BlockSizes(stream, &trailer), c.blocks);
        EXPECT_EQ(trailer, c.trailer);
        // The trailer is counted once: exactly the original length comes back, into exactly that room.
        for (size_t room : {input.size(), input.size() + 65536}) {
            // The larger room has a whole spare block, so the length that comes back must be taken
            // from the stream and not from the room.
            Bytes back;
            ASSERT_EQ(Library(false, &xpress.session, stream, room, &back), HZ_OK);
            EXPECT_EQ(back, input);
        }
    }
}

TEST(Xpress, FilesOfThisMachineAndGeneratedDataRoundTrip)
{
    struct Case {
        std::string what;
        Bytes data;
        bool compressible;
    };
    std::vector<Case> cases;
    for (const char* text : {"/usr/include/zlib.h", "/usr/include/lz4.h", "/etc/services"}) {
        cases.push_back({text, ReadFile(text), true});
    }
    for (const char* elf : {"/usr/bin/gzip", "/usr/bin/lz4"}) {
        cases.push_back({elf, ReadFile(elf), true});
        // The ELF magic shows that the path holds a real binary and not a script, so the case does
        // test machine code.
        ASSERT_EQ(Bytes(cases.back().data.begin(), cases.back().data.begin() + 4), (Bytes{0x7F, 'E', 'L', 'F'}));
    }
    cases.push_back({"zeros", Bytes(300000, 0), true});
    // 100000 bytes make one full block and a short one of 34464, both of noise that need not
    // shrink but must still fit CompressRoom.
    cases.push_back({"noise", [] {
        std::mt19937 random(5);
        Bytes data(100000);
        for (UINT8& byte : data) {
            byte = (UINT8)random();
        }
        return data;
    }(), false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a missing file would give empty data and a case that tests nothing.
        ASSERT_GT(c.data.size(), 1000U);
        Bytes stream;
        UINT32 consumed = 0;
        ASSERT_EQ(Slot(xpressCompress, c.data, CompressRoom(c.data.size()), &stream, &consumed), HZ_OK);
        EXPECT_EQ(consumed, c.data.size());
        // Compressible data must end below three quarters of its size, for example 300000 zeros
        // below 225000 bytes. This catches blocks that are merely stored.
        if (c.compressible) {
            EXPECT_LT(stream.size(), c.data.size() * 3 / 4);
        }
        Bytes back;
        // The room is exactly the original size, so decompression may not ask for any spare space.
        ASSERT_EQ(Slot(xpressDecompress, stream, c.data.size(), &back, &consumed), HZ_OK);
        EXPECT_EQ(consumed, stream.size());
        EXPECT_EQ(back, c.data);
    }
}

TEST(Xpress, SetupTakesTheCallersFieldsAndOnlyA64KiBChunk)
{
    HzParams params = {};
    // Starting from the defaults leaves the fields that are not set below at accepted values.
    hzGetDefaultParams(&params);
    params.algorithm = HZ_ALGORITHM_XPRESS;
    // Zero is accepted in these three fields and replaced: the checks below expect level 1, 32
    // jobs and a 65536-byte chunk.
    params.level = 0;
    params.maxJobs = 0;
    params.hwBufferSize = 0;
    params.huffmanHeader = 1;
    params.direction = 2;
    params.swFallback = 1;
    params.inputSizeThreshold = 500;
    XpressSession xpress(&params);
    ASSERT_EQ(xpress.status, HZ_OK);
    EXPECT_EQ(xpress.session.hwStatus, HZ_HW_ABSENT);
    const HzSessionInternal* internal = xpress.session.internal;
    ASSERT_NE(internal, nullptr);
    EXPECT_STREQ(internal->provider->provider->name, "xpress");
    EXPECT_EQ(internal->provider->provider->compressCrc64, nullptr);
    EXPECT_EQ(internal->provider->provider->compressMeta, nullptr);
    EXPECT_EQ(internal->setUp, 1);
    EXPECT_EQ(internal->softwareMain, 1);
    EXPECT_NE(internal->lock, nullptr);
    EXPECT_EQ(internal->state, HZ_STATE_SETUP);
    // The stored parameters mix replaced values with the caller's own: direction, swFallback and
    // the threshold must come through unchanged, while huffmanHeader 1 ends as dynamicHuffman 0.
    const HzInternalParams* set = internal->params;
    EXPECT_EQ(set->level, 1U);
    EXPECT_EQ(set->maxJobs, 32U);
    EXPECT_EQ(set->hwBufferSize, 65536U);
    EXPECT_EQ(set->dynamicHuffman, 0U);
    EXPECT_EQ(set->direction, 2U);
    EXPECT_EQ(set->swFallback, 1);
    EXPECT_EQ(set->inputSizeThreshold, 500U);

    // Null parameters are allowed too and lead to the same 64 KiB chunk.
    XpressSession defaults;
    ASSERT_EQ(defaults.status, HZ_OK);
    EXPECT_EQ(defaults.session.internal->params->hwBufferSize, 65536U);

    struct Refused {
        const char* what;
        void (*change)(HzParams*);
    } refused[] = {
        {"a 32 KiB chunk", [](HzParams* p) { p->hwBufferSize = 32768; }},
        {"a 128 KiB chunk", [](HzParams* p) { p->hwBufferSize = 131072; }},
        {"Huffman type 2", [](HzParams* p) { p->huffmanHeader = 2; }},
        {"direction 3", [](HzParams* p) { p->direction = 3; }},
    };
    for (const Refused& r : refused) {
        // Each case changes one field in a fresh copy of the accepted parameters, so the refusal
        // can only come from that field. A refused set-up must also leave no state behind.
        HzParams bad = params;
        r.change(&bad);
        XpressSession failed(&bad);
        EXPECT_EQ(failed.status, HZ_BAD_PARAMETER) << r.what;
        EXPECT_EQ(failed.session.internal, nullptr) << r.what;
    }
    EXPECT_EQ(xpressSetupSession(nullptr, &params), HZ_BAD_PARAMETER);
}

// Duskpress initialises the session before setting it up: that state is released, not leaked,
// and the library's count of initialised sessions goes back to what it was.
TEST(Xpress, ReplacesAnInitialisedStateAndRefusesASetUpOne)
{
    HzSession session = {};
    ASSERT_EQ(hzInitSession(&session, HZ_INIT_HARDWARE_SOFTWARE_BACKUP), HZ_OK);
    ASSERT_EQ(xpressSetupSession(&session, nullptr), HZ_OK);
    EXPECT_NE(session.internal, nullptr);
    // Kept to show that the refused second set-up leaves the very same state in place. The round
    // trip after it shows that the state still works.
    HzSessionInternal* xpress = session.internal;
    EXPECT_EQ(xpressSetupSession(&session, nullptr), HZ_BAD_PARAMETER);
    EXPECT_EQ(session.internal, xpress);
    // 70000 bytes make one full block and a short one of 4464, so the trailer is covered as well.
    Bytes input = Mixed(70000, 3);
    Bytes stream;
    ASSERT_EQ(Library(true, &session, input, CompressRoom(input.size()), &stream), HZ_OK);
    Bytes back;
    ASSERT_EQ(Library(false, &session, stream, input.size(), &back), HZ_OK);
    EXPECT_EQ(back, input);
    EXPECT_EQ(xpressCloseSession(&session), HZ_OK);
    EXPECT_EQ(session.internal, nullptr);
    EXPECT_EQ(hzReleaseSession(&session), HZ_FAILED); // no initialised session is left
}

// Each call makes its own compressor or decompressor, so threads share one session.
TEST(Xpress, ThreadsCompressAndDecompressThroughOneSession)
{
    XpressSession xpress;
    ASSERT_EQ(xpress.status, HZ_OK);
    std::atomic<int> good(0);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < 8; i++) {
        // Sizes run from 140000 to 147000 and each thread has its own seed, so data mixed up
        // between threads would fail the comparison. The threads only count successes; the test
        // checks the total after joining.
        threads.emplace_back([&xpress, &good, i] {
            Bytes input = Mixed(140000 + 1000 * i, 100 + i);
            Bytes stream;
            Bytes back;
            if (Library(true, &xpress.session, input, CompressRoom(input.size()), &stream) == HZ_OK
                && Library(false, &xpress.session, stream, input.size(), &back) == HZ_OK && back == input) {
                good++;
            }
        });
    }
    // All threads must end before the counter is read and before the session they hold by
    // reference is closed.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(good.load(), 8);
    // Every data call must have given back its count by now, or the session would still look busy.
    EXPECT_EQ(xpress.session.internal->inFlight, 0);
}

TEST(Xpress, CloseRefusesOtherSessionsAndFreesOneWithoutItsHandle)
{
    // GoogleTest allows one stdout capture at a time, so each CaptureStdout needs its
    // GetCapturedStdout before the next one starts.
    testing::internal::CaptureStdout();
    EXPECT_EQ(xpressCloseSession(nullptr), HZ_BAD_PARAMETER);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error! Failed to close provider.\n");

    HzSession initialised = {};
    ASSERT_EQ(hzInitSession(&initialised, HZ_INIT_HARDWARE_SOFTWARE_BACKUP), HZ_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(xpressCloseSession(&initialised), HZ_BAD_PARAMETER);
    // Only ends the capture; the text is not checked here.
    testing::internal::GetCapturedStdout();
    // The refused close must leave the foreign session whole, so that the library can still
    // release it.
    ASSERT_NE(initialised.internal, nullptr);
    EXPECT_EQ(hzReleaseSession(&initialised), HZ_OK);

    // A CRC-64 change re-creates a session's provider by name, which "xpress" is not: the handle
    // is gone, and the close still frees the rest.
    XpressSession xpress;
    ASSERT_EQ(xpress.status, HZ_OK);
    HzCrc64Config config = {0xAD93D23594C93659ULL, ~0ULL, 1, 1, ~0ULL};
    // The change itself is reported as failed, yet it has already dropped the provider handle,
    // which the next check shows.
    EXPECT_NE(hzSetSessionCrc64Config(&xpress.session, &config), HZ_OK);
    EXPECT_EQ(xpress.session.internal->provider, nullptr);
    Bytes out;
    // With no provider handle a data call is refused as a bad parameter and does not reach a slot.
    EXPECT_EQ(Library(true, &xpress.session, Bytes(100, 1), 1000, &out), HZ_BAD_PARAMETER);
    testing::internal::CaptureStdout();
    // HZ_FAILED here does not mean that nothing was done: internal is null afterwards, which also
    // keeps the destructor from closing a second time.
    EXPECT_EQ(xpressCloseSession(&xpress.session), HZ_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error! Failed to close provider.\n");
    EXPECT_EQ(xpress.session.internal, nullptr);
}

TEST(Xpress, SlotsRefuseAContextThatIsNotTheProvidersOwn)
{
    // A zeroed object of another type stands in for a foreign context. It is not null, so Slot
    // passes it on as it is.
    CfSetupBuffer other = {};
    Bytes input = Mixed(1000, 1);
    Bytes stream;
    // A valid stream is made first, so the decompressor below can only be refusing the context and
    // not its input.
    ASSERT_EQ(Slot(xpressCompress, input, 4096, &stream), HZ_OK);
    Bytes out;
    EXPECT_EQ(Slot(xpressCompress, input, 4096, &out, nullptr, &other), HZ_FAILED);
    EXPECT_EQ(Slot(xpressDecompress, stream, 4096, &out, nullptr, &other), HZ_FAILED);
    void* context = nullptr;
    EXPECT_EQ(xpressOpenSlot(nullptr, &context), HZ_OK);
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(xpressCloseSlot(context), HZ_OK);
}

TEST(Xpress, RoomTooSmallFailsInsteadOfAShorterStream)
{
    Bytes input = Mixed(200000, 8);
    Bytes stream;
    ASSERT_EQ(Slot(xpressCompress, input, CompressRoom(input.size()), &stream), HZ_OK);
    testing::internal::CaptureStdout();
    // One or four bytes short, the stream lacks room only for its trailer; 3 bytes cannot hold
    // even the first length word.
    for (size_t room : {stream.size() - 1, stream.size() - 4, stream.size() - 100, (size_t)3}) {
        Bytes out;
        EXPECT_EQ(Slot(xpressCompress, input, room, &out), HZ_FAILED) << room;
    }
    // The capture spans the whole loop, so this shows that the message came at least once, not
    // once for each room.
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\nERROR_INSUFFICIENT_BUFFER error.\n"), std::string::npos);
    testing::internal::CaptureStdout();
    // One byte short fails at the end of the data, 65536 holds the first block but not the second,
    // and 100 cannot hold even the first.
    for (size_t room : {input.size() - 1, (size_t)65536, (size_t)100}) {
        Bytes out;
        EXPECT_EQ(Slot(xpressDecompress, stream, room, &out), HZ_FAILED) << room;
    }
    EXPECT_NE(testing::internal::GetCapturedStdout().find("\nDecompression error, "), std::string::npos);
}

TEST(Xpress, DamagedFramingIsRefusedWithoutReadingPastTheInput)
{
    Bytes input = Mixed(200000, 6);
    Bytes stream;
    ASSERT_EQ(Slot(xpressCompress, input, CompressRoom(input.size()), &stream), HZ_OK);
    // The smallest stream: one block of a single byte, then a trailer of 1. The cases below damage
    // copies of it.
    Bytes one;
    ASSERT_EQ(Slot(xpressCompress, Bytes{'x'}, 64, &one), HZ_OK);
    Bytes shortFirst(one.begin(), one.end() - 4); // a 1-byte block where 64 KiB belong
    shortFirst.insert(shortFirst.end(), stream.begin(), stream.end());
    Bytes badTrailer = one;
    // The trailer is little-endian, so clearing its lowest byte turns 1 into 0.
    badTrailer[badTrailer.size() - 4] = 0;
    Bytes bigTrailer = one;
    // 70000 is above 65536, more than any one block can hold.
    putU32(bigTrailer.data() + bigTrailer.size() - 4, 70000);
    Bytes longWord = stream;
    // As an unsigned length this is 4294967280, far more than the stream holds.
    putU32(longWord.data(), 0xFFFFFFF0U);
    // Each input breaks one framing rule. The stream without its trailer still has whole blocks,
    // but its last one holds 3392 bytes, and a short block must be followed by a trailer.
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"three bytes", {1, 0, 0}},
        {"a trailer alone", {1, 0, 0, 0}},
        {"a length word past the end", longWord},
        {"a short block before others", shortFirst},
        {"a trailer of 0", badTrailer},
        {"a trailer above 64 KiB", bigTrailer},
        {"a stream cut after its first word", Bytes(stream.begin(), stream.begin() + 4)},
        {"a stream cut inside a block", Bytes(stream.begin(), stream.begin() + 1000)},
        {"a stream without its trailer", Bytes(stream.begin(), stream.end() - 4)},
        {"a stream with one byte too many", [&] { Bytes more = stream; more.push_back(0); return more; }()},
    };
    testing::internal::CaptureStdout();
    for (const Case& c : cases) {
        Bytes out;
        // 300000 bytes are more than any of these inputs could decode to, so a failure comes from
        // the framing and not from lack of room.
        EXPECT_EQ(Slot(xpressDecompress, c.data, 300000, &out), HZ_FAILED) << c.what;
    }
    testing::internal::GetCapturedStdout();
}

}
