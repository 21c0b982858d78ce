// The per-buffer request path on the simulated accelerator: what it writes is read by gzip, lz4
// and zlib, what they write it decompresses, and its checks, CRC-64 values, faults and
// time-outs as a caller sees them.
#include "accel_fixture.h"

#include <lz4.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <string>
#include <thread>

namespace {

const ULONG Chunk = 65536;

std::vector<UCHAR> ReadFile(const std::filesystem::path& Path)
{
    // Whole, not byte by byte: these tests read megabytes back from the standard tools.
    std::ifstream file(Path, std::ios::binary | std::ios::ate);
    std::vector<UCHAR> data(file ? (size_t)file.tellg() : 0);
    file.seekg(0);
    file.read((char*)data.data(), (std::streamsize)data.size());
    return data;
}

void WriteFile(const std::filesystem::path& Path, const std::vector<UCHAR>& Data)
{
    std::ofstream file(Path, std::ios::binary);
    file.write((const char*)Data.data(), (std::streamsize)Data.size());
}

// Text and programs that installed packages put on the machine, then generated text and noise.
std::vector<UCHAR> Corpus(size_t Length)
{
    std::vector<UCHAR> corpus;
    for (const char* path : {"/usr/share/common-licenses/GPL-3", "/bin/ls", "/usr/include/stdio.h"}) {
        std::vector<UCHAR> file = ReadFile(path);
        corpus.insert(corpus.end(), file.begin(), file.end());
    }
    std::mt19937 random(5);
    size_t at = corpus.size();
    corpus.resize(std::max(Length, at) + 25000);
    while (at < Length) {
        for (int i = 0; i < 20000; i++) {
            corpus[at++] = (UCHAR)("abcdefgh "[random() % 9]);
        }
        for (int i = 0; i < 5000; i++) {
            corpus[at++] = (UCHAR)random();
        }
    }
    corpus.resize(Length);
    return corpus;
}

ULONG Get32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | (ULONG)Bytes[1] << 8 | (ULONG)Bytes[2] << 16 | (ULONG)Bytes[3] << 24;
}

void Put32(std::vector<UCHAR>& Out, ULONG Value)
{
    for (int i = 0; i < 4; i++) {
        Out.push_back((UCHAR)(Value >> (8 * i)));
    }
}

// A standard tool run over Input in a folder of its own: its exit code and what it wrote.
struct ToolRun {
    int Exit;
    std::vector<UCHAR> Output;
};

class Folder {
public:
    Folder()
    {
        char name[] = "/tmp/cfhyl-buffer-XXXXXX";
        Path = mkdtemp(name);
    }
    ~Folder() { std::filesystem::remove_all(Path); }

    ToolRun Run(const std::string& Command, const std::vector<UCHAR>& Input)
    {
        WriteFile(Path / "in", Input);
        std::string line = "cd '" + Path.string() + "' && " + Command + " <in >out 2>err";
        int exit = std::system(line.c_str());
        return {exit, ReadFile(Path / "out")};
    }

    std::filesystem::path Path;
};

// The chunks of framings 0, 1 and 2 (behind their length fields) and of 5 (back to back), each
// inflated on its own by zlib; zlib's own inflate checks the Adler-32 of framing 1.
std::vector<UCHAR> InflateChunks(INT Code, const std::vector<UCHAR>& Stream)
{
    std::vector<UCHAR> output;
    size_t at = 0;
    while (at < Stream.size()) {
        size_t read = 0;
        if (Code == CF_SETUP_RAW_DEFLATE) {
            read = Inflate(-15, Stream.data() + at, Stream.size() - at, output);
        } else {
            ULONG length = Get32(Stream.data() + at);
            at += 4;
            EXPECT_LE(length, Stream.size() - at);
            size_t skip = Code == CF_SETUP_MSZIP ? 2 : 0;
            size_t inflated = Inflate(Code == CF_SETUP_ZLIB ? 15 : -15, Stream.data() + at + skip, length - skip, output);
            EXPECT_EQ(inflated, length - skip);
            read = inflated == 0 ? 0 : length;
        }
        if (read == 0) {
            ADD_FAILURE() << "a chunk does not inflate at " << at;
            break;
        }
        at += read;
    }
    return output;
}

// MS-ZIP blocks hold at most 32 KiB.
ULONG ChunkOf(INT Code)
{
    return Code == CF_SETUP_MSZIP ? 32768 : Chunk;
}

// Streams in the framings the tools do not write, from zlib's output: per chunk a length field
// and a zlib stream (1), raw deflate (0), or "CK" and raw deflate (2).
std::vector<UCHAR> Frame(INT Code, const std::vector<UCHAR>& Data)
{
    std::vector<UCHAR> stream;
    for (size_t at = 0; at < Data.size(); at += ChunkOf(Code)) {
        size_t length = std::min<size_t>(ChunkOf(Code), Data.size() - at);
        std::vector<UCHAR> piece = Deflate(Code == CF_SETUP_ZLIB ? 15 : -15, Data.data() + at, length);
        if (Code == CF_SETUP_MSZIP) {
            piece.insert(piece.begin(), {'C', 'K'});
        }
        Put32(stream, (ULONG)piece.size());
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    return stream;
}

// A gzip member of the tool re-wrapped with the size field: its deflate data, CRC-32 and size kept.
std::vector<UCHAR> HzMember(const std::vector<UCHAR>& Member)
{
    EXPECT_EQ(Member[3], 0) << "gzip -n writes no name";
    std::vector<UCHAR> deflate(Member.begin() + 10, Member.end() - 8);
    std::vector<UCHAR> out = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 12, 0, 'H', 'Z', 8, 0};
    Put32(out, Get32(Member.data() + Member.size() - 4));
    Put32(out, (ULONG)deflate.size());
    out.insert(out.end(), deflate.begin(), deflate.end());
    out.insert(out.end(), Member.end() - 8, Member.end());
    return out;
}

struct Reply {
    ULONG Error;
    NTSTATUS Status;
    ULONG Information;
    std::vector<UCHAR> Output;
    ULONG64 Crc64;
};

class CfBufferPath : public CfAccelTest {
protected:
    void SetUp() override
    {
        CfAccelTest::SetUp();
        Arrive(NewDevice(1, &Simulator), 0);
    }

    void TearDown() override
    {
        HylKernelSetTimeScale(1);
        HylPoolClearFailure();
        CfAccelTest::TearDown();
    }

    INT NewSession(INT Code, ULONG ChunkSize = Chunk, ULONG MaxJobs = 32)
    {
        CfSetupBuffer setup = Setup(Code, ChunkSize, MaxJobs);
        EXPECT_EQ(CfSessionCreate(&setup), 0);
        return setup.sessionIndex;
    }

    static Reply Process(UCHAR Direction, INT Session, std::vector<UCHAR> Source, ULONG Capacity,
        bool Crc64 = true, ULONG Mode = KernelMode)
    {
        std::vector<UCHAR> destination(Capacity);
        Reply reply = {};
        IO_STATUS_BLOCK result = {};
        reply.Error = CfProcessBuffer(Mode, Direction, Session, Source.data(), (ULONG)Source.size(), destination.data(),
            Capacity, &result, Crc64 ? &reply.Crc64 : nullptr, nullptr);
        reply.Status = result.Status;
        reply.Information = (ULONG)result.Information;
        if (reply.Status == STATUS_SUCCESS) {
            EXPECT_LE(reply.Information, Capacity);
            reply.Output.assign(destination.begin(), destination.begin() + std::min(reply.Information, Capacity));
        }
        return reply;
    }

    static ULONG64 Crc64Of(INT Session, const std::vector<UCHAR>& Data)
    {
        return crc64Update(0, Data.data(), (UINT32)Data.size(), &CfSessionLookup(Session)->setup.params.crc64);
    }

    void Knob(HYL_ACCEL_COMPLETION_KNOB Which, LONG Value, ULONG Count)
    {
        ASSERT_EQ(HylAccelSetCompletionKnob(Simulator, Which, Value, Count), STATUS_SUCCESS);
    }

    ULONG Simulator = 0;
    Folder Tools;
};

// Sizes: a byte, one chunk, one chunk and a byte, many chunks and a few MB.
const size_t Sizes[] = {1, Chunk, Chunk + 1, 5 * Chunk + 1234, 3 << 20};

TEST_F(CfBufferPath, WhatItCompressesTheStandardToolsRead)
{
    for (INT code : {CF_SETUP_GZIP, CF_SETUP_GZIP_EXTRA, CF_SETUP_LZ4_FRAME, CF_SETUP_ZLIB, CF_SETUP_DEFLATE_BLOCKS,
             CF_SETUP_MSZIP, CF_SETUP_RAW_DEFLATE}) {
        INT session = NewSession(code, ChunkOf(code));
        for (size_t size : Sizes) {
            SCOPED_TRACE(testing::Message() << "framing " << code << ", " << size << " bytes");
            std::vector<UCHAR> input = Corpus(size);
            Reply reply = Process(1, session, input, (ULONG)(size + size / 8 + 4096));
            ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
            ASSERT_EQ(reply.Error, 0u);
            EXPECT_EQ(reply.Crc64, Crc64Of(session, input)) << "the chunks' CRC-64 values join into the data's";
            if (code == CF_SETUP_GZIP || code == CF_SETUP_GZIP_EXTRA) {
                EXPECT_EQ(Tools.Run("gzip -t", reply.Output).Exit, 0);
                ToolRun run = Tools.Run("gzip -dc", reply.Output);
                EXPECT_EQ(run.Exit, 0);
                EXPECT_TRUE(run.Output == input);
            } else if (code == CF_SETUP_LZ4_FRAME) {
                EXPECT_EQ(Tools.Run("lz4 -t", reply.Output).Exit, 0);
                ToolRun run = Tools.Run("lz4 -dc", reply.Output);
                EXPECT_EQ(run.Exit, 0);
                EXPECT_TRUE(run.Output == input);
            } else {
                EXPECT_TRUE(InflateChunks(code, reply.Output) == input);
            }
        }
    }
}

TEST_F(CfBufferPath, WhatTheStandardToolsWriteItDecompresses)
{
    struct Case {
        INT Code;
        std::string Tool; // empty: zlib's streams in the framing
    };
    const Case cases[] = {
        {CF_SETUP_LZ4_FRAME, "lz4 -c -B4"},
        {CF_SETUP_LZ4_FRAME, "lz4 -c -B4 --no-frame-crc"},
        {CF_SETUP_LZ4_FRAME, "lz4 -c -B4 -BX"},
        {CF_SETUP_LZ4_FRAME, "lz4 -c -B4 -BX --no-frame-crc"},
        // Blocks larger than a chunk.
        {CF_SETUP_LZ4_FRAME, "lz4 -c -B5"},
        {CF_SETUP_LZ4_FRAME, "lz4 -c -B7 -BX"},
        {CF_SETUP_ZLIB, ""},
        {CF_SETUP_DEFLATE_BLOCKS, ""},
        {CF_SETUP_MSZIP, ""},
    };
    for (const Case& c : cases) {
        INT session = NewSession(c.Code, ChunkOf(c.Code));
        for (size_t size : Sizes) {
            SCOPED_TRACE(testing::Message() << "framing " << c.Code << " " << c.Tool << ", " << size << " bytes");
            std::vector<UCHAR> input = Corpus(size);
            std::vector<UCHAR> stream;
            if (c.Tool.empty()) {
                stream = Frame(c.Code, input);
            } else {
                ToolRun run = Tools.Run(c.Tool, input);
                ASSERT_EQ(run.Exit, 0);
                stream = run.Output;
            }
            // Room for whole chunks: every block is given a chunk of the destination.
            ULONG capacity = (ULONG)((size + ChunkOf(c.Code) - 1) / ChunkOf(c.Code) * ChunkOf(c.Code));
            Reply reply = Process(0, session, stream, capacity);
            ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
            EXPECT_TRUE(reply.Output == input);
            EXPECT_EQ(reply.Crc64, Crc64Of(session, input));
        }
    }
}

TEST_F(CfBufferPath, AGzipMemberWithTheSizeFieldDecompresses)
{
    INT session = NewSession(CF_SETUP_GZIP_EXTRA);
    for (size_t size : {(size_t)1, (size_t)Chunk, (size_t)40000}) {
        SCOPED_TRACE(size);
        std::vector<UCHAR> input = Corpus(size);
        ToolRun run = Tools.Run("gzip -1 -n -c", input);
        ASSERT_EQ(run.Exit, 0);
        std::vector<UCHAR> member = HzMember(run.Output);
        Reply reply = Process(0, session, member, Chunk);
        ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
        EXPECT_TRUE(reply.Output == input);

        // A trailer whose size is not the output's is the data error.
        std::vector<UCHAR> wrong = member;
        wrong[wrong.size() - 4] ^= 1;
        reply = Process(0, session, wrong, Chunk);
        EXPECT_EQ(reply.Status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(reply.Information, 0x40000000u | (ULONG)-CF_ERROR_DATA);
    }
    // A plain gzip member is refused before anything is submitted.
    ToolRun run = Tools.Run("gzip -1 -n -c", Corpus(1000));
    ULONG64 submitted = Calls(Simulator, 61);
    Reply reply = Process(0, session, run.Output, Chunk);
    EXPECT_EQ(reply.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reply.Information, 0x20000000u);
    EXPECT_EQ(Calls(Simulator, 61), submitted);
}

// The member with every optional header field of RFC 1952: extra field, name, comment and
// header CRC.
std::vector<UCHAR> WithHeaderFields(const std::vector<UCHAR>& Member)
{
    std::vector<UCHAR> out(Member.begin(), Member.begin() + 10);
    out[3] = 0x02 | 0x04 | 0x08 | 0x10;
    out.insert(out.end(), {4, 0, 'x', 'y', 0, 0});
    for (const char* text : {"in.txt", "a comment"}) {
        out.insert(out.end(), text, text + std::strlen(text) + 1);
    }
    ULONG crc = (ULONG)crc32(0, out.data(), (uInt)out.size());
    out.insert(out.end(), {(UCHAR)crc, (UCHAR)(crc >> 8)});
    out.insert(out.end(), Member.begin() + 10, Member.end());
    return out;
}

TEST_F(CfBufferPath, PlainGzipMembersAndRawDeflateStreamsAreReadOneAfterAnother)
{
    std::vector<UCHAR> input = Corpus(5 * Chunk + 1234);
    const ULONG capacity = (ULONG)input.size();
    // Its own output: a member or stream per chunk.
    for (INT code : {CF_SETUP_GZIP, CF_SETUP_RAW_DEFLATE}) {
        SCOPED_TRACE(code);
        INT session = NewSession(code);
        Reply packed = Process(1, session, input, capacity * 2);
        ASSERT_EQ(packed.Status, STATUS_SUCCESS);
        Reply reply = Process(0, session, packed.Output, capacity);
        ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
        EXPECT_TRUE(reply.Output == input);
        EXPECT_EQ(reply.Crc64, Crc64Of(session, input));
    }

    // gzip's and zlib's: one member or stream longer than a chunk, several back to back, and a
    // member with every header field.
    std::vector<UCHAR> gzip = Tools.Run("gzip -1 -c", input).Output;
    std::vector<UCHAR> members;
    std::vector<UCHAR> streams;
    for (size_t at = 0; at < input.size(); at += 100000) {
        std::vector<UCHAR> piece(input.begin() + at, input.begin() + std::min(input.size(), at + 100000));
        std::vector<UCHAR> member = Tools.Run("gzip -6 -c", piece).Output;
        members.insert(members.end(), member.begin(), member.end());
        std::vector<UCHAR> stream = Deflate(-15, piece.data(), piece.size());
        streams.insert(streams.end(), stream.begin(), stream.end());
    }
    std::vector<UCHAR> fields = WithHeaderFields(gzip);
    ASSERT_EQ(Tools.Run("gzip -t", fields).Exit, 0);
    struct Case {
        INT Code;
        const std::vector<UCHAR>& Stream;
    } cases[] = {
        {CF_SETUP_GZIP, gzip},
        {CF_SETUP_GZIP, members},
        {CF_SETUP_GZIP, fields},
        {CF_SETUP_RAW_DEFLATE, Deflate(-15, input.data(), input.size())},
        {CF_SETUP_RAW_DEFLATE, streams},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "framing " << c.Code << ", " << c.Stream.size() << " bytes");
        INT session = NewSession(c.Code);
        Reply reply = Process(0, session, c.Stream, capacity);
        ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
        EXPECT_TRUE(reply.Output == input);
        EXPECT_EQ(reply.Crc64, Crc64Of(session, input));
    }
}

// A member or stream that inflates to several MiB is one accelerator request with room for all
// of it: the first tries with a chunk's room and a few MiB fall short.
TEST_F(CfBufferPath, AGzipMemberOrRawDeflateStreamOfSomeMebibytesDecompressesWhole)
{
    std::vector<UCHAR> input = Corpus((9 << 20) + 12345);
    std::vector<UCHAR> gzip = Tools.Run("gzip -1 -c", input).Output;
    std::vector<UCHAR> raw = Deflate(-15, input.data(), input.size(), 1);
    struct Case {
        INT Code;
        const std::vector<UCHAR>& Stream;
        ULONG ChunkSize;
        ULONG Slack; // destination capacity beyond the output
    } cases[] = {
        {CF_SETUP_GZIP, gzip, Chunk, 0},
        {CF_SETUP_GZIP, gzip, Chunk, 5000},
        {CF_SETUP_RAW_DEFLATE, raw, Chunk, 70000},
        {CF_SETUP_RAW_DEFLATE, raw, Chunk, 0},
        {CF_SETUP_GZIP, gzip, CF_WHOLE_BUFFER, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "framing " << c.Code << ", chunk " << std::hex << c.ChunkSize << ", slack "
                                        << std::dec << c.Slack);
        INT session = NewSession(c.Code, c.ChunkSize);
        Reply reply = Process(0, session, c.Stream, (ULONG)input.size() + c.Slack);
        ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
        EXPECT_TRUE(reply.Output == input);
        EXPECT_EQ(reply.Crc64, Crc64Of(session, input));
        CfSessionDestroyIndex((ULONG)session);
    }
}

// A stream may hold more members or blocks than the destination has chunks, and a small group
// of slots is taken round many times, its chunks completing out of order: the CRC-64 written
// back is the whole output's, under the fixture's model and xz's.
TEST_F(CfBufferPath, TheCrc64OfADecompressionCoversEveryBlockOfTheStream)
{
    std::vector<UCHAR> input = Corpus(3 * Chunk + 1000);
    auto members = [&](size_t Length) {
        std::vector<UCHAR> out;
        for (size_t at = 0; at < input.size(); at += Length) {
            std::vector<UCHAR> piece(input.begin() + at, input.begin() + std::min(input.size(), at + Length));
            std::vector<UCHAR> member = Tools.Run("gzip -1 -c", piece).Output;
            out.insert(out.end(), member.begin(), member.end());
        }
        return out;
    };
    std::vector<UCHAR> lz4 = Tools.Run("lz4 -c -B4", input).Output;
    struct Case {
        const char* Name;
        INT Code;
        ULONG ChunkSize;
        ULONG MaxJobs;
        bool Reordered; // the second chunk completes before the first
        std::vector<UCHAR> Stream;
    } cases[] = {
        {"two gzip members, whole buffer", CF_SETUP_GZIP, CF_WHOLE_BUFFER, 32, false, members(input.size() / 2 + 1)},
        {"ten gzip members in four chunks", CF_SETUP_GZIP, Chunk, 32, false, members(20000)},
        {"an lz4 -B4 frame, whole buffer", CF_SETUP_LZ4_FRAME, CF_WHOLE_BUFFER, 32, false, lz4},
        {"an lz4 -B4 frame on two slots", CF_SETUP_LZ4_FRAME, Chunk, 2, true, lz4},
        {"MS-ZIP blocks on two slots", CF_SETUP_MSZIP, ChunkOf(CF_SETUP_MSZIP), 2, true, Frame(CF_SETUP_MSZIP, input)},
    };
    const HzCrc64Config xz = {0x42F0E1EBA9EA3693ULL, ~0ULL, 1, 1, ~0ULL};
    for (const Case& c : cases) {
        for (bool xzModel : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.Name << (xzModel ? ", xz model" : ""));
            CfSetupBuffer setup = Setup(c.Code, c.ChunkSize, c.MaxJobs);
            if (xzModel) {
                setup.params.crc64.config = xz;
            }
            ASSERT_EQ(CfSessionCreate(&setup), 0);
            ULONG chunk = c.ChunkSize == CF_WHOLE_BUFFER ? (ULONG)input.size() : c.ChunkSize;
            ULONG capacity = (ULONG)((input.size() + chunk - 1) / chunk * chunk);
            if (c.Reordered) {
                Knob(HylAccelCompletionReorder, 0, 1);
            }
            Reply reply = Process(0, setup.sessionIndex, c.Stream, capacity);
            ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
            EXPECT_TRUE(reply.Output == input);
            EXPECT_EQ(reply.Crc64, Crc64Of(setup.sessionIndex, input));
            if (xzModel) {
                EXPECT_EQ(reply.Crc64, lzma_crc64(input.data(), input.size(), 0));
            }
            CfSessionDestroyIndex((ULONG)setup.sessionIndex);
        }
    }
}

// A block with no room left for it behind the output before it fails the request: the output
// is never cut short with success, whether the CRC-64 is asked or not.
TEST_F(CfBufferPath, AStreamLongerThanTheDestinationIsAnError)
{
    std::vector<UCHAR> input = Corpus(3 * Chunk + 1000);
    std::vector<UCHAR> half(input.begin(), input.begin() + Chunk);
    std::vector<UCHAR> member = Tools.Run("gzip -1 -c", half).Output;
    std::vector<UCHAR> members = member;
    members.insert(members.end(), member.begin(), member.end());
    struct Case {
        const char* Name;
        INT Code;
        ULONG ChunkSize;
        std::vector<UCHAR> Stream;
        ULONG Capacity;
    } cases[] = {
        {"zlib blocks in two chunks", CF_SETUP_ZLIB, Chunk, Frame(CF_SETUP_ZLIB, input), 2 * Chunk},
        {"a second gzip member with no room", CF_SETUP_GZIP, CF_WHOLE_BUFFER, members, Chunk},
        {"lz4 -B4 blocks with room for one", CF_SETUP_LZ4_FRAME, CF_WHOLE_BUFFER,
            Tools.Run("lz4 -c -B4", input).Output, Chunk},
    };
    for (const Case& c : cases) {
        INT session = NewSession(c.Code, c.ChunkSize);
        for (bool crc64 : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.Name << (crc64 ? ", CRC-64" : ""));
            Reply reply = Process(0, session, c.Stream, c.Capacity, crc64);
            EXPECT_EQ(reply.Status, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(reply.Information, 0x30000000u) << std::hex << reply.Information;
        }
        CfSessionDestroyIndex((ULONG)session);
    }
}

// A gzip member or deflate stream of no data needs no room: one behind output that fills the
// destination exactly is read, in chunks and whole; one with data there is the buffer error.
TEST_F(CfBufferPath, AnEmptyLastMemberOrStreamNeedsNoRoom)
{
    std::vector<UCHAR> input = Corpus(Chunk + 1000);
    std::vector<UCHAR> gzip = Tools.Run("gzip -1 -c", input).Output;
    std::vector<UCHAR> empty = Tools.Run("gzip -c", {}).Output;
    std::vector<UCHAR> one = Tools.Run("gzip -c", {'x'}).Output;
    std::vector<UCHAR> raw = Deflate(-15, input.data(), input.size());
    std::vector<UCHAR> rawEmpty = Deflate(-15, nullptr, 0);
    auto joined = [](std::vector<UCHAR> First, const std::vector<UCHAR>& Second) {
        First.insert(First.end(), Second.begin(), Second.end());
        return First;
    };
    struct Case {
        const char* Name;
        INT Code;
        std::vector<UCHAR> Stream;
        bool Fits;
    } cases[] = {
        {"an empty last member", CF_SETUP_GZIP, joined(gzip, empty), true},
        {"two empty last members", CF_SETUP_GZIP, joined(joined(gzip, empty), empty), true},
        {"an empty last stream", CF_SETUP_RAW_DEFLATE, joined(raw, rawEmpty), true},
        {"a last member of one byte", CF_SETUP_GZIP, joined(gzip, one), false},
    };
    for (const Case& c : cases) {
        for (ULONG chunkSize : {Chunk, (ULONG)CF_WHOLE_BUFFER}) {
            SCOPED_TRACE(testing::Message() << c.Name << ", chunk size " << std::hex << chunkSize);
            INT session = NewSession(c.Code, chunkSize);
            Reply reply = Process(0, session, c.Stream, (ULONG)input.size());
            if (c.Fits) {
                ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
                EXPECT_TRUE(reply.Output == input);
                EXPECT_EQ(reply.Crc64, Crc64Of(session, input));
            } else {
                EXPECT_EQ(reply.Status, STATUS_BUFFER_TOO_SMALL);
                EXPECT_EQ(reply.Information, 0x30000000u) << std::hex << reply.Information;
            }
            CfSessionDestroyIndex((ULONG)session);
        }
    }
}

// A block whose stated length runs past the end of the source stops the walk before anything
// of it is mapped, whatever lies in memory behind the source: the data error with the walk's
// bad-length word.
TEST_F(CfBufferPath, ABlockRunningPastTheSourceIsTheDataErrorAndNeverMapped)
{
    std::vector<UCHAR> input = Corpus(3 * Chunk);
    std::vector<UCHAR> blocks = Frame(CF_SETUP_DEFLATE_BLOCKS, input);
    std::vector<UCHAR> zlib = Frame(CF_SETUP_ZLIB, input);
    std::vector<UCHAR> lz4 = Tools.Run("lz4 -c -B4 --no-frame-crc", input).Output;
    struct Case {
        const char* Name;
        INT Code;
        ULONG ChunkSize;
        const std::vector<UCHAR>& Stream;
        ULONG Length; // of the source; the stream goes on behind it
    } cases[] = {
        {"a second block cut", CF_SETUP_DEFLATE_BLOCKS, Chunk, blocks, Get32(blocks.data()) + 4 + 100},
        {"a block cut, whole buffer", CF_SETUP_DEFLATE_BLOCKS, CF_WHOLE_BUFFER, blocks, Get32(blocks.data()) - 100},
        {"a second zlib block cut", CF_SETUP_ZLIB, Chunk, zlib, Get32(zlib.data()) + 4 + 100},
        {"a second LZ4 block cut", CF_SETUP_LZ4_FRAME, Chunk, lz4, 7 + 4 + (Get32(lz4.data() + 7) & 0x7FFFFFFF) + 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        INT session = NewSession(c.Code, c.ChunkSize);
        ULONG64 mapped = Calls(Simulator, 77);
        ULONG64 submitted = Calls(Simulator, 61);
        std::vector<UCHAR> destination(4 * Chunk);
        IO_STATUS_BLOCK result = {};
        CfProcessBuffer(KernelMode, 0, session, (PVOID)c.Stream.data(), c.Length, destination.data(),
            (ULONG)destination.size(), &result, nullptr, nullptr);
        bool whole = c.ChunkSize == CF_WHOLE_BUFFER;
        EXPECT_EQ(result.Status, STATUS_UNSUCCESSFUL);
        // Whole-buffer decompression takes one exact block, read before anything is locked.
        EXPECT_EQ((ULONG)result.Information, whole ? 0u : 0x40000000u | (ULONG)-CF_ERROR_BAD_FRAMING)
            << std::hex << result.Information;
        EXPECT_EQ(Calls(Simulator, 61) - submitted, whole ? 0u : 1u) << "only the first block was submitted";
        EXPECT_EQ(Calls(Simulator, 77) - mapped, whole ? 0u : 1u) << "nothing of the cut block was mapped";
        CfSessionDestroyIndex((ULONG)session);
    }
}

TEST_F(CfBufferPath, APlainGzipMemberIsCheckedAgainstItsHeaderAndTrailer)
{
    INT session = NewSession(CF_SETUP_GZIP);
    std::vector<UCHAR> input = Corpus(3000);
    std::vector<UCHAR> gzip = Tools.Run("gzip -1 -c", input).Output;
    auto changed = [&](size_t FromEnd, UCHAR Mask) {
        std::vector<UCHAR> out = gzip;
        out[out.size() - FromEnd] ^= Mask;
        return out;
    };
    std::vector<UCHAR> reserved = gzip;
    reserved[3] = 0x20;
    std::vector<UCHAR> headerCrc = WithHeaderFields(gzip);
    headerCrc[headerCrc.size() - (gzip.size() - 10) - 2] ^= 1;
    std::vector<UCHAR> cut(gzip.begin(), gzip.end() - 3);
    std::vector<UCHAR> twice = gzip;
    twice.insert(twice.end(), gzip.begin(), gzip.begin() + 9);
    const std::vector<UCHAR> unnamed = {0x1F, 0x8B, 8, 0x08, 0, 0, 0, 0, 0, 0xFF, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i'};
    const ULONG dataError = 0x40000000u | (ULONG)-CF_ERROR_DATA;
    const ULONG badLength = 0x40000000u | (ULONG)-CF_ERROR_BAD_FRAMING;
    struct Case {
        const char* Name;
        std::vector<UCHAR> Stream;
        ULONG Information;
        bool Submitted;
    } cases[] = {
        {"a CRC-32 not of the output", changed(8, 1), dataError, true},
        {"a size not of the output", changed(4, 1), dataError, true},
        {"a reserved flag", reserved, dataError, false},
        {"a header CRC-16 not of the header", headerCrc, dataError, false},
        {"a name that never ends", unnamed, badLength, false},
        {"a second member cut in its header", twice, badLength, true},
        {"a trailer cut short", cut, 0x40000000u | (ULONG)-ACCEL_STATUS_DATA_ERROR, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ULONG64 submitted = Calls(Simulator, 61);
        Reply reply = Process(0, session, c.Stream, 8192);
        EXPECT_EQ(reply.Status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(reply.Information, c.Information) << std::hex << reply.Information;
        EXPECT_EQ(Calls(Simulator, 61) != submitted, c.Submitted);
    }
}

// A stored deflate block of Data, the last of its stream when Final.
std::vector<UCHAR> StoredBlock(const std::string& Data, bool Final)
{
    std::vector<UCHAR> block(5 + Data.size());
    block[0] = (UCHAR)(Final ? 1 : 0);
    block[1] = (UCHAR)Data.size();
    block[2] = (UCHAR)(Data.size() >> 8);
    block[3] = (UCHAR)~Data.size();
    block[4] = (UCHAR)(~Data.size() >> 8);
    std::copy(Data.begin(), Data.end(), block.begin() + 5);
    return block;
}

// One block of a framing around Deflate, whose checks (Adler-32, CRC-32, sizes) are those of
// Data: the length word and "CK" or zlib header and trailer, or a gzip member with the HZ field.
std::vector<UCHAR> FramedBlock(INT Code, const std::vector<UCHAR>& Deflate, const std::string& Data)
{
    const UCHAR* bytes = (const UCHAR*)Data.data();
    std::vector<UCHAR> out;
    if (Code == CF_SETUP_GZIP_EXTRA) {
        out = {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 12, 0, 'H', 'Z', 8, 0};
        Put32(out, (ULONG)Data.size());
        Put32(out, (ULONG)Deflate.size());
        out.insert(out.end(), Deflate.begin(), Deflate.end());
        Put32(out, (ULONG)crc32(0, bytes, (uInt)Data.size()));
        Put32(out, (ULONG)Data.size());
        return out;
    }
    std::vector<UCHAR> head = Code == CF_SETUP_ZLIB ? std::vector<UCHAR>{0x78, 0x01}
        : Code == CF_SETUP_MSZIP                   ? std::vector<UCHAR>{'C', 'K'}
                                                   : std::vector<UCHAR>{};
    ULONG adler = (ULONG)adler32(1, bytes, (uInt)Data.size());
    std::vector<UCHAR> trailer;
    if (Code == CF_SETUP_ZLIB) {
        trailer = {(UCHAR)(adler >> 24), (UCHAR)(adler >> 16), (UCHAR)(adler >> 8), (UCHAR)adler};
    }
    Put32(out, (ULONG)(head.size() + Deflate.size() + trailer.size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), Deflate.begin(), Deflate.end());
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// A block whose deflate data ends before the block does is the data error, whatever its checks
// say of the data before its end: the bytes behind the end are never dropped. The first block
// holds "AAAA" in a final stored block and "BBBB" in a second one, which zlib leaves unread.
TEST_F(CfBufferPath, DeflateDataThatEndsBeforeItsBlockIsTheDataError)
{
    std::vector<UCHAR> deflate = StoredBlock("AAAA", true);
    std::vector<UCHAR> behind = StoredBlock("BBBB", true);
    std::vector<UCHAR> read;
    ASSERT_EQ(Inflate(-15, deflate.data(), deflate.size() + behind.size(), read), deflate.size());
    deflate.insert(deflate.end(), behind.begin(), behind.end());
    const ULONG dataError = 0x40000000u | (ULONG)-CF_ERROR_DATA;
    for (INT code : {CF_SETUP_DEFLATE_BLOCKS, CF_SETUP_ZLIB, CF_SETUP_MSZIP, CF_SETUP_GZIP_EXTRA}) {
        std::vector<UCHAR> first = FramedBlock(code, deflate, "AAAA");
        std::vector<UCHAR> two = first;
        std::vector<UCHAR> second = FramedBlock(code, StoredBlock("CCCC", true), "CCCC");
        two.insert(two.end(), second.begin(), second.end());
        for (ULONG chunkSize : {ChunkOf(code), CF_WHOLE_BUFFER}) {
            SCOPED_TRACE(testing::Message() << "framing " << code << ", chunk size " << std::hex << chunkSize);
            INT session = NewSession(code, chunkSize);
            // A whole buffer is exactly one block.
            Reply reply = Process(0, session, chunkSize == CF_WHOLE_BUFFER ? first : two, 2 * Chunk);
            EXPECT_EQ(reply.Status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(reply.Information, dataError) << std::hex << reply.Information;
            reply = Process(0, session, second, Chunk);
            EXPECT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
            EXPECT_EQ(std::string(reply.Output.begin(), reply.Output.end()), "CCCC");
            CfSessionDestroyIndex((ULONG)session);
        }
    }
}

// A length word of 0 behind the last block holds no block: it is refused, as one between blocks
// is, and not passed over as an LZ4 frame's end mark is.
TEST_F(CfBufferPath, ALastLengthWordOfNoBlockIsRefused)
{
    for (INT code : {CF_SETUP_DEFLATE_BLOCKS, CF_SETUP_ZLIB, CF_SETUP_MSZIP}) {
        std::vector<UCHAR> stream = FramedBlock(code, StoredBlock("AAAA", true), "AAAA");
        stream.insert(stream.end(), 4, 0);
        for (ULONG chunkSize : {ChunkOf(code), CF_WHOLE_BUFFER}) {
            SCOPED_TRACE(testing::Message() << "framing " << code << ", chunk size " << std::hex << chunkSize);
            INT session = NewSession(code, chunkSize);
            Reply reply = Process(0, session, stream, Chunk);
            EXPECT_EQ(reply.Status, STATUS_UNSUCCESSFUL) << std::hex << reply.Information;
            CfSessionDestroyIndex((ULONG)session);
        }
    }
}

// A whole destination takes the output of one MS-ZIP block: a second one, which would be given
// room behind the destination's end, finds none, whether or not the first has completed.
TEST_F(CfBufferPath, AWholeBufferOfTwoMsZipBlocksHasNoRoomForTheSecond)
{
    std::vector<UCHAR> two = FramedBlock(CF_SETUP_MSZIP, StoredBlock("AAAA", true), "AAAA");
    std::vector<UCHAR> second = FramedBlock(CF_SETUP_MSZIP, StoredBlock("CCCC", true), "CCCC");
    two.insert(two.end(), second.begin(), second.end());
    for (ULONG maxJobs : {1U, 32U}) {
        SCOPED_TRACE(testing::Message() << maxJobs << " slots");
        INT session = NewSession(CF_SETUP_MSZIP, CF_WHOLE_BUFFER, maxJobs);
        Reply reply = Process(0, session, two, Chunk);
        EXPECT_EQ(reply.Status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(reply.Information, 0x30000000u) << std::hex << reply.Information;
        CfSessionDestroyIndex((ULONG)session);
    }
}

// A zlib block whose header is not deflate's is the data error before anything is submitted:
// another method, a window over 32 KiB, check bits that do not hold, a preset dictionary.
TEST_F(CfBufferPath, AZlibHeaderNotOfDeflateIsRefusedUnsubmitted)
{
    INT session = NewSession(CF_SETUP_ZLIB);
    std::vector<UCHAR> input = Corpus(3000);
    std::vector<UCHAR> stream = Frame(CF_SETUP_ZLIB, input);
    ASSERT_EQ(stream[4], 0x78);
    const UCHAR headers[][2] = {{0x77, 0x01}, {0x7F, 0x00}, {0x88, 0x1C}, {0x78, 0x9D}, {0x78, 0xBB}};
    for (const auto& header : headers) {
        SCOPED_TRACE(testing::Message() << std::hex << (int)header[0] << " " << (int)header[1]);
        std::vector<UCHAR> headed = stream;
        headed[4] = header[0];
        headed[5] = header[1];
        ULONG64 submitted = Calls(Simulator, 61);
        Reply reply = Process(0, session, headed, 8192);
        EXPECT_EQ(reply.Status, STATUS_UNSUCCESSFUL);
        EXPECT_EQ(reply.Information, 0x40000000u | (ULONG)-CF_ERROR_DATA) << std::hex << reply.Information;
        EXPECT_EQ(Calls(Simulator, 61), submitted);
    }
    Reply reply = Process(0, session, stream, 8192);
    ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
    EXPECT_TRUE(reply.Output == input);
}

TEST_F(CfBufferPath, LinkedBlocksAndCorruptedChecksumsAreDataErrors)
{
    INT session = NewSession(CF_SETUP_LZ4_FRAME);
    std::vector<UCHAR> input = Corpus(3 * Chunk);
    ToolRun linked = Tools.Run("lz4 -c -B4 -BD", input);
    Reply reply = Process(0, session, linked.Output, 3 * Chunk);
    EXPECT_EQ(reply.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reply.Information, 0x40000000u | (ULONG)-CF_ERROR_DATA);
    EXPECT_EQ(Calls(Simulator, 61), 0u);

    ToolRun checked = Tools.Run("lz4 -c -B4 -BX", input);
    Knob(HylAccelCompletionChecksum, 0, 1);
    reply = Process(0, session, checked.Output, 3 * Chunk);
    EXPECT_EQ(reply.Status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(reply.Information, 0x40000000u | (ULONG)-CF_ERROR_DATA);
    // The request ended with its error, not with the time-out.
    reply = Process(0, session, checked.Output, 3 * Chunk);
    EXPECT_EQ(reply.Status, STATUS_SUCCESS);
    EXPECT_TRUE(reply.Output == input);
}

// The checksums of an LZ4 frame's header and of its content are the xxHash32 values the lz4 tool
// writes, the content's also when it is taken in pieces that do not fall on 16-byte stripes.
TEST(CfXxHash32, GivesTheLz4ToolsHeaderAndContentChecksums)
{
    Folder tools;
    for (size_t size : {(size_t)0, (size_t)1, (size_t)15, (size_t)16, (size_t)17, (size_t)40000}) {
        SCOPED_TRACE(size);
        std::vector<UCHAR> input = Corpus(size);
        ToolRun run = tools.Run("lz4 -c", input);
        ASSERT_EQ(run.Exit, 0);
        const std::vector<UCHAR>& frame = run.Output;
        ASSERT_GE(frame.size(), 15u);
        EXPECT_EQ(frame[6], (UCHAR)(CfXxHash32Of(frame.data() + 4, 2) >> 8));
        ULONG content = Get32(frame.data() + frame.size() - 4);
        EXPECT_EQ(CfXxHash32Of(input.data(), input.size()), content);
        for (size_t piece : {1, 3, 17, 4099}) {
            CfXxHash32 state;
            CfXxHash32Start(&state);
            for (size_t at = 0; at < input.size(); at += piece) {
                CfXxHash32Add(&state, input.data() + at, std::min(piece, input.size() - at));
            }
            EXPECT_EQ(CfXxHash32End(&state), content) << "pieces of " << piece;
        }
    }
}

// An LZ4 frame's header checksum and content checksum hold, however its blocks are given
// chunks, or the stream is the data error; a frame of no blocks has one too, and every frame of
// a stream is checked by its own flags, whatever frame the walk has reached meanwhile.
TEST_F(CfBufferPath, Lz4HeaderAndContentChecksumsAreChecked)
{
    std::vector<UCHAR> input = Corpus(3 * Chunk + 1000);
    // A frame of one block, then one of four.
    std::vector<UCHAR> first(input.begin(), input.begin() + 1000);
    std::vector<UCHAR> second(input.begin() + first.size(), input.end());
    auto lz4 = [&](const std::string& Options, const std::vector<UCHAR>& Data) {
        ToolRun run = Tools.Run("lz4 -c " + Options, Data);
        EXPECT_EQ(run.Exit, 0);
        return run.Output;
    };
    auto changed = [](std::vector<UCHAR> Stream, size_t At) {
        Stream[At] ^= 1;
        return Stream;
    };
    auto joined = [](std::vector<UCHAR> Stream, const std::vector<UCHAR>& Next) {
        Stream.insert(Stream.end(), Next.begin(), Next.end());
        return Stream;
    };
    std::vector<UCHAR> frame = lz4("-B4", input);
    std::vector<UCHAR> wide = lz4("-B5", input); // blocks larger than a chunk
    std::vector<UCHAR> empty = lz4("", {});
    std::vector<UCHAR> checkedFirst = lz4("-B4 -BX", first);
    size_t firstBlockChecksum = 7 + 4 + (Get32(checkedFirst.data() + 7) & 0x7FFFFFFF);
    const std::vector<UCHAR> none;
    enum Slots {
        InTurn,
        Reordered, // on two slots, the second chunk completing before the first
        Waiting, // on one slot, the first chunk completing late, so the next block waits for it
    };
    struct Case {
        const char* Name;
        ULONG ChunkSize;
        Slots Given;
        std::vector<UCHAR> Stream;
        const std::vector<UCHAR>& Output; // empty: the data error
    } cases[] = {
        {"a frame on two slots", Chunk, Reordered, frame, input},
        {"a changed header checksum", Chunk, InTurn, changed(frame, 6), none},
        {"a changed content checksum", Chunk, InTurn, changed(frame, frame.size() - 1), none},
        {"a changed content checksum, on two slots", Chunk, Reordered, changed(frame, frame.size() - 3), none},
        {"a changed content checksum, whole buffer", CF_WHOLE_BUFFER, InTurn, changed(frame, frame.size() - 4), none},
        {"a changed content checksum of blocks larger than a chunk", Chunk, InTurn, changed(wide, wide.size() - 2), none},
        {"the first frame's content checksum changed", Chunk, InTurn,
            joined(changed(lz4("-B4", first), lz4("-B4", first).size() - 1), lz4("-B4", second)), none},
        {"frames of no blocks around a frame", Chunk, InTurn, joined(joined(empty, frame), empty), input},
        {"a frame of no blocks with a changed checksum", Chunk, InTurn, joined(frame, changed(empty, empty.size() - 1)), none},
        {"a changed header checksum of a second frame", Chunk, InTurn,
            joined(lz4("-B4", first), changed(lz4("-B4", second), 6)), none},
        {"block checksums in the first frame only", Chunk, Reordered,
            joined(checkedFirst, lz4("-B4 --no-frame-crc", second)), input},
        {"a changed block checksum in the first frame only", Chunk, Reordered,
            joined(changed(checkedFirst, firstBlockChecksum), lz4("-B4 --no-frame-crc", second)), none},
        {"block checksums in the second frame only", Chunk, Reordered,
            joined(lz4("-B4 --no-frame-crc", first), lz4("-B4 -BX", second)), input},
        {"a content checksum in the second frame only, its block waiting for the first", Chunk, Waiting,
            joined(lz4("-B4 --no-frame-crc", first), lz4("-B4", second)), input},
        {"a content checksum in the first frame only, its block waiting for the first", Chunk, Waiting,
            joined(lz4("-B4", first), lz4("-B4 --no-frame-crc", second)), input},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ULONG slots = c.Given == Reordered ? 2 : c.Given == Waiting ? 1 : 32;
        INT session = NewSession(CF_SETUP_LZ4_FRAME, c.ChunkSize, slots);
        if (c.Given == Reordered) {
            Knob(HylAccelCompletionReorder, 0, 1);
        }
        if (c.Given == Waiting) {
            Knob(HylAccelCompletionDelay, 100, 1);
        }
        Reply reply = Process(0, session, c.Stream, 8 * Chunk);
        if (c.Output.empty()) {
            EXPECT_EQ(reply.Status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(reply.Information, 0x40000000u | (ULONG)-CF_ERROR_DATA) << std::hex << reply.Information;
        } else {
            ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
            EXPECT_TRUE(reply.Output == c.Output);
        }
        CfSessionDestroyIndex((ULONG)session);
    }
}

TEST_F(CfBufferPath, ShortBlocksLeaveNoHolesAndEmptyBlocksCount)
{
    // Blocks of 4 KiB under a session of 64 KiB chunks.
    INT session = NewSession(CF_SETUP_ZLIB);
    std::vector<UCHAR> input = Corpus(10000);
    std::vector<UCHAR> stream;
    for (size_t at = 0; at < input.size(); at += 4096) {
        std::vector<UCHAR> piece = Deflate(15, input.data() + at, std::min<size_t>(4096, input.size() - at));
        Put32(stream, (ULONG)piece.size());
        stream.insert(stream.end(), piece.begin(), piece.end());
    }
    // And a last block of no data at all.
    std::vector<UCHAR> empty = Deflate(15, nullptr, 0);
    Put32(stream, (ULONG)empty.size());
    stream.insert(stream.end(), empty.begin(), empty.end());
    Reply reply = Process(0, session, stream, 4 * Chunk);
    ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
    EXPECT_TRUE(reply.Output == input);
    EXPECT_EQ(reply.Crc64, Crc64Of(session, input));
}

// LZ4 blocks far smaller than a chunk, as a writer that flushes often cuts them (lz4 -B32: 32-byte
// blocks in a frame of 64 KiB blocks), need only the room their output takes, on few slots and
// many: one byte less is the buffer error.
TEST_F(CfBufferPath, SmallLz4BlocksNeedOnlyTheRoomOfTheirOutput)
{
    std::vector<UCHAR> input = Corpus(3 * Chunk + 1000);
    std::vector<UCHAR> stream = Tools.Run("lz4 -c -B32 -BX", input).Output;
    for (ULONG chunkSize : {Chunk, (ULONG)CF_WHOLE_BUFFER}) {
        for (ULONG maxJobs : {2U, 32U}) {
            SCOPED_TRACE(testing::Message() << "chunk size " << std::hex << chunkSize << std::dec << ", " << maxJobs
                                            << " slots");
            INT session = NewSession(CF_SETUP_LZ4_FRAME, chunkSize, maxJobs);
            Reply reply = Process(0, session, stream, (ULONG)input.size());
            ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
            EXPECT_TRUE(reply.Output == input);
            EXPECT_EQ(reply.Crc64, Crc64Of(session, input));
            Reply less = Process(0, session, stream, (ULONG)input.size() - 1);
            EXPECT_EQ(less.Status, STATUS_BUFFER_TOO_SMALL);
            EXPECT_EQ(less.Information, 0x30000000u) << std::hex << less.Information;
            CfSessionDestroyIndex((ULONG)session);
        }
    }
}

TEST_F(CfBufferPath, ArgumentsAndWholeInputChecks)
{
    INT session = NewSession(CF_SETUP_DEFLATE_BLOCKS);
    std::vector<UCHAR> data(100);
    IO_STATUS_BLOCK result;
    struct Case {
        INT Session;
        PVOID Source;
        ULONG Length;
        PVOID Destination;
        ULONG Capacity;
        NTSTATUS Status;
        ULONG Information;
    };
    const Case cases[] = {
        {300, data.data(), 100, data.data(), 100, STATUS_INVALID_PARAMETER, 0x10000000},
        {17, data.data(), 100, data.data(), 100, STATUS_INVALID_PARAMETER, 0x10000000},
        {session, data.data(), 0xFFFFFFFF, data.data(), 100, STATUS_BUFFER_OVERFLOW, 0},
        {session, data.data(), 100, data.data(), 0xFFFFFFFF, STATUS_BUFFER_OVERFLOW, 0},
        {session, data.data(), 0, data.data(), 100, STATUS_INVALID_PARAMETER, 0},
        {session, nullptr, 100, data.data(), 100, STATUS_INVALID_PARAMETER, 0},
        {session, data.data(), 100, nullptr, 100, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        result = {};
        CfProcessBuffer(KernelMode, 1, c.Session, c.Source, c.Length, c.Destination, c.Capacity, &result, nullptr, nullptr);
        EXPECT_EQ(result.Status, c.Status);
        EXPECT_EQ((ULONG)result.Information, c.Information);
    }

    // Whole-buffer decompression takes one exact block of the framings that have one.
    std::vector<UCHAR> input = Corpus(3000);
    struct Whole {
        INT Code;
        std::vector<UCHAR> Stream;
        bool Accepted;
    };
    std::vector<UCHAR> block = Frame(CF_SETUP_DEFLATE_BLOCKS, input);
    std::vector<UCHAR> longer = block;
    longer.push_back(0);
    std::vector<UCHAR> member = HzMember(Tools.Run("gzip -1 -n -c", input).Output);
    std::vector<UCHAR> gzip = Tools.Run("gzip -1 -n -c", input).Output;
    const Whole wholes[] = {
        {CF_SETUP_DEFLATE_BLOCKS, block, true},
        {CF_SETUP_DEFLATE_BLOCKS, longer, false},
        {CF_SETUP_ZLIB, Frame(CF_SETUP_ZLIB, input), true},
        {CF_SETUP_GZIP_EXTRA, member, true},
        {CF_SETUP_GZIP, gzip, true},
        {CF_SETUP_RAW_DEFLATE, Deflate(-15, input.data(), input.size()), true},
        {CF_SETUP_LZ4_FRAME, Tools.Run("lz4 -c -B4", input).Output, true},
    };
    for (const Whole& w : wholes) {
        SCOPED_TRACE(w.Code);
        INT whole = NewSession(w.Code, CF_WHOLE_BUFFER);
        Reply reply = Process(0, whole, w.Stream, 8192);
        if (w.Accepted) {
            ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
            EXPECT_TRUE(reply.Output == input);
            EXPECT_EQ(reply.Crc64, Crc64Of(whole, input));
        } else {
            EXPECT_EQ(reply.Status, STATUS_UNSUCCESSFUL);
            EXPECT_EQ(reply.Information, 0u);
        }
        CfSessionDestroyIndex((ULONG)whole);
    }
}

TEST_F(CfBufferPath, AFullRingIsWaitedOutUntilItStaysFull)
{
    INT session = NewSession(CF_SETUP_GZIP);
    std::vector<UCHAR> input = Corpus(4 * Chunk);
    ASSERT_EQ(HylAccelSetFault(Simulator, 59, ACCEL_STATUS_RETRY, 5), STATUS_SUCCESS);
    Reply reply = Process(1, session, input, (ULONG)input.size() * 2);
    ASSERT_EQ(reply.Status, STATUS_SUCCESS);
    EXPECT_TRUE(Tools.Run("gzip -dc", reply.Output).Output == input);

    HylKernelSetTimeScale(1000);
    ASSERT_EQ(HylAccelSetFault(Simulator, 59, ACCEL_STATUS_RETRY, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
    reply = Process(1, session, input, (ULONG)input.size() * 2);
    EXPECT_EQ(reply.Status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(reply.Information, 0x50000000u);
    ASSERT_EQ(HylAccelSetFault(Simulator, 59, ACCEL_STATUS_RETRY, 0), STATUS_SUCCESS);
}

TEST_F(CfBufferPath, ChunksThatDidNotCompressBecomeStoredBlocks)
{
    INT session = NewSession(CF_SETUP_GZIP);
    std::vector<UCHAR> input = Corpus(4 * Chunk);
    for (LONG status : {-12, -16, -18, -11}) {
        SCOPED_TRACE(status);
        Knob(HylAccelCompletionStatus, status, 2);
        Reply reply = Process(1, session, input, (ULONG)input.size() * 2);
        ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
        EXPECT_EQ(Tools.Run("gzip -t", reply.Output).Exit, 0);
        EXPECT_TRUE(Tools.Run("gzip -dc", reply.Output).Output == input);
        EXPECT_EQ(reply.Crc64, Crc64Of(session, input));
    }
}

TEST_F(CfBufferPath, ATimedOutRequestIsReleasedByItsLateCompletions)
{
    INT session = NewSession(CF_SETUP_GZIP);
    std::vector<UCHAR> input = Corpus(2 * Chunk);
    HylKernelSetTimeScale(100);
    std::vector<UCHAR> destination(input.size() * 2, 0xA5);
    const std::vector<UCHAR> before = destination;
    // The first completion is held until the request has timed out, however long that takes.
    Knob(HylAccelCompletionDelay, HYL_ACCEL_MAX_DELAY, 1);
    IO_STATUS_BLOCK result = {};
    CfProcessBuffer(KernelMode, 1, session, input.data(), (ULONG)input.size(), destination.data(),
        (ULONG)destination.size(), &result, nullptr, nullptr);
    EXPECT_EQ(result.Status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(result.Information, 0x50000000u);
    CfSession* record = CfSessionLookup(session);
    EXPECT_EQ(record->abandonedRequests, 1);
    // The next request waits on the real clock: on the test clock a loaded machine times it out
    // too, and its completions would come after its buffers are gone.
    HylKernelSetTimeScale(1);
    Knob(HylAccelCompletionDelay, 0, 0);
    for (int i = 0; i < 5000 && ReadAcquire(&record->abandonedRequests) != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(record->abandonedRequests, 0) << "the last late completion released the request";
    EXPECT_TRUE(destination == before) << "nothing was placed after the time-out";
    EXPECT_EQ(Usage(CF_CRC_TAG).Allocations, Usage(CF_CRC_TAG).Frees);

    // The session serves the next request.
    Reply reply = Process(1, session, input, (ULONG)input.size() * 2);
    ASSERT_EQ(reply.Status, STATUS_SUCCESS);
    EXPECT_TRUE(Tools.Run("gzip -dc", reply.Output).Output == input);
}

// The data of a whole-buffer LZ4 frame's one block, as liblz4 decodes it.
std::vector<UCHAR> OneBlockOf(const std::vector<UCHAR>& Frame, ULONG Capacity)
{
    const size_t header = 7;
    ULONG word = Get32(Frame.data() + header);
    ULONG length = word & 0x7FFFFFFF;
    EXPECT_EQ(Frame.size(), header + 4 + length + 4);
    const char* block = (const char*)Frame.data() + header + 4;
    if ((word & 0x80000000) != 0) {
        return {block, block + length};
    }
    std::vector<UCHAR> data(Capacity);
    int decoded = LZ4_decompress_safe(block, (char*)data.data(), (int)length, (int)Capacity);
    data.resize(decoded < 0 ? 0 : (size_t)decoded);
    return data;
}

// A whole buffer is one chunk, which the device works on for as long as its size takes: one of
// just over 32 MiB is still waited for after the 5 s that a smaller request is given. The clock
// runs fast until the request has waited past those 5 s, then at the real pace while the device
// finishes the chunk; it runs only so fast that a late look at it still finds the request's
// own time not yet over. The device is quick with this data, a byte repeated and a small frame
// for a destination of that size, so that it finishes well inside the rest of that time.
TEST_F(CfBufferPath, AWholeBufferIsWaitedForAsLongAsItsSizeTakes)
{
    const LONGLONG pastSmallRequestWait = 6 * 10000000LL;
    const ULONG size = (32 << 20) + 1;
    INT session = NewSession(CF_SETUP_LZ4_FRAME, CF_WHOLE_BUFFER);
    const std::vector<UCHAR> repeated(size, 0x5A);
    const std::vector<UCHAR> small = Corpus(3 * Chunk);
    const struct {
        const char* Name;
        UCHAR Direction;
        ULONG Submit; // the simulator's entry
        std::vector<UCHAR> Source;
        ULONG Capacity;
        const std::vector<UCHAR>& Expected;
    } cases[] = {
        {"compression", 1, 59, repeated, size + size / 8 + 4096, repeated},
        {"decompression", 0, 61, Tools.Run("lz4 -c -B4", small).Output, size, small},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        HylKernelSetTimeScale(20);
        Knob(HylAccelCompletionDelay, HYL_ACCEL_MAX_DELAY, 1);
        ULONG64 submitted = Calls(Simulator, c.Submit);
        Reply reply = {};
        std::thread caller([&] { reply = Process(c.Direction, session, c.Source, c.Capacity, false); });
        for (int i = 0; i < 20000 && Calls(Simulator, c.Submit) == submitted; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ULONGLONG submittedAt = KeQueryInterruptTime();
        while ((LONGLONG)(KeQueryInterruptTime() - submittedAt) < pastSmallRequestWait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        HylKernelSetTimeScale(1);
        Knob(HylAccelCompletionDelay, 0, 0);
        caller.join();
        ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
        EXPECT_TRUE((c.Direction ? OneBlockOf(reply.Output, size) : reply.Output) == c.Expected);
    }
}

// A request stopped early while a chunk is still held by the accelerator past the drain's wait:
// a compression with no free slot for its third chunk, a decompression with a bad second block.
// It is kept until its late completions are in, which place nothing and never count into the
// next request, though that one takes the first group again.
TEST_F(CfBufferPath, AStoppedRequestIsKeptUntilItsLateCompletions)
{
    std::vector<UCHAR> input = Corpus(3 * Chunk);
    std::vector<UCHAR> next(input.rbegin(), input.rbegin() + Chunk);
    std::vector<UCHAR> badBlock = Frame(CF_SETUP_ZLIB, std::vector<UCHAR>(input.begin(), input.begin() + Chunk));
    Put32(badBlock, 0x7FFFFFFF);
    badBlock.insert(badBlock.end(), 16, 0);
    struct Case {
        const char* Name;
        UCHAR Direction;
        INT Code;
        std::vector<UCHAR> Stopped;
        std::vector<UCHAR> Next; // the next request's source
        ULONG Submit; // the simulator's entry
    } cases[] = {
        {"compression with two slots", 1, CF_SETUP_GZIP, input, next, 59},
        {"decompression", 0, CF_SETUP_ZLIB, badBlock, Frame(CF_SETUP_ZLIB, next), 61},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        INT session = NewSession(c.Code, Chunk, 2);
        CfSession* record = CfSessionLookup(session);
        HylKernelSetTimeScale(100);
        std::vector<UCHAR> destination(4 * Chunk, 0xA5);
        const std::vector<UCHAR> before = destination;
        // The first chunk is held until the test lets it go; the second queues behind it.
        Knob(HylAccelCompletionDelay, HYL_ACCEL_MAX_DELAY, 1);
        IO_STATUS_BLOCK result = {};
        // With CRC-64 records, which the late completions write.
        ULONG64 crc64 = 0;
        CfProcessBuffer(KernelMode, c.Direction, session, c.Stopped.data(), (ULONG)c.Stopped.size(), destination.data(),
            (ULONG)destination.size(), &result, &crc64, nullptr);
        EXPECT_EQ(result.Status, STATUS_IO_TIMEOUT);
        EXPECT_EQ(result.Information, 0x50000000u);
        EXPECT_EQ(record->abandonedRequests, 1);

        // The next request waits on the real clock, its chunk queued behind the held one.
        HylKernelSetTimeScale(1);
        ULONG64 submitted = Calls(Simulator, c.Submit);
        Reply reply = {};
        std::thread caller([&] { reply = Process(c.Direction, session, c.Next, 4 * Chunk); });
        for (int i = 0; i < 5000 && Calls(Simulator, c.Submit) == submitted; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        Knob(HylAccelCompletionDelay, 0, 0);
        caller.join();
        ASSERT_EQ(reply.Status, STATUS_SUCCESS) << std::hex << reply.Information;
        EXPECT_TRUE((c.Direction ? Tools.Run("gzip -dc", reply.Output).Output : reply.Output) == next);
        EXPECT_EQ(reply.Crc64, Crc64Of(session, next));

        for (int i = 0; i < 5000 && ReadAcquire(&record->abandonedRequests) != 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_EQ(record->abandonedRequests, 0) << "the last late completion released the request";
        // What a compression places comes from the driver: nothing, after the answer. A late
        // decompressed chunk lands where the accelerator was given it, in the still locked
        // destination.
        if (c.Direction) {
            EXPECT_TRUE(destination == before) << "nothing was placed after the answer";
        }
        EXPECT_EQ(Usage(CF_CRC_TAG).Allocations, Usage(CF_CRC_TAG).Frees);
        CfSessionDestroyIndex((ULONG)session);
    }
}

TEST_F(CfBufferPath, ARequestThatNeverCompletesTimesOutAndEndsWithItsSession)
{
    // Plain gzip is decompressed member by member, the walk waiting for each.
    const struct {
        INT Code;
        UCHAR Direction;
    } cases[] = {{CF_SETUP_DEFLATE_BLOCKS, 1}, {CF_SETUP_DEFLATE_BLOCKS, 0}, {CF_SETUP_GZIP, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "framing " << c.Code << ", direction " << (int)c.Direction);
        UCHAR direction = c.Direction;
        INT session = NewSession(c.Code);
        std::vector<UCHAR> input = Corpus(3 * Chunk);
        std::vector<UCHAR> source = input;
        if (direction == 0) {
            source = c.Code == CF_SETUP_GZIP ? Tools.Run("gzip -1 -c", input).Output : Frame(c.Code, input);
        }
        HylKernelSetTimeScale(100);
        Knob(HylAccelCompletionNever, 0, 1);
        // A kernel client's buffers are the accelerator's until the request ends: they outlive
        // the session here, whose end takes the chunks still held.
        std::vector<UCHAR> destination(4 * Chunk);
        IO_STATUS_BLOCK result = {};
        CfProcessBuffer(KernelMode, direction, session, source.data(), (ULONG)source.size(), destination.data(),
            (ULONG)destination.size(), &result, nullptr, nullptr);
        EXPECT_EQ(result.Status, STATUS_IO_TIMEOUT);
        EXPECT_EQ((ULONG)result.Information, 0x50000000u);
        EXPECT_EQ(CfSessionLookup(session)->abandonedRequests, 1);
        // The removal of the accelerator sessions ends the request before the memory goes.
        EXPECT_EQ(CfSessionDestroyIndex((ULONG)session), 0);
        HylKernelSetTimeScale(1);
        Knob(HylAccelCompletionNever, 0, 0);
    }
}

// The only group is held by a request the accelerator never completes, and another request waits
// for it: a teardown ends the wait instead of waiting for that request for ever, and the removal
// of the accelerator's sessions then ends the held one.
TEST_F(CfBufferPath, ATeardownEndsARequestWaitingForAGroupThatNeverComesFree)
{
    INT session = NewSession(CF_SETUP_DEFLATE_BLOCKS, Chunk, CF_MAX_JOBS);
    CfSession* record = CfSessionLookup(session);
    ASSERT_EQ(record->groupCount, 1);
    HylKernelSetTimeScale(100);
    Knob(HylAccelCompletionNever, 0, 1);
    EXPECT_EQ(Process(1, session, Corpus(Chunk), 2 * Chunk).Status, STATUS_IO_TIMEOUT);
    ASSERT_EQ(record->abandonedRequests, 1);

    Reply waiting = {};
    std::thread caller([&] { waiting = Process(1, session, Corpus(1000), 4096); });
    while (ReadAcquire(&record->closing) == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(CfSessionDestroyIndex((ULONG)session), 0);
    caller.join();
    EXPECT_EQ(waiting.Status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CfSessionLookup(session), nullptr);
    HylKernelSetTimeScale(1);
    Knob(HylAccelCompletionNever, 0, 0);
}

} // namespace

namespace {

TEST(CfBuildWindows, ChunksAndDestinationWindowsOfTheBuffer)
{
    struct Case {
        ULONG Length;
        ULONG Capacity;
        std::vector<ULONG> Sources;
        std::vector<ULONG> Destinations;
    };
    const Case cases[] = {
        {100000, 100000, {65536, 34464}, {69632, 30368}},
        // The last window would be 1,000 bytes: it joins the one before.
        {200000, 3 * 69632 + 1000, {65536, 65536, 65536, 3392}, {69632, 69632, 70632}},
        // Windows of full length that do not reach the end leave the rest unused.
        {65536 * 2, 500000, {65536, 65536}, {69632, 69632}},
        {1000, 70000, {1000}, {69632}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Capacity);
        CfBufferJob job = {};
        job.source = (PUCHAR)0x10000;
        job.destination = (PUCHAR)0x800000;
        job.sourceLength = c.Length;
        job.destinationCapacity = c.Capacity;
        job.chunkSize = 65536;
        job.chunkCount = (c.Length + 65535) / 65536;
        ASSERT_EQ(CfBuildWindows(&job), STATUS_SUCCESS);
        std::vector<ULONG> sources;
        for (ULONG k = 0; k < job.sourceWindowCount; k++) {
            EXPECT_EQ(job.sourceWindows[k].callerAddress, job.source + k * 65536);
            sources.push_back(job.sourceWindows[k].length);
        }
        std::vector<ULONG> destinations;
        for (ULONG k = 0; k < job.destinationWindowCount; k++) {
            EXPECT_EQ(job.destinationWindows[k].offset, k * 69632);
            EXPECT_EQ(job.destinationWindows[k].locked, 0);
            destinations.push_back(job.destinationWindows[k].length);
        }
        EXPECT_EQ(sources, c.Sources);
        EXPECT_EQ(destinations, c.Destinations);
        CfFreeZeroed(job.sourceWindows, job.chunkCount * sizeof(CfBufferWindow), CF_SOURCE_WINDOWS_TAG);
        CfFreeZeroed(job.destinationWindows, job.chunkCount * sizeof(CfBufferWindow), CF_DESTINATION_WINDOWS_TAG);
    }
}

} // namespace
