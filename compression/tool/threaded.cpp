// Duskpress's threaded run: up to 64 workers, each with its own copy of the input, started
// together by one manual-reset event and timed from that start to the last one's end.
#include "duskpress.h"

// Runs one compress or decompress job on several threads and reports failures by block and
// iteration. runThreadedOp fills in the shared records through startWorkers, waits until each
// worker has signalled ready, releases them together, waits for their second signal, then joins
// them and reads the results out of the same records. The records' src, srcLen, dst and
// dstCapacity are not set here, so they must be filled before the run. Records, events and handles
// are globals shared by index, so two runs must not overlap.
ThreadRecord threadRecords[DUSKPRESS_MAX_THREADS];

namespace {

#define MAX_AFFINITY_PROCESSORS 62

// Each event serves twice: the worker sets it when ready and again when done, with a reset in
// between.
HANDLE threadEvents[DUSKPRESS_MAX_THREADS];
HANDLE threadHandles[DUSKPRESS_MAX_THREADS];

// Kept between calls, so a later run goes on from the processor after the last one handed out.
UINT32 affinityCursor;
UINT32 processorCount;

bool waitForAll(int count, const char* message)
{
    if (WaitForMultipleObjects((DWORD)count, threadEvents, TRUE, INFINITE) == WAIT_FAILED) {
        printf(message, GetLastError());
        return false;
    }
    return true;
}

void join(int started)
{
    // WaitForMultipleObjects rejects a count of zero, which occurs when the first worker could not
    // be started.
    if (started > 0) {
        WaitForMultipleObjects((DWORD)started, threadHandles, TRUE, INFINITE);
    }
}

// Workers that started before a failure wait for the start event: they are released with
// nothing to do and joined.
void stopAndJoin(HANDLE startEvent, int started)
{
    for (int i = 0; i < started; i++) {
        threadRecords[i].iterations = 0;
    }
    SetEvent(startEvent);
    join(started);
}

// Starts the workers: how many started, -1 after a failure (the started ones still run).
int startWorkers(int compress, HzSession* session, UINT32 blockSize, int iterations, HANDLE* startEvent)
{
    for (int i = 0; i < runSettings.threadCount; i++) {
        ThreadRecord* record = &threadRecords[i];
        record->compress = compress;
        record->session = session;
        record->blockSize = blockSize;
        record->iterations = iterations;
        // Points at a local of runThreadedOp, so that function must join the workers before it
        // returns.
        record->startEvent = startEvent;
        record->affinity = runSettings.affinityMask != 0 ? nextAffinityMask(runSettings.affinityMask) : 0;
        record->index = i;
        record->error = 0;
        threadEvents[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (threadEvents[i] == nullptr) {
            printf("CreateEvent call failed for event index %d with error code %lu.\n", i, GetLastError());
            // Encodes how many workers run: a failure at index 3 returns -4, which the caller
            // turns back into 3, and one at index 0 returns -1, distinct from a count.
            return -i - 1;
        }
        record->event = &threadEvents[i];
        DWORD id = 0;
        threadHandles[i] = CreateThread(nullptr, 0, threadedOpWorker, record, 0, &id);
        if (threadHandles[i] == nullptr) {
            printf("CreateThread call failed for event index %d with error code %lu.\n", i, GetLastError());
            CloseHandle(threadEvents[i]);
            threadEvents[i] = nullptr;
            return -i - 1;
        }
        record->threadId = id;
    }
    return runSettings.threadCount;
}

} // namespace

// Hands out the mask's processors in turn, one bit per call. With 8 processors, mask 5 and the
// cursor at 0, successive calls return 1, 4, then 1 again.
UINT64 nextAffinityMask(UINT64 mask)
{
    if (processorCount == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        processorCount = info.dwNumberOfProcessors < MAX_AFFINITY_PROCESSORS ? info.dwNumberOfProcessors
                                                                              : MAX_AFFINITY_PROCESSORS;
    }
    // The cap of 62 keeps this shift below the 64-bit width, where it would be undefined.
    mask &= ((UINT64)1 << processorCount) - 1;
    if (mask == 0) {
        // A mask naming none of the counted processors falls back to processor 0.
        mask = 1;
    }
    for (UINT32 step = 0; step < processorCount; step++) {
        UINT32 processor = (affinityCursor + step) % processorCount;
        if (mask & ((UINT64)1 << processor)) {
            affinityCursor = processor + 1;
            return (UINT64)1 << processor;
        }
    }
    return 1;
}

DWORD WINAPI threadedOpWorker(LPVOID parameter)
{
    ThreadRecord* record = static_cast<ThreadRecord*>(parameter);
    // Done before the ready signal, so that moving to another processor is not timed. A failure is
    // only printed, and the worker runs on.
    if (runSettings.affinityMask != 0 && SetThreadAffinityMask(GetCurrentThread(), record->affinity) == 0) {
        printf("SetThreadAffinityMask failed.\n");
    }
    SetEvent(*record->event);
    WaitForSingleObject(*record->startEvent, INFINITE);
    // Starts as success, so a worker released with zero iterations reports no error.
    int result = 1;
    int completed = 0;
    for (int i = 0; i < record->iterations; i++) {
        // The call gets dstLen by address, so each iteration starts again from the full capacity.
        record->dstLen = record->dstCapacity;
        result = performOpChunked(record->compress, record->session, record->blockSize, record->src, record->srcLen,
            record->dst, &record->dstLen, record->index, i);
        if (result <= 0) {
            printf("performOpChunked failed, return\n");
            break;
        }
        completed++;
    }
    // On failure the completed count is also the index of the failing iteration. Both results are
    // stored before the event is set, since the main thread reads them afterwards.
    record->iterations = completed;
    // Shifts the failing block by one so that 0 can mean no error: result 0 is block 0 and gives
    // 1, result -4 is block 4 and gives 5.
    record->error = result <= 0 ? 1 - result : 0;
    SetEvent(*record->event);
    return (DWORD)result;
}

// Returns 0 on success, -1 when an event, thread or wait fails, otherwise the failing block plus
// one. elapsedTicks is written only once all workers were ready.
int runThreadedOp(int compress, HzSession* session, UINT32 blockSize, int iterations, UINT64* elapsedTicks)
{
    HANDLE startEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (startEvent == nullptr) {
        printf("CreateEvent call failed to create event with error code %lu.\n", GetLastError());
        return -1;
    }
    int started = startWorkers(compress, session, blockSize, iterations, &startEvent);
    int result = 0;
    if (started < 0) {
        // The workers already started would wait for the start event for ever.
        started = -started - 1;
        stopAndJoin(startEvent, started);
        result = -1;
    } else if (!waitForAll(started, "Wait for all threads to be ready failed with error code %lu.\n")) {
        stopAndJoin(startEvent, started);
        result = -1;
    } else {
        // Must come before the start event is set: a reset after it could erase a worker's done
        // signal and leave the second wait hanging.
        for (int i = 0; i < started && result == 0; i++) {
            if (!ResetEvent(threadEvents[i])) {
                printf("ResetEvent call failed to reset event with error code %lu.\n", GetLastError());
                result = -1;
            }
        }
        UINT64 begin = readTicks();
        if (result == 0 && !SetEvent(startEvent)) {
            printf("SetEvent call failed to set event with error code %lu.\n", GetLastError());
            result = -1;
        }
        if (result == 0 && !waitForAll(started, "Wait for all threads to end failed with error code %lu.\n")) {
            result = -1;
        }
        *elapsedTicks = readTicks() - begin;
        if (result == 0) {
            // Done events are set just before the workers return, so the threads' exit is waited
            // for here, outside the measured time.
            join(started);
        } else {
            stopAndJoin(startEvent, started);
        }
    }
    for (int i = 0; i < started; i++) {
        CloseHandle(threadEvents[i]);
        threadEvents[i] = nullptr;
        ThreadRecord* record = &threadRecords[i];
        if (record->error != 0) {
            printf("Error occurred on thread %d. Error occured on block %d of iteration %d.\n", i,
                record->error - 1, record->iterations);
            // An earlier -1 is kept; otherwise the failing worker with the highest index decides
            // the result.
            if (result != -1) {
                result = record->error;
            }
        }
        CloseHandle(threadHandles[i]);
        threadHandles[i] = nullptr;
    }
    CloseHandle(startEvent);
    return result;
}
