// Duskpress as a child program over a small mixed corpus with the software providers (ogzip
// over ulx-l.dll, LZ4 in software): a machine folder with system32's ulx-l.dll and no kernel host.
#include "broken_streams.h"
#include "readme_command.h"
#include "stream_mutants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Result {
    int exitCode;
    std::string output;
};

std::string Quote(const std::string& Text) { return "'" + Text + "'"; }

std::string ReadFile(const std::string& Path)
{
    std::ifstream file(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void WriteFile(const std::string& Path, const std::string& Data)
{
    std::ofstream(Path, std::ios::binary).write(Data.data(), (std::streamsize)Data.size());
}

// Text that compresses, with stretches of noise that do not.
std::string Generated(size_t Length, unsigned Seed)
{
    std::mt19937 random(Seed);
    const char* words[] = {"block ", "stream ", "member ", "deflate ", "frame ", "header\n", "chunk ", "thread "};
    std::string data;
    while (data.size() < Length) {
        if (data.size() % 40000 < 3000) {
            data.push_back((char)random());
        } else {
            data += words[random() % 8];
        }
    }
    data.resize(Length);
    return data;
}

class DuskpressRuns : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "hyl-duskpress-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        Root = pattern;
        fs::permissions(Root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                | fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(Root + "/system32");
        for (const char* file : {"ulx-l.dll", "ulx-l.dll.elf"}) {
            fs::copy_file(std::string(ULXL_IMAGE_FOLDER) + "/" + file, Root + "/system32/" + file);
        }
        ASSERT_EQ(Shell("cd " + Quote(Root) + " && sha256sum system32/ulx-l.dll system32/ulx-l.dll.elf > signed.sha256"), 0);
        // Text and an ELF program that installed packages put on the machine, and generated data.
        Corpus = {File("text"), File("elf"), File("mixed")};
        WriteFile(Corpus[0], ReadFile("/usr/share/common-licenses/GPL-3").substr(0, 30000));
        WriteFile(Corpus[1], ReadFile("/usr/bin/env").substr(0, 40000));
        WriteFile(Corpus[2], Generated(100000, 1));
        for (const std::string& file : Corpus) {
            ASSERT_GT(fs::file_size(file), 20000u) << file;
        }
    }
    void TearDown() override { fs::remove_all(Root); }

    std::string File(const std::string& Name) const { return Root + "/" + Name; }
    static int Shell(const std::string& Command)
    {
        int status = std::system(Command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Runs Duskpress on this machine; its exit code as the shell sees it (0..255).
    Result Run(const std::vector<std::string>& Arguments, const std::string& Prefix = "")
    {
        std::string command = "HYL_ROOT=" + Quote(Root) + " " + Prefix + Quote(DUSKPRESS_PATH);
        for (const std::string& argument : Arguments) {
            command += " " + Quote(argument);
        }
        FILE* pipe = popen((command + " 2>&1").c_str(), "r");
        std::string output;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
            output.append(buffer, n);
        }
        int status = pclose(pipe);
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
    }
    // Compresses and decompresses again with the same options; a threaded run (-k) writes
    // thread 0's file.
    void RoundTrip(const std::string& Input, std::vector<std::string> Options, const std::string& Check)
    {
        SCOPED_TRACE(Input);
        bool threaded = std::find(Options.begin(), Options.end(), "-k") != Options.end();
        std::string packed = File(threaded ? "packed0" : "packed");
        std::string unpacked = File(threaded ? "unpacked0" : "unpacked");
        fs::remove(packed);
        fs::remove(unpacked);
        std::vector<std::string> compress = Options;
        compress.insert(compress.end(), {"-i", Input, "-o", File("packed")});
        Result run = Run(compress);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        std::string check = Check;
        for (size_t at; (at = check.find('%')) != std::string::npos;) {
            check.replace(at, 1, Quote(packed));
        }
        for (size_t at; (at = check.find('@')) != std::string::npos;) {
            check.replace(at, 1, Quote(Input));
        }
        EXPECT_EQ(Shell(check), 0) << check;
        std::vector<std::string> decompress = Options;
        decompress.insert(decompress.end(), {"-d", "-i", packed, "-o", File("unpacked")});
        Result back = Run(decompress);
        ASSERT_EQ(back.exitCode, 0) << back.output;
        EXPECT_EQ(Shell("cmp -s " + Quote(Input) + " " + Quote(unpacked)), 0) << back.output;
    }

    std::string Root;
    std::vector<std::string> Corpus;
};

// Blocks of a u32 length and a raw deflate stream, which zlib reads back as the input.
const char* const RawDeflateBlocks =
    "python3 -c \"import sys,zlib,struct\n"
    "d=open(sys.argv[1],'rb').read(); o=b''; i=0\n"
    "while i<len(d):\n"
    " n=struct.unpack('<I',d[i:i+4])[0]; o+=zlib.decompress(d[i+4:i+4+n],-15); i+=4+n\n"
    "sys.exit(o!=open(sys.argv[2],'rb').read())\" % @";

TEST_F(DuskpressRuns, SoftwareOutputPassesTheStandardToolsAndDecompressesToTheInput)
{
    for (const std::string& input : Corpus) {
        RoundTrip(input, {"-p", "ogzip"}, RawDeflateBlocks);
        RoundTrip(input, {"-p", "ogzip", "-l", "9", "-c", "16"}, RawDeflateBlocks);
        RoundTrip(input, {"-p", "ogzip", "-b", "cold", "-n", "3"}, RawDeflateBlocks);
        RoundTrip(input, {"-p", "hyllz4", "-SW"}, "lz4 -d -c % 2>/dev/null | cmp -s - @");
        RoundTrip(input, {"-p", "hyllz4", "-SW", "-k", "32", "-c", "8"}, "lz4 -d -c % 2>/dev/null | cmp -s - @");
    }
    // XPRESS blocks have no standard tool here: the round trip alone.
    RoundTrip(Corpus[2], {"-p", "xpress"}, "true % @");
    RoundTrip(Corpus[1], {"-p", "xpress", "-k", "128"}, "true % @");
    // The "hyl" provider with no accelerator present compresses with ogzip.
    RoundTrip(Corpus[2], {"-p", "hyl", "-FB"}, RawDeflateBlocks);
}

// The README's software-only command line, on a machine folder without a kernel host.
TEST_F(DuskpressRuns, TheReadmesSoftwareOnlyCommandRuns)
{
    std::string command = ReadmeCommand("ogzip", Root);
    ASSERT_NE(command, "");
    EXPECT_EQ(Shell("HYL_ROOT=" + Quote(Root) + " sh -c " + Quote(command)), 0) << command;
    EXPECT_EQ(ReadFile(File("README.out")), ReadFile(README_PATH));
}

// What gzip and lz4 write, Duskpress reads back in software (lz4 with blocks of the chunk size).
TEST_F(DuskpressRuns, TheStandardToolsOutputDecompresses)
{
    struct Case {
        const char* tool;
        std::vector<std::string> options;
    } cases[] = {
        {"gzip -1 -c", {"-d", "-p", "hylgzip", "-SW"}},
        {"lz4 -1 -B4 -q -c", {"-d", "-p", "hyllz4", "-SW"}},
        {"lz4 -9 -B4 -BD -q -c", {"-d", "-p", "hyllz4", "-SW"}},
    };
    for (const std::string& input : Corpus) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.tool) + " " + input);
            ASSERT_EQ(Shell(std::string(c.tool) + " " + Quote(input) + " > " + Quote(File("tool.out"))), 0);
            std::vector<std::string> arguments = c.options;
            arguments.insert(arguments.end(), {"-i", File("tool.out"), "-o", File("back")});
            Result back = Run(arguments);
            EXPECT_EQ(back.exitCode, 0) << back.output;
            EXPECT_EQ(ReadFile(File("back")), ReadFile(input));
        }
    }
}

std::string RandomBytes(size_t Length, unsigned Seed)
{
    std::mt19937 random(Seed);
    std::string data(Length, '\0');
    for (char& byte : data) {
        byte = (char)random();
    }
    return data;
}

// Data holding the bytes of a gzip header, and a tar of gzip files: hylgzip's members of them
// are what gzip reads, and read back whole, single and with -k.
TEST_F(DuskpressRuns, GzipMembersOfDataHoldingGzipBytesDecompress)
{
    WriteFile(File("headers"), RandomBytes(100000, 7) + std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10)
            + RandomBytes(100000, 8));
    WriteFile(File("a"), RandomBytes(70000, 9));
    ASSERT_EQ(Shell("cd " + Quote(Root) + " && cp mixed b && gzip a b && tar -cf tar a.gz b.gz"), 0);
    for (const char* input : {"headers", "tar"}) {
        for (std::vector<std::string> options : {std::vector<std::string>{}, {"-k", "64"}}) {
            SCOPED_TRACE(std::string(input) + " " + std::to_string(options.size()));
            std::string packed = File(options.empty() ? "packed" : "packed0");
            std::vector<std::string> arguments = {"-p", "hylgzip", "-SW", "-i", File(input), "-o", File("packed")};
            arguments.insert(arguments.end(), options.begin(), options.end());
            Result run = Run(arguments);
            ASSERT_EQ(run.exitCode, 0) << run.output;
            EXPECT_EQ(Shell("gzip -dc " + Quote(packed) + " | cmp -s - " + Quote(File(input))), 0);
            arguments = {"-d", "-p", "hylgzip", "-SW", "-i", packed, "-o", File("back")};
            arguments.insert(arguments.end(), options.begin(), options.end());
            Result back = Run(arguments);
            ASSERT_EQ(back.exitCode, 0) << back.output;
            EXPECT_EQ(ReadFile(File("back")), ReadFile(File(input)));
        }
    }
}

// Units of no data anywhere in a stream are read as the standard tool reads them: gzip members
// (last too, where the destination is full) and LZ4 frames of an empty file.
TEST_F(DuskpressRuns, StreamsWithEmptyUnitsDecompressAsTheStandardToolsReadThem)
{
    std::string gzipEmpty = "gzip -c </dev/null";
    std::string gzipData = "gzip -1 -c " + Quote(Corpus[2]);
    std::string lz4Empty = "lz4 -q -c </dev/null";
    std::string lz4Data = "lz4 -q -B4 -c " + Quote(Corpus[2]);
    struct Case {
        const char* provider;
        const char* reads; // the stream on its standard input
        std::string units;
    } cases[] = {
        {"hylgzip", "gzip -dc", gzipData + "; " + gzipEmpty},
        {"hylgzip", "gzip -dc", gzipEmpty + "; " + gzipData},
        {"hylgzip", "gzip -dc",
            gzipData + "; " + gzipEmpty + "; gzip -c " + Quote(Corpus[0]) + "; " + gzipEmpty + "; " + gzipEmpty},
        {"hyllz4", "lz4 -q -dc", lz4Empty + "; " + lz4Data},
        {"hyllz4", "lz4 -q -dc", lz4Data + "; " + lz4Empty + "; lz4 -q -B4 -c " + Quote(Corpus[0])},
        {"hyllz4", "lz4 -q -dc", lz4Data + "; " + lz4Empty + "; " + lz4Empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.units);
        ASSERT_EQ(Shell("{ " + c.units + "; } > " + Quote(File("units")) + " && " + c.reads + " < "
                      + Quote(File("units")) + " > " + Quote(File("expected"))),
            0);
        for (std::vector<std::string> options : {std::vector<std::string>{}, {"-k", "64"}}) {
            std::vector<std::string> arguments = {"-d", "-p", c.provider, "-SW", "-i", File("units"), "-o",
                File("back")};
            arguments.insert(arguments.end(), options.begin(), options.end());
            Result back = Run(arguments);
            EXPECT_EQ(back.exitCode, 0) << back.output;
            EXPECT_EQ(ReadFile(File("back")), ReadFile(File("expected")));
        }
    }
}

TEST_F(DuskpressRuns, CsvLinesAndTheSummaryAsPrinted)
{
    std::string large = File("large");
    WriteFile(large, Generated(1048576, 2));
    Result one = Run({"-p", "ogzip", "-k", "64", "-x", "1", "-i", large, "-o", File("o")});
    ASSERT_EQ(one.exitCode, 0) << one.output;
    std::regex summary("Avg Block time w/ overhead \\(ms\\), Total Time \\(ms\\), Throughput Mbits/s, block count, block "
                       "size \\(KB\\), chunksize \\(KB\\), # iterations, CR \\(%\\), File Sz In, File Sz Out\n"
                       "[0-9.]+, [0-9.]+, [0-9.]+, 16, 64, 64, 1, [0-9.]+, 1048576, [0-9]+\n"
                       "This operation was completed partially or wholly using software fallback\n");
    EXPECT_TRUE(std::regex_search(one.output, summary)) << one.output;
    EXPECT_EQ(one.output.find("Deflation Ratio"), std::string::npos);
    EXPECT_EQ(one.output.find("msecs, Mbps"), std::string::npos);

    // A single run's iteration lines; with -c 0 and no -k each begins with the 4096-byte blocks.
    Result two = Run({"-p", "ogzip", "-c", "0", "-x", "2", "-n", "2", "-i", Corpus[0], "-o", File("o")});
    ASSERT_EQ(two.exitCode, 0) << two.output;
    EXPECT_NE(two.output.find("Warning: single offload requires -k option. Using default 4096\n"), std::string::npos);
    EXPECT_NE(two.output.find("msecs/blk, block count, block size, msecs, Mbps, ratio, provider, lvl, dir, huffType, "
                              "file, KB, jobs, threads, cpu, File Sz In (Bytes), File Sz Out (Bytes)\n"),
        std::string::npos) << two.output;
    std::regex line("[0-9.]+, 8, 4096, [0-9.]+, [0-9.]+, [0-9.]+, ogzip, 1, comp, dynamic, " + Corpus[0]
        + ", 4, [0-9]+, 1, [0-9]+, 30000, [0-9]+\n");
    auto lines = std::distance(std::sregex_iterator(two.output.begin(), two.output.end(), line), std::sregex_iterator());
    EXPECT_EQ(lines, 2) << two.output;

    // Without -x: the human-readable report after the output is written.
    Result plain = Run({"-p", "ogzip", "-n", "3", "-k", "16", "-c", "16", "-i", Corpus[2], "-o", File("o")});
    ASSERT_EQ(plain.exitCode, 0) << plain.output;
    std::regex report("Deflation Ratio \\(%age\\)     : [0-9.]+\n"
                      "Thruput \\(uncompressed Mbps\\): [0-9.]+\n"
                      "Processing Block size      : 16 KB\n"
                      "Block count                : 7\n"
                      "Time/block \\(ms\\)            : [ 0-9.]+\n\n"
                      "Note:- All times exclude file I/O and are measured around the call to the\n"
                      "hzCompressExt\\(\\) API only.\n");
    EXPECT_TRUE(std::regex_search(plain.output, report)) << plain.output;
}

// The processor time the test's children have spent, in milliseconds.
double ChildrenProcessorMs()
{
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// Keeps processor 0 busy while it lives, so that a figure of processor 0's load would read full.
class ProcessorZeroBusy {
public:
    ProcessorZeroBusy()
        : Spinner([this] {
              cpu_set_t zero;
              CPU_ZERO(&zero);
              CPU_SET(0, &zero);
              if (sched_setaffinity(0, sizeof(zero), &zero) == 0) {
                  while (!Done.load()) {
                  }
              }
          })
    {
    }
    ~ProcessorZeroBusy()
    {
        Done.store(true);
        Spinner.join();
    }

private:
    std::atomic<bool> Done{false};
    std::thread Spinner;
};

// The cpu column is the load the run puts on the processors it may use, whichever they are:
// pinned to one processor other than 0 it shows the work the run did there, pinned to several it
// is at most its one thread's share of them, and it is always within 0..100.
TEST_F(DuskpressRuns, TheLoadFigureIsTheRunsOwnOnTheProcessorsItMayUse)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> others; // the processors the test may use but 0
    for (int cpu = 1; cpu < CPU_SETSIZE; cpu++) {
        if (CPU_ISSET(cpu, &allowed)) {
            others.push_back(cpu);
        }
    }
    if (others.size() < 2) {
        GTEST_SKIP() << "needs two processors other than 0";
    }
    std::string input = File("load");
    WriteFile(input, Generated(4 << 20, 5));
    std::string all;
    for (int cpu : others) {
        all += (all.empty() ? "" : ",") + std::to_string(cpu);
    }
    struct Case {
        std::string processors;
        size_t count;
    } cases[] = {{std::to_string(others.back()), 1}, {all, others.size()}};
    ProcessorZeroBusy busy;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processors);
        double before = ChildrenProcessorMs();
        Result run = Run({"-p", "ogzip", "-x", "1", "-n", "3", "-i", input, "-o", File("o")},
            "taskset -c " + c.processors + " ");
        double spent = ChildrenProcessorMs() - before;
        ASSERT_EQ(run.exitCode, 0) << run.output;
        std::regex line("([0-9.]+), [0-9.]+, [0-9.]+, ogzip, 1, comp, dynamic, " + input
            + ", 64, [0-9]+, 1, ([0-9]+), 4194304, [0-9]+\n");
        double claimed = 0; // processor time the figures claim for the timed calls
        int lines = 0;
        for (auto at = std::sregex_iterator(run.output.begin(), run.output.end(), line); at != std::sregex_iterator();
             ++at, lines++) {
            double ms = std::stod((*at)[1]);
            long load = std::stol((*at)[2]);
            EXPECT_GE(load, 1) << run.output;
            EXPECT_LE(load, std::min(100.0, 100.0 / c.count + 1)) << run.output;
            claimed += ms * load * c.count / 100;
        }
        EXPECT_EQ(lines, 3) << run.output;
        // Each figure covers at least its timed calls: the time it claims was spent by the run.
        EXPECT_LE(claimed, spent * 1.05 + 30) << run.output;
    }
}

TEST_F(DuskpressRuns, ThreadsWriteNumberedFilesAndTheirStatistics)
{
    for (int threads = 1; threads <= 8; threads++) {
        SCOPED_TRACE(threads);
        std::string output = File("t" + std::to_string(threads) + "_");
        Result run = Run({"-p", "ogzip", "-t", std::to_string(threads), "-Q", "-TI", "-n", "2", "-k", "32", "-c",
            "32", "-i", Corpus[2], "-o", output});
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find("All threads completed as Expected.\n"), std::string::npos);
        EXPECT_FALSE(fs::exists(output));
        for (int t = 0; t < threads; t++) {
            char thread[32];
            std::snprintf(thread, sizeof(thread), "\nThread: %2d\r\n", t);
            size_t at = run.output.find(thread);
            ASSERT_NE(at, std::string::npos) << run.output;
            EXPECT_EQ(run.output.compare(at + std::strlen(thread), 10, "Iteration "), 0);
            std::string name = output + std::to_string(t);
            Result back = Run({"-d", "-p", "ogzip", "-c", "32", "-i", name, "-o", name + ".out"});
            EXPECT_EQ(back.exitCode, 0) << back.output;
            EXPECT_EQ(ReadFile(name + ".out"), ReadFile(Corpus[2])) << name;
        }
        EXPECT_FALSE(fs::exists(output + std::to_string(threads)));
        std::regex iterations("Iteration 0\r\nQPC\tTime: +[0-9]+ms\tThroughput: [0-9.]+Mbps\r\n"
                              "Iteration 1\r\nQPC\tTime: +[0-9]+ms\tThroughput: [0-9.]+Mbps\r\n");
        auto found = std::distance(std::sregex_iterator(run.output.begin(), run.output.end(), iterations),
            std::sregex_iterator());
        EXPECT_EQ(found, threads);
        EXPECT_NE(run.output.find("\r\nstats using Query perf counter\r\n\n"), std::string::npos);
    }
    // Workers bound to the mask's processors in turn, or to processor 0 for a mask beyond the machine.
    for (const char* mask : {"3", "40000000"}) {
        Result bound = Run({"-p", "ogzip", "-t", "4", "-Q", "-a", mask, "-i", Corpus[0], "-o", File("a")});
        EXPECT_EQ(bound.exitCode, 0) << bound.output;
        EXPECT_EQ(bound.output.find("SetThreadAffinityMask failed."), std::string::npos) << bound.output;
    }
}

// ECMA-182 without reflection (the library's default model), bit by bit.
unsigned long long Ecma182(const std::string& Data)
{
    unsigned long long crc = 0;
    for (unsigned char byte : Data) {
        crc ^= (unsigned long long)byte << 56;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & (1ULL << 63)) ? (crc << 1) ^ 0x42F0E1EBA9EA3693ULL : crc << 1;
        }
    }
    return crc;
}

// The Rocksoft model: polynomial 0xAD93D23594C93659 reflected, all ones in and out.
unsigned long long Rocksoft(const std::string& Data)
{
    const unsigned long long reflected = 0x9A6C9329AC4BC9B5ULL;
    unsigned long long crc = ~0ULL;
    for (unsigned char byte : Data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++) {
            crc = (crc & 1) ? (crc >> 1) ^ reflected : crc >> 1;
        }
    }
    return ~crc;
}

std::string Hex(unsigned long long Value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx", Value);
    return text;
}

TEST_F(DuskpressRuns, TheCrc64LineIsTheWholeDatasCrc)
{
    std::string data = ReadFile(Corpus[2]);
    std::string ecma = "Calculated CRC64 value is " + Hex(Ecma182(data)) + "\n";
    ASSERT_EQ(Rocksoft("123456789"), 0xAE8B14860A799888ULL); // the model's check value
    std::string rocksoft = "Calculated CRC64 value is " + Hex(Rocksoft(data)) + "\n";
    struct Case {
        std::vector<std::string> options;
        std::string line;
    } cases[] = {
        {{"-crc", "64", "-k", "16", "-c", "16"}, ecma},
        {{"-crc", "64", "-k", "32", "-c", "16"}, ecma},
        {{"-crc", "64"}, ecma},
        {{"-crc", "64", "-pcrc", "1", "-k", "16", "-c", "16"}, rocksoft},
        {{"-crc", "64", "-t", "3", "-Q", "-k", "32", "-c", "32"}, ecma},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"-p", "ogzip", "-i", Corpus[2], "-o", File("c")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Result run = Run(arguments);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find(c.line), std::string::npos) << c.options[2] << run.output;
    }
    // Decompression gives the CRC-64 of the data it produced.
    ASSERT_EQ(Run({"-p", "ogzip", "-c", "16", "-i", Corpus[2], "-o", File("c")}).exitCode, 0);
    Result back = Run({"-d", "-p", "ogzip", "-crc", "64", "-k", "32", "-c", "16", "-i", File("c"), "-o", File("d")});
    EXPECT_NE(back.output.find(ecma), std::string::npos) << back.output;
    // Blocks of 100 KiB in 64 KiB members: 250,000 bytes make five members, three blocks'
    // worth, each decompressed by a call of its own.
    std::string odd = Generated(250000, 5);
    WriteFile(File("odd"), odd);
    ASSERT_EQ(Run({"-p", "hylgzipext", "-SW", "-k", "100", "-c", "64", "-i", File("odd"), "-o", File("e")}).exitCode,
        0);
    back = Run({"-d", "-p", "hylgzipext", "-SW", "-crc", "64", "-k", "100", "-c", "64", "-i", File("e0"), "-o",
        File("f")});
    EXPECT_EQ(back.exitCode, 0) << back.output;
    EXPECT_NE(back.output.find("Calculated CRC64 value is " + Hex(Ecma182(odd)) + "\n"), std::string::npos)
        << back.output;
    EXPECT_EQ(ReadFile(File("f0")), odd);
}

// Every CSV header is followed by a row, and a row has the header's fields.
void ExpectRowsUnderHeaders(const std::string& Output)
{
    std::istringstream lines(Output);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        all.push_back(line);
    }
    // Fields split at the separators outside quotes.
    auto fields = [](const std::string& Line) {
        size_t count = 1;
        bool quoted = false;
        for (char c : Line) {
            quoted = c == '"' ? !quoted : quoted;
            count += !quoted && c == ',';
        }
        return count;
    };
    for (size_t i = 0; i < all.size(); i++) {
        if (all[i].rfind("msecs", 0) == 0 || all[i].rfind("Avg Block time", 0) == 0) {
            ASSERT_LT(i + 1, all.size()) << Output;
            EXPECT_TRUE(std::isdigit((unsigned char)all[i + 1][0])) << all[i] << "\n" << Output;
            EXPECT_EQ(fields(all[i + 1]), fields(all[i])) << all[i + 1];
        }
    }
}

// What a run prints is what it did: the bytes a decompression produced, not its estimate; the
// CRC-64 in CSV runs too; a row under each header; a name with a comma as one field.
TEST_F(DuskpressRuns, ReportsTellWhatTheRunDid)
{
    // One byte in XPRESS blocks is estimated at two chunks: two blocks of 64 KiB, where one call
    // produced the byte.
    WriteFile(File("one"), "x");
    ASSERT_EQ(Run({"-p", "xpress", "-i", File("one"), "-o", File("one.x")}).exitCode, 0);
    Result one = Run({"-d", "-p", "xpress", "-k", "64", "-x", "1", "-i", File("one.x"), "-o", File("one.y")});
    ASSERT_EQ(one.exitCode, 0) << one.output;
    std::smatch figures;
    std::regex summary("\n([0-9.]+), ([0-9.]+), ([0-9.]+), ([0-9]+), 64, 64, 1, [0-9.]+, ([0-9]+), ([0-9]+)\n");
    ASSERT_TRUE(std::regex_search(one.output, figures, summary)) << one.output;
    EXPECT_EQ(figures[4], "1") << one.output;
    EXPECT_EQ(figures[6], "1") << one.output;
    // Throughput x time: the bytes the figure counts, at most the rounding of the throughput.
    double counted = std::stod(figures[3]) * std::stod(figures[2]) * 1000 / 8;
    EXPECT_LT(counted, 1 + 0.05 * std::stod(figures[2]) * 1000 / 8) << one.output;
    EXPECT_EQ(ReadFile(File("one.y0")), "x");

    std::string comma = File("a,b\"c");
    WriteFile(comma, ReadFile(Corpus[2]));
    std::string ecma = "Calculated CRC64 value is " + Hex(Ecma182(ReadFile(Corpus[2]))) + "\n";
    std::string quoted = "\"" + Root + "/a,b\"\"c\"";
    struct Case {
        std::vector<std::string> options;
        bool rows; // lines per iteration, which hold the file's name
    } cases[] = {
        {{"-x", "1", "-k", "16", "-c", "16"}, false},
        {{"-x", "2", "-k", "16", "-c", "16"}, false},
        {{"-x", "2", "-t", "2", "-Q", "-k", "32", "-c", "32"}, false},
        {{"-x", "2", "-c", "0"}, true},
        {{"-x", "1", "-c", "0", "-n", "2"}, true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {"-p", "ogzip", "-crc", "64", "-i", comma, "-o", File("c")};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Result run = Run(arguments);
        SCOPED_TRACE(c.options[1] + " " + c.options[3]);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        EXPECT_NE(run.output.find(ecma), std::string::npos) << run.output;
        ExpectRowsUnderHeaders(run.output);
        EXPECT_EQ(run.output.find(quoted) != std::string::npos, c.rows) << run.output;
    }
}

TEST_F(DuskpressRuns, ErrorsEndWithANonZeroCodeAndTheirMessage)
{
    WriteFile(File("empty"), "");
    WriteFile(File("garbage"), std::string(100, 'g'));
    WriteFile(File("small"), std::string(100, 's'));
    std::string longName = File(std::string(500, 'n'));
    // Sparse files at the input limits: 1 GiB to compress, and one byte more than the largest
    // destination of a compression of an input below it to decompress.
    WriteFile(File("1gib"), "");
    fs::resize_file(File("1gib"), 1ULL << 30);
    WriteFile(File("overcompressed"), "");
    fs::resize_file(File("overcompressed"), 1396395221);
    ASSERT_EQ(mkfifo(File("fifo").c_str(), 0600), 0);
    const std::string device = "Error: Device \\\\.\\CfHyl is not there: provider ";
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string message;
    } cases[] = {
        {{"-p", "ogzip", "-i", File("none"), "-o", File("o")}, 255,
            "Error: Unable to get state of input file: " + File("none") + ": No such file or directory\n"},
        {{"-p", "ogzip", "-i", File("empty"), "-o", File("o")}, 255, "Error: Input file size is 0 bytes\n"},
        {{"-p", "ogzip", "-i", File("1gib"), "-o", File("o")}, 255, "Error: Input file size over 1 gigabyte limit\n"},
        {{"-d", "-p", "ogzip", "-i", File("overcompressed"), "-o", File("o")}, 255,
            "Error: Compressed input file size over 1396395220 bytes limit, the most a compression of an input under "
            "1 gigabyte writes\n"},
        {{"-p", "ogzip", "-i", Root, "-o", File("o")}, 255,
            "Error: Input file is no regular file: " + Root + " is a directory\n"},
        {{"-p", "ogzip", "-i", File("fifo"), "-o", File("o")}, 255,
            "Error: Input file is no regular file: " + File("fifo") + " is a pipe\n"},
        {{"-p", "ogzip", "-i", "/dev/zero", "-o", File("o")}, 255,
            "Error: Input file is no regular file: /dev/zero is a character device\n"},
        {{"-p", "ogzip", "-i", Corpus[0], "-o", File("none/o")}, 255,
            "Error: Failed to open output file: " + File("none/o") + ": No such file or directory\n"},
        {{"-p", "ogzip", "-i", Corpus[0], "-o", Root}, 255,
            "Error: Failed to open output file: " + Root + ": Is a directory\n"},
        // stdio holds the few bytes until the file is closed: the close reports the full disk.
        {{"-p", "ogzip", "-i", File("small"), "-o", "/dev/full"}, 255,
            "Error: Failed to write output file: /dev/full: No space left on device\n"},
        // No kernel host: every hardware provider's call would fail, so none is made.
        {{"-p", "hyl", "-i", Corpus[0], "-o", File("o")}, 254, device + "hyl needs the CfHyl driver"},
        {{"-d", "-p", "hylgzip", "-i", Corpus[0], "-o", File("o")}, 254, device + "hylgzip needs"},
        {{"-p", "hyllz4", "-k", "64", "-i", Corpus[0], "-o", File("o")}, 254, device + "hyllz4 needs"},
        // zlib has no software stand-in without -SW: its set-up itself fails.
        {{"-p", "hylzlib", "-i", Corpus[0], "-o", File("o")}, 155, device + "hylzlib needs the CfHyl driver"},
        {{"-d", "-p", "hylzlib", "-FB", "-k", "64", "-i", Corpus[0], "-o", File("o")}, 155, device + "hylzlib needs"},
        {{"-p", "ogzip", "-t", "2", "-Q", "-i", Corpus[0], "-o", longName}, 255,
            "Error: Output file name too long for thread 0: "},
        {{"-d", "-p", "ogzip", "-i", File("garbage"), "-o", File("never")}, 255,
            "Error: wrong destination buffer size, 0\n"},
        {{"-p", "ogzip", "-FB", "-SW", "-i", Corpus[0], "-o", File("o")}, 255, "Error: hzInitSession failed"},
        {{"-d", "-p", "hylms", "-i", Corpus[0], "-o", File("o")}, 254, "Error: MsZip is unsupported format\n"},
        {{"-p", "ogzip", "-l", "10", "-i", Corpus[0], "-o", File("o")}, 255, "Error: Parameters are not correct."},
        {{"-t", "4", "-i", Corpus[0], "-o", File("o")}, 255, "Error: Failed parsing input parameters.\n"},
        {{"-h"}, 1, "Usage: -i <srcFilename> -o <dstFilename> [options]\n"},
        {{"-h"}, 1, "the run is single-threaded in software (ogzip),\n"
                    "                                       limited to 1GB and one iteration\n"},
        {{"-h"}, 1, "returning an error.\n"
                    "                          With hylzlib too: its zlib blocks are then written and read in software.\n"},
        {{}, 1, "Duskpress: Tool to test compression & decompression\nUsage:"},
    };
    for (const Case& c : cases) {
        Result run = Run(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(File("o"))) << run.output;
        if (c.message.find("Device") != std::string::npos) {
            EXPECT_EQ(run.output.find("Reading input file"), std::string::npos) << run.output;
        }
    }
    EXPECT_FALSE(fs::exists(File("never")));
    EXPECT_TRUE(fs::exists("/dev/full"));
}

// Streams the walk cannot size are refused with what stands in the way, before any output.
TEST_F(DuskpressRuns, StreamsTheWalkCannotSizeAreRefusedWithTheirReason)
{
    std::string text = Quote(Corpus[0]);
    ASSERT_EQ(Shell("cd " + Quote(Root) + " && gzip -c " + text + " > plain.gz && lz4 -q -l -c " + text
                  + " > legacy.lz4 && lz4 -q -B4 -c " + text + " > frame.lz4 && lz4 -q -c </dev/null > empty.lz4"
                  + " && printf 'P*M\\030\\004\\0\\0\\0abcd' | cat - frame.lz4 > skippable.lz4"
                  + " && { cat plain.gz; head -c 9 /dev/zero; } > zeros.gz"
                  + " && python3 -c \"import sys; b=bytearray(open('plain.gz','rb').read()); b[3]|=0x80;"
                  + " open('reserved.gz','wb').write(b)\""
                  + " && gzip -n -c " + text + " > unnamed.gz"
                  + " && python3 -c \"import zlib; b=open('unnamed.gz','rb').read(); h=bytearray(b[:10]); h[3]|=2;"
                  + " c=zlib.crc32(h)&0xFFFF; [open(n,'wb').write(bytes(h)+(c^x).to_bytes(2,'little')+b[10:])"
                  + " for n,x in (('hcrc.gz',0),('badhcrc.gz',1))]\""
                  + " && gzip -t hcrc.gz && ! gzip -t badhcrc.gz 2>/dev/null"),
        0);
    struct Case {
        const char* provider;
        const char* input;
        std::string message;
    } cases[] = {
        {"hylgzipext", "plain.gz", "Error: No gzip member with the HZ extra field at offset 0: hylgzipext reads the "
                                   "members it writes, a gzip file decompresses with hylgzip\n"},
        {"hyllz4", "legacy.lz4", "Error: LZ4 legacy frames (magic 0x184C2102, lz4 -l) are not read"},
        {"hyllz4", "skippable.lz4", "Error: LZ4 skippable frames (magic 0x184D2A50 to 0x184D2A5F) are not read"},
        {"hylgzip", "zeros.gz", "Error: The last 9 bytes of the input are zeros, no gzip member\n"},
        {"hylgzip", "reserved.gz", "Error: gzip member 1 (at offset 0) sets the reserved flags 0x80 (FLG 0x88): they "
                                   "may announce a field that changes how the member reads, so it is refused, as gzip "
                                   "refuses it\n"},
        {"hylgzip", "badhcrc.gz", "Error: The header CRC-16 (FHCRC) of gzip member 1 (at offset 0) does not match its "
                                  "header\n"},
    };
    for (const Case& c : cases) {
        Result run = Run({"-d", "-p", c.provider, "-SW", "-i", File(c.input), "-o", File("o")});
        EXPECT_EQ(run.exitCode, 255) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("Error: wrong destination buffer size, 0\n"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(File("o")));
    }
    // The same member with the header CRC-16 gzip checks it against reads as gzip reads it.
    Result run = Run({"-d", "-p", "hylgzip", "-SW", "-i", File("hcrc.gz"), "-o", File("o")});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(Shell("cmp " + text + " " + Quote(File("o"))), 0);
}

// Broken streams other writers made, on the software path of each provider that reads them:
// the reason comes before the lines the run ends with, and no output is left behind.
TEST_F(DuskpressRuns, BrokenStreamsAreRefusedWithWhatIsWrongWithThem)
{
    ExpectBrokenStreamsRefused(Root, true, [&](const std::vector<std::string>& Arguments) {
        Result run = Run(Arguments);
        return std::make_pair(run.exitCode, run.output);
    });
}

// Mutants of valid streams on the software path of every provider: each read as the standard
// decoder reads it, or refused with what is wrong and no output left.
TEST_F(DuskpressRuns, MutatedStreamsAreReadAsTheStandardDecoderReadsThemOrRefusedWithAReason)
{
    ExpectMutantsJudgedAsTheStandardDecoderJudgesThem(Root, SoftwareMutantReaders(), true,
        [&](const std::vector<std::string>& Arguments) {
            Result run = Run(Arguments);
            return std::make_pair(run.exitCode, run.output);
        });
}

// What lz4 writes by default, blocks of up to 4 MiB (of 1 MiB for this file, which lz4 knows
// fits), does not fit the chunk size each block is given: the failure says both sizes, on one
// thread and on several.
TEST_F(DuskpressRuns, LargerLz4BlocksThanTheChunkSizeFailWithBothSizes)
{
    WriteFile(File("large"), Generated(600000, 9));
    ASSERT_EQ(Shell("lz4 -q -B7 -c " + Quote(File("large")) + " > " + Quote(File("default.lz4"))), 0);
    for (std::vector<std::string> options : {std::vector<std::string>{}, {"-c", "512"}, {"-k", "128"}}) {
        std::vector<std::string> arguments = {"-d", "-p", "hyllz4", "-SW", "-i", File("default.lz4"), "-o", File("o")};
        arguments.insert(arguments.end(), options.begin(), options.end());
        Result run = Run(arguments);
        EXPECT_NE(run.exitCode, 0) << run.output;
        std::string chunk = options.size() == 2 && options[0] == "-c" ? "512" : "64";
        EXPECT_NE(run.output.find("Error: The LZ4 frame's blocks hold up to 1024 KB, the provider reads blocks of at "
                                  "most " + chunk + " KB, the chunk size (-c, at most 512)\n"), std::string::npos)
            << run.output;
        EXPECT_FALSE(fs::exists(File("o")));
        EXPECT_FALSE(fs::exists(File("o0")));
    }
}

// Blocks written with 128 KiB chunks decompress with -c 64 to more than the room the chunk size
// gives them: the failure names the first such block and the -c that reads the stream, in one
// call and in blocks, and leaves no output.
TEST_F(DuskpressRuns, DeflateBlocksLargerThanTheChunkSizeFailWithTheChunkSizeThatReadsThem)
{
    WriteFile(File("large"), Generated(300000, 9));
    const std::vector<std::string> providers[] = {{"-p", "hyl", "-SW"}, {"-p", "hylzlib", "-SW"}, {"-p", "ogzip"}};
    const char* const units[] = {"block", "zlib block", "block"};
    for (int i = 0; i < 3; i++) {
        std::vector<std::string> arguments = providers[i];
        arguments.insert(arguments.end(), {"-c", "128", "-i", File("large"), "-o", File("packed")});
        ASSERT_EQ(Run(arguments).exitCode, 0);
        for (std::vector<std::string> options : {std::vector<std::string>{}, {"-k", "64"}}) {
            SCOPED_TRACE(providers[i][1] + (options.empty() ? "" : " -k 64"));
            arguments = providers[i];
            arguments.insert(arguments.end(), {"-d", "-c", "64", "-i", File("packed"), "-o", File("o")});
            arguments.insert(arguments.end(), options.begin(), options.end());
            Result run = Run(arguments);
            EXPECT_NE(run.exitCode, 0) << run.output;
            EXPECT_NE(run.output.find("Error: The stream was written with a larger chunk size: " + std::string(units[i])
                          + " 1 (at offset 0) decompresses to 131072 bytes, the provider reads blocks of at most 64 "
                            "KB, the chunk size (-c, at most 512); -c 128 reads it\n"), std::string::npos)
                << run.output;
            EXPECT_FALSE(fs::exists(File("o")));
            EXPECT_FALSE(fs::exists(File("o0")));
        }
    }
}

// A destination holds at most what a compression of the largest input writes: a decompression
// estimated beyond it (2,664 blocks taken as 512 KiB each) is refused with its size and the limit.
TEST_F(DuskpressRuns, ADecompressionLargerThanADestinationIsRefusedWithTheLimit)
{
    WriteFile(File("small-blocks"), Generated(2664 * 1024, 5));
    ASSERT_EQ(Run({"-p", "ogzip", "-c", "1", "-i", File("small-blocks"), "-o", File("packed")}).exitCode, 0);
    Result run = Run({"-d", "-p", "ogzip", "-c", "512", "-i", File("packed"), "-o", File("back")});
    EXPECT_EQ(run.exitCode, 255) << run.output;
    EXPECT_NE(run.output.find("Error: Decompressed size of 1396703232 bytes over the 1396395220 bytes limit of a "
                              "destination\n"), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(File("back")));
}

// A file another user may not read or write is refused with the system's reason.
TEST_F(DuskpressRuns, FilesThatCannotBeOpenedAreNamedWithTheReason)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "runs Duskpress as another user";
    }
    WriteFile(File("secret"), ReadFile(Corpus[0]));
    fs::permissions(File("secret"), fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(File("closed"));
    // Not the user of the thread-limit test, whose process count this run's would add to.
    const std::string nobody = "setpriv --reuid=65533 --regid=65533 --clear-groups ";
    Result input = Run({"-p", "ogzip", "-i", File("secret"), "-o", "/dev/null"}, nobody);
    EXPECT_EQ(input.exitCode, 255) << input.output;
    EXPECT_NE(input.output.find("Error: Failed to open input file: " + File("secret") + ": Permission denied\n"),
        std::string::npos) << input.output;
    Result output = Run({"-p", "ogzip", "-i", Corpus[0], "-o", File("closed/o")}, nobody);
    EXPECT_EQ(output.exitCode, 255) << output.output;
    EXPECT_NE(output.output.find("Error: Failed to open output file: " + File("closed/o") + ": Permission denied\n"),
        std::string::npos) << output.output;
    EXPECT_TRUE(fs::is_empty(File("closed")));
}

// A call that stops with compressed input left over (its room ran out at a block's end, here
// by a smaller chunk size than the compression's) fails instead of writing the part as whole.
TEST_F(DuskpressRuns, ADecompressionThatLeavesInputOverFails)
{
    std::string input = File("two-blocks");
    WriteFile(input, Generated(131072, 3));
    ASSERT_EQ(Run({"-p", "ogzip", "-i", input, "-o", File("packed")}).exitCode, 0);
    Result cut = Run({"-d", "-p", "ogzip", "-c", "32", "-i", File("packed"), "-o", File("cut")});
    EXPECT_EQ(cut.exitCode, 253) << cut.output;
    EXPECT_NE(cut.output.find("error during operation, error code -3\n"), std::string::npos) << cut.output;
    EXPECT_EQ(cut.output.find("Writing output file"), std::string::npos) << cut.output;
    EXPECT_FALSE(fs::exists(File("cut")));
}

// The names in a folder but the machine's registry, to find files a run left behind.
std::vector<std::string> Names(const std::string& Folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Folder)) {
        std::string name = entry.path().filename().string();
        if (name.rfind("registry.db", 0) != 0) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A run that fails leaves no output file, and a file that had an output's name holds what it
// held: here the file size limit of the process stands for a full disk, on one thread and on two.
TEST_F(DuskpressRuns, AFailedRunLeavesNoOutputFile)
{
    WriteFile(File("full"), "the user's own");
    WriteFile(File("t0"), "thread 0's old output");
    std::vector<std::string> before = Names(Root);
    // Writes past the limit then fail with EFBIG instead of ending the process.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    Result single = Run({"-p", "ogzip", "-i", Corpus[2], "-o", File("full")}, "prlimit --fsize=4096 ");
    Result threads = Run({"-p", "ogzip", "-t", "2", "-Q", "-k", "16", "-c", "16", "-i", Corpus[2], "-o", File("t")},
        "prlimit --fsize=4096 ");
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(single.exitCode, 255) << single.output;
    EXPECT_NE(single.output.find("Error: Failed to write output file: " + File("full")), std::string::npos)
        << single.output;
    EXPECT_EQ(ReadFile(File("full")), "the user's own");
    EXPECT_EQ(threads.exitCode, 255) << threads.output;
    EXPECT_NE(threads.output.find("Error: Failed to write output file of thread 0"), std::string::npos)
        << threads.output;
    EXPECT_EQ(ReadFile(File("t0")), "thread 0's old output");
    EXPECT_FALSE(fs::exists(File("t1")));
    EXPECT_EQ(Names(Root), before);

    // A threaded decompression whose pass fails leaves no thread file either.
    ASSERT_EQ(Run({"-p", "ogzip", "-c", "16", "-i", Corpus[2], "-o", File("packed")}).exitCode, 0);
    std::string packed = ReadFile(File("packed"));
    packed[packed.size() / 2] ^= 0x40;
    WriteFile(File("broken"), packed.substr(0, packed.size() - 100));
    Result broken = Run({"-d", "-p", "ogzip", "-k", "16", "-c", "16", "-i", File("broken"), "-o", File("d")});
    EXPECT_NE(broken.exitCode, 0) << broken.output;
    EXPECT_FALSE(fs::exists(File("d0")));
}

// A decompression with a smaller chunk size than the compression's fails after its output was
// opened: a file the output would replace - the input itself, by its name or through a link,
// or a file of the output's name - is left as it was, with no other file beside it. A run that
// succeeds puts its output in place under the name; through a symbolic link the file it names.
TEST_F(DuskpressRuns, AFailedRunLeavesTheFilesItWouldReplace)
{
    std::string data = Generated(131072, 3);
    WriteFile(File("data"), data);
    ASSERT_EQ(Run({"-p", "ogzip", "-i", File("data"), "-o", File("packed")}).exitCode, 0);
    std::string packed = ReadFile(File("packed"));
    WriteFile(File("input"), packed);
    fs::permissions(File("input"), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_hard_link(File("input"), File("hard"));
    fs::create_symlink("input", File("soft"));
    WriteFile(File("mine"), "the user's own");
    WriteFile(File("mine0"), "thread 0's old output");
    WriteFile(File("mine1"), "thread 1's old output");
    std::vector<std::string> before = Names(Root);
    struct Case {
        const char* input;
        const char* output;
        std::vector<std::string> options;
    } cases[] = {
        {"input", "input", {}},
        {"hard", "input", {}},
        {"input", "hard", {}},
        {"soft", "soft", {}},
        {"input", "soft", {}},
        {"input", "mine", {}},
        {"input", "mine", {"-t", "2", "-Q", "-k", "64"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
        std::vector<std::string> arguments = {"-d", "-p", "ogzip", "-c", "32", "-i", File(c.input), "-o",
            File(c.output)};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        Result run = Run(arguments);
        EXPECT_NE(run.exitCode, 0) << run.output;
        EXPECT_EQ(ReadFile(File("input")), packed);
        EXPECT_EQ(ReadFile(File("mine")), "the user's own");
        EXPECT_EQ(ReadFile(File("mine0")), "thread 0's old output");
        EXPECT_EQ(ReadFile(File("mine1")), "thread 1's old output");
        EXPECT_EQ(Names(Root), before);
    }

    ASSERT_EQ(Run({"-d", "-p", "ogzip", "-i", File("soft"), "-o", File("soft")}).exitCode, 0);
    EXPECT_TRUE(fs::is_symlink(File("soft")));
    EXPECT_EQ(ReadFile(File("input")), data);
    EXPECT_EQ(fs::status(File("input")).permissions(),
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(Run({"-d", "-p", "ogzip", "-t", "2", "-Q", "-k", "64", "-i", File("packed"), "-o", File("mine")})
                  .exitCode, 0);
    EXPECT_EQ(ReadFile(File("mine0")), data);
    EXPECT_EQ(ReadFile(File("mine1")), data);
    ASSERT_EQ(Run({"-d", "-p", "ogzip", "-i", File("packed"), "-o", File("packed")}).exitCode, 0);
    EXPECT_EQ(ReadFile(File("packed")), data);
    EXPECT_EQ(Names(Root), before);
    // What is no regular file is written as it stands.
    Result device = Run({"-d", "-p", "ogzip", "-i", File("hard"), "-o", "/dev/null"});
    EXPECT_EQ(device.exitCode, 0) << device.output;
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// Output files whose names are as long as a folder entry may be, 240 to 255 bytes, are written,
// by one thread and by two (whose files add the thread number to the name); a run that fails
// after opening them leaves no file behind.
TEST_F(DuskpressRuns, OutputNamesAsLongAsAFolderEntryMayHaveAreWritten)
{
    ASSERT_EQ(Run({"-p", "ogzip", "-i", Corpus[2], "-o", File("packed")}).exitCode, 0);
    std::string packed = ReadFile(File("packed"));
    std::vector<std::string> before = Names(Root);
    for (size_t length = 240; length <= 255; length++) {
        SCOPED_TRACE(length);
        std::string single = File(std::string(length, 's'));
        Result one = Run({"-p", "ogzip", "-i", Corpus[2], "-o", single});
        ASSERT_EQ(one.exitCode, 0) << one.output;
        EXPECT_EQ(ReadFile(single), packed);
        fs::remove(single);
        std::string threaded = File(std::string(length - 1, 't'));
        Result two = Run({"-p", "ogzip", "-t", "2", "-Q", "-i", Corpus[2], "-o", threaded});
        ASSERT_EQ(two.exitCode, 0) << two.output;
        EXPECT_EQ(ReadFile(threaded + "0"), packed);
        EXPECT_EQ(ReadFile(threaded + "1"), packed);
        fs::remove(threaded + "0");
        fs::remove(threaded + "1");
        // A smaller chunk size than the compression's fails the decompression after the outputs
        // were opened.
        Result failed = Run({"-d", "-p", "ogzip", "-c", "32", "-i", File("packed"), "-o", single});
        EXPECT_NE(failed.exitCode, 0) << failed.output;
        Result failedThreads =
            Run({"-d", "-p", "ogzip", "-c", "32", "-t", "2", "-Q", "-i", File("packed"), "-o", threaded});
        EXPECT_NE(failedThreads.exitCode, 0) << failedThreads.output;
        EXPECT_EQ(Names(Root), before);
    }
}

// A thread's failed pass ends the run with the code of a single run's, whichever block it was:
// here after 255 blocks, whose error word 256 the 8-bit exit status would read as success.
TEST_F(DuskpressRuns, AThreadFailingAfter255BlocksEndsWithTheFailedPassCode)
{
    std::string input = File("blocks");
    WriteFile(input, Generated(1048576, 4));
    ASSERT_EQ(Run({"-p", "ogzip", "-c", "4", "-k", "4", "-i", input, "-o", File("packed")}).exitCode, 0);
    std::string packed = ReadFile(File("packed0"));
    size_t last = 0;
    int blocks = 0;
    for (size_t at = 0; at + 4 <= packed.size(); blocks++) {
        last = at;
        uint32_t length;
        std::memcpy(&length, packed.data() + at, 4);
        at += 4 + length;
    }
    ASSERT_EQ(blocks, 256);
    std::fill(packed.begin() + (long)last + 4, packed.end(), '\xFF'); // a reserved block type
    WriteFile(File("broken"), packed);
    Result run = Run({"-d", "-p", "ogzip", "-c", "4", "-k", "4", "-i", File("broken"), "-o", File("back")});
    EXPECT_EQ(run.exitCode, 254) << run.output;
    EXPECT_NE(run.output.find("Error occurred on thread 0. Error occured on block 255 of iteration 0.\n"),
        std::string::npos) << run.output;
}

// The start of a thread fails under a thread limit: the threads started already are joined and
// the run ends with an error instead of waiting for them.
TEST_F(DuskpressRuns, AFailedThreadStartEndsTheRun)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "runs Duskpress as another user under a process limit";
    }
    fs::create_directories(File("w"));
    fs::permissions(File("w"), fs::perms::all);
    for (const std::string& file : Corpus) {
        fs::permissions(file, fs::perms::others_read, fs::perm_options::add);
    }
    Result run = Run({"-p", "ogzip", "-t", "16", "-Q", "-i", Corpus[0], "-o", File("w/o")},
        "setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --nproc=4 ");
    EXPECT_EQ(run.exitCode, 255) << run.output;
    EXPECT_NE(run.output.find("CreateThread call failed for event index "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("One or more threads exited unexpectedly. See previous messages for details.\n"),
        std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("All threads completed"), std::string::npos);
}

// With -f the run is timed with the processor's cycle counter at that rate: at 1 MHz its
// stamps read a thousand times and more beyond the performance counter's.
TEST_F(DuskpressRuns, FrequencyOptionTimesWithTheCycleCounter)
{
    auto earliest = [this](std::vector<std::string> Options) {
        std::vector<std::string> arguments = {"-p", "ogzip", "-k", "16", "-c", "16", "-TI", "-i", Corpus[0], "-o",
            File("f")};
        arguments.insert(arguments.end(), Options.begin(), Options.end());
        Result run = Run(arguments);
        EXPECT_EQ(run.exitCode, 0) << run.output;
        std::smatch match;
        std::regex stamp("Earliest start Cycle for all threads is ([0-9]+)ms");
        EXPECT_TRUE(std::regex_search(run.output, match, stamp)) << run.output;
        return std::make_pair(std::stod(match[1]), run.output);
    };
    auto [counter, counterOutput] = earliest({});
    auto [cycles, cyclesOutput] = earliest({"-f", "1"});
    EXPECT_GT(cycles, counter * 1000) << counterOutput << cyclesOutput;
    EXPECT_NE(cyclesOutput.find("stats using CPU cycle counter"), std::string::npos);
}

// The XPRESS block framing holds 64 KiB blocks, and a session's buffer is a power of two from
// 1 KiB to 512 KiB: other chunk sizes are refused with that reason before anything is set up.
TEST_F(DuskpressRuns, ChunkSizesTheSessionCannotTakeAreRefusedWithTheirReason)
{
    const std::string library = "not supported: the session library takes a power of two from 1 to 512 KB, or 0 for the "
                                "whole input.\n";
    struct Case {
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {{"-p", "xpress", "-c", "32"}, "Error: Chunk size 32 KB not supported by provider xpress: its blocks hold 64 KB.\n"},
        {{"-p", "xpress", "-c", "0"}, "Error: Chunk size 0 KB not supported by provider xpress: its blocks hold 64 KB.\n"},
        {{"-d", "-p", "hyllz4", "-SW", "-c", "1024"}, "Error: Chunk size 1024 KB " + library},
        {{"-d", "-p", "hyllz4", "-SW", "-c", "4096"}, "Error: Chunk size 4096 KB " + library},
        {{"-p", "ogzip", "-c", "48"}, "Error: Chunk size 48 KB " + library},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.options;
        arguments.insert(arguments.end(), {"-i", Corpus[2], "-o", File("x")});
        Result run = Run(arguments);
        EXPECT_EQ(run.exitCode, 255) << run.output;
        EXPECT_NE(run.output.find(c.message + "Error: Parameters are not correct.\n"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("Reading input file"), std::string::npos) << run.output;
        EXPECT_FALSE(fs::exists(File("x")));
    }
    Result largest = Run({"-p", "ogzip", "-c", "512", "-i", Corpus[2], "-o", File("x")});
    EXPECT_EQ(largest.exitCode, 0) << largest.output;
}

// XPRESS blocks hold 64 KiB and only the last may be shorter: a -k that would leave a short block
// behind every call is refused before anything is written, and whole ones round-trip.
TEST_F(DuskpressRuns, XpressRefusesBlocksItCannotFrame)
{
    Result refused = Run({"-p", "xpress", "-k", "100", "-i", Corpus[2], "-o", File("x")});
    EXPECT_EQ(refused.exitCode, 255) << refused.output;
    EXPECT_NE(refused.output.find("Error: Option -k must be a multiple of 64 with provider xpress when compressing.\n"),
        std::string::npos) << refused.output;
    EXPECT_EQ(refused.output.find("Reading input file"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(File("x")));
    EXPECT_FALSE(fs::exists(File("x0")));
    for (const char* refusedOption : {"-crc", "-pcrc"}) {
        Result run = Run({"-p", "xpress", refusedOption, refusedOption == std::string("-crc") ? "64" : "1", "-i",
            Corpus[2], "-o", File("x")});
        EXPECT_EQ(run.exitCode, 255) << run.output;
        EXPECT_NE(run.output.find(std::string("Error: Option ") + refusedOption
                      + " cannot be used with provider xpress: it has no CRC64 support.\n"), std::string::npos)
            << run.output;
        EXPECT_FALSE(fs::exists(File("x")));
    }

    std::string input = File("input");
    WriteFile(input, Generated(300000, 6));
    ASSERT_EQ(Run({"-p", "xpress", "-k", "128", "-i", input, "-o", File("x")}).exitCode, 0);
    for (std::vector<std::string> options : {std::vector<std::string>{}, {"-k", "100"}, {"-k", "64"}}) {
        std::vector<std::string> arguments = {"-d", "-p", "xpress", "-i", File("x0"), "-o", File("y")};
        arguments.insert(arguments.end(), options.begin(), options.end());
        Result back = Run(arguments);
        ASSERT_EQ(back.exitCode, 0) << back.output;
        EXPECT_EQ(ReadFile(File(options.empty() ? "y" : "y0")), ReadFile(input)) << back.output;
    }
}

// Incompressible data grows in XPRESS blocks by an eighth: each call has the room the
// Compression API says its blocks can need, at every block size and for the whole file.
TEST_F(DuskpressRuns, XpressRoundTripsRandomDataAtEveryBlockSize)
{
    WriteFile(File("random"), RandomBytes(1100000, 10));
    WriteFile(File("text"), Generated(400000, 11));
    for (const char* input : {"random", "text"}) {
        for (const char* block : {"", "64", "192", "1024"}) {
            SCOPED_TRACE(std::string(input) + " " + block);
            std::vector<std::string> options;
            if (*block != 0) {
                options = {"-k", block};
            }
            std::vector<std::string> arguments = {"-p", "xpress", "-i", File(input), "-o", File("x")};
            arguments.insert(arguments.end(), options.begin(), options.end());
            Result run = Run(arguments);
            ASSERT_EQ(run.exitCode, 0) << run.output;
            std::string packed = File(options.empty() ? "x" : "x0");
            arguments = {"-d", "-p", "xpress", "-i", packed, "-o", File("y")};
            arguments.insert(arguments.end(), options.begin(), options.end());
            Result back = Run(arguments);
            ASSERT_EQ(back.exitCode, 0) << back.output;
            EXPECT_EQ(ReadFile(File(options.empty() ? "y" : "y0")), ReadFile(File(input)));
        }
    }
}

}
