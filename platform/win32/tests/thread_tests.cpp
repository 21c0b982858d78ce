/*
 * Checks per-thread errors, clocks, threads, processor affinity and process times, largely against
 * what the host itself reports through calls such as getpid, sched_getcpu and clock_gettime.
 * Routines started with CreateThread get their shared state through the pointer parameter and
 * answer through atomics, which the test reads after a wait on the thread's handle. That state
 * lives on the test's stack, so the wait must be over before the test returns. Where a call is
 * expected to fail, GetLastError is read before another call of the tested interface can replace
 * it.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <sched.h>
#include <unistd.h>

namespace {

TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    // Starts at a value other than ERROR_SUCCESS, so the check below passes only if the new thread
    // really read an error of its own.
    DWORD seen = 1;
    DWORD otherId = 0;
    std::thread([&] {
        seen = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
        otherId = GetCurrentThreadId();
    }).join();
    EXPECT_EQ(seen, (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_NE(otherId, GetCurrentThreadId());
    EXPECT_EQ(GetCurrentProcessId(), (DWORD)getpid());
}

TEST(Clocks, PerformanceCounterAndSleep)
{
    LARGE_INTEGER frequency, before, after;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    ULONGLONG ticks = GetTickCount64();
    QueryPerformanceCounter(&before);
    Sleep(5);
    QueryPerformanceCounter(&after);
    // Five milliseconds at 10 MHz are 50000 ticks. Only the lower bound is checked, as a sleep may
    // last longer on a busy machine.
    EXPECT_GE(after.QuadPart - before.QuadPart, frequency.QuadPart * 5 / 1000);
    // GetTickCount is the low half of the same count, read between two 64-bit reads.
    ULONGLONG first = GetTickCount64();
    DWORD low = GetTickCount();
    ULONGLONG last = GetTickCount64();
    EXPECT_GE(first, ticks);
    EXPECT_GE(low, (DWORD)first);
    EXPECT_LE(low, (DWORD)last);
}

struct Started {
    HANDLE Go;
    // Each routine overwrites this, so it ends as the id of whichever thread stored last.
    std::atomic<DWORD> Id{0};
    std::atomic<int> Runs{0};
};

// Blocks on Go before it counts, so Runs stays 0 until the test sets the event.
DWORD WINAPI CountRun(LPVOID Parameter)
{
    auto* started = static_cast<Started*>(Parameter);
    started->Id.store(GetCurrentThreadId());
    WaitForSingleObject(started->Go, INFINITE);
    started->Runs.fetch_add(1);
    return 0;
}

// A thread's handle is signalled when its routine returns, so a wait for all of them is a join.
TEST(Win32Thread, HandlesAreSignalledWhenTheRoutinesReturn)
{
    Started started;
    // Manual reset and not yet signalled: the single SetEvent below must release all three
    // threads, where an auto-reset event would release one.
    started.Go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE threads[3];
    DWORD ids[3];
    for (int i = 0; i < 3; i++) {
        threads[i] = CreateThread(nullptr, i == 1 ? 65536 : 0, CountRun, &started, 0, &ids[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    // With the wait-for-all argument FALSE, one ended thread would be enough to finish the wait,
    // so a timeout shows that none of the three has ended.
    EXPECT_EQ(WaitForMultipleObjects(3, threads, FALSE, 50), (DWORD)WAIT_TIMEOUT);
    SetEvent(started.Go);
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, INFINITE), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(started.Runs.load(), 3);
    EXPECT_EQ(WaitForSingleObject(threads[0], 0), (DWORD)WAIT_OBJECT_0); // stays signalled
    EXPECT_TRUE(started.Id.load() == ids[0] || started.Id.load() == ids[1] || started.Id.load() == ids[2]);
    EXPECT_NE(ids[0], ids[1]);
    for (HANDLE thread : threads) {
        EXPECT_TRUE(CloseHandle(thread));
    }
    CloseHandle(started.Go);

    // The event in started is closed by now. The creation is expected to be refused, so no routine
    // gets to wait on it.
    EXPECT_EQ(CreateThread(nullptr, 0, CountRun, &started, CREATE_SUSPENDED, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
}

DWORD WINAPI BindToLastProcessor(LPVOID Parameter)
{
    auto* processor = static_cast<std::atomic<int>*>(Parameter);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    // The highest processor's bit: with 8 processors, 1 << 7, or 0x80.
    DWORD_PTR last = (DWORD_PTR)1 << (info.dwNumberOfProcessors - 1);
    if (SetThreadAffinityMask(GetCurrentThread(), last) == 0) {
        // Tells a refused binding apart from the -1 the test starts with.
        processor->store(-2);
        return 1;
    }
    // Asked right after the mask is set, so the binding must already be in force when
    // SetThreadAffinityMask returns.
    processor->store(sched_getcpu());
    return 0;
}

TEST(Win32Thread, AffinityMaskBindsTheThreadToItsProcessors)
{
    std::atomic<int> processor{-1};
    HANDLE thread = CreateThread(nullptr, 0, BindToLastProcessor, &processor, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), (DWORD)WAIT_OBJECT_0);
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_EQ(processor.load(), (int)info.dwNumberOfProcessors - 1);
    // An ended thread is bound no more; a mask beyond the machine's processors binds nothing.
    EXPECT_EQ(SetThreadAffinityMask(thread, 1), (DWORD_PTR)0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(thread);
    // With 64 processors each bit of the mask names one, so no bit is left to test, and a shift by
    // 64 would be undefined.
    if (info.dwNumberOfProcessors < 64) {
        EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), (DWORD_PTR)1 << info.dwNumberOfProcessors), (DWORD_PTR)0);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), 0), (DWORD_PTR)0);
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. The
// result counts units of 100 ns.
ULONGLONG Value(const FILETIME& Time) { return (ULONGLONG)Time.dwHighDateTime << 32 | Time.dwLowDateTime; }

// The process's processor times grow by the work its threads do, also one that ended, and its
// start lies before now, in the units and epoch of FILETIME.
TEST(Win32Process, TimesCountTheWorkOfAllItsThreads)
{
    FILETIME created, exited, kernel, user;
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    ULONGLONG before = Value(kernel) + Value(user);
    // Burns processor time rather than waiting for wall time, so periods in which the thread is
    // not scheduled don't count. The 200000000 ns it spends are 2000000 units of 100 ns, the least
    // growth expected below.
    std::thread([] {
        timespec start, now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
        do {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < 200000000L);
    }).join();
    ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
    timespec spent;
    // Read after GetProcessTimes: the clock only grows, so it is an upper bound for the times
    // returned before.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    EXPECT_GE(Value(kernel) + Value(user) - before, 2000000u); // 200 ms
    // No more than the kernel counts for the process so far.
    EXPECT_LE(Value(kernel) + Value(user), (ULONGLONG)spent.tv_sec * 10000000 + (ULONGLONG)spent.tv_nsec / 100);
    EXPECT_EQ(Value(exited), 0u);
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // Moves the Unix time to the 1601 epoch in seconds first, then scales it to units of 100 ns.
    ULONGLONG unixNow = ((ULONGLONG)now.tv_sec + 11644473600ULL) * 10000000 + (ULONGLONG)now.tv_nsec / 100;
    EXPECT_LE(Value(created), unixNow);
    EXPECT_GT(Value(created), unixNow - 36000000000000ULL); // the test started within 1000 hours
    EXPECT_FALSE(GetProcessTimes((HANDLE)(LONG_PTR)4, &created, &exited, &kernel, &user));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
}

// The process's mask is its processors as the host's affinity names them, within the machine's.
TEST(Win32Process, AffinityMaskIsTheProcessorsItMayUse)
{
    DWORD_PTR process = 0, system = 0;
    ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process, &system));
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    EXPECT_EQ(system, info.dwActiveProcessorMask);
    cpu_set_t processors;
    ASSERT_EQ(sched_getaffinity(0, sizeof(processors), &processors), 0);
    for (DWORD cpu = 0; cpu < info.dwNumberOfProcessors; cpu++) {
        EXPECT_EQ((process >> cpu & 1) != 0, CPU_ISSET(cpu, &processors) != 0) << cpu;
    }
    EXPECT_EQ(process & ~system, 0u);

    // Held to one processor (the last it may use), the process is told that one alone.
    int last = -1;
    for (DWORD cpu = 0; cpu < info.dwNumberOfProcessors; cpu++) {
        if (CPU_ISSET(cpu, &processors)) {
            last = (int)cpu;
        }
    }
    ASSERT_GE(last, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    BOOL answered = GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
    // The old affinity is put back before the answer is asserted, because a failing ASSERT returns
    // at once and would leave this thread, and the tests run on it later, held to one processor.
    ASSERT_EQ(sched_setaffinity(0, sizeof(processors), &processors), 0);
    ASSERT_TRUE(answered);
    EXPECT_EQ(process, (DWORD_PTR)1 << last);
    EXPECT_EQ(system, info.dwActiveProcessorMask);

    EXPECT_FALSE(GetProcessAffinityMask((HANDLE)(LONG_PTR)4, &process, &system));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
}

} // namespace
