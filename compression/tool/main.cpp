// Duskpress's entry: the command line, the session, the input, the single or threaded run, the
// summary and the output, and the clean-up of everything on every path.
#include "duskpress.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

#define DESTINATION_PAGE 4096
#define WHOLE_INPUT_MAX 0x40000000U
// The result of a failed blockwise pass, of a threaded run whose thread reported a positive error,
// and of a run refused for a missing device. It is negative and within exitStatus's range, so the
// process ends with it unchanged.
#define FAILED_PASS (-2)

// What one run holds, released by endRun whatever happened.
typedef struct Run {
    // Starts zeroed with the rest of the record; endRun goes by session.internal to tell whether
    // there is library state to end and release.
    HzSession session;
    UINT8* src;
    UINT32 len;
    UINT8* dst;
    // The room of every destination buffer, single or per thread. It is a capacity: the bytes
    // really produced are in dstLen or outSize.
    UINT32 dstSize;
    OutputFile output;
    int threads; // records of threadRecords in use
    // Set before the list is allocated, so that endRun also frees a list whose allocation failed
    // part way.
    bool crcList;
    bool xpress; // the tool's own session over the Compression API
    // Set only once the set-up has succeeded; endRun needs it to choose between closing an xpress
    // session and ending a library session.
    bool setUp;
} Run;

// What the passes hand to the summary.
typedef struct Summary {
    // For a single run this spans the whole loop, with the preparation of the destination between
    // calls; for a threaded run it is the elapsed time runThreadedOp reports. The throughput of
    // the summary and the report rests on it.
    double totalMs;   // G
    double singleMs;  // the single run's sum of call times
    UINT32 uncompressed;
    UINT32 blocks;
    // Multiplies the throughput, since each thread works through its own copy of the whole input.
    int threadsUsed;
    double ratio;
    UINT32 inSize;
    UINT32 outSize;
} Summary;

// Prints and gives -1, so that a caller can report and leave in one statement. The text is used as
// a printf format: a percent sign in it would need doubling, or would take name as its argument.
int fail(const char* format, const char* name = nullptr)
{
    printf(format, name);
    return -1;
}

// A file the run cannot use, named with the system's reason.
int failFile(const char* message, const char* name, int error)
{
    printf("%s: %s: %s\n", message, name, std::strerror(error));
    return -1;
}

// What a name that is no regular file stands for.
const char* fileKind(const char* name)
{
    // The error_code overload keeps a failed query from throwing; such a name then falls to the
    // default case. A regular file would land there too, which is why readInput asks only after
    // ruling one out.
    std::error_code error;
    switch (fs::status(name, error).type()) {
    case fs::file_type::directory: return "a directory";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    case fs::file_type::fifo: return "a pipe";
    case fs::file_type::socket: return "a socket";
    default: return "no file";
    }
}

// Room for a compression: 1.3 times the input, rounded up to the next count of 32768-byte pieces,
// each given 12 bytes more. For 100000 bytes t is 130000, which holds 3 whole pieces, so the
// result is 4 * 32780 = 131120. One piece is added even when t divides evenly, so the result is
// never 0.
UINT32 compressedDestinationSize(UINT32 len)
{
    UINT32 t = (UINT32)((double)len * 1.3);
    return (t / 32768 + 1) * 32780;
}

// The most a compression of the largest input writes: what the tool compresses it decompresses,
// so this bounds both a compressed input and a destination.
UINT32 largestDestination(void)
{
    // The largest input is one byte below the 1 gigabyte limit. For it t is 1395864369, which
    // gives 42599 pieces and 1396395220 bytes; this still fits a UINT32, and an int where a size
    // is printed as one.
    return compressedDestinationSize(DUSKPRESS_MAX_INPUT - 1);
}

// The ticks become a double before the multiplication, so a long run cannot overflow 64 bits. At
// 10000000 ticks per second, 25000 ticks are 2.5 ms.
double ticksToMs(UINT64 ticks, const ToolOptions* options)
{
    return (double)ticks * 1000 / (double)options->ticksPerSecond;
}

// Checks kind and size before it allocates or opens anything, then reads the file in one call. On
// failure it leaves src allocated and closes only its own file handle; endRun frees the buffer.
int readInput(const ToolOptions* options, Run* run)
{
    struct stat status;
    int statResult = stat(options->input, &status);
    if (statResult != 0) {
        fprintf(stderr, "Error: Unable to get state of input file: %s: %s\n", options->input, std::strerror(errno));
        return statResult;
    }
    // A device or a pipe has no size to read it by: it would read as empty, or never end.
    if ((status.st_mode & S_IFMT) != S_IFREG) {
        printf("Error: Input file is no regular file: %s is %s\n", options->input, fileKind(options->input));
        return -1;
    }
    // Compared as 64 bits, before the size is narrowed to a UINT32 below: a file of 4 gigabytes
    // and 5 bytes would otherwise pass as one of 5 bytes.
    if (options->compress && (UINT64)status.st_size >= DUSKPRESS_MAX_INPUT) {
        return fail("Error: Input file size over 1 gigabyte limit\n");
    }
    if (!options->compress && (UINT64)status.st_size > largestDestination()) {
        printf("Error: Compressed input file size over %u bytes limit, the most a compression of an input under "
               "1 gigabyte writes\n", largestDestination());
        return -1;
    }
    if (status.st_size == 0) {
        return fail("Error: Input file size is 0 bytes\n");
    }
    UINT32 size = (UINT32)status.st_size;
    run->src = (UINT8*)hzAllocBuffer(size, 0, 0);
    if (run->src == nullptr) {
        return fail("Error: Failed to allocate srcBuffer\n");
    }
    FILE* input = std::fopen(options->input, "rb");
    if (input == nullptr) {
        return failFile("Error: Failed to open input file", options->input, errno);
    }
    printf("Duskpress: Tool to test compression & decompression\n");
    printf("Reading input file: %s (%d Bytes)\n", options->input, (int)size);
    // Cleared so that a value left by an earlier call is not reported as the reason of a read
    // error.
    errno = 0;
    run->len = (UINT32)std::fread(run->src, 1, size, input);
    // Whole means exactly the size stat gave: a short read shows a file that shrank, and one more
    // byte after the last shows a file that grew. The fgetc must hit the end without an error to
    // count.
    bool whole = run->len == size && std::fgetc(input) == EOF && !std::ferror(input);
    // Taken before fclose, which may change errno and after which the stream can no longer be
    // asked. An error of 0 leaves the change of size as the explanation.
    int error = std::ferror(input) ? errno : 0;
    std::fclose(input);
    if (!whole && error != 0) {
        return failFile("Error: Failed to read input file whole", options->input, error);
    }
    if (!whole) {
        printf("Error: Failed to read input file whole: %s: it changed size while it was read\n", options->input);
        return -1;
    }
    return 0;
}

// A warm destination has its pages present before the calls are timed.
void touchPages(UINT8* buffer, UINT32 size)
{
    // One write in each 4096 bytes is enough to make a page of that size present. The sizes passed
    // here stay below largestDestination, or equal it, so the index cannot wrap around.
    for (UINT32 i = 0; i < size; i += DESTINATION_PAGE) {
        buffer[i] = 0;
    }
}

// Each thread's own copy of the input.
int prepareThreadSources(const ToolOptions* options, Run* run)
{
    // Set before the first allocation, so that endRun goes through the records even when a later
    // thread's buffer cannot be had.
    run->threads = runSettings.threadCount;
    for (int i = 0; i < run->threads; i++) {
        threadRecords[i] = {};
        threadRecords[i].src = (UINT8*)hzAllocBuffer(run->len, 0, 0);
        if (threadRecords[i].src == nullptr) {
            printf("Error: Failed to allocate src buffer for thread %d\n", i);
            return -1;
        }
        std::memcpy(threadRecords[i].src, run->src, run->len);
        threadRecords[i].srcLen = run->len;
    }
    return 0;
}

// A thread's output file: the output name and the thread number.
bool threadOutputName(const ToolOptions* options, int thread, char (&name)[DUSKPRESS_NAME_BUFFER])
{
    // snprintf returns the length the full name would have, so a result of 512 or more means it
    // was cut. A cut name could lose the thread number and make threads share one file, hence the
    // refusal.
    int length = snprintf(name, sizeof(name), "%s%d", options->output, thread);
    return length >= 0 && (size_t)length < sizeof(name);
}

// Each thread's destination and output file, named after the output and the thread number.
int prepareThreadDestinations(const ToolOptions* options, Run* run)
{
    for (int i = 0; i < run->threads; i++) {
        ThreadRecord* record = &threadRecords[i];
        record->dst = (UINT8*)hzAllocBuffer(run->dstSize, 0, 0);
        if (record->dst == nullptr) {
            printf("Error: Failed to allocate dst buffer for thread %d\n", i);
            return -1;
        }
        touchPages(record->dst, run->dstSize);
        // dstCapacity keeps the room, while dstLen, which starts equal to it, holds the thread's
        // output length once the run is over.
        record->dstLen = record->dstCapacity = run->dstSize;
        char name[DUSKPRESS_NAME_BUFFER];
        if (!threadOutputName(options, i, name)) {
            printf("Error: Output file name too long for thread %d: %s\n", i, options->output);
            return -1;
        }
        if (!openOutput(&record->output, name)) {
            return failFile("Error: Failed to open output file", name, errno);
        }
    }
    return 0;
}

// The destination size; 0 after the walk's message for a compressed input it cannot size.
UINT32 destinationSize(ToolOptions* options, Run* run, bool chunkWasZero)
{
    if (options->compress) {
        // Compression is sized by a bound on the input length alone; the content is not looked at.
        // For decompression the size comes from calcDecompSize walking the compressed data, with
        // the chunk size that prepareAndRun has settled by then.
        return compressedDestinationSize(run->len);
    }
    if (chunkWasZero && runSettings.params.dataFormat == 1) {
        options->blockSize = 0;
        printf("GZIP decompression using software.\n");
    }
    return calcDecompSize(&runSettings.params, runSettings.chunkSize, run->src, run->len);
}

void printCsvHeader(const ToolOptions* options)
{
    // The three block columns appear under the same condition as in printCsvLine, whose block
    // count is 0 only when the block size is. A change to one needs the same change in the other,
    // or the columns shift.
    if (options->blockSize != 0) {
        printf("msecs/blk, block count, block size, ");
    }
    printf("msecs, Mbps, ratio, provider, lvl, dir, huffType, file, KB, jobs, threads, cpu, File Sz In (Bytes), "
                "File Sz Out (Bytes)\n");
}

// A name as one CSV field: one that holds a separator, a quote or a line end goes in quotes, with
// its quotes doubled.
void printCsvName(const char* name)
{
    // Most names need no quoting and go out as they are. A name such as a"b,c is written as
    // "a""b,c", so that a CSV reader gives back the original.
    if (std::strpbrk(name, ",\"\r\n") == nullptr) {
        printf("%s", name);
        return;
    }
    putchar('"');
    for (const char* at = name; *at != 0; at++) {
        if (*at == '"') {
            putchar('"');
        }
        putchar(*at);
    }
    putchar('"');
}

void printCsvLine(const ToolOptions* options, double timeMs, int blocks, double mbps, double ratio, UINT32 len,
    UINT32 dstLen)
{
    const HzParams* params = &runSettings.params;
    if (options->blockSize != 0 && blocks != 0) {
        // Averages the time of this one iteration over its calls, while printSummary averages over
        // all iterations.
        printf("%.3f, %u, %u, ", timeMs / blocks, (UINT32)blocks, options->blockSize);
    }
    printf("%.3f, %.1f, %.1f, %s, %u, %s, %s, ", timeMs, mbps, ratio * 100, options->provider, params->level,
        options->compress ? "comp" : "decomp", params->huffmanHeader == 1 ? "static" : "dynamic");
    printCsvName(options->input);
    // The chunk size is printed in whole KB, rounded down, and the load is the latest sample:
    // singleRun calls sampleLoad before it prints the line.
    printf(", %d, %u, %d, %ld, ", (int)(runSettings.chunkSize / 1024), params->maxJobs, runSettings.threadCount,
        processorLoad());
    printf("%u, %u\n", len, dstLen);
}

// Each LZ4 block is given the chunk size as room: a frame whose blocks may be larger does not fit.
void explainFailedDecompression(const ToolOptions* options, const Run* run)
{
    // Speaks up only for a failed LZ4 decompression whose frame allows blocks above the chunk
    // size. With 4194304-byte blocks and a chunk size of 65536 it reports 4096 KB against 64 KB;
    // in other cases it stays silent and the caller's own message stands alone.
    UINT32 maximum = lz4FrameBlockMaximum(run->src, run->len);
    if (!options->compress && runSettings.params.algorithm == HZ_ALGORITHM_LZ4 && maximum > runSettings.chunkSize) {
        printf("Error: The LZ4 frame's blocks hold up to %u KB, the provider reads blocks of at most %u KB, the chunk "
               "size (-c, at most 512)\n", maximum / 1024, runSettings.chunkSize / 1024);
    }
}

// Runs the iterations one after another over the same input and leaves the last one's destination
// in run->dst for writeOutput. Start is the tick count from before the loop, used for totalMs;
// each iteration's own time goes into singleMs. The first failing iteration ends the run.
int singleRun(ToolOptions* options, Run* run, Summary* summary, UINT64 start)
{
    int blocks = 1;
    summary->singleMs = 0;
    for (int i = 0; i < options->iterations; i++) {
        // Goes in as the room and comes back as the bytes produced, so each iteration has to start
        // again from the full size; otherwise the second would be given only the first one's
        // output length.
        UINT32 dstLen = run->dstSize;
        // A cold run gets a fresh buffer per iteration that this code has not touched, so the cost
        // of first touching its pages falls inside the timed call. A warm run clears the existing
        // buffer before the clock is read.
        if (options->cold) {
            run->dst = (UINT8*)hzAllocBuffer(run->dstSize, 0, 0);
            if (run->dst == nullptr) {
                return fail("Error: Failed to allocate dstBuffer\n");
            }
        } else {
            std::memset(run->dst, 0, run->dstSize);
        }
        UINT64 t0 = readTicks();
        if (options->blockSize != 0) {
            blocks = performOpChunked(options->compress, &run->session, options->blockSize, run->src, run->len,
                run->dst, &dstLen, 0, i);
            // A failed pass returns its number of calls negated. 0 is treated as a failure too,
            // since no call was made and there is no output to report.
            if (blocks <= 0) {
                explainFailedDecompression(options, run);
                printf("Output data will be discarded\n");
                printf("error during operation, error code %d\n", FAILED_PASS);
                return FAILED_PASS;
            }
        } else {
            int status = performOp(options->compress, &run->session, run->src, run->len, run->dst, &dstLen, i);
            if (status != 0) {
                explainFailedDecompression(options, run);
                printf("error during operation, error code %d\n", status);
                return status;
            }
        }
        UINT64 t1 = readTicks();
        sampleLoad();
        // The buffer of the last iteration is kept, because writeOutput writes from it and endRun
        // frees it. The pointer is cleared after each earlier free so that endRun cannot free the
        // same buffer twice if the next allocation fails.
        if (options->cold && i + 1 < options->iterations) {
            hzFreeBuffer(run->dst);
            run->dst = nullptr;
        }
        double timeMs = ticksToMs(t1 - t0, options);
        summary->singleMs += timeMs;
        double ratio = (double)dstLen / run->len;
        UINT32 uncompressed = options->compress ? run->len : dstLen;
        // Bits over milliseconds times 1000 are megabits per second: 1000000 bytes in 10 ms give
        // 8000000 / 10000 = 800. A time of 0, from a call shorter than one tick, gives 0 rather
        // than a division by zero.
        double mbps = timeMs == 0 ? 0.0 : (double)uncompressed * 8 / (timeMs * 1000);
        if (options->csvLines != 0) {
            printCsvLine(options, timeMs, options->blockSize != 0 ? blocks : 0, mbps, ratio, run->len, dstLen);
        }
        // Overwritten by each iteration, so the summary describes the last one; only singleMs adds
        // up over all of them.
        summary->uncompressed = uncompressed;
        summary->ratio = ratio;
        summary->inSize = run->len;
        summary->outSize = dstLen;
    }
    summary->totalMs = ticksToMs(readTicks() - start, options);
    summary->blocks = (UINT32)blocks;
    summary->threadsUsed = 1;
    return 0;
}

// Hands the prepared threadRecords to runThreadedOp and builds the summary from what the threads
// left in them. Sizes are taken from thread 0, since every thread is given the same input.
int threadedRun(ToolOptions* options, Run* run, Summary* summary)
{
    UINT64 elapsed = 0;
    int result = runThreadedOp(options->compress, &run->session, options->blockSize, options->iterations, &elapsed);
    if (result != 0) {
        explainFailedDecompression(options, run);
        printf("One or more threads exited unexpectedly. See previous messages for details.\n");
        // A thread's failed pass ends the run as a single run's does, whichever thread and block it was.
        return result < 0 ? result : FAILED_PASS;
    }
    printf("All threads completed as Expected.\n");
    summary->totalMs = ticksToMs(elapsed, options);
    ThreadRecord* first = &threadRecords[0];
    summary->uncompressed = options->compress ? run->len : first->dstLen;
    if (summary->uncompressed == 0) {
        return fail("Error: Failed to retrieve uncompressedBufferSize.\n");
    }
    if (options->iterations < 1) {
        return fail("Error: numIterations is less than 1.\n");
    }
    summary->blocks = (UINT32)(((UINT64)summary->uncompressed + options->blockSize - 1) / options->blockSize);
    if (summary->blocks == 0) {
        return fail("Error: Failed to calculate threads.\n");
    }
    summary->threadsUsed = runSettings.threadCount;
    if (options->compress) {
        double produced = 0;
        for (int i = 0; i < run->threads; i++) {
            produced += threadRecords[i].dstLen;
        }
        // The mean ratio over the threads: with two threads producing 400 and 600 bytes from 1000
        // bytes each, 1000 / 1000 / 2 = 0.5. The sum is a double, as 64 outputs together can
        // exceed 32 bits.
        summary->ratio = produced / first->srcLen / run->threads;
    } else {
        summary->ratio = (double)first->srcLen / first->dstLen;
    }
    summary->inSize = first->srcLen;
    summary->outSize = first->dstLen;
    return 0;
}

int placeOutputFile(OutputFile* output)
{
    if (!placeOutput(output)) {
        printf("Error: Failed to rename %s to output file %s\n", output->temporary, output->name);
        return -1;
    }
    return 0;
}

// Every file is written whole before any is put in place: a failed write leaves all the names
// as they were.
int writeOutput(const ToolOptions* options, Run* run, Summary* summary)
{
    if (!options->threaded) {
        if (run->dst == nullptr) {
            return fail("Error: dstBuffer is Empty\n");
        }
        printf("Writing output file: %s (%u Bytes)\n", options->output, summary->outSize);
        if (!writeOutputFile(&run->output, run->dst, summary->outSize)) {
            return failFile("Error: Failed to write output file", options->output, errno);
        }
        return placeOutputFile(&run->output);
    }
    for (int i = 0; i < run->threads; i++) {
        ThreadRecord* record = &threadRecords[i];
        if (!writeOutputFile(&record->output, record->dst, record->dstLen)) {
            // Saved at once, because building the name and printing may change errno before
            // strerror is reached.
            int error = errno;
            char name[DUSKPRESS_NAME_BUFFER];
            // The result needs no check: prepareThreadDestinations built the same name from the
            // same options and refused one that does not fit.
            threadOutputName(options, i, name);
            printf("Error: Failed to write output file of thread %d: %s: %s\n", i, name, std::strerror(error));
            return -1;
        }
    }
    // The renames go one by one, so when one fails the files of the earlier threads are already in
    // place; endRun discards those of the rest.
    for (int i = 0; i < run->threads; i++) {
        if (placeOutputFile(&threadRecords[i].output) != 0) {
            return -1;
        }
    }
    summary->ratio = (double)threadRecords[run->threads - 1].dstLen / run->len;
    return 0;
}

// The CRC-64 of the whole data, joined from the calls of a blockwise pass (a single call prints
// its own).
void printDataCrc(Run* run)
{
    UINT64 crc = 0;
    if (runSettings.crcWidth == 64 && wholeDataCrc(&run->session, &crc)) {
        printf("Calculated CRC64 value is 0x%llx\n", (unsigned long long)crc);
    }
}

void printSummary(const ToolOptions* options, Run* run, const Summary* summary)
{
    double g = summary->totalMs;
    // Counts the bytes of all iterations and threads against the total time. 4 threads doing 2
    // iterations of 1000000 bytes in 100 ms give 64000000 bits / 100000 = 640 Mbit/s.
    double throughput = g == 0 ? 0.0
                               : (double)summary->uncompressed * 8 * options->iterations * summary->threadsUsed
            / (g * 1000);
    if (options->csvLines != 0) {
        printf("Avg Block time w/ overhead (ms), Total Time (ms), Throughput Mbits/s, block count, block size (KB), "
                    "chunksize (KB), # iterations, CR (%%), File Sz In, File Sz Out\n");
        // Threads work at the same time, so their number is no part of the divisor: the figure is
        // the elapsed time for one block of one thread.
        printf("%.3f, %.3f, %.1f, %u, %u, %d, %d, %.3f, ", g / ((double)summary->blocks * options->iterations), g,
            throughput, summary->blocks, options->blockSize / 1024, (int)(runSettings.chunkSize / 1024),
            options->iterations, summary->ratio * 100);
        printf("%u, %u\n", summary->inSize, summary->outSize);
        printf(softwareWasUsed() ? "This operation was completed partially or wholly using software fallback\n"
                                      : "This operation was completed only using hardware\n");
        printDataCrc(run);
    }
}

void printReport(const ToolOptions* options, Run* run, const Summary* summary)
{
    double g = summary->totalMs;
    double throughput = g == 0 ? 0.0
                               : (double)summary->uncompressed * 8 * options->iterations * summary->threadsUsed
            / (g * 1000);
    printf("\n");
    printf("%s Ratio (%%age)     : %.1f\n", options->compress ? "Deflation" : "Inflation", summary->ratio * 100);
    printf("Thruput (uncompressed Mbps): %.3f\n", throughput);
    if (options->blockSize != 0 && summary->blocks != 0) {
        printf("Processing Block size      : %u KB\n", options->blockSize / 1024);
        printf("Block count                : %u\n", summary->blocks);
        printf("Time/block (ms)            : %5.3f\n", g / summary->blocks / options->iterations);
        printDataCrc(run);
    }
    if (!options->threaded) {
        printf("Time (ms)                  : %.3f\n", summary->singleMs);
        if (options->iterations > 1) {
            printf("Number of iterations       : %d\n", options->iterations);
        }
    }
    printf("\n");
    printf("Note:- All times exclude file I/O and are measured around the call to the\n%s API only.\n",
        options->compress ? "hzCompressExt()" : "hzDecompressExt()");
}

// Whether the session's hardware state says the device or its accelerator is missing, which
// it then names. A set-up that failed for want of them left -101 or -103 there.
bool explainMissingDevice(const ToolOptions* options, const HzSession* session)
{
    // Only these algorithms are taken to need the device; for another one the hardware state is
    // not consulted and nothing is printed. The result tells the caller whether a message went
    // out.
    UINT8 algorithm = runSettings.params.algorithm;
    if (algorithm != HZ_ALGORITHM_DEFLATE && algorithm != HZ_ALGORITHM_ZLIB && algorithm != HZ_ALGORITHM_LZ4) {
        return false;
    }
    if (session->hwStatus == HZ_HW_ABSENT || session->hwStatus == HZ_UNAVAILABLE) {
        printf("Error: Device \\\\.\\CfHyl is not there: provider %s needs the CfHyl driver with an "
               "accelerator (-SW runs it in software)\n", options->provider);
        return true;
    }
    if (session->hwStatus == HZ_NO_INSTANCE || session->hwStatus == HZ_NO_ACCEL_INSTANCES) {
        printf("Error: Device \\\\.\\CfHyl has no accelerator: provider %s needs one (-SW runs it in "
               "software)\n", options->provider);
        return true;
    }
    return false;
}

// A hardware provider's session without its hardware and without software fallback fails every
// call: the run is refused before it reads its input, naming the device, with the status of the
// pass that would have failed.
int refuseWithoutDevice(const ToolOptions* options, const HzSession* session)
{
    // The fallback is tested first, so that a run which software can serve neither prints the
    // message about the device nor stops.
    if (runSettings.params.swFallback != 0 || !explainMissingDevice(options, session)) {
        return 0;
    }
    return FAILED_PASS;
}

// Carries the run from session to output in a fixed order, each step resting on the ones before:
// the input gives the block size, that the chunk size, and both lead to the destination size. It
// returns at the first failure without releasing anything; main calls endRun after it in every
// case.
int prepareAndRun(ToolOptions* options, Run* run)
{
    int status = hzInitSession(&run->session, runSettings.initFlags);
    if (status != HZ_OK) {
        printf("Error: hzInitSession failed with status %d.\n", status);
        return status;
    }
    // Both set-ups work on a session that hzInitSession has initialised. Success without internal
    // state is treated as a failure as well, and is given -1 because its status of HZ_OK would
    // read as success.
    status = run->xpress ? xpressSetupSession(&run->session, &runSettings.params)
                         : hzSetupSession(&run->session, &runSettings.params);
    if (status != HZ_OK || run->session.internal == nullptr) {
        explainMissingDevice(options, &run->session);
        printf("Error: hzSetupSession failed.\n");
        return status != HZ_OK ? status : -1;
    }
    run->setUp = true;
    status = refuseWithoutDevice(options, &run->session);
    if (status != 0) {
        return status;
    }
    status = readInput(options, run);
    if (status != 0) {
        return status;
    }
    if (options->threaded) {
        if (options->blockSize == 0) {
            // The cap can act only on decompression: an input to compress is already below 1
            // gigabyte, but a compressed one may be as long as largestDestination and is then
            // split into two blocks.
            options->blockSize = std::min(run->len, WHOLE_INPUT_MAX);
            printf("Warning: No Block size specified, using block size %u bytes.\n", options->blockSize);
        }
        if (prepareThreadSources(options, run) != 0) {
            return -1;
        }
    }
    // Remembered before chunkSize is filled in just below, since destinationSize still has to know
    // whether the command line left it open.
    bool chunkWasZero = runSettings.chunkSize == 0;
    if (chunkWasZero) {
        runSettings.chunkSize = options->blockSize != 0 ? options->blockSize : run->len;
    }
    run->dstSize = destinationSize(options, run, chunkWasZero);
    if (run->dstSize == 0) {
        printf("Error: wrong destination buffer size, %u\n", 0U);
        return -1;
    }
    // Compression cannot get here, as its size grows with an input already below the limit. For
    // decompression the size comes from the data itself, so it is bounded before a buffer of that
    // size is allocated for each thread.
    if (run->dstSize > largestDestination()) {
        printf("Error: Decompressed size of %u bytes over the %u bytes limit of a destination\n", run->dstSize,
            largestDestination());
        return -1;
    }
    if (runSettings.crcWidth == 64) {
        int threads = options->threaded ? runSettings.threadCount : 1;
        run->crcList = true;
        // Sized by the uncompressed length, which is the input when compressing and the
        // destination when decompressing.
        if (allocCrcList(options->compress, options->blockSize, options->compress ? run->len : run->dstSize, threads,
                options->iterations) != 0) {
            return fail("Error: Failed to allocate CrcList\n");
        }
        if (runSettings.crcConfigIndex == 1) {
            const HzCrc64Config rocksoft = {0xAD93D23594C93659ULL, ~0ULL, 1, 1, ~0ULL};
            status = hzSetSessionCrc64Config(&run->session, &rocksoft);
            if (status == HZ_OK) {
                printf("Using alternative CRC64 config\n");
            } else {
                printf("hzSetSessionCrc64Config returned %d\n", status);
            }
        }
    }
    if (options->threaded) {
        if (prepareThreadDestinations(options, run) != 0) {
            return -1;
        }
    } else {
        if (!options->cold) {
            run->dst = (UINT8*)hzAllocBuffer(run->dstSize, 0, 0);
            if (run->dst == nullptr) {
                return fail("Error: Failed to allocate dstBuffer\n");
            }
            touchPages(run->dst, run->dstSize);
        }
        // Opened before the run, so that a name that cannot be written fails before any time is
        // spent on the passes. A regular file of that name keeps its content until writeOutput
        // puts the new one in place.
        if (!openOutput(&run->output, options->output)) {
            return failFile("Error: Failed to open output file", options->output, errno);
        }
    }
    // A threaded run prints no line per iteration, only the summary with its own header.
    if (options->csvLines == 2 && !options->threaded) {
        printCsvHeader(options);
    }
    // Opened after the input is read and the buffers are prepared, because its first sample is the
    // base the load is measured from.
    openLoadCounter();
    UINT64 start = readTicks();
    Summary summary = {};
    status = options->threaded ? threadedRun(options, run, &summary) : singleRun(options, run, &summary, start);
    if (status != 0) {
        return status;
    }
    // Printed before the output is written, so a failed write still leaves the figures of the run
    // on the screen.
    printSummary(options, run, &summary);
    status = writeOutput(options, run, &summary);
    if (status != 0) {
        return status;
    }
    if (options->csvLines == 0) {
        printReport(options, run, &summary);
    }
    if (runSettings.threadInfo) {
        printThreadStats(summary.uncompressed, options);
    }
    return 0;
}

// Undoes whatever prepareAndRun got done, going by the zeroed or filled fields of the record, so
// it must cope with a run stopped at any step. It runs after a successful run too.
void endRun(Run* run)
{
    closeLoadCounter();
    // What a run did not put in place is not its result.
    discardOutput(&run->output);
    // The count is 0 unless prepareThreadSources was reached, so a single run, or one that failed
    // earlier, leaves the global records alone.
    for (int i = 0; i < run->threads; i++) {
        ThreadRecord* record = &threadRecords[i];
        discardOutput(&record->output);
        hzFreeBuffer(record->src);
        hzFreeBuffer(record->dst);
        *record = {};
    }
    hzFreeBuffer(run->src);
    hzFreeBuffer(run->dst);
    if (run->crcList) {
        // Must match the thread count allocCrcList was given: a single run has no records but uses
        // one list.
        freeCrcList(run->threads != 0 ? run->threads : 1);
    }
    // A failed xpress set-up leaves the library's own state (or none), which the library ends.
    if (run->xpress && run->setUp) {
        xpressCloseSession(&run->session);
    } else if (run->session.internal != nullptr) {
        hzEndSession(&run->session);
    }
    // Tested afresh after the session was closed or ended, so only state that is still attached is
    // released.
    if (run->session.internal != nullptr) {
        hzReleaseSession(&run->session);
    }
}

// The exit status keeps 8 bits: a failure whose code they cannot carry (256 would read as
// success) ends with -1.
int exitStatus(int result)
{
    // 256 has 0 in its low 8 bits and becomes -1, as does -200; FAILED_PASS passes through and is
    // seen by a shell as 254.
    return result >= -128 && result <= 255 ? result : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        printUsage();
        return 1;
    }
    if (initRunSettings() != HZ_OK) {
        printf("Error: Failed to get session default parameters.\n");
        return -1;
    }
    ToolOptions options;
    // The program name is skipped. The record is not initialised here: the parser fills it, and it
    // is used only after a result of 0.
    int parsed = parseCommandLine(argc - 1, argv + 1, &options);
    if (parsed == 1) {
        return 1;
    }
    if (parsed != 0) {
        printf("Error: Failed parsing input parameters.\n");
        return -1;
    }
    if (validateOptions(&options) != 0) {
        return -1;
    }
    if (applyProvider(&options) != 0) {
        return -2;
    }
    // Has to start zeroed, since endRun takes null pointers, a thread count of 0 and false flags
    // to mean that nothing was acquired.
    Run run = {};
    run.xpress = std::strcmp(options.provider, "xpress") == 0;
    int result = prepareAndRun(&options, &run);
    // The result is held back until the clean-up is done, so failed and successful runs release
    // what they hold by the same path.
    endRun(&run);
    return exitStatus(result);
}
