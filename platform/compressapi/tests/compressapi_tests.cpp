// Raw XPRESS through the Compression API: the published examples, round trips through every
// length form, the room rules, handles, and damaged or random input that never reads or writes
// outside the buffers.
#include <compressapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UINT8>;

const DWORD xpressRaw = COMPRESS_ALGORITHM_XPRESS | COMPRESS_RAW;

// A compressor and a decompressor that live as long as one test. The checks are EXPECT because
// gtest's ASSERT macros return from the function and cannot be used in a constructor.
struct Codec {
    Codec()
    {
        EXPECT_TRUE(CreateCompressor(xpressRaw, nullptr, &compressor));
        EXPECT_TRUE(CreateDecompressor(xpressRaw, nullptr, &decompressor));
    }
    ~Codec()
    {
        CloseCompressor(compressor);
        CloseDecompressor(decompressor);
    }
    COMPRESSOR_HANDLE compressor = nullptr;
    DECOMPRESSOR_HANDLE decompressor = nullptr;
};

// Heap blocks of exactly the sizes given, so that the address sanitizer sees any step outside.
struct Exact {
    explicit Exact(const Bytes& Data) : size(Data.size()), data(new UINT8[Data.size() + 1])
    {
        std::copy(Data.begin(), Data.end(), data.get());
    }
    // The trailing parentheses zero the block, so output bytes that a call did not write read as
    // 0.
    explicit Exact(size_t Size) : size(Size), data(new UINT8[Size + 1]()) {}
    Bytes Take(size_t Length) const { return Bytes(data.get(), data.get() + Length); }
    size_t size;
    std::unique_ptr<UINT8[]> data;
};

// One Compress or Decompress call from and into exact blocks; the output is what the call reports.
typedef BOOL (*CodecCall)(COMPRESSOR_HANDLE, LPCVOID, SIZE_T, PVOID, SIZE_T, PSIZE_T);
BOOL Run(CodecCall Call, COMPRESSOR_HANDLE Handle, const Bytes& Input, size_t Room, Bytes* Output, DWORD* Error)
{
    Exact in(Input);
    Exact out(Room);
    // Starts nonzero so that a failing call which forgets to set the size is noticed: the tests
    // that expect empty output would get bytes instead.
    SIZE_T reported = 99;
    // Clears any error left by an earlier call, so the value read afterwards comes from this one.
    SetLastError(0);
    BOOL done = Call(Handle, in.data.get(), in.size, out.data.get(), Room, &reported);
    if (Error != nullptr) {
        *Error = GetLastError();
    }
    EXPECT_LE(reported, Room);
    *Output = out.Take(reported);
    return done;
}

BOOL CompressInto(const Codec& With, const Bytes& Input, size_t Room, Bytes* Output, DWORD* Error = nullptr)
{
    return Run(Compress, With.compressor, Input, Room, Output, Error);
}

BOOL DecompressInto(const Codec& With, const Bytes& Input, size_t Room, Bytes* Output, DWORD* Error = nullptr)
{
    return Run(Decompress, With.decompressor, Input, Room, Output, Error);
}

Bytes Text(const std::string& Value)
{
    return Bytes(Value.begin(), Value.end());
}

Bytes Repeat(const std::string& Unit, size_t Times)
{
    std::string value;
    for (size_t i = 0; i < Times; i++) {
        value += Unit;
    }
    return Text(value);
}

Bytes Noise(size_t Length, unsigned Seed)
{
    // The standard fixes the sequence of mt19937, so a given seed yields the same bytes in each
    // run. Such data offers hardly any matches and exercises the literal path.
    std::mt19937 random(Seed);
    Bytes data(Length);
    for (UINT8& byte : data) {
        byte = (UINT8)random();
    }
    return data;
}

// Words with runs of every length and stretches of noise.
Bytes Mixed(size_t Length, unsigned Seed)
{
    std::mt19937 random(Seed);
    const char* words[] = {"flag ", "match ", "literal ", "offset ", "nibble\n"};
    Bytes data;
    while (data.size() < Length) {
        // One draw in four adds a run of 1 to 600 equal bytes and one adds 0 to 39 random bytes;
        // the other two add a word. Runs give long matches, and words give short ones at varied
        // offsets.
        switch (random() % 4) {
        case 0:
            data.insert(data.end(), 1 + random() % 600, (UINT8)random());
            break;
        case 1:
            for (unsigned n = random() % 40; n > 0; n--) {
                data.push_back((UINT8)random());
            }
            break;
        default:
            const char* word = words[random() % 5];
            data.insert(data.end(), word, word + std::strlen(word));
        }
    }
    // The last piece usually overshoots, so the data is cut to the exact length asked for.
    data.resize(Length);
    return data;
}

Bytes RoundTrip(const Bytes& Input)
{
    Codec codec;
    Bytes compressed;
    // Size / 8 + 64 covers the worst case of four flag bytes per 32 literals plus one more word.
    // The decompressor below gets exactly the original size, so any excess output would fail.
    EXPECT_TRUE(CompressInto(codec, Input, Input.size() + Input.size() / 8 + 64, &compressed));
    Bytes back;
    EXPECT_TRUE(DecompressInto(codec, compressed, Input.size(), &back));
    return back;
}

TEST(Xpress, PublishedExamplesDecodeAndEncodeAlike)
{
    // The alphabet is 26 literals, leaving 6 flag bits set: 0x3F. The repeated text is three
    // literals and one match, so its flags are three zeros and then ones, 0x1FFFFFFF; the match
    // has offset 3 and length 297.
    struct Case {
        Bytes plain;
        Bytes stream;
    } cases[] = {
        {Text("abcdefghijklmnopqrstuvwxyz"),
            {0x3F, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D,
                0x6E, 0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A}},
        {Repeat("abc", 100), {0xFF, 0xFF, 0xFF, 0x1F, 0x61, 0x62, 0x63, 0x17, 0x00, 0x0F, 0xFF, 0x26, 0x01}},
    };
    Codec codec;
    for (const Case& c : cases) {
        Bytes out;
        ASSERT_TRUE(DecompressInto(codec, c.stream, c.plain.size(), &out));
        EXPECT_EQ(out, c.plain);
        // Comparing the compressed bytes too pins the encoder's choices, so a change in match
        // selection can fail here even if the output still decodes.
        ASSERT_TRUE(CompressInto(codec, c.plain, 1000, &out));
        EXPECT_EQ(out, c.stream);
    }
}

// Two matches share one half-byte: the first takes its low half, the second its high half.
TEST(Xpress, SharedHalfByteIsReadInStreamOrder)
{
    // The flags announce one literal and then matches. Both match words are 0x0007: offset 1 with
    // a continued length. The byte 0x20 gives 0 to the first, length 10, and 2 to the second,
    // length 12.
    Bytes stream = {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x07, 0x00, 0x20, 0x07, 0x00};
    Codec codec;
    Bytes out;
    ASSERT_TRUE(DecompressInto(codec, stream, 100, &out));
    EXPECT_EQ(out, Bytes(1 + 10 + 12, 'a'));
}

TEST(Xpress, RoundTripsEveryLengthForm)
{
    // A run of n equal bytes becomes one literal and a match of n - 1. So 281 gives length 280,
    // where 280 - 3 - 7 - 15 = 255 is the first remainder to need the 16-bit form; 40,000 stays in
    // that form and 200,000 needs the 32-bit one.
    struct Case {
        const char* what;
        Bytes data;
    } cases[] = {
        {"empty", {}},
        {"one byte", {0x5A}},
        {"three bytes", Text("abc")},
        {"32 literals closing a flag word", Noise(32, 3)},
        {"a run below 65,536", Bytes(40000, 0)},
        {"a run of 200,000 (32-bit length)", Bytes(200000, 7)},
        {"a match of exactly 255 + 25", Repeat("x", 281)},
        {"noise", Noise(70000, 5)},
        {"mixed", Mixed(300000, 9)},
        {"far matches at the window's edge", [] {
             // The second copy lies exactly 8192 bytes after the first, the largest offset
             // allowed. It is stored as 8191 << 3 = 0xFFF8, which just fits the 16-bit word.
             Bytes block = Noise(8192, 11);
             Bytes data = block;
             data.insert(data.end(), block.begin(), block.end());
             return data;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RoundTrip(c.data), c.data);
    }
}

TEST(Xpress, CompressedTextIsSmaller)
{
    Bytes input = Mixed(65536, 2);
    Codec codec;
    Bytes compressed;
    ASSERT_TRUE(CompressInto(codec, input, 70000, &compressed));
    // Most bytes of this data come from runs, which shrink to a few bytes each, so half the size
    // is a loose bound that does not depend on the exact matches found.
    EXPECT_LT(compressed.size(), input.size() / 2);
}

TEST(Xpress, RoomTooSmallFailsWithInsufficientBuffer)
{
    Codec codec;
    Bytes input = Mixed(20000, 4);
    Bytes compressed;
    ASSERT_TRUE(CompressInto(codec, input, 30000, &compressed));
    // One byte short fails near the end of the stream, 4 holds only the flag word, and 3 and 0 not
    // even that. Run passes a real buffer even for room 0, so this is not the size query and the
    // reported size must be 0.
    for (size_t room : {compressed.size() - 1, compressed.size() / 2, (size_t)4, (size_t)3, (size_t)0}) {
        Bytes out;
        DWORD error = 0;
        EXPECT_FALSE(CompressInto(codec, input, room, &out, &error)) << room;
        EXPECT_EQ(error, (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_TRUE(out.empty());
    }
    Bytes exact;
    // Exactly the needed room must be enough, and the failed calls before must not change what the
    // same compressor produces.
    EXPECT_TRUE(CompressInto(codec, input, compressed.size(), &exact));
    EXPECT_EQ(exact, compressed);

    // The stream is intact here, so too little room must be reported as such and not as damage.
    for (size_t room : {input.size() - 1, (size_t)100, (size_t)0}) {
        Bytes out;
        DWORD error = 0;
        EXPECT_FALSE(DecompressInto(codec, compressed, room, &out, &error)) << room;
        EXPECT_EQ(error, (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_TRUE(out.empty());
    }
}

// The size query (no buffer) gives the room any input of its length fits, incompressible or not.
TEST(Xpress, TheSizeQueryGivesTheRoomEveryInputFits)
{
    Codec codec;
    // Length 0 still needs 4 bytes for its flag word, and 32 needs 40 because a second word
    // follows the full one.
    for (size_t length : {(size_t)0, (size_t)1, (size_t)32, (size_t)65536, (size_t)200000}) {
        for (const Bytes& input : {Noise(length, 6), Mixed(length, 5)}) {
            SIZE_T needed = 0;
            SetLastError(0);
            EXPECT_FALSE(Compress(codec.compressor, input.data(), input.size(), nullptr, 0, &needed));
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
            // The formula is written out, since the function that computes it is private to the
            // other source file.
            EXPECT_EQ(needed, length + 4 * (length / 32 + 1));
            Bytes compressed;
            EXPECT_TRUE(CompressInto(codec, input, needed, &compressed)) << length;
        }
    }
}

TEST(Xpress, DamagedStreamsAreBadCompressionBuffers)
{
    // Most cases share a valid start, flags 0x7FFFFFFF and the literal 'a', so that the damage
    // lies in the match after it. The offset case asks for offset 2 when one byte has been
    // written; the two short lengths hold 21 and 3, below the 22 already implied.
    struct Case {
        const char* what;
        Bytes stream;
    } cases[] = {
        {"no flag word", {0x00, 0x00}},
        {"a literal flagged past the end", {0x00, 0x00, 0x00, 0x00, 'a'}},
        {"an offset before the start", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x08, 0x00}},
        {"a match word cut short", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x07}},
        {"a missing half-byte", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x07, 0x00}},
        {"a missing length byte", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x07, 0x00, 0x0F}},
        {"a 16-bit length cut short", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x07, 0x00, 0x0F, 0xFF, 0x30}},
        {"a 16-bit length below 22", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x07, 0x00, 0x0F, 0xFF, 0x15, 0x00}},
        {"a 32-bit length cut short", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x07, 0x00, 0x0F, 0xFF, 0x00, 0x00, 0x30}},
        {"a 32-bit length below 22",
            {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x07, 0x00, 0x0F, 0xFF, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}},
    };
    Codec codec;
    for (const Case& c : cases) {
        Bytes out;
        DWORD error = 0;
        // The room of 1 MiB is far more than these streams could fill, so a buffer error cannot
        // hide the damage.
        EXPECT_FALSE(DecompressInto(codec, c.stream, 1 << 20, &out, &error)) << c.what;
        EXPECT_EQ(error, (DWORD)ERROR_BAD_COMPRESSION_BUFFER) << c.what;
    }
    // A 32-bit length far beyond the room is a buffer error found before any byte is copied.
    Bytes huge = {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0x07, 0x00, 0x0F, 0xFF, 0x00, 0x00, 0xF0, 0xFF, 0xFF, 0xFF};
    Bytes out;
    DWORD error = 0;
    EXPECT_FALSE(DecompressInto(codec, huge, 1 << 20, &out, &error));
    EXPECT_EQ(error, (DWORD)ERROR_INSUFFICIENT_BUFFER);
}

// Random input and mutations of real streams: success within the room or a clean failure.
TEST(Xpress, RandomAndMutatedInputStaysInsideTheBuffers)
{
    // Fixed seeds keep the rounds the same from run to run, so a failure can be reproduced.
    std::mt19937 random(20261215);
    Codec codec;
    std::vector<Bytes> seeds;
    for (unsigned i = 0; i < 8; i++) {
        Bytes plain = Mixed(1 + random() % 5000, i);
        Bytes stream;
        ASSERT_TRUE(CompressInto(codec, plain, plain.size() * 2 + 64, &stream));
        seeds.push_back(stream);
    }
    for (int round = 0; round < 3000; round++) {
        Bytes input;
        // Every fourth round uses up to 63 random bytes; the others damage a real stream, which
        // gets deeper into the decoder before it fails.
        if (round % 4 == 0) {
            input = Noise(random() % 64, (unsigned)round);
        } else {
            input = seeds[random() % seeds.size()];
            for (unsigned n = 1 + random() % 4; n > 0; n--) {
                size_t at = random() % input.size();
                // Flips one bit, replaces one byte or cuts the stream short.
                switch (random() % 3) {
                case 0: input[at] ^= (UINT8)(1 << (random() % 8)); break;
                case 1: input[at] = (UINT8)random(); break;
                default: input.resize(at); break;
                }
                // A cut at position 0 leaves nothing, and the next mutation would take a remainder
                // by zero.
                if (input.empty()) {
                    break;
                }
            }
        }
        // The originals have at most 5000 bytes, so the room is sometimes too small for them and
        // sometimes ample.
        size_t room = random() % 12000;
        Bytes out;
        DWORD error = 0;
        // A damaged stream may still decode to other data, so success is not compared with
        // anything; Run has already checked that the reported size is within the room.
        if (!DecompressInto(codec, input, room, &out, &error)) {
            EXPECT_TRUE(error == ERROR_BAD_COMPRESSION_BUFFER || error == ERROR_INSUFFICIENT_BUFFER) << error;
            EXPECT_TRUE(out.empty());
        }
    }
}

TEST(Xpress, HandlesAreCheckedForTheirKind)
{
    Codec codec;
    UINT8 data[64] = {};
    SIZE_T size = 0;
    // The other arguments are valid, so only the kind of the handle can cause the failure.
    EXPECT_FALSE(Decompress((DECOMPRESSOR_HANDLE)codec.compressor, data, 8, data, 8, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(Compress((COMPRESSOR_HANDLE)codec.decompressor, data, 8, data, 64, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ResetCompressor(codec.decompressor));
    // Closing with the wrong function must leave the object alive, which the successful reset on
    // the next line confirms.
    EXPECT_FALSE(CloseDecompressor(codec.compressor));
    EXPECT_TRUE(ResetCompressor(codec.compressor));
    EXPECT_TRUE(ResetDecompressor(codec.decompressor));

    COMPRESSOR_HANDLE closed = nullptr;
    ASSERT_TRUE(CreateCompressor(xpressRaw, nullptr, &closed));
    EXPECT_TRUE(CloseCompressor(closed));
    // The handle now points to freed memory. It can be refused only because the lookup compares
    // addresses and does not read the object.
    EXPECT_FALSE(CloseCompressor(closed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(Compress(closed, data, 8, data, 64, &size));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

    EXPECT_FALSE(Compress(codec.compressor, data, 8, data, 64, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CreateCompressor(xpressRaw, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}

TEST(Xpress, OtherAlgorithmsAndAllocationRoutinesFailLoudly)
{
    COMPRESS_ALLOCATION_ROUTINES routines = {};
    // Starts as a non-null value, so the null check below shows that the failed call itself
    // cleared it.
    COMPRESSOR_HANDLE handle = (COMPRESSOR_HANDLE)1;
    for (DWORD algorithm : {(DWORD)COMPRESS_ALGORITHM_XPRESS, (DWORD)(4 | COMPRESS_RAW), (DWORD)0}) {
        EXPECT_FALSE(CreateCompressor(algorithm, nullptr, &handle));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
        EXPECT_EQ(handle, nullptr);
        EXPECT_FALSE(CreateDecompressor(algorithm, nullptr, &handle));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    }
    // The algorithm is the supported one here, so the refusal can come only from the allocation
    // routines.
    EXPECT_FALSE(CreateCompressor(xpressRaw, &routines, &handle));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
}

} // namespace
