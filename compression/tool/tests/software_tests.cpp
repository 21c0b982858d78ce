// ogzip over the ulx-l.dll image and swlz4 over liblz4, their output read by gzip, zlib and lz4
// and theirs read back, and damaged input refused without reading past it.
#include <providers.h>

#include <cfprotocol.h>

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<UINT8>;

// A machine whose system32 holds the signed ulx-l.dll, for the whole test program: the library
// is loaded once per process.
class UlxlMachine : public ::testing::Environment {
public:
    // Runs once before the first test, and the order of its steps matters: the files are copied,
    // their hashes are written, and HYL_ROOT is set last, so that no test can open ogzip before
    // the folder is complete.
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
        // string and not a literal. After the call it holds the real folder name.
        std::string pattern = (fs::temp_directory_path() / "hyl-ogzip-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Root = pattern;
        fs::create_directories(Root + "/system32");
        for (const char* file : {"ulx-l.dll", "ulx-l.dll.elf"}) {
            fs::copy_file(std::string(ULXL_IMAGE_FOLDER) + "/" + file, Root + "/system32/" + file);
        }
        // The cd makes the names in signed.sha256 relative to the root (system32/ulx-l.dll), so
        // the list doesn't depend on the random folder name.
        std::string command = "cd '" + Root + "' && sha256sum system32/ulx-l.dll system32/ulx-l.dll.elf > signed.sha256";
        ASSERT_EQ(std::system(command.c_str()), 0);
        setenv("HYL_ROOT", Root.c_str(), 1);
    }
    // Also removes what the tests leave behind, since WriteFile and the shell commands put their
    // files under the same root.
    void TearDown() override { fs::remove_all(Root); }
    static std::string Root;
};
std::string UlxlMachine::Root;
// Registration has to happen before RUN_ALL_TESTS, which the initialization of this global
// ensures. googletest takes ownership of the object and deletes it; the pointer is kept just to
// have something to initialize.
const auto* const machine = ::testing::AddGlobalTestEnvironment(new UlxlMachine);

// Text-like data that compresses, with a stretch of noise that does not.
Bytes Sample(size_t Length, unsigned Seed = 1)
{
    // mt19937 gives the same sequence for a given seed on each platform, so a failing test can be
    // repeated with identical data.
    std::mt19937 random(Seed);
    const char* words[] = {"block ", "stream ", "member ", "deflate ", "frame ", "header\n"};
    Bytes data;
    while (data.size() < Length) {
        // The first 2000 bytes of each 50000 are noise. Sample(3000) is therefore 2000 bytes of
        // noise and 1000 of words, and Sample(100000) has noise at 0 and again from about 50000.
        if (data.size() % 50000 < 2000) {
            data.push_back((UINT8)random());
            continue;
        }
        const char* word = words[random() % 6];
        data.insert(data.end(), word, word + std::strlen(word));
    }
    // The last word may run past Length; the cut makes the size exact, which the tests that count
    // blocks rely on.
    data.resize(Length);
    return data;
}

// Data with no redundancy to find, for the case where compressing a block would make it larger
// than storing it.
Bytes Noise(size_t Length, unsigned Seed = 7)
{
    std::mt19937 random(Seed);
    Bytes data(Length);
    for (UINT8& byte : data) {
        byte = (UINT8)random();
    }
    return data;
}

// Fields not named here stay zero, among them the algorithm and the CRC-64 settings. Tests that
// need those set them on the returned value.
HzInternalParams Params(UINT32 DataFormat, UINT32 BufferSize, UINT32 Level = 1)
{
    HzInternalParams params = {};
    params.dataFormat = DataFormat;
    params.hwBufferSize = BufferSize;
    params.level = Level;
    return params;
}

// The parameters of a session of another algorithm, whose software fallback ogzip is.
HzInternalParams SessionParams(UINT8 Algorithm, UINT32 BufferSize)
{
    // The data format stays 0, so these sessions differ from Params(0, BufferSize) in the
    // algorithm alone, and that is what selects the zlib or MS-ZIP framing.
    HzInternalParams params = Params(0, BufferSize);
    params.algorithm = Algorithm;
    return params;
}

// Lets the same helpers and tests drive both providers. The two length pointers go both ways: on
// entry they hold the input size and the output room, on return the bytes consumed and written.
struct Provider {
    int (*open)(const HzInternalParams*, void**);
    int (*close)(void*);
    int (*compress)(void*, const void*, UINT32*, void*, UINT32*, UINT64*);
    int (*decompress)(void*, const void*, UINT32*, void*, UINT32*, UINT64*);
};
// The CRC-64 variants fill the table because they take one more argument than the plain calls.
// Tests that don't check the CRC pass a null pointer for it.
const Provider ogzip = {ogzipOpen, ogzipClose, ogzipCompressCrc64, ogzipDecompressCrc64};
const Provider swlz4 = {swlz4Open, swlz4Close, swlz4CompressCrc64, swlz4DecompressCrc64};

// Ties a session to a scope, so it is closed even when a failed ASSERT returns early from the
// test. It keeps a reference to the provider, which must outlive it; the two global tables do.
struct Context {
    Context(const Provider& Which, const HzInternalParams& Params) : which(Which)
    {
        // EXPECT and not ASSERT, because ASSERT returns from the function on failure and
        // googletest doesn't allow that in a constructor.
        EXPECT_EQ(which.open(&Params, &context), HZ_OK);
    }
    ~Context() { which.close(context); }
    const Provider& which;
    void* context = nullptr;
};

int Compress(const Provider& Which, const HzInternalParams& Params, const Bytes& Input, Bytes* Output)
{
    Context context(Which, Params);
    // An eighth more than the input plus 4096 bytes leaves room for framing and for data that
    // doesn't shrink: 100000 bytes of input get 116596 of room.
    Output->assign(Input.size() + Input.size() / 8 + 4096, 0);
    UINT32 sourceLength = (UINT32)Input.size();
    UINT32 destinationLength = (UINT32)Output->size();
    int status = Which.compress(context.context, Input.data(), &sourceLength, Output->data(), &destinationLength,
        nullptr);
    // Cut to the length the provider reports, so callers can take Output->size() as the size of
    // the stream and walk it to its end.
    Output->resize(destinationLength);
    return status;
}

// Decompresses from a heap block of exactly the input's length, so a read past it is caught.
int Decompress(const Provider& Which, const HzInternalParams& Params, const Bytes& Input, size_t Capacity,
    Bytes* Output, UINT32* Consumed = nullptr)
{
    Context context(Which, Params);
    // The vector itself is not handed over because its capacity may exceed its size, and a read
    // into that spare space would go unnoticed by a memory checker.
    std::unique_ptr<UINT8[]> exact(new UINT8[Input.size()]);
    std::memcpy(exact.get(), Input.data(), Input.size());
    Output->assign(Capacity, 0);
    UINT32 sourceLength = (UINT32)Input.size();
    UINT32 destinationLength = (UINT32)Capacity;
    int status = Which.decompress(context.context, exact.get(), &sourceLength, Output->data(), &destinationLength,
        nullptr);
    // Because the result takes the reported length, a comparison with the original data checks the
    // length as well as the bytes.
    Output->resize(destinationLength);
    if (Consumed != nullptr) {
        *Consumed = sourceLength;
    }
    return status;
}

std::string WriteFile(const std::string& Name, const Bytes& Data)
{
    std::string path = UlxlMachine::Root + "/" + Name;
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the path is returned, so a shell command can read it at once.
    std::ofstream(path, std::ios::binary).write((const char*)Data.data(), (std::streamsize)Data.size());
    return path;
}

// A file that can't be opened reads as empty, so a missing output shows up as a failed comparison
// and not as an exception.
Bytes ReadFile(const std::string& Path)
{
    std::ifstream file(Path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Returns the raw status of std::system, not an exit code. Callers compare it with 0, which means
// the command ran and succeeded.
int Shell(const std::string& Command)
{
    return std::system(Command.c_str());
}

// zlib's reading of one raw deflate stream from the start: the bytes consumed and the output.
size_t RawInflate(const UINT8* Data, size_t Length, Bytes* Output)
{
    z_stream stream = {};
    // Negative window bits tell zlib to expect bare deflate data with neither header nor trailer;
    // 15 is the full 32 KiB window.
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    Bytes chunk(1 << 20);
    stream.next_in = const_cast<UINT8*>(Data);
    stream.avail_in = (uInt)Length;
    int status = Z_OK;
    // Runs until the stream ends or zlib reports an error. Input that stops short makes no
    // progress and gives Z_BUF_ERROR, so the loop doesn't spin on it.
    while (status == Z_OK) {
        stream.next_out = chunk.data();
        stream.avail_out = (uInt)chunk.size();
        status = inflate(&stream, Z_NO_FLUSH);
        // Appends without clearing Output, so a caller can inflate one block after another into
        // the same buffer and compare the whole at the end.
        Output->insert(Output->end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
    }
    EXPECT_EQ(status, Z_STREAM_END);
    // zlib stops at the byte where the final block ends and leaves the rest in avail_in. The
    // difference tells the caller where the next stream starts.
    size_t consumed = Length - stream.avail_in;
    inflateEnd(&stream);
    return consumed;
}

// Reads little-endian whatever the host's byte order: 04 22 4D 18 gives 0x184D2204. There is no
// bounds check, so At + 4 must not exceed the size; callers that walk a stream assert this first
// where a cut stream is possible.
UINT32 U32(const Bytes& Data, size_t At)
{
    return (UINT32)Data[At] | (UINT32)Data[At + 1] << 8 | (UINT32)Data[At + 2] << 16 | (UINT32)Data[At + 3] << 24;
}

TEST(Ogzip, GzipMembersPassGzipAndReadBack)
{
    // Larger than the 65536-byte buffer size, so the data can't pass through the session as one
    // buffer's worth.
    Bytes input = Sample(300000);
    for (UINT32 format : {1U, 2U}) {
        for (UINT32 level : {0U, 1U, 2U, 9U}) {
            SCOPED_TRACE("format " + std::to_string(format) + " level " + std::to_string(level));
            Bytes output;
            ASSERT_EQ(Compress(ogzip, Params(format, 65536, level), input, &output), HZ_OK);
            std::string path = WriteFile("members.gz", output);
            // gzip -t checks the CRC-32 and size in the trailer, an independent check of what
            // ogzip wrote there.
            EXPECT_EQ(Shell("gzip -t '" + path + "'"), 0);
            ASSERT_EQ(Shell("gzip -dc '" + path + "' > '" + path + ".out'"), 0);
            EXPECT_EQ(ReadFile(path + ".out"), input);
            Bytes back;
            // The session is opened with the default level, not the one used to compress, since
            // reading must not depend on it.
            EXPECT_EQ(Decompress(ogzip, Params(format, 65536), output, input.size(), &back), HZ_OK);
            EXPECT_EQ(back, input);
        }
    }
}

TEST(Ogzip, ExtraFieldHoldsTheInputAndDeflateLengths)
{
    Bytes input = Sample(20000);
    Bytes output;
    ASSERT_EQ(Compress(ogzip, Params(2, 0x80000000U), input, &output), HZ_OK);
    UINT32 deflated = U32(output, 20);
    // The 32 bytes around the deflate data are 10 of fixed gzip header, 2 of extra field length, 4
    // of subfield id and length, two u32 lengths (24 so far) and the 8-byte trailer.
    EXPECT_EQ(output.size(), deflated + 32);
    EXPECT_EQ(U32(output, 16), input.size());
    // Flag byte 4 announces an extra field. Its length 12 covers the 4-byte subfield head and the
    // 8 bytes of lengths, which start at offset 16.
    EXPECT_EQ(Bytes(output.begin(), output.begin() + 16),
        (Bytes{0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 12, 0, 'H', 'Z', 8, 0}));
}

TEST(Ogzip, LengthWordBlocksAndRawDeflateInflateWithZlib)
{
    Bytes input = Sample(100000);
    Bytes output;
    ASSERT_EQ(Compress(ogzip, Params(0, 65536), input, &output), HZ_OK);
    Bytes decoded;
    size_t at = 0;
    int blocks = 0;
    while (at < output.size()) {
        // Both bounds are asserted before the bytes are used, so a wrong length word ends the test
        // and doesn't send U32 or zlib past the buffer.
        ASSERT_LE(at + 4, output.size());
        UINT32 length = U32(output, at);
        ASSERT_LE(at + 4 + length, output.size());
        // Equality means the deflate data ends exactly where the length word says, with no bytes
        // left over inside the block.
        EXPECT_EQ(RawInflate(output.data() + at + 4, length, &decoded), length);
        at += 4 + length;
        blocks++;
    }
    // 100000 bytes in blocks of 65536 make two: one full and one of 34464.
    EXPECT_EQ(blocks, 2);
    EXPECT_EQ(decoded, input);

    // Format 3 has no length words: its deflate streams stand back to back, and where one starts
    // is known just from where the previous one ended. That is why the loop advances by
    // RawInflate's return value.
    for (UINT32 size : {0x80000000U, 0U, 65536U}) {
        ASSERT_EQ(Compress(ogzip, Params(3, size), input, &output), HZ_OK);
        decoded.clear();
        for (at = 0; at < output.size();) {
            at += RawInflate(output.data() + at, output.size() - at, &decoded);
        }
        EXPECT_EQ(decoded, input) << size;
        Bytes back;
        EXPECT_EQ(Decompress(ogzip, Params(3, size), output, input.size(), &back), HZ_OK);
        EXPECT_EQ(back, input);
    }
}

// As the fallback of a zlib or MS-ZIP session ogzip writes that session's blocks: a u32 length,
// then a zlib stream (2-byte header, deflate data, Adler-32) or "CK" and deflate data.
TEST(Ogzip, ZlibAndMsZipSessionsWriteAndReadTheirOwnBlocks)
{
    Bytes input = Sample(100000);
    // Window bits of 15 make zlib parse the header and verify the Adler-32 itself. For MS-ZIP the
    // two bytes "CK" are skipped and the rest is read as raw deflate.
    struct Case {
        UINT8 algorithm;
        size_t skip; // bytes between the length word and the data zlib reads
        int windowBits;
    } cases[] = {{HZ_ALGORITHM_ZLIB, 0, 15}, {HZ_ALGORITHM_MSZIP, 2, -15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.algorithm);
        HzInternalParams params = SessionParams(c.algorithm, 65536);
        Bytes output;
        ASSERT_EQ(Compress(ogzip, params, input, &output), HZ_OK);
        Bytes decoded;
        int blocks = 0;
        for (size_t at = 0; at < output.size(); blocks++) {
            ASSERT_LE(at + 4 + c.skip, output.size());
            UINT32 length = U32(output, at);
            ASSERT_LE(at + 4 + length, output.size());
            if (c.algorithm == HZ_ALGORITHM_MSZIP) {
                EXPECT_EQ(output[at + 4], 'C');
                EXPECT_EQ(output[at + 5], 'K');
            }
            z_stream stream = {};
            ASSERT_EQ(inflateInit2(&stream, c.windowBits), Z_OK);
            // As large as the session's buffer size, so a whole block fits and a single Z_FINISH
            // call has to reach the end of the stream.
            Bytes chunk(65536);
            stream.next_in = output.data() + at + 4 + c.skip;
            stream.avail_in = (uInt)(length - c.skip);
            stream.next_out = chunk.data();
            stream.avail_out = (uInt)chunk.size();
            EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
            EXPECT_EQ(stream.avail_in, 0u);
            decoded.insert(decoded.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
            inflateEnd(&stream);
            at += 4 + length;
        }
        EXPECT_EQ(blocks, 2);
        EXPECT_EQ(decoded, input);
        Bytes back;
        EXPECT_EQ(Decompress(ogzip, params, output, input.size(), &back), HZ_OK);
        EXPECT_EQ(back, input);
    }

    // An MS-ZIP size behind the last block stands for its output; it may only shorten it.
    HzInternalParams params = SessionParams(HZ_ALGORITHM_MSZIP, 65536);
    Bytes output;
    ASSERT_EQ(Compress(ogzip, params, input, &output), HZ_OK);
    Bytes trailed = output;
    trailed.resize(output.size() + 4);
    // The last block yields 100000 - 65536 = 34464 bytes. A trailing size of 34454 drops the last
    // 10 of them, so 99990 bytes come back.
    putU32(trailed.data() + output.size(), (UINT32)input.size() - 65536 - 10);
    Bytes back;
    EXPECT_EQ(Decompress(ogzip, params, trailed, input.size(), &back), HZ_OK);
    EXPECT_EQ(back, Bytes(input.begin(), input.end() - 10));
    // 34465 is one more than the last block yields. The 64 bytes of extra room rule out lack of
    // space as the reason for the refusal.
    putU32(trailed.data() + output.size(), (UINT32)input.size() - 65536 + 1);
    EXPECT_EQ(Decompress(ogzip, params, trailed, input.size() + 64, &back), HZ_FAILED);
}

// A stored deflate block of Text, the last of its stream when Final.
Bytes StoredBlock(const std::string& Text, bool Final)
{
    // Five header bytes: the final flag with block type 0, then the length and its complement as
    // two u16. The high length byte stays 0, so Text must be shorter than 256 bytes. "AAAA" as a
    // final block gives 01 04 00 FB FF and the text, 9 bytes.
    Bytes block(5 + Text.size());
    block[0] = (UINT8)Final;
    block[1] = (UINT8)Text.size();
    block[3] = (UINT8)~Text.size();
    block[4] = 0xFF;
    std::copy(Text.begin(), Text.end(), block.begin() + 5);
    return block;
}

Bytes Joined(std::initializer_list<Bytes> Parts)
{
    Bytes out;
    for (const Bytes& part : Parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Data behind its u32 length word.
Bytes LengthBlock(const Bytes& Data)
{
    // The word counts the data without itself: 9 bytes of data become a block of 13.
    Bytes out(4);
    putU32(out.data(), (UINT32)Data.size());
    return Joined({out, Data});
}

// A u32 in the byte order of the zlib trailer or of the gzip trailer.
Bytes Word(UINT32 Value, bool BigEndian = false)
{
    Bytes out(4);
    for (int i = 0; i < 4; i++) {
        // 0x01020304 comes out as 01 02 03 04 big-endian, as zlib stores its Adler-32, and as 04
        // 03 02 01 little-endian, as gzip stores its CRC-32 and size.
        out[i] = (UINT8)(Value >> (BigEndian ? 24 - 8 * i : 8 * i));
    }
    return out;
}

UINT32 Adler32Of(const std::string& Text)
{
    // An Adler-32 starts from 1, not 0.
    return (UINT32)adler32(1, (const Bytef*)Text.data(), (uInt)Text.size());
}

// A gzip member with the HZ extra field whose deflate length field says Length; its sizes and
// CRC-32 are Text's.
Bytes HzMember(const Bytes& Deflate, const std::string& Text, UINT32 Length)
{
    // Length is a parameter of its own so that a test can make the field disagree with the deflate
    // data. With a truthful field the member is 24 + Deflate.size() + 8 bytes.
    Bytes head = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 12, 0, 'H', 'Z', 8, 0};
    UINT32 crc = (UINT32)crc32(0, (const Bytef*)Text.data(), (uInt)Text.size());
    return Joined({head, Word((UINT32)Text.size()), Word(Length), Deflate, Word(crc), Word((UINT32)Text.size())});
}

// A block or member whose deflate data ends before its length word or HZ field says, or does not
// end by then, is refused: read on from the deflate end, as a decoder leaves it, these streams
// would pass with what stands behind it dropped or read as if it were the next block. zlib's raw
// inflate refuses each block's deflate data.
TEST(Ogzip, DeflateDataThatDoesNotFillItsBlockIsRefused)
{
    // Stored blocks make the sizes easy to follow: a and c are 9 bytes each, next is 13, zlibNext
    // 19 and member 41.
    Bytes a = StoredBlock("AAAA", true);
    Bytes c = StoredBlock("CCCC", true);
    Bytes next = LengthBlock(c);
    Bytes zlibNext = LengthBlock(Joined({{0x78, 0x01}, c, Word(Adler32Of("CCCC"), true)}));
    Bytes member = HzMember(c, "CCCC", (UINT32)c.size());
    // In the first case the length word says 22 while the deflate data ends after 9, leaving 13
    // behind it. In the zlib case the last 4 bytes within the length are the second block's
    // Adler-32. In the HZ case the field says 50, which puts the expected trailer on the second
    // member's own trailer.
    struct Case {
        const char* name;
        HzInternalParams params;
        Bytes stream;
        size_t deflateAt; // the first block's deflate data, as the framing bounds it
        size_t deflateLength;
    } cases[] = {
        {"a length word that takes in the block behind", Params(0, 65536), LengthBlock(Joined({a, next})), 4,
            a.size() + next.size()},
        {"a block whose deflate data does not end", Params(0, 65536),
            Joined({LengthBlock(StoredBlock("AAAA", false)), c}), 4, a.size()},
        {"an MS-ZIP length word that takes in the block behind", SessionParams(HZ_ALGORITHM_MSZIP, 32768),
            LengthBlock(Joined({{'C', 'K'}, a, LengthBlock(Joined({{'C', 'K'}, c}))})), 6, a.size() + 4 + 2 + c.size()},
        {"a zlib block whose Adler-32 is not in its last 4 bytes", SessionParams(HZ_ALGORITHM_ZLIB, 65536),
            LengthBlock(Joined({{0x78, 0x01}, a, Word(Adler32Of("AAAA"), true), zlibNext})), 6,
            a.size() + 4 + zlibNext.size() - 4},
        {"an HZ deflate length that takes in the member behind", Params(2, 65536),
            Joined({HzMember(a, "AAAA", (UINT32)(a.size() + 8 + member.size() - 8)), member}), 24,
            a.size() + 8 + member.size() - 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        z_stream stream = {};
        ASSERT_EQ(inflateInit2(&stream, -15), Z_OK);
        // Room for 64 bytes, far more than the 8 letters the streams can yield, so neither zlib
        // nor ogzip can fail for lack of space.
        Bytes out(64);
        stream.next_in = const_cast<UINT8*>(c.stream.data() + c.deflateAt);
        stream.avail_in = (uInt)c.deflateLength;
        stream.next_out = out.data();
        stream.avail_out = (uInt)out.size();
        int inflated = inflate(&stream, Z_FINISH);
        // The check on the test data itself: within its bounds each case either doesn't end or
        // ends with input left over. Without it a mistyped case could be refused for some other
        // reason.
        EXPECT_TRUE(inflated != Z_STREAM_END || stream.avail_in != 0) << inflated;
        inflateEnd(&stream);
        Bytes back;
        EXPECT_EQ(Decompress(ogzip, c.params, c.stream, 64, &back), HZ_FAILED);
    }
}

// Deflate data that zlib refuses is refused: a dynamic block whose code lengths begin with a
// repeat of the length before them, where there is none (one bit changed of zlib's own block).
TEST(Ogzip, DeflateDataTheFormatRulesOutIsRefused)
{
    std::ifstream licence("/usr/share/common-licenses/GPL-3", std::ios::binary);
    std::string text(200, '\0');
    // The read fails if the file is missing or shorter than 200 bytes, and the test then stops
    // here instead of going on with zero bytes.
    ASSERT_TRUE(licence.read(text.data(), (std::streamsize)text.size()));
    Bytes deflate(512);
    z_stream stream = {};
    ASSERT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    stream.next_in = (Bytef*)text.data();
    stream.avail_in = (uInt)text.size();
    stream.next_out = deflate.data();
    stream.avail_out = (uInt)deflate.size();
    // The leading :: is needed because the local buffer named deflate hides zlib's function.
    ASSERT_EQ(::deflate(&stream, Z_FINISH), Z_STREAM_END);
    deflate.resize(stream.total_out);
    deflateEnd(&stream);
    // The two bits above the final flag are the block type; 4 under the mask 6 means type 2,
    // dynamic codes. If zlib chose another type, the bit changed next would not lie in a dynamic
    // block's header.
    ASSERT_EQ(deflate[0] & 6, 4) << "a dynamic block";
    deflate[1] ^= 0x10;

    // The structure is reused for inflating, and zeroing it clears the old state and selects
    // zlib's default allocators again.
    stream = {};
    ASSERT_EQ(inflateInit2(&stream, -15), Z_OK);
    Bytes out(512);
    stream.next_in = deflate.data();
    stream.avail_in = (uInt)deflate.size();
    stream.next_out = out.data();
    stream.avail_out = (uInt)out.size();
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_DATA_ERROR);
    // Pins the reason for zlib's refusal as well, so if the compressed bytes ever differ, the test
    // fails here and doesn't quietly cover some other kind of damage.
    EXPECT_STREQ(stream.msg, "invalid bit length repeat");
    inflateEnd(&stream);
    Bytes back;
    // 512 bytes of room for a 200-byte text, so the result can't be a shortage of space.
    EXPECT_EQ(Decompress(ogzip, Params(0, 65536), LengthBlock(deflate), 512, &back), HZ_FAILED);
}

TEST(Ogzip, ReadsGzipsMembersOneOrConcatenated)
{
    Bytes first = Sample(70000, 3);
    Bytes second = Sample(5000, 4);
    std::string a = WriteFile("a", first);
    std::string b = WriteFile("b", second);
    // Given a file name, gzip stores it in the header, and its members have no HZ field. ogzip
    // must therefore skip the name and find the end of the deflate data without a length to go by.
    // The first input, 70000 bytes, is also larger than the session's 65536.
    ASSERT_EQ(Shell("gzip -1 -c '" + a + "' > '" + a + ".gz' && gzip -1 -c '" + b + "' > '" + b + ".gz'"), 0);
    Bytes one = ReadFile(a + ".gz");
    Bytes back;
    EXPECT_EQ(Decompress(ogzip, Params(1, 65536), one, first.size(), &back), HZ_OK);
    EXPECT_EQ(back, first);

    Bytes both = one;
    Bytes two = ReadFile(b + ".gz");
    both.insert(both.end(), two.begin(), two.end());
    // One call has to read both members and join their data: 75000 bytes in all.
    EXPECT_EQ(Decompress(ogzip, Params(1, 65536), both, first.size() + second.size(), &back), HZ_OK);
    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(back, expected);
}

TEST(Ogzip, CompressionNeverWritesPastTheRoomItIsGiven)
{
    Bytes input = Sample(50000);
    for (UINT32 format : {0U, 1U, 2U, 3U}) {
        Bytes whole;
        ASSERT_EQ(Compress(ogzip, Params(format, 16384), input, &whole), HZ_OK);
        // One byte short, eight bytes short, and two rooms too small for a gzip header, the last
        // of them too small even for a 4-byte length word.
        for (size_t room : {whole.size() - 1, whole.size() - 8, (size_t)10, (size_t)3}) {
            SCOPED_TRACE("format " + std::to_string(format) + " room " + std::to_string(room));
            Context context(ogzip, Params(format, 16384));
            // The block is exactly as large as the room stated, so a write past it leaves the
            // allocation and a memory checker can report it.
            std::unique_ptr<UINT8[]> exact(new UINT8[room]);
            UINT32 sourceLength = (UINT32)input.size();
            UINT32 destinationLength = (UINT32)room;
            EXPECT_EQ(ogzipCompress(context.context, input.data(), &sourceLength, exact.get(), &destinationLength),
                HZ_FAILED);
            // The length reported must stay within the room even when the call fails, since
            // callers such as Compress resize to it.
            EXPECT_LE(destinationLength, room);
        }
    }
}

// Truncations and damage of a stream: a data or buffer error (for damage: where the framing
// carries a checksum), never a read past the input.
void DamagedInputIsRefused(const Provider& Which, const HzInternalParams& Params, const Bytes& Stream,
    size_t Length, bool Checked)
{
    Bytes back;
    // The stream must be longer than 17 bytes. For gzip framing the last three cuts fall at
    // different places: 9 off ends inside the deflate data, 5 off inside the CRC-32 and 1 off
    // inside the size.
    for (size_t keep : {(size_t)1, (size_t)3, (size_t)9, (size_t)11, (size_t)17, Stream.size() / 2,
             Stream.size() - 9, Stream.size() - 5, Stream.size() - 1}) {
        int status = Decompress(Which, Params, Bytes(Stream.begin(), Stream.begin() + keep), Length, &back);
        EXPECT_TRUE(status == HZ_FAILED || status == HZ_BUFFER_ERROR) << "kept " << keep << ": " << status;
    }
    // The first byte, one in the body and two near the end; with a gzip trailer, the last two lie
    // in the CRC-32 and in the size.
    for (size_t at : {(size_t)0, Stream.size() / 3, Stream.size() - 6, Stream.size() - 2}) {
        Bytes damaged = Stream;
        damaged[at] ^= 0x5A;
        int status = Decompress(Which, Params, damaged, Length, &back);
        // Without a checksum, damaged data may still decode, so the status is not judged. The call
        // is made all the same, for the exact-size input block to expose a read past its end.
        if (Checked) {
            EXPECT_TRUE(status == HZ_FAILED || status == HZ_BUFFER_ERROR) << "damaged at " << at << ": " << status;
        }
    }
    // The undamaged stream with one byte too little room must report exactly a buffer error, so
    // callers can tell it from bad data.
    EXPECT_EQ(Decompress(Which, Params, Stream, Length - 1, &back), HZ_BUFFER_ERROR);
}

TEST(Ogzip, DamagedOrTruncatedInputIsADataOrBufferError)
{
    Bytes input = Sample(40000);
    for (UINT32 format : {0U, 1U, 2U, 3U}) {
        SCOPED_TRACE("format " + std::to_string(format));
        Bytes output;
        ASSERT_EQ(Compress(ogzip, Params(format, 16384), input, &output), HZ_OK);
        // Formats 1 and 2 are gzip members with a CRC-32; formats 0 and 3 carry bare deflate data
        // with nothing to check it against.
        DamagedInputIsRefused(ogzip, Params(format, 16384), output, input.size(), format == 1 || format == 2);
    }
    // A member whose trailer size is one off, and header fields that run past the input.
    Bytes member;
    ASSERT_EQ(Compress(ogzip, Params(1, 0), input, &member), HZ_OK);
    // The fourth byte from the end is the low byte of the size, so flipping its lowest bit changes
    // the size by one and leaves the CRC-32 right.
    member[member.size() - 4] ^= 1;
    Bytes back;
    EXPECT_EQ(Decompress(ogzip, Params(1, 0), member, input.size(), &back), HZ_FAILED);
    // In turn: an extra field of 65535 bytes with one present, a file name without its closing
    // zero, and a header CRC with one of its two bytes. Each could still be completed by more
    // input, hence a buffer error and not a data error.
    for (Bytes header : {Bytes{0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 1},
             Bytes{0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 0xFF, 'n', 'a', 'm', 'e'},
             Bytes{0x1F, 0x8B, 8, 2, 0, 0, 0, 0, 0, 0xFF, 1}}) {
        EXPECT_EQ(Decompress(ogzip, Params(1, 0), header, 100, &back), HZ_BUFFER_ERROR);
    }
    // A reserved flag may announce a field that changes how the member reads.
    for (UINT8 reserved : {0x20, 0x40, 0x80}) {
        SCOPED_TRACE((int)reserved);
        Bytes flagged;
        ASSERT_EQ(Compress(ogzip, Params(1, 0), input, &flagged), HZ_OK);
        // Byte 3 holds the gzip flags. The bit is added with an OR so that the flags ogzip set
        // stay as they are.
        flagged[3] |= reserved;
        EXPECT_EQ(Decompress(ogzip, Params(1, 0), flagged, input.size(), &back), HZ_FAILED);
    }
}

// Every single-byte change of a stream whose framing carries checksums is refused, or reads as the
// original data (a byte the checksums do not cover, such as a gzip member's MTIME): never as other
// data with success.
void EveryChangedByteIsCaught(const Provider& Which, const HzInternalParams& Params, const Bytes& Stream,
    const Bytes& Original)
{
    for (size_t at = 0; at < Stream.size(); at++) {
        // The lowest bit, the highest bit and the whole byte. The stream is decompressed three
        // times per byte, so callers keep it short.
        for (UINT8 flip : {0x01, 0x80, 0xFF}) {
            Bytes changed = Stream;
            changed[at] ^= flip;
            Bytes back;
            // The 64 spare bytes let a decoder that produces too much succeed, so that its output
            // is compared and not hidden behind a buffer error.
            if (Decompress(Which, Params, changed, Original.size() + 64, &back) == HZ_OK) {
                EXPECT_EQ(back, Original) << "byte " << at << " ^ " << (int)flip;
            }
        }
    }
}

TEST(SoftwareProviders, ChangedBytesOfChecksummedFramingsNeverReadAsOtherData)
{
    // With a buffer size of 1024, 3000 bytes don't fit in one block, so the changes also hit the
    // framing between blocks or members.
    Bytes input = Sample(3000);
    for (const HzInternalParams& params : {SessionParams(HZ_ALGORITHM_ZLIB, 1024), Params(1, 1024), Params(2, 1024)}) {
        SCOPED_TRACE("algorithm " + std::to_string(params.algorithm) + " format " + std::to_string(params.dataFormat));
        Bytes stream;
        ASSERT_EQ(Compress(ogzip, params, input, &stream), HZ_OK);
        EveryChangedByteIsCaught(ogzip, params, stream, input);
    }
    // LZ4 frames with block checksums and a content checksum, in blocks of 64 KiB.
    std::string path = WriteFile("checksums", Sample(3000, 2));
    ASSERT_EQ(Shell("lz4 -q -f -BX -B4 '" + path + "' '" + path + ".lz4'"), 0);
    EveryChangedByteIsCaught(swlz4, Params(0, 65536), ReadFile(path + ".lz4"), ReadFile(path));
}

TEST(Swlz4, FramesPassLz4AndReadBack)
{
    // The expected counts are 3 MiB in blocks of 1 MiB, 200000 bytes in blocks of 65536 (three
    // full and one of 3392), and a single byte in one block.
    struct Case {
        size_t length;
        UINT32 bufferSize;
        size_t blocks;
    } cases[] = {{3 << 20, 0x80000000U, 3}, {200000, 65536, 4}, {1, 65536, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        Bytes input = Sample(c.length);
        Bytes output;
        ASSERT_EQ(Compress(swlz4, Params(0, c.bufferSize), input, &output), HZ_OK);
        // The header is the same in each case: the frame magic, flags for independent blocks
        // without checksums, a maximum block size of 1 MiB and the header checksum. The smaller
        // buffer size shortens the blocks but not the maximum declared.
        EXPECT_EQ(Bytes(output.begin(), output.begin() + 7), (Bytes{0x04, 0x22, 0x4D, 0x18, 0x60, 0x60, 0x51}));
        size_t at = 7;
        size_t blocks = 0;
        while (U32(output, at) != 0) {
            // The top bit of a block's size marks it as stored uncompressed and is not part of the
            // length. A size word of 0 is the end mark.
            at += 4 + (U32(output, at) & 0x7FFFFFFF);
            blocks++;
        }
        EXPECT_EQ(blocks, c.blocks);
        // The 4-byte end mark is the last thing in the frame; no content checksum follows.
        EXPECT_EQ(at + 4, output.size());
        std::string path = WriteFile("frame.lz4", output);
        EXPECT_EQ(Shell("lz4 -q -t '" + path + "'"), 0);
        ASSERT_EQ(Shell("lz4 -q -d -c '" + path + "' > '" + path + ".out'"), 0);
        EXPECT_EQ(ReadFile(path + ".out"), input);
        Bytes back;
        EXPECT_EQ(Decompress(swlz4, Params(0, c.bufferSize), output, input.size(), &back), HZ_OK);
        EXPECT_EQ(back, input);
    }
}

TEST(Swlz4, IncompressibleBlocksAreStoredWithinTheDeclaredBlockSize)
{
    Bytes input = Noise(3 << 20);
    Bytes output;
    ASSERT_EQ(Compress(swlz4, Params(0, 0x80000000U), input, &output), HZ_OK);
    // A 7-byte header, three blocks of 4 + 1048576 bytes and a 4-byte end mark: 3145751 bytes. A
    // block that LZ4 had enlarged would exceed the 1 MiB the header declares.
    EXPECT_EQ(output.size(), 7 + 3 * (4 + (1 << 20)) + 4);
    // The first size word has the stored bit set and a length of exactly 1 MiB.
    EXPECT_EQ(U32(output, 7), 0x80000000U | (1 << 20));
    std::string path = WriteFile("noise.lz4", output);
    ASSERT_EQ(Shell("lz4 -q -d -c '" + path + "' > '" + path + ".out'"), 0);
    EXPECT_EQ(ReadFile(path + ".out"), input);
}

TEST(Swlz4, ReadsFramesLz4Writes)
{
    Bytes input = Sample(600000);
    std::string path = WriteFile("input", input);
    // Varies what a reader must handle: block sizes, block checksums, no frame checksum, a content
    // size and linked blocks. With -B5 -BD the 600000 bytes span three blocks of up to 256 KiB,
    // and a match may reach back into the block before.
    for (const char* options : {"-B4", "-BX", "--no-frame-crc", "-BD", "-B7 --content-size", "-B5 -BD"}) {
        SCOPED_TRACE(options);
        ASSERT_EQ(Shell(std::string("lz4 -q -f ") + options + " '" + path + "' '" + path + ".lz4'"), 0);
        Bytes back;
        // The session's buffer size stays at 65536 although some of these frames use larger
        // blocks, so the reader has to go by the frame's own header.
        EXPECT_EQ(Decompress(swlz4, Params(0, 65536), ReadFile(path + ".lz4"), input.size(), &back), HZ_OK);
        EXPECT_EQ(back, input);
    }
}

TEST(Swlz4, DamagedOrTruncatedFramesAreADataOrBufferError)
{
    Bytes input = Sample(200000);
    std::string path = WriteFile("checked", input);
    ASSERT_EQ(Shell("lz4 -q -f -BX -B4 '" + path + "' '" + path + ".lz4'"), 0);
    Bytes checked = ReadFile(path + ".lz4");
    DamagedInputIsRefused(swlz4, Params(0, 65536), checked, input.size(), true);
    Bytes own;
    ASSERT_EQ(Compress(swlz4, Params(0, 65536), input, &own), HZ_OK);
    Bytes back;
    // Cuts inside the magic, right after the header, inside the first block, before the end mark
    // and within it. With 4 bytes off, the data is complete, yet the missing end mark must still
    // be reported.
    for (size_t keep : {(size_t)3, (size_t)7, (size_t)100, own.size() - 4, own.size() - 1}) {
        EXPECT_EQ(Decompress(swlz4, Params(0, 65536), Bytes(own.begin(), own.begin() + keep), input.size(), &back),
            HZ_BUFFER_ERROR) << keep;
    }
    EXPECT_EQ(Decompress(swlz4, Params(0, 65536), own, input.size() - 1, &back), HZ_BUFFER_ERROR);
}

TEST(SoftwareProviders, CrcVariantsGiveTheCrc64OfTheData)
{
    Bytes input = Sample(100000);
    HzInternalParams params = Params(1, 65536);
    params.crc64.config = {0x42F0E1EBA9EA3693ULL, 0, 0, 0, 0};
    for (const Provider* which : {&ogzip, &swlz4}) {
        Context context(*which, params);
        // A copy, so that computing the expected value can't alter the parameters from which the
        // next provider's session is opened.
        HzCrc64Block block = params.crc64;
        // Computed over the whole input in one call, while the session's buffer size is 65536. The
        // provider's result matches just if its CRC carries on from one block to the next.
        UINT64 expected = crc64Update(0, input.data(), (UINT32)input.size(), &block);
        Bytes output(input.size() * 2);
        UINT32 sourceLength = (UINT32)input.size();
        UINT32 destinationLength = (UINT32)output.size();
        UINT64 crc = 0;
        ASSERT_EQ(which->compress(context.context, input.data(), &sourceLength, output.data(), &destinationLength,
                      &crc), HZ_OK);
        EXPECT_EQ(crc, expected);
        Bytes back(input.size());
        UINT32 backLength = (UINT32)back.size();
        // Reset so that decompression has to produce the value itself; the result left by
        // compression would otherwise pass the check.
        crc = 0;
        // The length that compression reported is passed on as the input length, so the unused
        // rest of the output buffer isn't read as part of the stream.
        ASSERT_EQ(which->decompress(context.context, output.data(), &destinationLength, back.data(), &backLength,
                      &crc), HZ_OK);
        EXPECT_EQ(crc, expected);
    }
}

TEST(SoftwareProviders, BadArgumentsAndVersions)
{
    HzInternalParams params = Params(0, 65536);
    void* context = nullptr;
    for (const Provider* which : {&ogzip, &swlz4}) {
        EXPECT_EQ(which->open(nullptr, &context), HZ_BAD_PARAMETER);
        EXPECT_EQ(which->open(&params, nullptr), HZ_BAD_PARAMETER);
        // A properly opened session, so that the bad argument is the one thing wrong in each call
        // below: no input, no output room, then a null source.
        Context open(*which, params);
        UINT8 data[16] = {};
        UINT32 zero = 0;
        UINT32 some = sizeof(data);
        EXPECT_EQ(which->compress(open.context, data, &zero, data, &some, nullptr), HZ_BAD_PARAMETER);
        EXPECT_EQ(which->decompress(open.context, data, &some, data, &zero, nullptr), HZ_BAD_PARAMETER);
        EXPECT_EQ(which->compress(open.context, nullptr, &some, data, &some, nullptr), HZ_BAD_PARAMETER);
    }
    UINT32 major = 0;
    UINT32 minor = 0;
    UINT32 patch = 0;
    EXPECT_EQ(cfGetUlxlVersion(&major, &minor), HZ_OK);
    // Both numbers in one comparison: major 2 and minor 26 give 226.
    EXPECT_EQ(major * 100 + minor, 226U);
    EXPECT_EQ(cfGetLz4Version(&major, &minor, &patch), HZ_OK);
    // LZ4_versionNumber packs its parts the same way, so 1.2.3 would be 10203. It reports the
    // library in use at run time, not the version of the header.
    EXPECT_EQ(major * 10000 + minor * 100 + patch, (UINT32)LZ4_versionNumber());
}

}
