// PymBCryptSampleUserDll.dll: the sample library. runUserTest runs one benchmark test of a
// TestParameters record over user-mode CNG in the calling process: the software provider and
// the HYL provider each by its name, as the sample driver opens them, so that a HYL run that
// cannot reach its provider fails instead of measuring another.
// Its threads take the cores of the affinity mask in turn from the lowest, and the core and
// overall loads are the process's processor time over the test's wall time.
#include <libloaderapi.h>

#include "sample.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

LONGLONG Now()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (LONGLONG)now.tv_sec * 1000000000 + now.tv_nsec;
}

// The cores of the mask that this machine has, lowest first; all of them for a mask of 0.
std::vector<int> Cores(ULONG64 AffinityMask)
{
    std::vector<int> cores;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (int core = 0; core < 64 && core < online; core++) {
        if (AffinityMask == 0 || (AffinityMask >> core & 1) != 0) {
            cores.push_back(core);
        }
    }
    return cores;
}

NTSTATUS RunThreads(ULONG Count, ULONG64 AffinityMask, SAMPLE_THREAD_BODY* Body, PVOID Context)
{
    std::vector<int> cores = Cores(AffinityMask);
    if (cores.empty()) {
        return STATUS_INVALID_PARAMETER; // no core of the mask exists
    }
    std::vector<std::thread> threads;
    threads.reserve(Count);
    for (ULONG i = 0; i < Count; i++) {
        threads.emplace_back([=] {
            if (AffinityMask != 0) {
                cpu_set_t set;
                CPU_ZERO(&set);
                CPU_SET(cores[i % cores.size()], &set);
                pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            }
            Body(Context, i);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return STATUS_SUCCESS;
}

LONGLONG ProcessorTime()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return ((LONGLONG)usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000000
        + ((LONGLONG)usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1000;
}

UINT32 Percent(LONGLONG Busy, LONGLONG Available)
{
    return Available <= 0 ? 0 : (UINT32)std::min<LONGLONG>(100, Busy * 100 / Available);
}

const SAMPLE_BACKEND UserBackend = {RunThreads, Now, SAMPLE_PYM_PROVIDER};

} // namespace

extern "C" __declspec(dllexport) TestResult* runUserTest(void* Scratch, TestParameters* Parameters)
{
    if (Scratch == nullptr || Parameters == nullptr) {
        return nullptr;
    }
    auto* result = static_cast<TestResult*>(Scratch);
    TestParameters parameters = *Parameters;
    LONGLONG wallStart = Now(), busyStart = ProcessorTime();
    NTSTATUS status = SampleCheckParameters(&parameters);
    if (NT_SUCCESS(status)) {
        status = SampleRunTest(&UserBackend, &parameters, result);
    }
    if (!NT_SUCCESS(status)) {
        // No time and no iterations; the failure is named where a caller can read it.
        std::memset(result, 0, sizeof *result);
        result->interopFailed = 1;
        std::snprintf(result->stage, sizeof result->stage, "Test failed: 0x%08lX", (unsigned long)(ULONG)status);
        return result;
    }
    LONGLONG wall = Now() - wallStart, busy = ProcessorTime() - busyStart;
    size_t cores = std::min<size_t>(Cores(parameters.affinityMask).size(), std::max<UINT32>(parameters.numSoftThreads, 1));
    result->coreLoad = Percent(busy, wall * (LONGLONG)cores);
    result->overallLoad = Percent(busy, wall * sysconf(_SC_NPROCESSORS_ONLN));
    return result;
}
