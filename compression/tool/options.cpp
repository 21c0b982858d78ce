// Duskpress's command line: options into ToolOptions and the run settings, the checks after
// parsing, the provider's session parameters and the usage text.
#include "duskpress.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Turns the command line into two records: ToolOptions, which the caller owns, and the global
// runSettings, which the option handlers write directly. initRunSettings has to run before
// parseCommandLine, since it clears runSettings and would wipe whatever the options had stored
// there. Parsing takes the tokens one by one, then applies the rules that depend on several
// options at once. validateOptions then checks sizes, level and CRC settings against each other
// and may fill in a block size. applyProvider reads the finished values and writes direction,
// buffer size, algorithm and format into the session parameters.
RunSettings runSettings;

namespace {

// Largest KB argument whose byte count still fits a signed 32-bit value: 2097151 * 1024 =
// 2147482624, and one KB more would reach 2^31.
#define MAX_KB 2097151
// One below INT_MAX, so that a number readLong has clamped to INT_MAX falls outside the range and
// is refused.
#define MAX_COUNT 2147483646
// Keeps the tick rate within a signed 32-bit value: 2147 MHz is 2,147,000,000 ticks a second,
// while 2148 MHz would pass 2,147,483,647.
#define MAX_MHZ 2147
#define XPRESS_BLOCK 65536
#define MIN_CHUNK 1024
#define MAX_CHUNK 524288

// Names that -p accepts. A new provider needs an entry here and a row in applyProvider's table;
// with the entry alone it parses and then ends in the -2 return there.
const char* const providerNames[] = {"hyl", "hylzlib", "hylgzip", "hylgzipext", "xpress", "ogzip", "hylms", "hyllz4"};

// What the command line recorded beyond the two records, for the rules after the last token.
typedef struct SeenOptions {
    // Set by -k whatever its value, so -k 0 counts as given although options->blockSize stays 0.
    bool blockSize;
    // Tells an explicit -t 1 from the default thread count of 1, which runSettings.threadCount
    // cannot show.
    bool threads;
    bool iterations;
    bool independent; // -Q
} SeenOptions;

// strtol as a 32-bit long reads the text: overflow gives 0x7FFFFFFF or -0x80000000.
long readLong(const char* text, int base)
{
    // Reading stops at the first character that is no digit of the base: "64k" gives 64 and "abc"
    // gives 0. Callers that must tell a bad text from a real zero look at the text themselves.
    long long value = std::strtoll(text, nullptr, base);
    return value > INT_MAX ? INT_MAX : value < INT_MIN ? INT_MIN : (long)value;
}

// A count in Low..High; 0 only when written as 0 (the text begins with '0').
bool readCount(const char* text, long low, long high, long* value)
{
    *value = readLong(text, 10);
    // "abc" reads as 0 but begins with 'a', so it is refused, while "0" and "00" pass. A leading
    // blank or sign before a zero is refused too.
    if (*value == 0 && text[0] != '0') {
        return false;
    }
    // *value is already written when the range check fails, so callers may use it only after a
    // true result.
    return *value >= low && *value <= high;
}

// Compares whole names, unlike option tokens: "hylgz" is not taken for hylgzip.
bool isProviderName(const char* name)
{
    for (const char* known : providerNames) {
        if (std::strcmp(name, known) == 0) {
            return true;
        }
    }
    return false;
}

// The option a token names: the option's name after the lead character, compared over its
// length ("-static" is -s); -n only as it stands.
bool names(const char* token, const char* option)
{
    // Any longer token that begins with n is therefore no option at all, where "-threads" would
    // still count as -t.
    if (std::strcmp(option, "n") == 0) {
        return std::strcmp(token + 1, "n") == 0;
    }
    // Case matters, which keeps -d apart from -D and -t apart from -TI. Since a prefix is enough,
    // callers must test a longer option before a shorter one that begins it. The token must have
    // its lead character, or token + 1 would point past the terminator.
    return std::strncmp(token + 1, option, std::strlen(option)) == 0;
}

// Returns false so that takeArgument can print the range and refuse the argument in one statement.
bool failWithRange(const char* format, int bound)
{
    printf(format, bound);
    return false;
}

// An option without an argument: whether the token is one.
bool takeFlag(const char* token, ToolOptions* options, SeenOptions* seen)
{
    // -s and -D write the same field, so the later of the two on the command line wins.
    HzParams* params = &runSettings.params;
    if (names(token, "s")) {
        params->huffmanHeader = 1;
    } else if (names(token, "D")) {
        params->huffmanHeader = 0;
    } else if (names(token, "d")) {
        options->compress = 0;
    } else if (names(token, "Q")) {
        // Recorded without a check, because -t may still follow; applyRules judges the pair once
        // all tokens are read.
        seen->independent = true;
    } else if (names(token, "FB")) {
        // -FB and -SW each set their own bit and their own init flag, so giving both leaves
        // swFallback at 3 and neither choice hides the other.
        params->swFallback |= 1;
        runSettings.initFlags |= HZ_INIT_HARDWARE_SOFTWARE_BACKUP;
    } else if (names(token, "SW")) {
        params->swFallback |= 2;
        runSettings.initFlags |= HZ_INIT_SOFTWARE_ONLY;
    } else if (names(token, "TI")) {
        runSettings.threadInfo = 1;
    } else {
        // No flag matched and nothing was changed, so the caller goes on to the options that take
        // an argument.
        return false;
    }
    return true;
}

// The order matters because names() matches prefixes: pcrc stands before p and crc before c,
// otherwise "-crc 64" would be read as -c with a chunk size of 64 KB. The usage text's -FT is
// found through F, and -FB never gets this far because takeFlag has already taken it.
const char* const argumentOptions[] = {"pcrc", "p", "i", "o", "l", "crc", "x", "t", "k", "c", "n", "j", "a", "f", "b",
    "F"};

// The option with an argument a token names, or NULL.
const char* argumentOption(const char* token)
{
    for (const char* option : argumentOptions) {
        if (names(token, option)) {
            return option;
        }
    }
    return nullptr;
}

// Takes the argument of an option; false when it is out of the option's range.
bool takeArgument(const char* option, const char* text, ToolOptions* options, SeenOptions* seen)
{
    // Several branches store the value before they check it. That does no harm to a run, because a
    // false result makes parseCommandLine give up with -1.
    HzParams* params = &runSettings.params;
    long value = 0;
    if (std::strcmp(option, "pcrc") == 0) {
        value = readLong(text, 10);
        runSettings.crcConfigIndex = (INT32)value;
        return value == 0 || value == 1;
    }
    if (std::strcmp(option, "p") == 0) {
        // The pointer is kept, not the text, as with -i and -o below, so the token array must live
        // as long as the options are used.
        options->provider = text;
        return isProviderName(text);
    }
    if (std::strcmp(option, "i") == 0 || std::strcmp(option, "o") == 0) {
        (option[0] == 'i' ? options->input : options->output) = text;
        // A leading '-' means the file name was left out and the next option stands in its place,
        // as in "-i -o out". A file whose name really begins with '-' has to be given with a path,
        // such as "./-x".
        return text[0] != '-';
    }
    if (std::strcmp(option, "l") == 0) {
        // The comma expression stores the level only when it is in range and then yields true; the
        // branches for -k, -n, -j and -F work the same way. Level limits are checked later, in
        // validateOptions, and only for compression.
        return readCount(text, 0, MAX_COUNT, &value) && (params->level = (UINT32)value, true);
    }
    if (std::strcmp(option, "crc") == 0) {
        runSettings.crcWidth = (INT32)readLong(text, 10);
        return runSettings.crcWidth == 64;
    }
    if (std::strcmp(option, "x") == 0) {
        value = readLong(text, 10);
        options->csvLines = (UINT32)value;
        return value == 1 || value == 2;
    }
    if (std::strcmp(option, "t") == 0) {
        value = readLong(text, 10);
        seen->threads = true;
        // The range message is kept for real numbers: a written 0, or a count above the limit.
        // Text without digits, negative numbers and clamped overflows skip it and are refused by
        // the return below.
        if ((value == 0 && text[0] == '0') || (value > DUSKPRESS_MAX_THREADS && value <= MAX_COUNT)) {
            return failWithRange("Invalid number of threads, valid range is between 1 and %u\n",
                DUSKPRESS_MAX_THREADS);
        }
        runSettings.threadCount = (INT32)value;
        return value >= 1 && value <= DUSKPRESS_MAX_THREADS;
    }
    if (std::strcmp(option, "k") == 0) {
        seen->blockSize = true;
        return readCount(text, 0, MAX_KB, &value) && (options->blockSize = (UINT32)value * 1024, true);
    }
    if (std::strcmp(option, "c") == 0) {
        value = readLong(text, 10);
        // Just the size limit is checked here. Which sizes a provider takes depends on -p, which
        // may come later, so chunkSizeValid decides that after parsing.
        runSettings.chunkSize = (UINT32)value * 1024;
        return value >= 0 && value <= MAX_KB;
    }
    if (std::strcmp(option, "n") == 0) {
        seen->iterations = true;
        return readCount(text, 0, MAX_COUNT, &value) && (options->iterations = (INT32)value, true);
    }
    if (std::strcmp(option, "j") == 0) {
        return readCount(text, 0, MAX_COUNT, &value) && (params->maxJobs = (UINT32)value, true);
    }
    if (std::strcmp(option, "a") == 0) {
        value = readLong(text, 16);
        runSettings.affinityMask = (UINT64)(INT64)value;
        // Both ends are what readLong returns for an overflow, so they are refused: "ff" gives the
        // mask 255, but 7FFFFFFF and anything larger fails.
        return value != INT_MAX && value != INT_MIN;
    }
    if (std::strcmp(option, "f") == 0) {
        if (!readCount(text, 0, MAX_MHZ, &value)) {
            return false;
        }
        // -f 2000 gives 2,000,000,000 ticks a second and selects the cycle counter. -f 0 leaves
        // the rate at 0, which applyRules replaces with the performance counter's own rate.
        options->ticksPerSecond = (UINT64)value * 1000000;
        runSettings.cycleCounter = value != 0;
        return true;
    }
    if (std::strcmp(option, "b") == 0) {
        options->cold = std::strcmp(text, "cold") == 0;
        return options->cold || std::strcmp(text, "warm") == 0;
    }
    // Reached for F alone, the one name in argumentOptions without a branch above. A name added to
    // that table without its own branch would end up here and set the fallback threshold.
    return readCount(text, 0, MAX_KB, &value) && (params->inputSizeThreshold = (UINT32)value * 1024, true);
}

bool failAfterParse(const char* message)
{
    printf("%s", message);
    return false;
}

// What the XPRESS provider cannot do is refused before anything is set up or written: it has no
// CRC-64 calls, and a stream carries a trailer only behind its last block, so every call but the
// last must compress whole 64 KB blocks.
bool xpressOptionsValid(const ToolOptions* options)
{
    // The other providers pass untouched, so applyRules can call this without looking at the
    // provider first.
    if (std::strcmp(options->provider, "xpress") != 0) {
        return true;
    }
    if (runSettings.crcWidth != 0) {
        return failAfterParse("Error: Option -crc cannot be used with provider xpress: it has no CRC64 support.\n");
    }
    if (runSettings.crcConfigIndex != 0) {
        return failAfterParse("Error: Option -pcrc cannot be used with provider xpress: it has no CRC64 support.\n");
    }
    // -k 96 is 98304 bytes and leaves 32768 over, so it is refused; -k 128 passes. Without -k the
    // block size is 0, which also passes, and decompression is not bound by this rule.
    if (options->compress && options->blockSize % XPRESS_BLOCK != 0) {
        return failAfterParse("Error: Option -k must be a multiple of 64 with provider xpress when compressing.\n");
    }
    return true;
}

// The chunk size is a session's buffer size: a power of two from 1 KB to 512 KB, or 0 for the whole
// input; the xpress provider frames 64 KB blocks only.
bool chunkSizeValid(const ToolOptions* options)
{
    UINT32 chunk = runSettings.chunkSize;
    if (std::strcmp(options->provider, "xpress") == 0) {
        // This also refuses -c 0, the whole-input mode. The default of 65536 from initRunSettings
        // passes, so xpress needs no -c at all.
        if (chunk != XPRESS_BLOCK) {
            printf("Error: Chunk size %u KB not supported by provider xpress: its blocks hold 64 KB.\n", chunk / 1024);
            return false;
        }
        return true;
    }
    // A power of two shares no bit with the number below it: 65536 & 65535 is 0, but for 96 KB,
    // 98304 & 98303 is 65536, so it is refused. Zero is let through first, since it would fail the
    // minimum.
    if (chunk != 0 && (chunk < MIN_CHUNK || chunk > MAX_CHUNK || (chunk & (chunk - 1)) != 0)) {
        printf("Error: Chunk size %u KB not supported: the session library takes a power of two from 1 to 512 KB, or "
               "0 for the whole input.\n", chunk / 1024);
        return false;
    }
    return true;
}

// The rules after the last token, in order.
bool applyRules(ToolOptions* options, const SeenOptions* seen)
{
    if (std::strcmp(options->provider, "hylms") == 0 && options->compress) {
        return failAfterParse("Error: Support for compression with MSZIP provider deprecated from Release 1.4. Only "
                              "decompression supported\n");
    }
    if (seen->independent && !seen->threads) {
        return failAfterParse("Error: Option -Q cannot be used without option -t.\n");
    }
    // -n without -TI has no such limit beyond MAX_COUNT.
    if (seen->iterations && runSettings.threadInfo && options->iterations > DUSKPRESS_MAX_STATS_ITERATIONS) {
        printf("Invalid number of Iterations when -TI option is used, valid range is between 1 and %u\n",
            DUSKPRESS_MAX_STATS_ITERATIONS);
        return false;
    }
    // -k alone turns on the threaded run, even with the default single thread.
    if (seen->blockSize) {
        options->threaded = 1;
    }
    if (seen->threads) {
        options->threaded = 1;
        // With neither -Q nor -k, -t 4 is refused and -t 1 runs unthreaded. With either of them,
        // as in "-k 64 -t 4", the thread count stands and the run stays threaded.
        if (!seen->independent && !seen->blockSize) {
            if (runSettings.threadCount != 1) {
                return failAfterParse("Error: Multithreaded operations cannot be used without -Q.\n");
            }
            options->threaded = 0;
        }
    }
    if (options->input == nullptr || options->output == nullptr) {
        return failAfterParse("Error: Invalid src/dst filename specified.\n");
    }
    if (!xpressOptionsValid(options)) {
        return false;
    }
    // The compare covers the whole name, so hylgzipext keeps its threads and blocks. These options
    // are overridden with a warning rather than refused, and parsing still succeeds.
    if (std::strcmp(options->provider, "hylgzip") == 0 && !options->compress
        && (seen->blockSize || seen->threads || seen->independent)) {
        runSettings.threadCount = 1;
        options->threaded = 0;
        // With -c 0 the block size is kept, because validateOptions would otherwise see both sizes
        // at 0 and put its default in place of the size the user gave.
        if (runSettings.chunkSize != 0) {
            options->blockSize = 0;
        }
        printf("Warning: Unsupported operation. When hylgzip provider is\nbeing used, options -k -t -Q are not "
                    "supported. The\noperation will be executed in a single thread with SW\nOGZIP decompressor. The "
                    "input size is limited to 1GB.\n");
    }
    // readCount lets -n 0 through, and here it becomes a single run.
    if (options->iterations == 0) {
        options->iterations = 1;
    }
    // The rate and the clock must belong together: the performance counter's frequency is stored
    // along with cycleCounter 0, so ticks are never divided by the rate of the other counter.
    if (options->ticksPerSecond == 0) {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        options->ticksPerSecond = (UINT64)frequency.QuadPart;
        runSettings.cycleCounter = 0;
    }
    return true;
}

void failOn(const char* token)
{
    // The token is null when the very first token is bad, as no option has been accepted yet; then
    // the usage text appears alone.
    if (token != nullptr) {
        printf("Error: Invalid option/parameter in %s. Please refer to the commandline usage and try again.\n",
            token);
    }
    printUsage();
}

} // namespace

int initRunSettings(void)
{
    std::memset(&runSettings, 0, sizeof(runSettings));
    runSettings.threadCount = 1;
    runSettings.chunkSize = 65536;
    int status = hzGetDefaultParams(&runSettings.params);
    // Whatever the library's default is, software fallback starts off, so its bits come from -FB
    // and -SW alone.
    runSettings.params.swFallback = 0;
    // The thread count and chunk size are set even when the library call fails, so the caller has
    // to look at the status to learn of it.
    return status;
}

// Returns 0 when the options are ready, 1 after -h, -1 after a reported error and
// ERROR_INVALID_PARAMETER without a record to fill. The first token is already read as an option,
// so the program name must not be among them.
int parseCommandLine(int count, char** tokens, ToolOptions* options)
{
    if (options == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::memset(options, 0, sizeof(*options));
    options->provider = "hyl";
    options->compress = 1;
    options->iterations = 1;
    SeenOptions seen = {};
    const char* lastOption = nullptr;
    for (int i = 0; i < count; i++) {
        const char* token = tokens[i];
        // A stray word is reported by the last accepted option, where the mistake probably began:
        // in "-i a b" the message names -i, not b.
        if (token[0] != '-' && token[0] != '/' && token[0] != '\\') {
            failOn(lastOption);
            return -1;
        }
        // Tested before the other options, so help ends parsing at once and skips the rules. An
        // error in an earlier token still comes first.
        if (names(token, "h")) {
            printUsage();
            return 1;
        }
        const char* option = nullptr;
        if (!takeFlag(token, options, &seen)) {
            option = argumentOption(token);
            if (option == nullptr) {
                failOn(lastOption);
                return -1;
            }
            // The count is tested first, so an option at the end of the line never reads past the
            // array. Both failures name the option itself, not its argument.
            if (i + 1 == count || !takeArgument(option, tokens[i + 1], options, &seen)) {
                failOn(token);
                return -1;
            }
            // Steps over the argument, which would otherwise be read as an option on the next
            // pass.
            i++;
        }
        lastOption = token;
    }
    // The rules wait until here because options may come in any order, such as -Q before -t.
    if (!applyRules(options, &seen)) {
        printUsage();
        return -1;
    }
    return 0;
}

int validateOptions(ToolOptions* options)
{
    // Failures are collected instead of returned at once, so a single run shows the user every
    // wrong setting.
    bool failed = false;
    // -k 32 with the default 64 KB chunk fails, as 32768 is below 65536. A block size of 0 means
    // none was set, and a chunk size of 0 lets any block size pass.
    if (options->blockSize != 0 && options->blockSize < runSettings.chunkSize) {
        printf("Error: Invalid chunk size! Please specify a valid chunk size <= block size.\n");
        failed = true;
    }
    UINT32 level = runSettings.params.level;
    if (options->compress && (level < DUSKPRESS_MIN_LEVEL || level > DUSKPRESS_MAX_LEVEL)) {
        printf("Error: Compression level not supported. Please specify a value between %d - %d.\n",
            DUSKPRESS_MIN_LEVEL, DUSKPRESS_MAX_LEVEL);
        failed = true;
    }
    // The one place here that changes the options: whole-input mode needs a block size, so a
    // default is filled in with a warning and the check does not fail.
    if (runSettings.chunkSize == 0 && options->blockSize == 0) {
        printf("Warning: single offload requires -k option. Using default %d\n", DUSKPRESS_SINGLE_OFFLOAD_BLOCK);
        options->blockSize = DUSKPRESS_SINGLE_OFFLOAD_BLOCK;
    }
    if (!chunkSizeValid(options)) {
        failed = true;
    }
    // Catches -pcrc 1 without -crc 64. Configuration 0 is also the value when -pcrc is absent, so
    // it needs no width.
    if (runSettings.crcConfigIndex != 0 && runSettings.crcWidth != 64) {
        printf("Error: CRC64 configuration requires CRC width of 64.\n");
        failed = true;
    }
    if (failed) {
        printf("Error: Parameters are not correct.\n");
        return -1;
    }
    return 0;
}

// Needs the parsed options and the final chunk size, so it belongs after parsing and validation.
// Returns 0, or -2 for a provider without a row in the table.
int applyProvider(const ToolOptions* options)
{
    static const struct {
        const char* name;
        UINT8 algorithm;
        // When false, dataFormat keeps the value it already has. The rows hyl, hylgzip and
        // hylgzipext share one algorithm and differ just in their format, 0, 1 and 2.
        bool setsFormat;
        UINT32 dataFormat;
    } mapping[] = {
        {"hyl", HZ_ALGORITHM_DEFLATE, true, 0},
        {"hylzlib", HZ_ALGORITHM_ZLIB, false, 0},
        {"hylgzip", HZ_ALGORITHM_DEFLATE, true, 1},
        {"hylgzipext", HZ_ALGORITHM_DEFLATE, true, 2},
        {"xpress", HZ_ALGORITHM_XPRESS, false, 0},
        {"ogzip", HZ_ALGORITHM_SW_DEFLATE, true, 0},
        {"hyllz4", HZ_ALGORITHM_LZ4, false, 0},
    };
    HzParams* params = &runSettings.params;
    params->direction = options->compress ? 0 : 1;
    // A chunk size of 0 stands for the whole input on the command line, but the session expects
    // HZ_WHOLE_INPUT for that.
    params->hwBufferSize = runSettings.chunkSize != 0 ? runSettings.chunkSize : HZ_WHOLE_INPUT;
    for (const auto& entry : mapping) {
        if (std::strcmp(options->provider, entry.name) == 0) {
            params->algorithm = entry.algorithm;
            if (entry.setsFormat) {
                params->dataFormat = entry.dataFormat;
            }
            return 0;
        }
    }
    // hylms is accepted by -p but has no row above, so it ends up here.
    printf("Error: MsZip is unsupported format\n");
    return -2;
}

void printUsage(void)
{
    // The text is a format string whose two %d take the level limits at the end, so a literal
    // percent sign added to it must be written as %%. It goes to stderr, while the error messages
    // before it go to stdout.
    fprintf(stderr,
        "Duskpress: Tool to test compression & decompression\n"
        "Usage: -i <srcFilename> -o <dstFilename> [options]\n"
        "Required options:\n"
        "    -i srcFilename        Input (source) filename\n"
        "    -o dstFilename        Output (destination) filename\n"
        "Optional options can be:\n"
        "    -b [cold|warm]        Use cold buffer or not.\n"
        "    -p providerName       Specifies the provider (implementation).\n"
        "                          'hyl'        hardware deflate (default)\n"
        "                          'hylzlib'    hardware zlib\n"
        "                          'hylms'      MS-ZIP (deprecated, decompression only)\n"
        "                          'hylgzip'    hardware gzip; when decompressing, -k -t -Q cannot be\n"
        "                                       used: the run is single-threaded in software (ogzip),\n"
        "                                       limited to 1GB and one iteration\n"
        "                          'hylgzipext' hardware gzip with the extra field\n"
        "                          'xpress'     Windows Compression API (XPRESS)\n"
        "                          'ogzip'      software deflate\n"
        "                          'hyllz4'     hardware LZ4\n"
        "    -c chunkSizeInKB      Chunk size, in KB.  Default is 64.\n"
        "                          Files are divided into chunks of this size, each compressed on its\n"
        "                          own without state between chunks; decompression must use the chunk\n"
        "                          size the data was compressed with.\n"
        "    -crc bitWidth         CRC bitwidth. Valid value is 64.\n"
        "                          Not with the provider xpress, which has no CRC64 support.\n"
        "    -pcrc index           CRC64 configuration to use. Valid values are 0 (ECMA-182) or 1 (Rocksoft). "
        "Default is 0.\n"
        "                          Not with the provider xpress.\n"
        "    -l compressionLevel   Compression level.  Default is 1.\n"
        "                          Ranges from %d - %d; lower values compress less in less time.\n"
        "    -d                    Decompress the input file. Default is to compress.\n"
        "    -x numLines           Print a summary of the inputs and outputs in a\n"
        "                          comma-separated form: 1 for data only, 2 to include a header.\n"
        "    -t numThreads         Creates specified number of threads, splits input\n"
        "                          among them; more than one thread requires -Q.\n"
        "    -f cpuFreqInMHz       Specifies the CPU frequency in MHz. If not specified,\n"
        "                          the frequency is measured: runs are timed with the performance\n"
        "                          counter at its own rate; with -f, with the processor's cycle counter.\n"
        "    -n numIterations      Specifies the number of iterations (allows you to run\n"
        "                          the operation several times). Default is 1.\n"
        "    -Q                    Test independent threads writing one process using\n"
        "                          one session, one copy of the input and one output file per thread;\n"
        "                          requires -t.\n"
        "    -k blockSizeInKB      Separate the source data into several blocks of size\n"
        "                          blockSizeInKB, one library call each; -k implies -Q.\n"
        "                          With the provider xpress, compression takes multiples of 64 only.\n"
        "    -h                    Print this help message.\n"
        "    -TI                   Print individual thread information.\n"
        "                          At most 64 threads and 20 iterations.\n"
        "The following are applicable for the providers hyl (all options) and hyllz4 (-FB, -SW and -FT) only:\n"
        "    -j maxOutstandingJobs Maximum number of outstanding jobs (requests) that\n"
        "                          may be in flight at once. Default is 30.\n"
        "    -s                    Static compression. Default is dynamic.\n"
        "    -D                    Dynamic compression. This is default.\n"
        "    -FB                   Enable ogzip and LZ4 software fallback.\n"
        "    -SW                   Set software only mode. All operations will be processed in software.\n"
        "                          Warning: setting both -SW and -FB will result in hylzip returning an error.\n"
        "                          With hylzlib too: its zlib blocks are then written and read in software.\n"
        "    -FT thresSizeInKB     Threshold value for fallback. If the offload size\n"
        "                          is smaller than the threshold, the software provider is used.\n",
        DUSKPRESS_MIN_LEVEL, DUSKPRESS_MAX_LEVEL);
}
