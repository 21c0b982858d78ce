// Duskpress: compresses or decompresses one file through the session library, on one thread or
// on up to 64 threads at once, and reports time, throughput, ratio and processor load.
#pragma once

#include "providers.h"
#include "walkers.h"

#include <cstdio>

#define DUSKPRESS_MAX_THREADS 64
#define DUSKPRESS_MAX_STATS_ITERATIONS 20
#define DUSKPRESS_MIN_LEVEL 1
#define DUSKPRESS_MAX_LEVEL 9
#define DUSKPRESS_SINGLE_OFFLOAD_BLOCK 4096
#define DUSKPRESS_MAX_INPUT 0x40000000U
#define DUSKPRESS_NAME_BUFFER 512
#define DUSKPRESS_NEW_FILE_NAME (DUSKPRESS_NAME_BUFFER + 32)

// The tool's own options, one record per run.
typedef struct ToolOptions {
    const char* provider;
    UINT32 cold;
    UINT32 compress;
    const char* input;
    const char* output;
    UINT32 blockSize;
    UINT32 csvLines;
    INT32 iterations;
    UINT64 ticksPerSecond;
    UINT32 threaded;
} ToolOptions;

// The process-wide settings the command line fills beside ToolOptions.
typedef struct RunSettings {
    INT32 threadCount;
    UINT32 chunkSize;
    INT32 crcWidth;
    INT32 crcConfigIndex;
    UINT32 threadInfo;
    UINT64 affinityMask;
    UINT8 initFlags;
    UINT32 cycleCounter; // -f: runs are timed with the processor's cycle counter
    HzParams params;
} RunSettings;

extern RunSettings runSettings;

// ---- Command line ----

// The settings' defaults with the library's default parameters; the library's status.
int initRunSettings(void);
// 0 run, 1 help shown, -1 error (after its message and the usage), 87 for a NULL record.
int parseCommandLine(int count, char** tokens, ToolOptions* options);
// The post-parse check: 0, or -1 after "Error: Parameters are not correct.".
int validateOptions(ToolOptions* options);
// Algorithm and data format of the provider into the session parameters: 0, or -2 for "hylms".
int applyProvider(const ToolOptions* options);
void printUsage(void);

// ---- Output files ----

// An output file as a run writes it. A regular file, or a name no file has yet, is written to a
// new file beside it, which is renamed into place only once the run has succeeded; anything else
// (a device such as /dev/null) is written as it stands.
typedef struct OutputFile {
    FILE* file;
    char name[DUSKPRESS_NAME_BUFFER];        // the file the output replaces (a link's target)
    char temporary[DUSKPRESS_NEW_FILE_NAME]; // the new file beside it; empty when written in place
} OutputFile;

// Opens the output under the name; false when no file could be opened, with errno saying why.
bool openOutput(OutputFile* output, const char* name);
// Writes the data and closes the file; false when a write or the close failed, with errno saying
// why.
bool writeOutputFile(OutputFile* output, const UINT8* data, UINT32 length);
// Puts the written file in place under its name; false when it could not be renamed.
bool placeOutput(OutputFile* output);
// Closes what is still open and removes the new file: the name keeps what it held.
void discardOutput(OutputFile* output);

// ---- Timing statistics ----

// One iteration of one thread, in counter ticks.
typedef struct ThreadStat {
    INT64 start;   // at the first call of the iteration
    INT64 end;     // after its last call
    INT64 busy;    // ticks spent inside the library calls
    INT64 busyMs;  // filled when printed
    double mbps;   // filled when printed
} ThreadStat;
static_assert(sizeof(ThreadStat) == 40 && offsetof(ThreadStat, mbps) == 32);

extern ThreadStat threadStats[DUSKPRESS_MAX_THREADS][DUSKPRESS_MAX_STATS_ITERATIONS];

// The counter a run is timed with: the cycle counter after -f, else the performance counter.
UINT64 readTicks(void);

// ---- CRC list ----

typedef struct CrcEntry {
    UINT64 crc;
    UINT64 length;
} CrcEntry;
static_assert(sizeof(CrcEntry) == 16);

// The CRC-64 of every call of one pass.
typedef struct CrcPass {
    CrcEntry* entries;
    UINT32 capacity;
    UINT32 count;
} CrcPass;

// The list for every thread and iteration, with room for the calls of one pass: 0 or -1.
int allocCrcList(int compress, UINT32 blockSize, UINT32 length, int threads, int iterations);
void freeCrcList(int threads);
// The CRC-64 of the whole data, joined from the entries of thread 0's first pass.
bool wholeDataCrc(HzSession* session, UINT64* crc);

// ---- Processor load ----

// The load the run puts on the machine: the process's processor time over the time between two
// samples and the processors it may use, in percent (0 to 100). Sampled once as the counter is
// opened, then after each iteration; 0 when it could not be measured.
void openLoadCounter(void);
void sampleLoad(void);
LONG processorLoad(void);
void closeLoadCounter(void);

// ---- Device failures ----

#define DEVICE_FAILURE_TEXT 640

// The message of a request CfHyl's device failed, by its status and result word (Input and Room
// the request's lengths, for a refusal for want of memory): what happened, the status and the
// word. The length snprintf gives.
int describeDeviceFailure(CfRequestFailure failure, UINT32 input, UINT32 room, char* text, size_t size);
// Prints why the device failed a call: what the device holds now where it went or lost its last
// accelerator, else what the request's failure names.
void explainDeviceFailure(CfRequestFailure failure, UINT32 input, UINT32 room);

// ---- Run ----

// Whether any successful call was served in software.
bool softwareWasUsed(void);

// One library call on the whole input: 0 or the library status.
int performOp(int compress, HzSession* session, const UINT8* src, UINT32 srcLen, UINT8* dst, UINT32* dstLen,
    int iteration);
// One blockwise pass: the number of calls made, negated when a call failed.
int performOpChunked(int compress, HzSession* session, UINT32 blockSize, const UINT8* src, UINT32 srcLen,
    UINT8* dst, UINT32* dstLen, int thread, int iteration);
void printThreadStats(UINT32 uncompressedSize, const ToolOptions* options);

// ---- Threaded run ----

typedef struct ThreadRecord {
    INT32 compress;
    HzSession* session;
    UINT32 blockSize;
    UINT8* src;
    UINT32 srcLen;
    UINT8* dst;
    UINT32 dstLen;
    UINT32 dstCapacity;
    INT32 iterations;
    HANDLE* event;
    HANDLE* startEvent;
    UINT64 affinity;
    UINT32 threadId;
    INT32 index;
    INT32 error;
    OutputFile output;
} ThreadRecord;

extern ThreadRecord threadRecords[DUSKPRESS_MAX_THREADS];

// 0, -1 when starting or waiting for the threads failed, or a failing thread's error word.
int runThreadedOp(int compress, HzSession* session, UINT32 blockSize, int iterations, UINT64* elapsedTicks);
DWORD WINAPI threadedOpWorker(LPVOID record);
// The next processor of the mask, as a one-bit mask; the processors of the mask in turn.
UINT64 nextAffinityMask(UINT64 mask);
