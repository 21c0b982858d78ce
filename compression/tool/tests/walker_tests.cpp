// The block walkers over streams that ogzip, swlz4, xpress and the gzip and lz4 tools write, the
// unit boundaries checked against zlib and the tools' own files; broken and crafted framings; and
// random and mutated input read from exact heap blocks.
#include <deflatestream.h>
#include <providers.h>
#include <walkers.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<UINT8>;

// The chunk that Written gives the writers and the default Chunk of WalkOf and SizeOf, so most
// expected estimates are multiples of it. 200,000 bytes of input make three full units of 65,536
// and one of 3,392: 4 units, counted as 262,144 bytes where the framing does not tell their real
// size.
const UINT32 chunk = 65536;

// Text with a little noise: deflate and LZ4 output of it never holds a gzip header by chance
// in these tests' sizes.
Bytes Text(size_t Length, unsigned Seed)
{
    // The sequence of mt19937 is fixed by the standard, and the draws below go through % and not a
    // library distribution, so a seed gives the same text with every standard library.
    std::mt19937 random(Seed);
    const char* words[] = {"member ", "frame ", "block ", "walker ", "estimate\n", "trailer "};
    Bytes data;
    while (data.size() < Length) {
        const char* word = words[random() % 6];
        data.insert(data.end(), word, word + std::strlen(word));
        if (random() % 16 == 0) {
            data.push_back((UINT8)('a' + random() % 26));
        }
    }
    // The loop stops once Length is reached or passed, so the last word may stand out beyond it
    // and is cut here. A Length of 0 skips the loop and gives empty data.
    data.resize(Length);
    return data;
}

// Bytes that deflate and LZ4 cannot shrink, for the tests that need stored blocks or data that
// passes nearly unchanged into the compressed stream. Like Text, the same seed gives the same
// bytes.
Bytes Random(size_t Length, unsigned Seed)
{
    std::mt19937 random(Seed);
    Bytes data(Length);
    for (UINT8& byte : data) {
        byte = (UINT8)random();
    }
    return data;
}

// The shapes of a provider's open, close and data functions. The slots of ogzip, swlz4 and xpress
// fit them alike, which lets Written run any of the three.
typedef int (*OpenSlot)(const HzInternalParams*, void**);
typedef int (*CloseSlot)(void*);
typedef int (*DataSlot)(void*, const void*, UINT32*, void*, UINT32*);

// Compresses the whole Input in one call of a session opened for it alone, so the provider itself
// cuts it into units of hwBufferSize. The checks are EXPECT and not ASSERT because gtest's fatal
// assertions return without a value and do not compile in a function that returns one.
Bytes Written(OpenSlot Open, DataSlot Compress, CloseSlot Close, UINT32 DataFormat, const Bytes& Input,
    UINT8 Algorithm = 0)
{
    HzInternalParams params = {};
    params.algorithm = Algorithm;
    params.dataFormat = DataFormat;
    params.hwBufferSize = chunk;
    params.level = 1;
    void* context = nullptr;
    EXPECT_EQ(Open(&params, &context), HZ_OK);
    // Room for input that grows: its size, an eighth more and 4,096 bytes for headers. One byte of
    // input gets 4,097 bytes, 200,000 get 229,096.
    Bytes output(Input.size() + Input.size() / 8 + 4096);
    UINT32 sourceLength = (UINT32)Input.size();
    // Goes in as the room in output and comes back as the bytes written, to which output is then
    // cut.
    UINT32 destinationLength = (UINT32)output.size();
    EXPECT_EQ(Compress(context, Input.data(), &sourceLength, output.data(), &destinationLength), HZ_OK);
    Close(context);
    output.resize(destinationLength);
    return output;
}

// DataFormat chooses the framing: 0 puts each block behind a length word, 1 writes gzip members, 2
// writes gzip members with the HZ extra field.
Bytes Ogzip(UINT32 DataFormat, const Bytes& Input)
{
    return Written(ogzipOpen, ogzipCompress, ogzipClose, DataFormat, Input);
}

Bytes Swlz4(const Bytes& Input)
{
    return Written(swlz4Open, swlz4Compress, swlz4Close, 0, Input);
}

Bytes Xpress(const Bytes& Input)
{
    return Written(xpressOpenSlot, xpressCompress, xpressCloseSlot, 0, Input);
}

// A file that cannot be opened reads as empty, because both iterators then stand at the end at
// once. A tool that left no output therefore shows up as an empty stream and not as an error here.
Bytes ReadFile(const std::string& Path)
{
    std::ifstream file(Path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A file made by a standard tool from Input: Command holds IN and OUT where the paths go.
Bytes ByTool(std::string Command, const Bytes& Input)
{
    // mkdtemp writes the name it chose over the six X's, so it needs the string's own writable
    // buffer. A folder for each call keeps test processes that run side by side out of each
    // other's files.
    std::string folder = (fs::temp_directory_path() / "hyl-walkers-XXXXXX").string();
    EXPECT_NE(mkdtemp(folder.data()), nullptr);
    // The stream is a temporary, destroyed at the end of this statement; that flushes and closes
    // the file before the tool opens it.
    std::ofstream(folder + "/in", std::ios::binary).write((const char*)Input.data(), (std::streamsize)Input.size());
    // The first IN and the first OUT are replaced, so a command names each exactly once: "gzip -c
    // IN > OUT" becomes a gzip of the quoted path of "in" into the quoted path of "out". If one is
    // absent, find gives npos and replace throws std::out_of_range.
    Command.replace(Command.find("IN"), 2, "'" + folder + "/in'");
    Command.replace(Command.find("OUT"), 3, "'" + folder + "/out'");
    EXPECT_EQ(std::system(Command.c_str()), 0) << Command;
    Bytes output = ReadFile(folder + "/out");
    fs::remove_all(folder);
    return output;
}

// Works on a copy, so neither argument changes and a stream can be joined to itself, as the tests
// of a second member do.
Bytes Joined(const Bytes& First, const Bytes& Second)
{
    Bytes joined = First;
    joined.insert(joined.end(), Second.begin(), Second.end());
    return joined;
}

// zlib's reading of one gzip member from At: the bytes it takes.
size_t GzipMemberLength(const Bytes& Stream, size_t At)
{
    z_stream stream = {};
    // 15 is the largest window, 32 KiB, and the added 16 makes zlib expect a gzip header and
    // trailer. It then checks the CRC-32 and the length too, so Z_STREAM_END means a whole valid
    // member.
    EXPECT_EQ(inflateInit2(&stream, 16 + 15), Z_OK);
    Bytes out(1 << 20);
    stream.next_in = const_cast<UINT8*>(Stream.data() + At);
    stream.avail_in = (uInt)(Stream.size() - At);
    int status = Z_OK;
    while (status == Z_OK) {
        // The decoded bytes are not needed, so each round writes over the last. A full buffer
        // comes back as Z_OK and goes round again; cut or broken input gives another status, which
        // ends the loop and fails the check below.
        stream.next_out = out.data();
        stream.avail_out = (uInt)out.size();
        status = inflate(&stream, Z_NO_FLUSH);
    }
    EXPECT_EQ(status, Z_STREAM_END);
    // inflate stops behind the trailer and leaves what follows in avail_in. With 100 bytes from At
    // on and 40 left over, the member took 60.
    size_t taken = Stream.size() - At - stream.avail_in;
    inflateEnd(&stream);
    return taken;
}

// The end of each unit behind a u32 length word.
size_t WordBlocksEnd(const Bytes& Stream, size_t Blocks)
{
    // Adds up the words and what they cover: for blocks of 10 and 0 bytes it gives 4 + 10 + 4 + 0
    // = 18. Nothing checks the words against the size of the stream, so Stream must hold at least
    // Blocks whole blocks.
    size_t at = 0;
    for (size_t i = 0; i < Blocks; i++) {
        at += 4 + getU32(Stream.data() + at);
    }
    return at;
}

// Every other field stays 0, hwBufferSize among them; a test of whole-input sessions sets that one
// itself.
HzParams ParamsOf(UINT8 Algorithm, UINT32 DataFormat)
{
    HzParams params = {};
    params.algorithm = Algorithm;
    params.dataFormat = DataFormat;
    return params;
}

struct Walk {
    // WALK_DONE, WALK_FEWER when the input ends before the wanted number of units, or
    // WALK_BAD_FRAMING. Gzip members that run out before that number still give WALK_DONE.
    int status;
    BlockInfo info;
    std::string printed;
};

// getBlockInfo on an exact heap copy of the stream, with what it printed.
Walk WalkOf(const HzParams& Params, const Bytes& Stream, UINT32 Wanted, UINT32 Chunk = chunk)
{
    // A heap block cut to the stream, because a vector may have spare capacity behind its data. A
    // read that runs more than a byte past the stream leaves the block, where a memory checker can
    // report it.
    std::unique_ptr<UINT8[]> exact(new UINT8[Stream.size() + 1]);
    std::copy(Stream.begin(), Stream.end(), exact.get());
    Walk walk = {};
    // gtest allows one capture of stdout at a time, so each capture is ended before anything else
    // may start one. The check of consumed comes after it, so its failure message is not swallowed
    // into printed.
    testing::internal::CaptureStdout();
    walk.status = getBlockInfo(&walk.info, &Params, exact.get(), (UINT32)Stream.size(), Wanted, Chunk);
    walk.printed = testing::internal::GetCapturedStdout();
    EXPECT_LE(walk.info.consumed, Stream.size());
    return walk;
}

// The estimate for the whole input, where WalkOf stops at the wanted number of units. What
// calcDecompSize prints is captured in either case and dropped when Printed is null, so that
// expected errors do not clutter the test output.
UINT32 SizeOf(const HzParams& Params, const Bytes& Stream, UINT32 Chunk = chunk, std::string* Printed = nullptr)
{
    std::unique_ptr<UINT8[]> exact(new UINT8[Stream.size() + 1]);
    std::copy(Stream.begin(), Stream.end(), exact.get());
    testing::internal::CaptureStdout();
    UINT32 size = calcDecompSize(&Params, Chunk, exact.get(), (UINT32)Stream.size());
    std::string printed = testing::internal::GetCapturedStdout();
    if (Printed != nullptr) {
        *Printed = printed;
    }
    return size;
}

// One stream walked for two units, for more units than it holds, and whole.
struct FramingCase {
    std::string what;
    HzParams params;
    Bytes stream;
    size_t twoUnitsEnd;  // consumed by a walk asking for 2
    // For LZ4 this is the estimate of the first frame, since one walk takes one frame however many
    // units are asked for.
    UINT32 twoUnitsEstimate;
    UINT32 units;        // found by a walk asking for 100; 0 for a walk of one whole LZ4 frame
    UINT32 total;        // calcDecompSize
};

// Holds each writer's stream against boundaries found without the walkers: the length words,
// zlib's reading of the gzip members, or the sizes of the files the tools made. Length-word
// framings estimate a full chunk for each unit, 4 * 65,536 for 200,000 bytes, while gzip members
// come out at the exact 200,000.
TEST(Walkers, EveryFramingOfEveryWriter)
{
    Bytes input = Text(200000, 1);
    Bytes a = Text(70000, 2);
    Bytes b = Text(30000, 3);
    std::vector<FramingCase> cases;

    Bytes blocks = Ogzip(0, input);
    // The same blocks under three algorithms must walk alike, since all three read deflate data
    // behind length words.
    for (HzParams params : {ParamsOf(HZ_ALGORITHM_DEFLATE, 0), ParamsOf(HZ_ALGORITHM_SW_DEFLATE, 0),
             ParamsOf(HZ_ALGORITHM_MSZIP, 0)}) {
        cases.push_back({"ogzip length words", params, blocks, WordBlocksEnd(blocks, 2), 2 * chunk, 4, 4 * chunk});
    }
    Bytes zlib = Written(ogzipOpen, ogzipCompress, ogzipClose, 0, input, HZ_ALGORITHM_ZLIB);
    // The data format 7 is none of those deflate has here, yet the expected figures are those of
    // plain length words: the walk of zlib blocks must not depend on that field.
    cases.push_back({"ogzip zlib blocks", ParamsOf(HZ_ALGORITHM_ZLIB, 7), zlib, WordBlocksEnd(zlib, 2), 2 * chunk, 4,
        4 * chunk});
    Bytes members = Ogzip(1, input);
    // The second member begins where the first ends, so its length is measured from there and the
    // two are added. The total is 200,000 and not 4 chunks, because the walk of gzip members gives
    // their real sizes.
    cases.push_back({"ogzip gzip members", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), members,
        GzipMemberLength(members, 0) + GzipMemberLength(members, GzipMemberLength(members, 0)), 2 * chunk, 4,
        200000});
    Bytes extended = Ogzip(2, input);
    cases.push_back({"ogzip HZ members", ParamsOf(HZ_ALGORITHM_DEFLATE, 2), extended,
        GzipMemberLength(extended, 0) + GzipMemberLength(extended, GzipMemberLength(extended, 0)), 2 * chunk, 4,
        200000});
    Bytes gzipA = ByTool("gzip -c IN > OUT", a);
    Bytes gzipB = ByTool("gzip -9 -n -c IN > OUT", b);
    // The first member holds 70,000 bytes, more than a chunk, so an estimate of a chunk for each
    // member would give 131,072 and fall out of line with the 100,000 expected.
    cases.push_back({"gzip members", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), Joined(gzipA, gzipB),
        gzipA.size() + gzipB.size(), 100000, 2, 100000});
    Bytes frame = Swlz4(input);
    // A walk asked for 2 takes the whole frame, all four blocks of it, hence the full size and 4
    // chunks in the columns for two units. The 0 for units leaves out the checks that count them.
    cases.push_back({"swlz4 frame", ParamsOf(HZ_ALGORITHM_LZ4, 0), frame, frame.size(), 4 * chunk, 0, 4 * chunk});
    // The first frame's header gives its content size.
    Bytes lz4A = ByTool("lz4 -q -B4 -BX --content-size IN OUT", a);
    // Holds 30,000 bytes in one block and gives no content size, so it counts for a whole chunk.
    // The two frames together make 70,000 + 65,536 = 135,536.
    Bytes lz4B = ByTool("lz4 -q -B5 --no-frame-crc IN OUT", b);
    cases.push_back({"lz4 frames", ParamsOf(HZ_ALGORITHM_LZ4, 0), Joined(lz4A, lz4B), lz4A.size(),
        (UINT32)a.size(), 0, (UINT32)a.size() + chunk});
    Bytes xpress = Xpress(input);
    // The trailer stands behind a length word like a block and walks as a fifth unit, so the
    // estimate is 5 chunks although the input fills less than 4.
    cases.push_back({"xpress blocks and trailer", ParamsOf(HZ_ALGORITHM_XPRESS, 0), xpress,
        WordBlocksEnd(xpress, 2), 2 * chunk, 5, 5 * chunk});

    for (const FramingCase& c : cases) {
        SCOPED_TRACE(c.what);
        Walk two = WalkOf(c.params, c.stream, 2);
        EXPECT_EQ(two.status, WALK_DONE);
        EXPECT_EQ(two.info.consumed, c.twoUnitsEnd);
        EXPECT_EQ(two.info.estimate, c.twoUnitsEstimate);
        EXPECT_EQ(two.printed, "");
        // 100 is more units than any of these streams holds, so the walk runs to the end of the
        // input and must still report all it found.
        Walk all = WalkOf(c.params, c.stream, 100);
        if (c.units != 0) {
            EXPECT_EQ(all.info.count, c.units);
            EXPECT_EQ(all.info.consumed, c.stream.size());
            // Running out of units is WALK_FEWER for blocks behind length words, the XPRESS ones
            // included. For the two gzip framings, deflate with data format 1 or 2, the end of the
            // input is a regular end and gives WALK_DONE.
            bool counted = c.params.algorithm != HZ_ALGORITHM_DEFLATE || c.params.dataFormat == 0;
            EXPECT_EQ(all.status, counted ? WALK_FEWER : WALK_DONE);
        }
        EXPECT_EQ(SizeOf(c.params, c.stream), c.total);
    }
    // One gzip member of two, as the gzip tool wrote it.
    Walk one = WalkOf(ParamsOf(HZ_ALGORITHM_DEFLATE, 1), Joined(gzipA, gzipB), 1);
    EXPECT_EQ(one.info.consumed, gzipA.size());
    EXPECT_EQ(one.info.estimate, a.size());
    EXPECT_EQ(one.info.count, 1U);
}

// The estimate for a block is the smaller of the chunk and the block size the frame declares, and
// a chunk of 0 sets no limit. Ten blocks of 64 KiB give 655,360 for chunks of 0 and 1 MiB, but
// 40,960 for a chunk of 4,096.
TEST(Walkers, Lz4EstimatesByChunkAndDeclaredBlockSize)
{
    Bytes input = Text(10 * 65536, 4);
    Bytes frame = ByTool("lz4 -q -B4 -BX IN OUT", input); // ten blocks of 64 KiB
    HzParams lz4 = ParamsOf(HZ_ALGORITHM_LZ4, 0);
    EXPECT_EQ(SizeOf(lz4, frame, 0), 10U * 65536);
    EXPECT_EQ(SizeOf(lz4, frame, 1 << 20), 10U * 65536);
    EXPECT_EQ(SizeOf(lz4, frame, 4096), 10U * 4096);
    Walk walk = WalkOf(lz4, frame, 1);
    // One unit was asked for, yet the count is that of the blocks in the frame: LZ4 is taken by
    // whole frames, and info.count tells how many blocks they had.
    EXPECT_EQ(walk.info.count, 10U);
    EXPECT_EQ(walk.info.consumed, frame.size());

    Bytes own = Swlz4(input); // 1 MB declared, 64 KiB blocks written
    EXPECT_EQ(SizeOf(lz4, own, 0), 10U * 1048576);
    // The declared size as the header gives it, whatever the blocks hold.
    Bytes small = own;
    // Byte 5 is BD, whose bits 4 to 6 hold the block size code; 4 stands for 64 KB. The header
    // checksum is not recomputed, and the walk is expected to pass all the same: a frame whose
    // blocks fit is not refused for it.
    small[5] = 0x40;
    EXPECT_EQ(SizeOf(lz4, small, 0), 10U * 65536);

    // A frame without blocks is still a frame: the walk is done with a count of 0 and consumes the
    // header and end mark, so that a caller moves past it.
    Bytes empty = ByTool("lz4 -q IN OUT", {});
    walk = WalkOf(lz4, empty, 1);
    EXPECT_EQ(walk.status, WALK_DONE);
    EXPECT_EQ(walk.info.count, 0U);
    EXPECT_EQ(walk.info.consumed, empty.size());
}

// Three blocks behind length words, as Duskpress cuts them into batches.
TEST(Walkers, FourByteBlocksAskedFewerAndMore)
{
    // The blocks take 14, 4 and 304 bytes with their words, 322 in all. Their filler is not meant
    // as deflate data: this walk goes by the length words, and a block of length 0 counts as a
    // unit like the others.
    Bytes stream;
    for (UINT32 length : {10U, 0U, 300U}) {
        Bytes word(4);
        putU32(word.data(), length);
        stream.insert(stream.end(), word.begin(), word.end());
        stream.insert(stream.end(), length, 0xAB);
    }
    HzParams params = ParamsOf(HZ_ALGORITHM_DEFLATE, 0);
    EXPECT_EQ(SizeOf(params, stream), 196608U);
    Walk two = WalkOf(params, stream, 2);
    EXPECT_EQ(two.status, WALK_DONE);
    // The first two blocks: 4 + 10 and 4 + 0. A caller that cuts the stream into batches goes on
    // from this offset.
    EXPECT_EQ(two.info.consumed, 18U);
    EXPECT_EQ(two.info.count, 2U);
    // Too few units is no failure: count, consumed and estimate describe the three that are there,
    // so the last batch can be decompressed from them.
    Walk five = WalkOf(params, stream, 5);
    EXPECT_EQ(five.status, WALK_FEWER);
    EXPECT_EQ(five.info.count, 3U);
    EXPECT_EQ(five.info.consumed, stream.size());
    EXPECT_EQ(five.info.estimate, 3 * chunk);
}

// The single byte makes one block, and the trailer behind it counts as a second unit, so the
// estimate is 131,072 for one byte of data.
TEST(Walkers, OneByteXpressStreamEstimatesTwoChunks)
{
    Bytes stream = Xpress(Bytes{'x'});
    HzParams params = ParamsOf(HZ_ALGORITHM_XPRESS, 0);
    EXPECT_EQ(SizeOf(params, stream), 2 * chunk);
    Walk walk = WalkOf(params, stream, 4);
    EXPECT_EQ(walk.status, WALK_FEWER);
    EXPECT_EQ(walk.info.count, 2U);
    EXPECT_EQ(walk.info.consumed, stream.size());
}

// A length or size word as the framings hold it. The LZ4 cases rely on the low byte standing
// first, the order of that format.
Bytes Word(UINT32 Value)
{
    Bytes word(4);
    putU32(word.data(), Value);
    return word;
}

// A frame of Blocks blocks after the given header bytes, then Tail; a block is one stored byte
// unless given.
Bytes Lz4Frame(Bytes Header, UINT32 Blocks, const Bytes& Tail, const Bytes& Block = {1, 0, 0, 0x80, 'z'})
{
    // Header came by value, so the frame grows in a copy and the caller's header can be used
    // again. The default block is the size word 0x80000001, whose high bit marks stored data of 1
    // byte, and a 'z': 5 bytes. After a 7-byte header and two such blocks the tail begins at
    // offset 17, as the expected messages say.
    for (UINT32 i = 0; i < Blocks; i++) {
        Header.insert(Header.end(), Block.begin(), Block.end());
    }
    Header.insert(Header.end(), Tail.begin(), Tail.end());
    return Header;
}

// A call of a whole-input session writes all its input as the one block of its frame, however
// small a block the frame's header declares: such a frame may hold the whole chunk, and one of
// several blocks whose declared sizes add up to more is taken at those.
TEST(Walkers, Lz4FramesOfWholeInputCallsMayHoldTheWholeChunk)
{
    HzParams whole = ParamsOf(HZ_ALGORITHM_LZ4, 0);
    // This value is what changes the estimate: the last check of the test walks the stored stream
    // without it and gets the declared block size.
    whole.hwBufferSize = HZ_WHOLE_INPUT;
    // 3,145,728 bytes, three times the 1 MB that the header declares, so an estimate made from the
    // header would be too small.
    const UINT32 call = 3 << 20;
    const Bytes header = {0x04, 0x22, 0x4D, 0x18, 0x60, 0x60, 0x51}; // 1 MB blocks
    // The block of a call that did not shrink, stored, and of one that did.
    Bytes stored = Joined(Joined(header, Word(call | 0x80000000U)), Bytes(call, 'x'));
    stored = Joined(stored, Word(0));
    Bytes compressed = Joined(Joined(header, Word(1000)), Bytes(1000, 'z'));
    compressed = Joined(compressed, Word(0));
    EXPECT_EQ(SizeOf(whole, stored, call), call);
    // The compressed block has 1,000 bytes, which at 255 each could hold 255,000. In a whole-input
    // session its frame counts for the full call all the same, so the two frames give 6,291,456.
    EXPECT_EQ(SizeOf(whole, Joined(stored, compressed), call), 2 * call);
    Walk walk = WalkOf(whole, compressed, 1, call);
    EXPECT_EQ(walk.status, WALK_DONE);
    EXPECT_EQ(walk.info.estimate, call);
    EXPECT_EQ(walk.info.consumed, compressed.size());

    Bytes tool = ByTool("lz4 -q -B4 -BX IN OUT", Text(600000, 4)); // ten blocks of at most 64 KiB
    // The ten declared sizes add up to 655,360. That is more than this chunk of 262,144 and is
    // taken; below, the chunk of 3,145,728 is the larger one and is taken instead.
    EXPECT_EQ(SizeOf(whole, tool, 4 * 65536), 10U * 65536);
    EXPECT_EQ(SizeOf(whole, tool, call), call);
    // A session of chunks takes the declared size.
    EXPECT_EQ(SizeOf(ParamsOf(HZ_ALGORITHM_LZ4, 0), stored, call), 1U << 20);
}

// Each block counts for what it can hold, at most the frame's block size or the chunk: a stored
// block its own bytes, a compressed one 255 bytes for each of its bytes; a frame no more than its
// content size. Frames of 32-byte blocks, as writers that flush often cut them, fit a
// destination; the most compressed blocks lz4 writes stay within the bound.
TEST(Walkers, Lz4BlocksCountForWhatTheyCanHold)
{
    HzParams lz4 = ParamsOf(HZ_ALGORITHM_LZ4, 0);
    const Bytes header = {0x04, 0x22, 0x4D, 0x18, 0x60, 0x40, 0x82}; // 64 KB blocks
    Bytes crafted = header;
    // One block for each rule: 32 stored bytes count as 32, 100 compressed bytes as 25,500, and
    // 1,000 compressed bytes would be 255,000 but are held to the 65,536 of the frame. Together
    // that is 91,068; with a chunk of 4,096 both compressed blocks are held to it, which gives
    // 8,224.
    for (const Bytes& block : {Joined(Word(32 | 0x80000000U), Bytes(32, 's')), Joined(Word(100), Bytes(100, 'c')),
             Joined(Word(1000), Bytes(1000, 'c'))}) {
        crafted = Joined(crafted, block);
    }
    crafted = Joined(crafted, Word(0));
    EXPECT_EQ(SizeOf(lz4, crafted, 0), 32U + 25500 + 65536);
    EXPECT_EQ(SizeOf(lz4, crafted, 4096), 32U + 4096 + 4096);
    // The same blocks in a frame whose header gives 1,000 bytes of content, and 0 for none given.
    for (UINT64 content : {1000ULL, 0ULL}) {
        // FLG 0x68 is 0x60 with the bit 0x08 for a content size, which makes the header 8 bytes
        // longer. The size goes in low byte first, 1,000 as E8 03 and six zeros, with one byte for
        // the header checksum behind it.
        Bytes sized = {0x04, 0x22, 0x4D, 0x18, 0x68, 0x40};
        for (int i = 0; i < 8; i++) {
            sized.push_back((UINT8)(content >> (8 * i)));
        }
        sized.push_back(0);
        // Takes over the blocks and the end mark from behind the 7 bytes of the old header.
        sized.insert(sized.end(), crafted.begin() + header.size(), crafted.end());
        EXPECT_EQ(SizeOf(lz4, sized, 0), content != 0 ? 1000U : 32U + 25500 + 65536);
    }

    const UINT32 largest = 1396395220; // the most one destination holds
    Bytes noise = Random(1000000, 12);
    Bytes text = Text(1000000, 13);
    // Random bytes do not shrink, so lz4 stores the blocks, and stored blocks count for their own
    // bytes: the estimate is exact without a content size.
    EXPECT_EQ(SizeOf(lz4, ByTool("lz4 -q -B32 IN OUT", noise)), noise.size());
    EXPECT_EQ(SizeOf(lz4, ByTool("lz4 -q -B32 --content-size IN OUT", text)), text.size());
    // 1,000,000 bytes in blocks of 32 are 31,250 blocks. At a whole chunk each they would count
    // for 2,048,000,000 bytes, past the largest destination; the bound of 255 for each compressed
    // byte keeps the estimate under it.
    UINT32 estimate = SizeOf(lz4, ByTool("lz4 -q -B32 IN OUT", text));
    EXPECT_GE(estimate, text.size());
    EXPECT_LE(estimate, largest);
    for (const char* blocks : {"-B4", "-B5", "-B6", "-B7"}) {
        SCOPED_TRACE(blocks);
        // Zeros at the highest level shrink about as far as LZ4 can, so this tries the factor of
        // 255: were it too low for such a block, the estimate would fall short of the 8 MiB. The
        // block sizes divide the input evenly, from 128 blocks down to 2, so the estimate must
        // match exactly.
        Bytes zeros(8 << 20);
        EXPECT_EQ(SizeOf(lz4, ByTool(std::string("lz4 -q -12 ") + blocks + " IN OUT", zeros), 0), zeros.size());
    }
}

// The offset of the last block of the LZ4 frame at the start of Frame, whose blocks carry
// Checksum bytes each.
size_t LastLz4Block(const Bytes& Frame, size_t Checksum)
{
    size_t last = 0;
    // Starts behind a 7-byte header, so the frame must have no content size or dictionary field.
    // The mask takes off the bit that marks a stored block: with a checksum of 4, a stored block
    // of 32 bytes moves the offset by 4 + 32 + 4 = 40. The loop ends at the end mark, a word of 0;
    // a frame without blocks gives 0.
    for (size_t at = 7; getU32(Frame.data() + at) != 0; at += 4 + (getU32(Frame.data() + at) & 0x7FFFFFFF) + Checksum) {
        last = at;
    }
    return last;
}

// Each case breaks one thing in a stream that is otherwise in order and fixes the whole message.
// Numbers in the messages that depend on what the writers produced are worked out from the
// streams, so that another compressed size does not break the test.
TEST(Walkers, BrokenAndCraftedFramingsFailWithTheirMessages)
{
    Bytes text = Text(50000, 5);
    Bytes extended = Ogzip(2, text);
    Bytes noHz = extended;
    // The extra field begins at offset 12 with its two letters, and this changes the second, so
    // the member is still gzip but no longer carries the HZ field.
    noHz[13] = 'X';
    // Puts the change into the second of two equal members, so that the message has to name member
    // 2 and its offset, which is the size of the first.
    auto changed = [&](size_t At, UINT8 Value) {
        Bytes out = Joined(extended, extended);
        out[extended.size() + At] = Value;
        return out;
    };
    const std::string unfit = "Error: The HZ extra field of gzip member 2 (at offset " + std::to_string(extended.size())
        + ") does not fit its member: ";
    // Two members, the first one's deflate length one too long.
    UINT32 deflate = (UINT32)extended[20] | (UINT32)extended[21] << 8 | (UINT32)extended[22] << 16
        | (UINT32)extended[23] << 24;
    Bytes misplaced = Joined(extended, extended);
    misplaced[20] = (UINT8)(deflate + 1);
    // The low byte alone was raised, without a carry. Had it been 0xFF, it would have become 0 and
    // the length would be 255 less in place of one more, which is not the case wanted.
    ASSERT_NE(misplaced[20], 0);
    Bytes xpress = Xpress(Text(65536, 8)); // one whole block, no trailer
    Bytes gzip = ByTool("gzip -n -c IN > OUT", Text(3000, 6));
    // A zlib block behind its length word, with another header.
    Bytes zlib(compressBound(3000));
    // compress2 takes the room in zlib here and leaves the bytes written, to which the block is
    // then cut.
    uLongf zlibLength = (uLongf)zlib.size();
    EXPECT_EQ(compress2(zlib.data(), &zlibLength, Text(3000, 7).data(), 3000, 6), Z_OK);
    zlib.resize(zlibLength);
    // Changes the two header bytes and leaves the deflate data behind them, with the length word
    // right, so that a refusal can come from the header alone.
    auto headed = [&](UINT8 Cmf, UINT8 Flg) {
        Bytes block = zlib;
        block[0] = Cmf;
        block[1] = Flg;
        return Joined(Word((UINT32)block.size()), block);
    };
    auto zlibRefused = [](const char* Header, const char* Why) {
        return "Error: The zlib header " + std::string(Header) + " of a block is refused: " + Why + "\n";
    };
    const char* method = "its method (CM, the low 4 bits of the first byte) is not 8, deflate";
    // Byte 3 of a gzip member is FLG. Nothing is added for the fields that the flags announce, so
    // the reserved bits must be refused before a name or other field is looked for: 0x68 holds the
    // name flag 0x08 beside them.
    auto flagged = [&](UINT8 Flags) {
        Bytes member = gzip;
        member[3] = Flags;
        return member;
    };
    // Frame headers with their checksums, as lz4 -B4 writes them without and with a content checksum.
    const Bytes header = {0x04, 0x22, 0x4D, 0x18, 0x60, 0x40, 0x82};
    Bytes checksummed = header;
    // Sets the flag for a content checksum of 4 bytes behind the end mark. The header checksum
    // covers this byte, so it has to change with it.
    checksummed[4] |= 0x04;
    checksummed[6] = 0xA7;
    Bytes tool = ByTool("lz4 -q -B4 -BX IN OUT", Text(100000, 6)); // two blocks with checksums
    Bytes unflagged = tool;
    // With this flag off, the walk no longer steps over the 4 checksum bytes behind the first
    // block and takes them for the size word of the next.
    unflagged[4] &= ~0x10;
    struct Case {
        const char* what;
        HzParams params;
        Bytes stream;
        std::string message;
    } cases[] = {
        {"a length word past the end", ParamsOf(HZ_ALGORITHM_SW_DEFLATE, 0), Joined(Word(10), Bytes(9, 0)),
            "Error: ogzip reads deflate streams, each behind a u32 length word: the length word 10 has only 9 bytes "
            "behind it\nBroken Deflate 4B data\n"},
        {"a length word that would wrap to 0", ParamsOf(HZ_ALGORITHM_DEFLATE, 0), Joined(Word(0xFFFFFFFC), Bytes(8, 0)),
            "Error: hyl reads deflate streams, each behind a u32 length word: the length word 4294967292 has only 8 "
            "bytes behind it\nBroken Deflate 4B data\n"},
        {"a length word that would wrap to 3", ParamsOf(HZ_ALGORITHM_ZLIB, 0), Word(0xFFFFFFFF),
            "Error: hylzlib reads zlib streams, each behind a u32 length word: the length word 4294967295 has only 0 "
            "bytes behind it\nBroken Deflate 4B data\n"},
        {"two stray bytes after a block", ParamsOf(HZ_ALGORITHM_DEFLATE, 0), Joined(Joined(Word(1), {0}), {0, 0}),
            "Error: hyl reads deflate streams, each behind a u32 length word: the input ends with 2 bytes, too few for "
            "a length word\nBroken Deflate 4B data\n"},
        {"MS-ZIP blocks", ParamsOf(HZ_ALGORITHM_MSZIP, 0), Word(5),
            "Error: hylms reads MS-ZIP blocks (\"CK\" and deflate data), each behind a u32 length word: the length "
            "word 5 has only 0 bytes behind it\nBroken Deflate 4B data\n"},
        {"a plain zlib stream", ParamsOf(HZ_ALGORITHM_ZLIB, 0),
            ByTool("python3 -c 'import sys,zlib; sys.stdout.buffer.write(zlib.compress(sys.stdin.buffer.read()))' < IN > "
                   "OUT", Text(3000, 6)),
            "Error: hylzlib reads zlib streams, each behind a u32 length word: where a block should begin stands a "
            "zlib header (0x78 0x9C), as at the start of a plain zlib stream, which has no length words\n"
            "Broken Deflate 4B data\n"},
        {"a gzip member", ParamsOf(HZ_ALGORITHM_SW_DEFLATE, 0), ByTool("gzip -n -c IN > OUT", Text(300, 6)),
            "Error: ogzip reads deflate streams, each behind a u32 length word: where a block should begin stands a "
            "gzip member, which hylgzip reads\nBroken Deflate 4B data\n"},
        {"not a gzip header", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), Joined({0x1F, 0x8B, 0x09}, Bytes(20, 0)),
            "Error: The input begins with no gzip member (1F 8B and method 8)\nInvalid gzip format\n"},
        {"bytes after the last gzip member", ParamsOf(HZ_ALGORITHM_DEFLATE, 1),
            Joined(Ogzip(1, text), {'j', 'u', 'n', 'k'}),
            "Error: The last 4 bytes of the input, behind gzip member 1, are no gzip member\nInvalid gzip format\n"},
        {"a gzip header alone", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 3},
            "Error: The deflate data of gzip member 1 (at offset 0) does not decode: the input ends inside its deflate "
            "data\nInvalid gzip format\n"},
        {"a reserved gzip flag", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), flagged(0x80),
            "Error: gzip member 1 (at offset 0) sets the reserved flags 0x80 (FLG 0x80): they may announce a field that "
            "changes how the member reads, so it is refused, as gzip refuses it\nInvalid gzip format\n"},
        {"reserved gzip flags beside a name", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), flagged(0x68),
            "Error: gzip member 1 (at offset 0) sets the reserved flags 0x60 (FLG 0x68): they may announce a field that "
            "changes how the member reads, so it is refused, as gzip refuses it\nInvalid gzip format\n"},
        {"a zlib method of 7", ParamsOf(HZ_ALGORITHM_ZLIB, 0), Joined(headed(0x78, 0x9C), headed(0x77, 0x01)),
            zlibRefused("0x77 0x01", method)},
        {"a zlib method of 15", ParamsOf(HZ_ALGORITHM_ZLIB, 0), headed(0x7F, 0x00), zlibRefused("0x7F 0x00", method)},
        {"a zlib window of 64 KiB", ParamsOf(HZ_ALGORITHM_ZLIB, 0), headed(0x88, 0x1C),
            zlibRefused("0x88 0x1C", "its window (CINFO, the high 4 bits of the first byte) is over 32 KiB")},
        {"zlib check bits that do not hold", ParamsOf(HZ_ALGORITHM_ZLIB, 0), headed(0x78, 0x9D),
            zlibRefused("0x78 0x9D", "its check bits do not hold: the two bytes as a number are not a multiple of 31")},
        {"a zlib preset dictionary", ParamsOf(HZ_ALGORITHM_ZLIB, 0), headed(0x78, 0xBB),
            zlibRefused("0x78 0xBB", "it needs a preset dictionary (FDICT), which the stream does not carry")},
        {"a member without HZ", ParamsOf(HZ_ALGORITHM_DEFLATE, 2), noHz,
            "Error: No gzip member with the HZ extra field at offset 0: hylgzipext reads the members it writes, a gzip "
            "file decompresses with hylgzip\n"},
        {"zero bytes after the last gzip member", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), Joined(Ogzip(1, text), Bytes(6, 0)),
            "Error: The last 6 bytes of the input are zeros, no gzip member\nInvalid gzip format\n"},
        {"an HZ member cut short", ParamsOf(HZ_ALGORITHM_DEFLATE, 2),
            Bytes(extended.begin(), extended.end() - 1), "Error: gzip member 1 (at offset 0) is cut short, or the "
            "deflate length in its HZ extra field is wrong: with " + std::to_string(deflate) + " bytes of deflate data "
            "the member takes " + std::to_string(extended.size()) + " bytes, " + std::to_string(extended.size() - 1)
            + " are left\nBroken GzipExt compressed data\n"},
        {"an HZ header cut short", ParamsOf(HZ_ALGORITHM_DEFLATE, 2),
            Bytes(extended.begin(), extended.begin() + 20), "Error: The input ends inside the header of gzip member 1 "
            "(at offset 0): 20 of its 24 bytes are there\nBroken GzipExt compressed data\n"},
        {"a second member's XLEN of 11", ParamsOf(HZ_ALGORITHM_DEFLATE, 2), changed(10, 11),
            unfit + "its XLEN (member offset 10), the length of the extra field, is 11, not 12\n"},
        {"a second member's HZ length of 9", ParamsOf(HZ_ALGORITHM_DEFLATE, 2), changed(14, 9),
            unfit + "the length of its HZ subfield (member offset 14), of its two sizes, is 9, not 8\n"},
        {"a second member's OS byte of 14", ParamsOf(HZ_ALGORITHM_DEFLATE, 2), changed(9, 14),
            "Error: The OS byte (member offset 9) of gzip member 2 (at offset " + std::to_string(extended.size())
                + ") is 14, which no gzip writer gives (0 to 13, or 255)\n"},
        {"an HZ deflate length one too long", ParamsOf(HZ_ALGORITHM_DEFLATE, 2), misplaced,
            "Error: No gzip member with the HZ extra field at offset " + std::to_string(extended.size() + 1)
            + ", where the deflate length in the HZ extra field of gzip member 1 (" + std::to_string(deflate + 1)
            + " bytes) puts member 2\n"},
        {"a gzip header cut short", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), Bytes(gzip.begin(), gzip.begin() + 6),
            "Error: gzip member 1 (at offset 0) is cut in its header: the input holds 6 of its first 10 bytes\n"
            "Invalid gzip format\n"},
        {"a gzip file name cut short", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), {0x1F, 0x8B, 8, 8, 0, 0, 0, 0, 0, 3, 'n', 'a'},
            "Error: gzip member 1 (at offset 0) is cut in its header: the input ends inside its file name (FNAME), "
            "which no zero byte ends\nInvalid gzip format\n"},
        {"a gzip trailer cut short", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), Bytes(gzip.begin(), gzip.end() - 3),
            "Error: gzip member 1 (at offset 0) is cut in its trailer: the input holds 5 of its 8 bytes (CRC-32 and "
            "ISIZE), 3 bytes short\nInvalid gzip format\n"},
        {"deflate data format 3", ParamsOf(HZ_ALGORITHM_DEFLATE, 3), extended, ""},
        {"garbage instead of the end mark", ParamsOf(HZ_ALGORITHM_LZ4, 0), Lz4Frame(header, 2, {'G', 'A', 'R', 'B'}),
            "Error: The size word 0x42524147 of LZ4 block 3 of frame 1 (at offset 17) does not fit: it gives "
            "1112686919 bytes, more than the frame's blocks hold (64 KB)\nInvalid lz4 format\n"},
        {"no end mark", ParamsOf(HZ_ALGORITHM_LZ4, 0), Lz4Frame(header, 2, {0, 0}),
            "Error: LZ4 frame 1 (at offset 0) is cut behind its block 2: the input holds 2 of the 4 bytes of the size "
            "word or end mark that follows (at offset 17)\nInvalid lz4 format\n"},
        {"a missing content checksum", ParamsOf(HZ_ALGORITHM_LZ4, 0), Lz4Frame(checksummed, 1, Word(0)),
            "Error: LZ4 frame 1 (at offset 0) is cut in the content checksum behind its end mark: the input holds 0 of "
            "its 4 bytes\nInvalid lz4 format\n"},
        {"an LZ4 header cut short", ParamsOf(HZ_ALGORITHM_LZ4, 0), Bytes(header.begin(), header.begin() + 5),
            "Error: LZ4 frame 1 (at offset 0) is cut in its header: the input holds 5 of the 7 bytes its FLG byte 0x60 "
            "gives it, 2 bytes short\nInvalid lz4 format\n"},
        {"an LZ4 magic cut short", ParamsOf(HZ_ALGORITHM_LZ4, 0), Bytes(header.begin(), header.begin() + 3),
            "Error: LZ4 frame 1 (at offset 0) is cut in its header: the input ends 3 bytes into it, before its FLG "
            "byte\nInvalid lz4 format\n"},
        {"an LZ4 block cut short", ParamsOf(HZ_ALGORITHM_LZ4, 0), Joined(Joined(header, Word(100)), Bytes(50, 'c')),
            "Error: LZ4 block 1 of frame 1 (at offset 7) is cut: it is 104 bytes with its size word, the input holds "
            "54 of them, 50 bytes short\nInvalid lz4 format\n"},
        {"an LZ4 block checksum cut short", ParamsOf(HZ_ALGORITHM_LZ4, 0), Bytes(tool.begin(), tool.end() - 10),
            "Error: LZ4 block 2 of frame 1 (at offset " + std::to_string(LastLz4Block(tool, 4)) + ") is cut: it is "
                + std::to_string(tool.size() - 8 - LastLz4Block(tool, 4)) + " bytes with its size word and block "
                "checksum, the input holds " + std::to_string(tool.size() - 10 - LastLz4Block(tool, 4)) + " of them, "
                "2 bytes short\nInvalid lz4 format\n"},
        // The flag of block checksums cleared: the walk loses the blocks, and the header's checksum says why.
        {"an LZ4 header changed", ParamsOf(HZ_ALGORITHM_LZ4, 0), unflagged,
            "Error: The header checksum of LZ4 frame 1 (at offset 0) does not match its header\nInvalid lz4 format\n"},
        {"a block size code of 3", ParamsOf(HZ_ALGORITHM_LZ4, 0),
            Lz4Frame({0x04, 0x22, 0x4D, 0x18, 0x60, 0x30, 0x00}, 1, Word(0)),
            "Error: The BD byte 0x30 of LZ4 frame 1 (at offset 0) gives no block size: its bits 4 to 6 hold 3, where 4 "
            "to 7 stand for 64 KB to 4 MB\nUnsupported max blockSize in lz4\n"},
        {"a legacy LZ4 magic", ParamsOf(HZ_ALGORITHM_LZ4, 0), Lz4Frame({0x02, 0x21, 0x4C, 0x18, 0x60, 0x40, 0}, 1,
            Word(0)), "Error: LZ4 legacy frames (magic 0x184C2102, lz4 -l) are not read: hyllz4 reads LZ4 frames (magic "
                      "0x184D2204)\n"},
        {"a skippable LZ4 frame", ParamsOf(HZ_ALGORITHM_LZ4, 0), Joined(Joined(Word(0x184D2A5F), Word(0)),
            Lz4Frame(header, 1, Word(0))), "Error: LZ4 skippable frames (magic 0x184D2A50 to 0x184D2A5F) are not read: "
                                           "hyllz4 reads LZ4 frames (magic 0x184D2204)\n"},
        {"no LZ4 magic", ParamsOf(HZ_ALGORITHM_LZ4, 0), Bytes(12, 'x'),
            "Error: No LZ4 frame (magic 0x184D2204) where one should begin\n"},
        {"two stray XPRESS bytes", ParamsOf(HZ_ALGORITHM_XPRESS, 0), Joined(xpress, {0, 0}), ""},
        {"LZ4s", ParamsOf(HZ_ALGORITHM_LZ4S, 0), xpress, ""},
        {"software LZ4", ParamsOf(HZ_ALGORITHM_SW_LZ4, 0), Swlz4(text), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Walk walk = WalkOf(c.params, c.stream, 100);
        EXPECT_EQ(walk.status, WALK_BAD_FRAMING);
        EXPECT_EQ(walk.printed, c.message);
        // Nothing counts as consumed on bad framing, not even whole units that stand before the
        // fault, so a caller gets no part of such a stream to go on with.
        EXPECT_EQ(walk.info.consumed, 0U);
        std::string printed;
        EXPECT_EQ(SizeOf(c.params, c.stream, chunk, &printed), 0U);
        // calcDecompSize adds its own line to that of the walk. For the cases with an empty
        // message it is the only line printed.
        EXPECT_EQ(printed, c.message + "calcDecompSize failed, ret=-1\n");
    }
    // What stands behind a first whole unit, which only the walk of the whole input reaches: the
    // unit's number and offset are the whole input's.
    Bytes frame = Lz4Frame(header, 1, Word(0));
    // The frame is 7 bytes of header, 5 of block and 4 of end mark, so what follows it begins at
    // offset 16, the number in the first message.
    const Case behind[] = {
        {"an LZ4 header cut short", ParamsOf(HZ_ALGORITHM_LZ4, 0), Joined(frame, Bytes(header.begin(), header.end() - 1)),
            "Error: LZ4 frame 2 (at offset 16) is cut in its header: the input holds 6 of the 7 bytes its FLG byte 0x60 "
            "gives it, 1 bytes short\nInvalid lz4 format\n"},
        {"bytes behind the last LZ4 frame", ParamsOf(HZ_ALGORITHM_LZ4, 0), Joined(frame, {'j', 'u', 'n', 'k', '!'}),
            "Error: The last 5 bytes of the input, behind LZ4 frame 1, are no LZ4 frame (magic 0x184D2204)\n"},
        {"a gzip header cut short", ParamsOf(HZ_ALGORITHM_DEFLATE, 1), Joined(gzip, {0x1F, 0x8B}),
            "Error: gzip member 2 (at offset " + std::to_string(gzip.size()) + ") is cut in its header: the input holds "
                "2 of its first 10 bytes\nInvalid gzip format\n"},
    };
    // Walked through calcDecompSize alone: one getBlockInfo call takes a single LZ4 frame and
    // would be done before it met the fault.
    for (const Case& c : behind) {
        SCOPED_TRACE(c.what);
        std::string printed;
        EXPECT_EQ(SizeOf(c.params, c.stream, chunk, &printed), 0U);
        EXPECT_EQ(printed, c.message + "calcDecompSize failed, ret=-1\n");
    }
    // Frames of no blocks, as lz4 writes of an empty file, first, between and last: the walk goes
    // on behind them.
    Bytes empty = Lz4Frame(header, 0, Word(0));
    Bytes one = Lz4Frame(header, 1, Word(0));
    std::string printed;
    // The three empty frames add nothing and the two others a stored byte each, hence 2. A walk
    // that took a frame of no blocks for the end would give 0.
    EXPECT_EQ(SizeOf(ParamsOf(HZ_ALGORITHM_LZ4, 0), Joined(Joined(Joined(empty, one), Joined(empty, one)), empty),
                  chunk, &printed), 2U);
    EXPECT_EQ(printed, "");
    // A frame with its end mark, BD 0x40 and chunk 0: 64 KiB per block that may hold more.
    Walk good = WalkOf(ParamsOf(HZ_ALGORITHM_LZ4, 0), Lz4Frame(header, 2, Word(0), Joined(Word(300), Bytes(300))), 1,
        0);
    EXPECT_EQ(good.status, WALK_DONE);
    // 300 compressed bytes could hold 76,500, so each block is held to the declared 65,536.
    EXPECT_EQ(good.info.estimate, 2U * 65536);
}

// A total past 32 bits is four times the input, at most 0x7FFFFFFF, for every framing.
TEST(Walkers, TotalsPast32BitsAreBounded)
{
    // Compressed blocks that may each hold 4 MB.
    Bytes block = Joined(Word(16449), Bytes(16449, 'z'));
    // 16,449 is the smallest length whose 255-fold, 4,194,495, reaches the 4 MB of BD 0x70. 1,100
    // such blocks count for 4,613,734,400 bytes, more than 32 bits hold, so the answer falls back
    // to four times the 18,098,311 bytes of the frame.
    Bytes frame = Lz4Frame({0x04, 0x22, 0x4D, 0x18, 0x60, 0x70, 0x00}, 1100, Word(0), block);
    EXPECT_EQ(SizeOf(ParamsOf(HZ_ALGORITHM_LZ4, 0), frame, 0), 4 * frame.size());
    Bytes frames;
    // The same blocks in a frame each: no single frame comes near the limit, so here it is the sum
    // over the frames that must be kept from wrapping.
    for (int i = 0; i < 1100; i++) {
        Bytes one = Lz4Frame({0x04, 0x22, 0x4D, 0x18, 0x60, 0x70, 0x00}, 1, Word(0), block);
        frames.insert(frames.end(), one.begin(), one.end());
    }
    EXPECT_EQ(SizeOf(ParamsOf(HZ_ALGORITHM_LZ4, 0), frames, 0), 4 * frames.size());
    Bytes empties;
    // 70,000 length words of 0 are 280,000 bytes of input but count for a chunk each,
    // 4,587,520,000 bytes in all. The bound gives 1,120,000.
    for (int i = 0; i < 70000; i++) {
        empties.insert(empties.end(), 4, 0);
    }
    EXPECT_EQ(SizeOf(ParamsOf(HZ_ALGORITHM_SW_DEFLATE, 0), empties), 4 * empties.size());
}

// A raw deflate stream of zlib's at a level and strategy.
Bytes RawDeflate(const Bytes& Input, int Level, int Strategy)
{
    z_stream stream = {};
    // Window bits of -15 mean a 32 KiB window and no zlib header or trailer, which is the bare
    // stream that deflateStreamEnd reads.
    EXPECT_EQ(deflateInit2(&stream, Level, Z_DEFLATED, -15, 8, Strategy), Z_OK);
    // With deflateBound's room a single call with Z_FINISH takes all the input and ends the
    // stream, so no loop is needed.
    Bytes output(deflateBound(&stream, (uLong)Input.size()));
    stream.next_in = const_cast<UINT8*>(Input.data());
    stream.avail_in = (uInt)Input.size();
    stream.next_out = output.data();
    stream.avail_out = (uInt)output.size();
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    output.resize(stream.total_out);
    deflateEnd(&stream);
    return output;
}

// What both readers report of one stream. end is the offset just behind its last byte and produced
// the size it decodes to; the two are compared only for streams that end.
struct StreamEnd {
    bool whole;
    UINT32 end;
    UINT64 produced;
};

// zlib's reading of a raw deflate stream: whether it ends, where, and what it decodes to.
StreamEnd ZlibStreamEnd(const Bytes& Stream)
{
    z_stream stream = {};
    EXPECT_EQ(inflateInit2(&stream, -15), Z_OK);
    Bytes out(1 << 16);
    stream.next_in = const_cast<UINT8*>(Stream.data());
    stream.avail_in = (uInt)Stream.size();
    int status = Z_OK;
    // Runs until the stream ends, an error is found or the input runs out, which zlib reports as
    // Z_BUF_ERROR once it can make no progress. Whatever is not Z_STREAM_END counts as refused.
    while (status == Z_OK) {
        stream.next_out = out.data();
        stream.avail_out = (uInt)out.size();
        status = inflate(&stream, Z_NO_FLUSH);
    }
    StreamEnd end = {status == Z_STREAM_END, (UINT32)stream.total_in, stream.total_out};
    inflateEnd(&stream);
    return end;
}

// The counterpart of ZlibStreamEnd, read from a heap copy for the same reason as in WalkOf.
StreamEnd OwnStreamEnd(const Bytes& Stream)
{
    std::unique_ptr<UINT8[]> exact(new UINT8[Stream.size() + 1]);
    std::copy(Stream.begin(), Stream.end(), exact.get());
    StreamEnd end = {};
    end.whole = deflateStreamEnd(exact.get(), (UINT32)Stream.size(), &end.end, &end.produced);
    return end;
}

// Streams of every block kind and code, with bytes behind them, and their changes: the walk
// ends each where zlib does, with zlib's output size, and refuses what zlib refuses.
TEST(Walkers, DeflateStreamsEndWhereZlibEndsThem)
{
    Bytes text = Text(40000, 9);
    Bytes noise = Random(20000, 10);
    std::vector<Bytes> streams;
    for (const Bytes& input : {text, noise, Joined(text, noise), Bytes{}, Bytes{'a'}, Bytes(70000, 'z')}) {
        for (int level : {0, 1, 6, 9}) {
            // Level 0 writes stored blocks, Z_FIXED keeps to the fixed codes, Z_HUFFMAN_ONLY uses
            // no matches and Z_RLE only matches at distance 1. Six inputs at four levels and four
            // strategies make 96 streams.
            for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
                streams.push_back(RawDeflate(input, level, strategy));
            }
        }
    }
    for (const Bytes& stream : streams) {
        // Followed by nothing, by the beginning of a gzip header and by noise: the end must come
        // from the deflate data, not from the end of the input or from what the next bytes look
        // like.
        for (const Bytes& behind : {Bytes{}, Bytes{0x1F, 0x8B, 8, 0}, Random(100, 11)}) {
            Bytes followed = Joined(stream, behind);
            StreamEnd own = OwnStreamEnd(followed);
            StreamEnd zlib = ZlibStreamEnd(followed);
            ASSERT_TRUE(zlib.whole);
            EXPECT_TRUE(own.whole);
            EXPECT_EQ(own.end, stream.size());
            EXPECT_EQ(own.produced, zlib.produced);
        }
        // The last byte holds at least a bit of the stream, so without it the stream cannot be
        // whole.
        EXPECT_FALSE(OwnStreamEnd(Bytes(stream.begin(), stream.end() - 1)).whole);
    }
    std::mt19937 random(12);
    for (int round = 0; round < 3000; round++) {
        Bytes changed = streams[random() % streams.size()];
        // Cuts long streams to between 2,000 and 3,999 bytes, which also brings in many that end
        // too early.
        changed.resize(std::min<size_t>(changed.size(), 2000 + random() % 2000));
        for (unsigned n = 1 + random() % 3; n > 0 && !changed.empty(); n--) {
            // The flips fall into the first 64 bytes, where the first block's header and code
            // lengths stand, so that they often strike the structure and not just literals.
            changed[random() % std::min<size_t>(changed.size(), 64)] ^= (UINT8)(1 << (random() % 8));
        }
        StreamEnd own = OwnStreamEnd(changed);
        StreamEnd zlib = ZlibStreamEnd(changed);
        ASSERT_EQ(own.whole, zlib.whole) << round;
        // For a stream that zlib refuses, agreeing on the refusal is enough; how far each reader
        // came is not compared.
        if (zlib.whole) {
            EXPECT_EQ(own.end, zlib.end) << round;
            EXPECT_EQ(own.produced, zlib.produced) << round;
        }
    }
}

// Data that holds gzip headers, and gzip files in a tar, compressed into gzip members: each
// member ends where its deflate stream and trailer end, never at header bytes inside it.
TEST(Walkers, GzipMembersEndWhereTheirStreamsEnd)
{
    const Bytes header = {0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF};
    // Noise on both sides keeps deflate from shrinking the data, so the ten header bytes can come
    // out unchanged in the middle of a compressed member, where a search for headers would take
    // them for a new one.
    Bytes headers = Joined(Joined(Random(100000, 13), header), Random(100000, 14));
    std::string folder = (fs::temp_directory_path() / "hyl-walkers-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    for (int i = 0; i < 3; i++) {
        Bytes file = i == 1 ? Text(90000, 15) : Random(60000, 16 + i);
        std::ofstream(folder + "/f" + std::to_string(i), std::ios::binary)
            .write((const char*)file.data(), (std::streamsize)file.size());
    }
    // gzip puts f0.gz, f1.gz and f2.gz in place of the files, and tar takes them in whole, so the
    // archive has three real gzip headers inside it.
    ASSERT_EQ(std::system(("cd '" + folder + "' && gzip f0 f1 f2 && tar -cf t.tar f0.gz f1.gz f2.gz").c_str()), 0);
    Bytes tar = ReadFile(folder + "/t.tar");
    fs::remove_all(folder);
    HzParams gzip = ParamsOf(HZ_ALGORITHM_DEFLATE, 1);
    for (const Bytes& input : {headers, tar}) {
        Bytes tool = ByTool("gzip -c IN > OUT", input);
        // Members of one chunk each, as hylgzip writes them, and whole files as gzip writes them.
        struct Case {
            Bytes stream;
            // What a member decompresses to; the last one of a stream may hold less, which the min
            // in the estimate allows for.
            UINT32 memberSize;
            UINT32 total;
        } cases[] = {
            {Ogzip(1, input), chunk, (UINT32)input.size()},
            {Joined(tool, ByTool("gzip -1 -n -c IN > OUT", input)), (UINT32)input.size(), 2 * (UINT32)input.size()},
        };
        for (const Case& c : cases) {
            // ends[n] is where zlib finds the end of member n, with 0 in front as the start of the
            // first.
            std::vector<size_t> ends = {0};
            while (ends.back() < c.stream.size()) {
                ends.push_back(ends.back() + GzipMemberLength(c.stream, ends.back()));
            }
            for (UINT32 wanted = 1; wanted < ends.size(); wanted++) {
                Walk walk = WalkOf(gzip, c.stream, wanted);
                EXPECT_EQ(walk.status, WALK_DONE);
                EXPECT_EQ(walk.info.count, wanted);
                EXPECT_EQ(walk.info.consumed, ends[wanted]);
                // For the 200,010 bytes of headers in chunks, three members give 196,608 and the
                // fourth is held to 200,010 and not 262,144. The product is made in 64 bits so
                // that it cannot wrap.
                EXPECT_EQ(walk.info.estimate, std::min<UINT64>(c.total, (UINT64)wanted * c.memberSize));
            }
            EXPECT_EQ(SizeOf(gzip, c.stream), c.total);
        }
    }
}

// Mutations of real streams of every framing, and random bytes, under every walk: the walkers
// and the XPRESS decoder stay inside the input and always finish.
TEST(Walkers, RandomAndMutatedStreamsStayInsideTheInput)
{
    Bytes text = Text(20000, 6);
    struct Seed {
        HzParams params;
        Bytes stream;
    };
    std::vector<Seed> seeds = {
        {ParamsOf(HZ_ALGORITHM_SW_DEFLATE, 0), Ogzip(0, text)},
        {ParamsOf(HZ_ALGORITHM_DEFLATE, 1), Joined(Ogzip(1, text), ByTool("gzip -c IN > OUT", text))},
        {ParamsOf(HZ_ALGORITHM_DEFLATE, 2), Ogzip(2, text)},
        {ParamsOf(HZ_ALGORITHM_LZ4, 0), Joined(Swlz4(text), ByTool("lz4 -q -B4 -BX --content-size IN OUT", text))},
        {ParamsOf(HZ_ALGORITHM_XPRESS, 0), Xpress(Text(140000, 7))},
    };
    // The seed is fixed, so a failing round comes up again in the next run as long as the writers
    // produce the same streams.
    std::mt19937 random(38);
    void* xpressContext = nullptr;
    // One context serves all rounds, so a decompression that failed must not spoil the calls after
    // it.
    xpressOpenSlot(nullptr, &xpressContext);
    Bytes out(1 << 20);
    for (int round = 0; round < 4000; round++) {
        const Seed& seed = seeds[random() % seeds.size()];
        Bytes stream = seed.stream;
        // Every eighth round throws the seed away for up to 63 random bytes, a length of 0
        // included. The other rounds keep most of a real stream, which gets the walk past the
        // first header.
        if (round % 8 == 0) {
            stream.resize(random() % 64);
            for (UINT8& byte : stream) {
                byte = (UINT8)random();
            }
        }
        // Up to three changes, and none in about a quarter of the rounds. A cut may leave the
        // stream empty, so that is tested before each one, as % 0 has no result.
        for (unsigned n = random() % 4; n > 0 && !stream.empty(); n--) {
            size_t at = random() % stream.size();
            switch (random() % 4) {
            case 0: stream[at] ^= (UINT8)(1 << (random() % 8)); break;
            case 1: stream.resize(at); break;
            case 2: if (stream.size() - at >= 4) { putU32(stream.data() + at, (UINT32)random()); } break;
            // Words from 0xFFFFFFF8 to 0xFFFFFFFF wrap a 32-bit sum when the 4 bytes of the word
            // itself are added: 0xFFFFFFFC + 4 is 0, which would leave a walk on the same spot.
            default: if (stream.size() - at >= 4) { putU32(stream.data() + at, 0xFFFFFFFF - random() % 8); } break;
            }
        }
        // Every third round reads the stream under parameters drawn anew, mostly those of another
        // framing.
        const HzParams& params = round % 3 == 0 ? seeds[random() % seeds.size()].params : seed.params;
        UINT32 wanted = random() % 8;
        // Half the rounds take a chunk anywhere from 0 to 4 MiB less one byte, so that 0 and
        // chunks far from the one used for writing are tried as well.
        UINT32 walkChunk = random() % 2 == 0 ? chunk : (UINT32)random() % (1 << 22);
        Walk walk = WalkOf(params, stream, wanted, walkChunk);
        // Counts on the three results being neighbours, with WALK_BAD_FRAMING the lowest and
        // WALK_FEWER the highest.
        EXPECT_TRUE(walk.status >= WALK_BAD_FRAMING && walk.status <= WALK_FEWER) << walk.status;
        // The estimate of a changed stream has no known right value; the call has to come back and
        // stay within its input.
        SizeOf(params, stream, walkChunk);
        if (params.algorithm == HZ_ALGORITHM_XPRESS && !stream.empty()) {
            // Exactly as long as the stream, so a read of even one byte past the end leaves the
            // block. Empty streams are left out by the condition above.
            std::unique_ptr<UINT8[]> exact(new UINT8[stream.size()]);
            std::copy(stream.begin(), stream.end(), exact.get());
            UINT32 sourceLength = (UINT32)stream.size();
            // The room offered goes from 1 byte to the whole 1 MiB, so that the decoder often runs
            // out of it in the middle of a block.
            UINT32 destinationLength = 1 + (UINT32)random() % (UINT32)out.size();
            testing::internal::CaptureStdout();
            int status = xpressDecompress(xpressContext, exact.get(), &sourceLength, out.data(), &destinationLength);
            testing::internal::GetCapturedStdout();
            // Changed input may still decode, so both results are right here; any other value is
            // not.
            EXPECT_TRUE(status == HZ_OK || status == HZ_FAILED);
            EXPECT_LE(destinationLength, out.size());
        }
    }
}

}
