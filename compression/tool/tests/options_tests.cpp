// Duskpress's command line, its post-parse check, the affinity turn and the block walkers.
#include <duskpress.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The options point into the tokens, which the record keeps.
struct Parsed {
    int result;
    // Filled by the parse through a pointer. Only part of what the tokens select ends up here: the
    // checks below also read the global runSettings, which the record does not hold.
    ToolOptions options;
    std::string output;
    // Shared rather than held by value, so that a copy of the record refers to the same strings.
    // With a plain vector, a copied record would carry option pointers into the strings of the
    // record it was copied from.
    std::shared_ptr<std::vector<std::string>> tokens;
};

// Runs one command line from fresh run settings and returns the result, the options and the
// printed text. Since runSettings is global and set up again here, what a call left in it must be
// checked before the next call.
Parsed Parse(const std::vector<std::string>& Tokens)
{
    // Rows must not inherit settings from one another: if threadInfo from a -TI row survived, the
    // later row with "-n 21" alone would be held to the limit of 20. EXPECT is used because an
    // ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(initRunSettings(), HZ_OK);
    Parsed parsed = {};
    // The copy gives the parser writable strings that outlive this call. It has to be complete
    // before pointers are taken, since adding strings later could move them.
    parsed.tokens = std::make_shared<std::vector<std::string>>(Tokens);
    std::vector<char*> tokens;
    // The reference matters: data() of a loop copy would dangle after each pass. The list starts
    // at the first option, with no program name before it and no null pointer after it, so the
    // parser has the count alone to find the end.
    for (std::string& token : *parsed.tokens) {
        tokens.push_back(token.data());
    }
    testing::internal::CaptureStdout();
    parsed.result = parseCommandLine((int)tokens.size(), tokens.data(), &parsed.options);
    // Pushes text still held in the stdio buffer into the capture before it is read back.
    fflush(stdout);
    parsed.output = testing::internal::GetCapturedStdout();
    return parsed;
}

// Adds the two required filenames at the end, so the option under test stays the first token. The
// loop below relies on that when it looks at tokens[0]. Rows about missing or misplaced filenames
// spell out their tokens instead.
std::vector<std::string> WithFiles(std::vector<std::string> Tokens)
{
    Tokens.insert(Tokens.end(), {"-i", "in", "-o", "out"});
    return Tokens;
}

// Table of command lines with the outcome expected for each. Sizes are given in KB and stored in
// bytes, so "-FT 7" becomes 7168 and "-k 64" becomes 65536. The limits sit near 2^31: "-c 2097151"
// is accepted, while "-k 2097152", which would be exactly 2^31 bytes, is refused. For -f, 2147 MHz
// gives 2147000000 ticks, and 2148 would pass 2147483647. Longer spellings such as -static and
// -FTX count as their prefix, but -nx is refused, with the message naming the option before it,
// -i.
TEST(DuskpressCommandLine, OptionsByPrefixRangeAndOrder)
{
    LARGE_INTEGER frequency;
    // The value expected in ticksPerSecond when no -f is given. Windows fixes this frequency at
    // boot, so reading it once serves the whole table.
    QueryPerformanceFrequency(&frequency);
    struct Case {
        std::vector<std::string> tokens;
        int result;
        const char* message; // in what the parse printed; "" for nothing
        // Null in the rows that expect a refusal. The lambdas capture nothing, which lets them
        // convert to a plain function pointer; they reach runSettings as a global.
        bool (*check)(const ToolOptions&);
    } cases[] = {
        {WithFiles({"-static"}), 0, "", [](const ToolOptions&) { return runSettings.params.huffmanHeader == 1; }},
        {WithFiles({"-s", "-D"}), 0, "", [](const ToolOptions&) { return runSettings.params.huffmanHeader == 0; }},
        {WithFiles({"-FTX", "7"}), 0, "", [](const ToolOptions&) { return runSettings.params.inputSizeThreshold == 7168; }},
        {WithFiles({"-Fq", "0"}), 0, "", [](const ToolOptions&) { return runSettings.params.inputSizeThreshold == 0; }},
        {WithFiles({"-FT", "x"}), -1, "Invalid option/parameter in -FT.", nullptr},
        {{"-i", "in", "-nx", "3", "-o", "out"}, -1, "Invalid option/parameter in -i.", nullptr},
        {{"x"}, -1, "", nullptr},
        {WithFiles({"-n", "0"}), 0, "", [](const ToolOptions& o) { return o.iterations == 1; }},
        {WithFiles({"-n", "x"}), -1, "in -n.", nullptr},
        {WithFiles({"-t", "0"}), -1, "Invalid number of threads, valid range is between 1 and 64\nError: Invalid option/parameter in -t.", nullptr},
        {WithFiles({"-t", "65"}), -1, "Invalid number of threads, valid range is between 1 and 64\n", nullptr},
        {WithFiles({"-t", "4"}), -1, "Error: Multithreaded operations cannot be used without -Q.\n", nullptr},
        {WithFiles({"-t", "1"}), 0, "", [](const ToolOptions& o) { return o.threaded == 0 && runSettings.threadCount == 1; }},
        {WithFiles({"-t", "4", "-Q"}), 0, "", [](const ToolOptions& o) { return o.threaded == 1 && runSettings.threadCount == 4; }},
        {WithFiles({"-t", "8", "-k", "64"}), 0, "", [](const ToolOptions& o) { return o.threaded == 1 && o.blockSize == 65536; }},
        {WithFiles({"-Q"}), -1, "Error: Option -Q cannot be used without option -t.\n", nullptr},
        {WithFiles({"-k", "64"}), 0, "", [](const ToolOptions& o) { return o.threaded == 1 && o.blockSize == 65536; }},
        {WithFiles({"-k", "abc"}), -1, "in -k.", nullptr},
        {WithFiles({"-k", "2097152"}), -1, "in -k.", nullptr},
        {WithFiles({"-c", "abc"}), 0, "", [](const ToolOptions&) { return runSettings.chunkSize == 0; }},
        {WithFiles({"-c", "2097151"}), 0, "", [](const ToolOptions&) { return runSettings.chunkSize == 2097151U * 1024; }},
        {WithFiles({"-l", "0"}), 0, "", [](const ToolOptions&) { return runSettings.params.level == 0; }},
        {WithFiles({"-l", "x"}), -1, "in -l.", nullptr},
        {WithFiles({"-j", "0"}), 0, "", [](const ToolOptions&) { return runSettings.params.maxJobs == 0; }},
        {WithFiles({"-TI"}), 0, "", [](const ToolOptions& o) { return runSettings.threadInfo == 1 && o.iterations == 1; }},
        {WithFiles({"-TI", "-n", "21"}), -1, "valid range is between 1 and 20\n", nullptr},
        {WithFiles({"-n", "21"}), 0, "", [](const ToolOptions& o) { return o.iterations == 21; }},
        {WithFiles({"-p", "hyllz4s"}), -1, "in -p.", nullptr},
        {WithFiles({"-p", "hylms"}), -1, "MSZIP provider deprecated", nullptr},
        {WithFiles({"-d", "-p", "hylms"}), 0, "", [](const ToolOptions& o) { return o.compress == 0; }},
        {WithFiles({"-FB", "-SW"}), 0, "",
            [](const ToolOptions&) { return runSettings.params.swFallback == 3 && runSettings.initFlags == 3; }},
        {WithFiles({"-b", "hot"}), -1, "in -b.", nullptr},
        {WithFiles({"-b", "cold"}), 0, "", [](const ToolOptions& o) { return o.cold == 1; }},
        {{"-i", "-x", "-o", "out"}, -1, "in -i.", nullptr},
        {{"-i"}, -1, "in -i.", nullptr},
        {{"-i", "in"}, -1, "Error: Invalid src/dst filename specified.\n", nullptr},
        {WithFiles({"-a", "FFFFFFFF"}), -1, "in -a.", nullptr},
        {WithFiles({"-a", "5"}), 0, "", [](const ToolOptions&) { return runSettings.affinityMask == 5; }},
        {WithFiles({"-a", "-1"}), 0, "", [](const ToolOptions&) { return runSettings.affinityMask == ~0ULL; }},
        {WithFiles({"-f", "2147"}), 0, "",
            [](const ToolOptions& o) { return o.ticksPerSecond == 2147000000ULL && runSettings.cycleCounter == 1; }},
        {WithFiles({"-f", "2148"}), -1, "in -f.", nullptr},
        {WithFiles({"-x", "3"}), -1, "in -x.", nullptr},
        {WithFiles({"-crc", "32"}), -1, "in -crc.", nullptr},
        {WithFiles({"-pcrc", "2"}), -1, "in -pcrc.", nullptr},
        {WithFiles({"-pcrc", "1", "-p", "ogzip"}), 0, "",
            [](const ToolOptions& o) { return runSettings.crcConfigIndex == 1 && std::strcmp(o.provider, "ogzip") == 0; }},
        // What the XPRESS provider cannot do is refused while parsing, naming the option.
        {WithFiles({"-p", "xpress", "-crc", "64"}), -1,
            "Error: Option -crc cannot be used with provider xpress: it has no CRC64 support.\n", nullptr},
        {WithFiles({"-pcrc", "1", "-p", "xpress"}), -1,
            "Error: Option -pcrc cannot be used with provider xpress: it has no CRC64 support.\n", nullptr},
        {WithFiles({"-p", "xpress", "-k", "100"}), -1,
            "Error: Option -k must be a multiple of 64 with provider xpress when compressing.\n", nullptr},
        {WithFiles({"-p", "xpress", "-k", "128"}), 0, "", [](const ToolOptions& o) { return o.blockSize == 131072; }},
        {WithFiles({"-d", "-p", "xpress", "-k", "100"}), 0, "", [](const ToolOptions& o) { return o.blockSize == 102400; }},
        {WithFiles({"-d", "-p", "hylgzip", "-k", "64"}), 0, "Warning: Unsupported operation. When hylgzip provider is\n",
            [](const ToolOptions& o) { return o.threaded == 0 && o.blockSize == 0 && runSettings.threadCount == 1; }},
        {WithFiles({"-d", "-p", "hylgzip", "-c", "0", "-t", "4", "-Q"}), 0, "Warning: Unsupported operation.",
            [](const ToolOptions& o) { return o.threaded == 0 && runSettings.threadCount == 1; }},
        // The rules after the last token apply in their order.
        {WithFiles({"-p", "hylms", "-Q"}), -1, "MSZIP provider deprecated", nullptr},
        {WithFiles({"-Q", "-TI", "-n", "21"}), -1, "Option -Q cannot be used without option -t", nullptr},
        {{"-TI", "-n", "21"}, -1, "valid range is between 1 and 20", nullptr},
        {{"-t", "2"}, -1, "Multithreaded operations cannot be used without -Q", nullptr},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& token : c.tokens) {
            line += token + " ";
        }
        // Adds the joined command line to any failure reported in this pass, since the rows share
        // the same EXPECT lines and could not be told apart otherwise.
        SCOPED_TRACE(line);
        Parsed parsed = Parse(c.tokens);
        EXPECT_EQ(parsed.result, c.result);
        // An empty message rules out the word "Error" and nothing more, so other output would
        // still pass. That also holds for the refused row "x", which must fail without printing an
        // error.
        if (*c.message == 0) {
            EXPECT_EQ(parsed.output.find("Error"), std::string::npos) << parsed.output;
        } else {
            EXPECT_NE(parsed.output.find(c.message), std::string::npos) << parsed.output;
        }
        if (c.check != nullptr) {
            EXPECT_TRUE(c.check(parsed.options));
        }
        // A leading -f sets the ticks itself, as 2147 does with 2147000000, so those rows are left
        // out. An accepted row with -f in a later position would be compared with the counter's
        // frequency here.
        if (c.result == 0 && c.tokens[0] != "-f") {
            EXPECT_EQ(parsed.options.ticksPerSecond, (UINT64)frequency.QuadPart);
        }
    }
    // Help has its own result, 1, apart from 0 for accepted and -1 for refused. It comes back even
    // though the required filenames are absent.
    EXPECT_EQ(Parse({"-h"}).result, 1);
    EXPECT_EQ(Parse({"/help"}).result, 1);
    // Called directly because Parse always passes a real options record.
    EXPECT_EQ(parseCommandLine(0, nullptr, nullptr), ERROR_INVALID_PARAMETER);
}

struct Validated {
    int result;
    // Read after the check, because validateOptions can change it: it fills in 4096 when a single
    // offload comes without -k.
    UINT32 blockSize;
    // Holds what the validation printed; the parse has its own capture, which has ended by then.
    std::string output;
};

// Parses first, then validates the same options. The tokens given must get through the parse, so
// this suits combinations that are refused only afterwards. The parsed record stays alive during
// the check, which keeps the option pointers valid.
Validated Validate(std::vector<std::string> Tokens)
{
    Parsed parsed = Parse(WithFiles(Tokens));
    EXPECT_EQ(parsed.result, 0);
    testing::internal::CaptureStdout();
    int result = validateOptions(&parsed.options);
    fflush(stdout);
    return {result, parsed.options.blockSize, testing::internal::GetCapturedStdout()};
}

TEST(DuskpressCommandLine, ValidateOptionsChecksChunkLevelAndCrcWidth)
{
    // The usage text gives 64 KB as the default chunk, so block and chunk are equal here, which
    // the "<= block size" rule allows.
    EXPECT_EQ(Validate({"-k", "64"}).result, 0);
    // A chunk of 8 KB does not fit in a block of 4 KB. The search text spans two printed lines, so
    // they must also follow each other directly.
    Validated small = Validate({"-k", "4", "-c", "8"});
    EXPECT_EQ(small.result, -1);
    EXPECT_NE(small.output.find("Error: Invalid chunk size! Please specify a valid chunk size <= block size.\n"
                                "Error: Parameters are not correct."), std::string::npos) << small.output;
    // The parser lets level 10 through and the range of 1 to 9 is applied here. With -d the same
    // level passes, as the limit concerns compression.
    Validated level = Validate({"-l", "10"});
    EXPECT_EQ(level.result, -1);
    EXPECT_NE(level.output.find("Please specify a value between 1 - 9.\n"), std::string::npos) << level.output;
    EXPECT_EQ(Validate({"-d", "-l", "10"}).result, 0);
    // A chunk size of 0 selects single offload, which needs a block size. The default is 4096
    // bytes, not KB. The output is compared whole, so nothing besides the warning may be printed.
    Validated single = Validate({"-c", "0"});
    EXPECT_EQ(single.result, 0);
    EXPECT_EQ(single.blockSize, 4096u);
    EXPECT_EQ(single.output, "Warning: single offload requires -k option. Using default 4096\n");
    // Choosing a CRC64 configuration does not set the width; -crc 64 has to be given as well.
    Validated crc = Validate({"-pcrc", "1"});
    EXPECT_EQ(crc.result, -1);
    EXPECT_NE(crc.output.find("Error: CRC64 configuration requires CRC width of 64.\n"), std::string::npos);
    EXPECT_EQ(Validate({"-pcrc", "1", "-crc", "64"}).result, 0);
}

// Checks what applyProvider writes to the run settings. The three hyl variants for deflate share
// one algorithm and differ in dataFormat alone: 0, 1 and 2.
TEST(DuskpressCommandLine, ProvidersMapToAlgorithmAndFormat)
{
    struct Case {
        const char* provider;
        UINT8 algorithm;
        UINT32 dataFormat;
    } cases[] = {
        {"hyl", HZ_ALGORITHM_DEFLATE, 0},
        {"hylgzip", HZ_ALGORITHM_DEFLATE, 1},
        {"hylgzipext", HZ_ALGORITHM_DEFLATE, 2},
        {"ogzip", HZ_ALGORITHM_SW_DEFLATE, 0},
        {"hyllz4", HZ_ALGORITHM_LZ4, 0},
        {"hylzlib", HZ_ALGORITHM_ZLIB, 0},
    };
    for (const Case& c : cases) {
        Parsed parsed = Parse(WithFiles({"-p", c.provider, "-c", "0"}));
        // ASSERT ends the test here, because the settings compared below mean nothing if the
        // provider was not applied.
        ASSERT_EQ(applyProvider(&parsed.options), 0) << c.provider;
        EXPECT_EQ(runSettings.params.algorithm, c.algorithm) << c.provider;
        EXPECT_EQ(runSettings.params.dataFormat, c.dataFormat) << c.provider;
        // 0x80000000 is 2^31 bytes, or 2 GB, which fits an unsigned 32-bit value but not a signed
        // one.
        EXPECT_EQ(runSettings.params.hwBufferSize, 0x80000000u) << c.provider;
        EXPECT_EQ(runSettings.params.direction, 0u);
    }
    // The -d is needed to get this far: when compressing, the parser already refuses hylms as
    // deprecated. The failure here is -2, unlike the -1 of the parse and the validation.
    Parsed ms = Parse(WithFiles({"-d", "-p", "hylms"}));
    testing::internal::CaptureStdout();
    EXPECT_EQ(applyProvider(&ms.options), -2);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error: MsZip is unsupported format\n");
}

TEST(DuskpressCommandLine, UsageGoesToStandardErrorWithItsLinesInOrder)
{
    testing::internal::CaptureStderr();
    printUsage();
    std::string usage = testing::internal::GetCapturedStderr();
    // Fragments in the order they must appear; several are only the start or the middle of a
    // printed line. The closing quote in 'hylgzip' keeps it from matching 'hylgzipext'.
    const char* lines[] = {"Duskpress: Tool to test compression & decompression\n",
        "Usage: -i <srcFilename> -o <dstFilename> [options]\n", "Required options:\n",
        "    -i srcFilename        Input (source) filename\n", "    -o dstFilename        Output (destination) filename\n",
        "Optional options can be:\n", "    -b [cold|warm]        Use cold buffer or not.\n",
        "    -p providerName       Specifies the provider (implementation).\n", "'hylms'", "'hylgzip'", "'hylgzipext'",
        "'xpress'", "'ogzip'", "'hyllz4'", "    -c chunkSizeInKB      Chunk size, in KB.  Default is 64.\n",
        "    -crc bitWidth         CRC bitwidth. Valid value is 64.\n",
        "                          Not with the provider xpress, which has no CRC64 support.\n",
        "    -pcrc index           CRC64 configuration to use. Valid values are 0 (ECMA-182) or 1 (Rocksoft). Default is 0.\n",
        "                          Not with the provider xpress.\n",
        "    -l compressionLevel   Compression level.  Default is 1.\n", "1 - 9",
        "    -d                    Decompress the input file. Default is to compress.\n",
        "    -x numLines           Print a summary of the inputs and outputs in a\n",
        "    -t numThreads         Creates specified number of threads, splits input\n",
        "    -f cpuFreqInMHz       Specifies the CPU frequency in MHz. If not specified,\n",
        "    -n numIterations      Specifies the number of iterations (allows you to run\n",
        "    -Q                    Test independent threads writing one process using\n",
        "    -k blockSizeInKB      Separate the source data into several blocks of size\n",
        "With the provider xpress, compression takes multiples of 64 only.\n",
        "    -h                    Print this help message.\n", "    -TI                   Print individual thread information.\n",
        "The following are applicable for the providers hyl (all options) and hyllz4 (-FB, -SW and -FT) only:\n",
        "    -j maxOutstandingJobs Maximum number of outstanding jobs (requests) that\n",
        "    -s                    Static compression. Default is dynamic.\n",
        "    -D                    Dynamic compression. This is default.\n",
        "    -FB                   Enable ogzip and LZ4 software fallback.\n",
        "    -SW                   Set software only mode. All operations will be processed in software.\n",
        "Warning: setting both -SW and -FB will result in hylzip returning an error.",
        "    -FT thresSizeInKB     Threshold value for fallback. If the offload size\n"};
    // Where the last fragment was found. Each search starts there, so a line that is present but
    // too early counts as missing. After a miss the position stays put, so the remaining lines are
    // still checked from the last good place.
    size_t at = 0;
    for (const char* line : lines) {
        size_t found = usage.find(line, at);
        EXPECT_NE(found, std::string::npos) << line;
        at = found == std::string::npos ? at : found;
    }
}

// The mask's processors in turn from a cursor that starts at processor 0.
TEST(DuskpressThreads, AffinityMasksGoRoundTheMasksProcessors)
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    UINT32 processors = std::min(info.dwNumberOfProcessors, 62u);
    // Mask 0x5 names processors 0 and 2, so the machine needs at least three for the turns below.
    // The skip also leaves the test at once.
    if (processors < 3) {
        GTEST_SKIP() << "needs 3 processors";
    }
    // The cursor lasts from call to call, so these expectations depend on their order and on each
    // other. Mask 0x5 gives 0x1, then 0x4, and then starts again at 0x1; each result has a single
    // bit set.
    EXPECT_EQ(nextAffinityMask(0x5), 0x1u);
    EXPECT_EQ(nextAffinityMask(0x5), 0x4u);
    EXPECT_EQ(nextAffinityMask(0x5), 0x1u);
    EXPECT_EQ(nextAffinityMask(0x5), 0x4u);
    // Only processors beyond the machine's: processor 0, and the turn goes on where it was.
    EXPECT_EQ(nextAffinityMask((UINT64)1 << processors), 0x1u);
    // After the fallback to processor 0, a full mask gives processor 1.
    EXPECT_EQ(nextAffinityMask(~0ULL), 0x2u);
    // The highest processor counted, to test the wrap at the top. With three processors it is 0x4,
    // so the mask is 0x6: after processor 1 comes processor 2, then the turn goes back round to 1.
    UINT64 last = (UINT64)1 << (processors - 1);
    EXPECT_EQ(nextAffinityMask(last | 0x2), last);
    EXPECT_EQ(nextAffinityMask(last | 0x2), 0x2u);
}

}
