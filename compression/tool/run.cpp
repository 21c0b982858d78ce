// Duskpress's library calls: one call on the whole input or a blockwise pass, each timed,
// their CRC-64 list, the processor-load counter and the per-thread statistics.
#include "duskpress.h"

#include <cfprotocol.h>

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

ThreadStat threadStats[DUSKPRESS_MAX_THREADS][DUSKPRESS_MAX_STATS_ITERATIONS];

namespace {

#define OUTPUT_ROOM_OVER_BLOCK 0x4800U
#define ONE_GIB 0x40000000U

std::atomic<bool> softwareUsed{false};
// The threads of a run decompress the same input: what is wrong with it is said once.
std::atomic<bool> streamLookedAt{false};

CrcPass* crcList;
int crcIterations;

// The process's processor time and the time on the performance counter, in 100 ns, at a sample.
typedef struct LoadSample {
    UINT64 processorTime;
    UINT64 time;
} LoadSample;

// The processors the process may run on; 0 when they are not known, and no load is measured.
UINT32 loadProcessors;
LoadSample previousLoad;
LoadSample lastLoad;

CrcPass* crcPassOf(int thread, int iteration)
{
    if (crcList == nullptr || iteration >= crcIterations) {
        return nullptr;
    }
    return &crcList[(size_t)thread * crcIterations + iteration];
}

void stamp(int thread, int iteration, UINT64 before, UINT64 after)
{
    if (!runSettings.threadInfo || iteration >= DUSKPRESS_MAX_STATS_ITERATIONS) {
        return;
    }
    ThreadStat* stat = &threadStats[thread][iteration];
    if (stat->start == 0) {
        stat->start = (INT64)before;
    }
    stat->end = (INT64)after;
    stat->busy += (INT64)(after - before);
}

// The words of a device that found the data at fault: a size or checksum that did not match
// (-1), data the accelerator could not decode (-10), a header or length that does not fit the
// stream (-15); or that had no room for a block's output, which a block the stream says is wrong
// or larger than the chunk size fills.
bool dataFailure(CfRequestFailure failure)
{
    return failure.word == (CF_ERROR_ACCELERATOR | 1U) || failure.word == (CF_ERROR_ACCELERATOR | 10U)
        || failure.word == (CF_ERROR_ACCELERATOR | 15U) || failure.word == CF_ERROR_BUFFER_TOO_SMALL
        || failure.word == (CF_ERROR_ACCELERATOR | 11U);
}

// What is wrong with the stream a decompression read (the whole input of its pass, Stream), said
// once per run.
bool explainStream(int compress, const UINT8* stream, UINT32 streamLength)
{
    return !compress && !streamLookedAt.exchange(true)
        && explainStreamFault(&runSettings.params, runSettings.chunkSize, stream, streamLength);
}

// Why a call failed: what is wrong with the stream, and how CfHyl's device failed it where the
// stream does not say it all.
void explainFailedCall(int compress, CfRequestFailure failure, const UINT8* stream, UINT32 streamLength,
    UINT32 input, UINT32 room)
{
    bool explained = explainStream(compress, stream, streamLength);
    if (!explained || !dataFailure(failure)) {
        explainDeviceFailure(failure, input, room);
    }
}

// One data call of the session, CRC-64 variant with -crc 64, timed into the statistics; Stream
// is the whole input of the pass.
int timedCall(int compress, HzSession* session, const UINT8* src, UINT32* srcLen, UINT8* dst, UINT32* dstLen,
    UINT64* crc, int thread, int iteration, const UINT8* stream, UINT32 streamLength)
{
    UINT64 flags = 0;
    UINT32 input = *srcLen;
    UINT32 room = *dstLen;
    // What an earlier call left is not this call's failure.
    cfTakeRequestFailure();
    UINT64 before = readTicks();
    int status;
    if (runSettings.crcWidth == 64) {
        status = compress ? hzCompressCrc64Ext(session, src, srcLen, dst, dstLen, 0, crc, &flags)
                          : hzDecompressCrc64Ext(session, src, srcLen, dst, dstLen, crc, &flags);
    } else {
        status = compress ? hzCompressExt(session, src, srcLen, dst, dstLen, 0, &flags)
                          : hzDecompressExt(session, src, srcLen, dst, dstLen, &flags);
    }
    stamp(thread, iteration, before, readTicks());
    if (status == HZ_OK && (flags & HZ_RESULT_SOFTWARE) != 0) {
        softwareUsed.store(true);
    }
    if (status != HZ_OK) {
        explainFailedCall(compress, cfTakeRequestFailure(), stream, streamLength, input, room);
    }
    return status;
}

// False when the pass made more calls than its list has room for.
bool recordCrc(CrcPass* pass, UINT64 crc, UINT64 length)
{
    if (pass == nullptr) {
        return true;
    }
    if (pass->count == pass->capacity) {
        printf("CRC list too small for the pass\n");
        return false;
    }
    pass->entries[pass->count++] = {crc, length};
    return true;
}

// The room a call can need for a block: the block and 18 KiB, or the Compression API's bound
// for xpress blocks, which incompressible data grows by an eighth.
UINT64 blockRoom(const UINT8* block, UINT32 length, UINT32 blockSize)
{
    UINT64 room = (UINT64)blockSize + OUTPUT_ROOM_OVER_BLOCK;
    if (runSettings.params.algorithm == HZ_ALGORITHM_XPRESS) {
        room = std::max(room, xpressCompressBound(block, length));
    }
    return room;
}

int compressChunked(HzSession* session, UINT32 blockSize, const UINT8* src, UINT32 srcLen, UINT8* dst,
    UINT32* dstLen, int thread, int iteration)
{
    UINT32 capacity = *dstLen;
    UINT32 produced = 0;
    UINT32 count = (UINT32)(((UINT64)srcLen + blockSize - 1) / blockSize);
    CrcPass* pass = crcPassOf(thread, iteration);
    int calls = 0;
    bool failed = false;
    for (UINT32 k = 0; k < count && !failed; k++) {
        UINT32 offset = k * blockSize;
        UINT32 input = std::min(srcLen - offset, blockSize);
        UINT32 room = (UINT32)std::min<UINT64>(capacity - produced, blockRoom(src + offset, input, blockSize));
        if (room == 0) {
            printf("destination buffer too small\n");
            failed = true;
            break;
        }
        UINT32 inputLength = input;
        UINT32 outputLength = room;
        UINT64 crc = 0;
        int status = timedCall(1, session, src + offset, &inputLength, dst + produced, &outputLength, &crc, thread,
            iteration, src, srcLen);
        if (status != HZ_OK) {
            printf("error during compression, ret = %d\n", status);
            failed = true;
        } else if (outputLength > room || !recordCrc(pass, crc, input)) {
            failed = true;
        } else {
            produced += outputLength;
            calls++;
        }
    }
    *dstLen = produced;
    return failed ? -calls : calls;
}

// Groups whole blocks of the compressed input into calls of blockSize / chunk blocks each.
int decompressChunked(HzSession* session, UINT32 blockSize, const UINT8* src, UINT32 srcLen, UINT8* dst,
    UINT32* dstLen, int thread, int iteration)
{
    UINT32 capacity = *dstLen;
    UINT32 produced = 0;
    UINT32 chunk = runSettings.chunkSize;
    UINT32 callsPerBatch = chunk != 0 ? std::max(blockSize / chunk, 1U) : 1U;
    CrcPass* pass = crcPassOf(thread, iteration);
    UINT32 offset = 0;
    int calls = 0;
    bool failed = false;
    // LZ4 frames of no blocks, of an empty file, hold no data for a call of their own: a batch
    // takes those that follow it.
    bool lz4 = runSettings.params.algorithm == HZ_ALGORITHM_LZ4;
    while (srcLen - offset > 4 && !failed) {
        UINT32 batchInput = 0;
        UINT64 batchEstimate = 0;
        UINT32 batchBlocks = 0;
        while ((batchBlocks < callsPerBatch || lz4) && offset + batchInput < srcLen) {
            BlockInfo info = {};
            int walked = getBlockInfo(&info, &runSettings.params, src + offset + batchInput,
                srcLen - offset - batchInput, callsPerBatch - batchBlocks, chunk);
            if (walked < 0 || info.consumed == 0) {
                printf("getBlockInfo failed, numIterations=%d\n", calls);
                failed = true;
                break;
            }
            if (batchBlocks >= callsPerBatch && info.count != 0) {
                break;
            }
            batchInput += info.consumed;
            batchEstimate += info.estimate;
            batchBlocks += info.count;
        }
        if (failed) {
            break;
        }
        if (offset + batchInput > srcLen || srcLen - offset - batchInput == 4) {
            batchInput = srcLen - offset;
        }
        UINT32 inputLength = batchInput;
        UINT32 room = (UINT32)std::min<UINT64>(batchEstimate, capacity - produced);
        UINT32 outputLength = room;
        UINT64 crc = 0;
        int status = timedCall(0, session, src + offset, &inputLength, dst + produced, &outputLength, &crc, thread,
            iteration, src, srcLen);
        if (status != HZ_OK) {
            printf("error during decompression, ret = %d\n", status);
            failed = true;
        } else if (outputLength > room || inputLength > batchInput || inputLength == 0
            || !recordCrc(pass, crc, outputLength)) {
            failed = true;
        } else {
            offset += inputLength;
            produced += outputLength;
            calls++;
        }
    }
    *dstLen = produced;
    return failed ? -calls : calls;
}

} // namespace

UINT64 readTicks(void)
{
    if (runSettings.cycleCounter) {
        return __rdtsc();
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (UINT64)now.QuadPart;
}

bool softwareWasUsed(void) { return softwareUsed.load(); }

int performOp(int compress, HzSession* session, const UINT8* src, UINT32 srcLen, UINT8* dst, UINT32* dstLen,
    int iteration)
{
    UINT32 inputLength = srcLen;
    UINT64 crc = 0;
    int status = timedCall(compress, session, src, &inputLength, dst, dstLen, &crc, 0, iteration, src, srcLen);
    // A call that left input over ran out of room: its output is only part of the data.
    if (status == HZ_OK && inputLength != srcLen) {
        explainStream(compress, src, srcLen);
        printf("Error: the call used %u of %u input bytes\n", inputLength, srcLen);
        status = HZ_BUFFER_ERROR;
    }
    if (status == HZ_OK && runSettings.crcWidth == 64) {
        printf("Calculated CRC64 value is 0x%llx\n", (unsigned long long)crc);
    }
    return status;
}

int performOpChunked(int compress, HzSession* session, UINT32 blockSize, const UINT8* src, UINT32 srcLen,
    UINT8* dst, UINT32* dstLen, int thread, int iteration)
{
    if (blockSize == 0) {
        blockSize = std::min(srcLen, ONE_GIB);
    }
    CrcPass* pass = crcPassOf(thread, iteration);
    if (pass != nullptr) {
        pass->count = 0;
    }
    return compress ? compressChunked(session, blockSize, src, srcLen, dst, dstLen, thread, iteration)
                    : decompressChunked(session, blockSize, src, srcLen, dst, dstLen, thread, iteration);
}

int allocCrcList(int compress, UINT32 blockSize, UINT32 length, int threads, int iterations)
{
    // A decompression's calls take whole units: up to two for each block of the data when the
    // compression's blocks ended in a short unit.
    UINT32 entries = 1;
    if (blockSize != 0) {
        UINT32 blocks = (UINT32)(((UINT64)length + blockSize - 1) / blockSize);
        entries = compress ? length / blockSize + 1 : std::max(2 * blocks, 2U);
    }
    UINT64 passes = (UINT64)threads * (UINT64)iterations;
    crcList = passes <= 0x10000000 ? (CrcPass*)std::calloc(passes, sizeof(CrcPass)) : nullptr;
    if (crcList == nullptr) {
        return -1;
    }
    crcIterations = iterations;
    for (UINT64 i = 0; i < passes; i++) {
        crcList[i].entries = (CrcEntry*)std::calloc(entries, sizeof(CrcEntry));
        if (crcList[i].entries == nullptr) {
            return -1;
        }
        crcList[i].capacity = entries;
    }
    return 0;
}

void freeCrcList(int threads)
{
    if (crcList == nullptr) {
        return;
    }
    for (UINT64 i = 0; i < (UINT64)threads * crcIterations; i++) {
        std::free(crcList[i].entries);
    }
    std::free(crcList);
    crcList = nullptr;
}

// The CRC-64 of the whole data from the entries of thread 0's first pass, joined in order.
bool wholeDataCrc(HzSession* session, UINT64* crc)
{
    CrcPass* pass = crcPassOf(0, 0);
    HzCrc64Block block = {};
    if (pass == nullptr || pass->count == 0 || hzGetSessionCrc64Config(session, &block.config) != HZ_OK) {
        return false;
    }
    UINT64 accumulator = 0;
    UINT64 multiplier = 0;
    for (UINT32 i = 0; i < pass->count; i++) {
        if (i == 0 || pass->entries[i].length != pass->entries[i - 1].length) {
            multiplier = crc64CombineMultiplier((int)pass->entries[i].length, &block);
        }
        accumulator = crc64Combine(accumulator, pass->entries[i].crc, multiplier, &block, i + 1 == pass->count);
    }
    *crc = accumulator;
    return true;
}

UINT64 fileTimeValue(const FILETIME& time) { return (UINT64)time.dwHighDateTime << 32 | time.dwLowDateTime; }

LoadSample takeLoadSample(void)
{
    FILETIME created, exited, kernel, user;
    LARGE_INTEGER now, frequency;
    LoadSample sample = {};
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user) && QueryPerformanceCounter(&now)
        && QueryPerformanceFrequency(&frequency)) {
        sample.processorTime = fileTimeValue(kernel) + fileTimeValue(user);
        sample.time = (UINT64)((double)now.QuadPart * 10000000 / (double)frequency.QuadPart);
    }
    return sample;
}

void openLoadCounter(void)
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    loadProcessors = GetProcessAffinityMask(GetCurrentProcess(), &process, &system)
        ? (UINT32)std::popcount((UINT64)process) : 0;
    lastLoad = previousLoad = takeLoadSample();
}

void sampleLoad(void)
{
    previousLoad = lastLoad;
    lastLoad = takeLoadSample();
}

LONG processorLoad(void)
{
    // Without the processors, or without either sample, no load was measured.
    if (loadProcessors == 0 || previousLoad.time == 0 || lastLoad.time <= previousLoad.time) {
        return 0;
    }
    double busy = (double)(lastLoad.processorTime - previousLoad.processorTime);
    double span = (double)(lastLoad.time - previousLoad.time) * loadProcessors;
    return (LONG)std::min(busy * 100 / span + 0.5, 100.0);
}

void closeLoadCounter(void)
{
    loadProcessors = 0;
}

void printThreadStats(UINT32 uncompressedSize, const ToolOptions* options)
{
    double tps = (double)options->ticksPerSecond;
    int iterations = std::min(options->iterations, DUSKPRESS_MAX_STATS_ITERATIONS);
    int threads = options->threaded ? runSettings.threadCount : 1;
    const char* counter = runSettings.cycleCounter ? "CPU cycle counter" : "Query perf counter";
    UINT64 earliest = ~0ULL;
    UINT64 latest = 0;
    printf("\r\n\r\nPrinting threaded statistics:\r\n\n");
    for (int t = 0; t < threads; t++) {
        printf("\nThread: %2d\r\n", t);
        for (int i = 0; i < iterations; i++) {
            ThreadStat* stat = &threadStats[t][i];
            stat->busyMs = (INT64)((UINT64)stat->busy * 1000 / options->ticksPerSecond);
            stat->mbps = stat->busyMs == 0 ? 0.0 : (double)uncompressedSize * 8 / ((double)stat->busyMs * 1000);
            printf("Iteration %d\r\n", i);
            printf("QPC\tTime: %5lldms\tThroughput: %.1fMbps\r\n", (long long)stat->busyMs, stat->mbps);
            earliest = std::min(earliest, (UINT64)stat->start);
            latest = std::max(latest, (UINT64)stat->end);
        }
        INT64 first = threadStats[t][0].start;
        INT64 last = threadStats[t][iterations - 1].end;
        double spanMs = (double)(last - first) * 1000 / tps;
        printf("\nEarliest start cycle of a thread %d using QPC is %lldms\r\n", t,
            (long long)((double)first * 1000 / tps));
        printf("Latest end cycle of a thread %d using QPC is %lldms\r\n", t, (long long)((double)last * 1000 / tps));
        printf("Average throughput of thread %d using QPC is : %.2fMbps\r\n\n", t,
            spanMs == 0 ? 0.0 : (double)uncompressedSize * 8 * iterations / (spanMs * 1000));
        printf("-----------------------------------------------------------\n");
    }
    double span = (double)(latest - earliest) * 1000 / tps;
    double overall = span == 0 ? 0.0 : (double)uncompressedSize * 8 * iterations * threads / (span * 1000);
    printf("\r\nstats using %s\r\n\n", counter);
    printf("Earliest start Cycle for all threads is %llums\n",
        (unsigned long long)((double)earliest * 1000 / tps));
    printf("Latest end Cycle for all threads is %llums\n", (unsigned long long)((double)latest * 1000 / tps));
    printf("Total thread duration is  %.1fms\r\n", span);
    printf("Average time per thread is : %.1fms\r\n", span / threads);
    printf("Overall throughput: %.2fMbps\r\n", overall);
    printf("Overall Average throughput : %.2fMbps\r\n", overall / threads);
}
