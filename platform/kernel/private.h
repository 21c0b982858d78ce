// Shared inside the kernel primitives library only.
#pragma once

#include <hyl/kernel.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Debug builds check the level a routine is called at.
#ifdef NDEBUG
#define KI_ASSERT_IRQL_AT_MOST(max) ((void)0)
#define KI_ASSERT_IRQL_AT_LEAST(min) ((void)0)
#else
#define KI_ASSERT_IRQL_AT_MOST(max) HylAssertIrqlAtMost((max), __func__)
#define KI_ASSERT_IRQL_AT_LEAST(min) KiAssertIrqlAtLeast((min), __func__)
#endif

void KiAssertIrqlAtLeast(KIRQL Minimum, const char* Routine);
// One trace line for behaviour this platform does not reproduce.
void KiNotImplemented(const char* Routine, const char* What);

// The calling thread's identity for ownership checks; never zero.
PVOID KiCurrentThreadToken();
BOOLEAN KiInCriticalRegion();

// Kernel time in 100 ns units since the machine started (scaled by the test clock).
constexpr LONGLONG KiInfiniteTime = INT64_MAX;
LONGLONG KiInterruptTime();
// The interrupt time a wait with this time-out ends at; KiInfiniteTime for none.
LONGLONG KiDeadline(const LARGE_INTEGER* Timeout);
// The real moment the kernel clock reaches the given interrupt time.
std::chrono::steady_clock::time_point KiRealTime(LONGLONG InterruptTime);

// Pool accounting shared by the pool, lookaside lists and contiguous memory.
BOOLEAN KiPoolFailureInjected(ULONG Tag);
void KiPoolCharge(ULONG Tag, SIZE_T Bytes);
void KiPoolCredit(ULONG Tag, SIZE_T Bytes);
void KiPoolCountFailure(ULONG Tag);
// A block goes back to the pool or to a lookaside list: its release watch, when it has one, runs.
void KiBlockReleased(const void* Block);

// TRUE when every one of the pages from Start (page-aligned) is mapped.
BOOLEAN KiPagesMapped(PVOID Start, ULONG Pages);

// Spin lock word without any change of IRQL.
void KiAcquireSpinLockRaw(PKSPIN_LOCK SpinLock);
void KiReleaseSpinLockRaw(PKSPIN_LOCK SpinLock);

// Dispatcher object kinds (DISPATCHER_HEADER.Type).
enum : UCHAR { KiEventNotification = 0, KiEventSynchronization = 1, KiThreadObject = 6 };
void KiInitializeDispatcherHeader(DISPATCHER_HEADER* Header, UCHAR Type, LONG SignalState);
// Signals the object for good and releases every waiter (a thread that has ended).
void KiSignalForever(DISPATCHER_HEADER* Header);

// Work run in order on one worker thread of its own, started with the first piece or before.
// Made with new and never destroyed, as the process may exit while work is still queued.
class KiOrderedWork {
public:
    void Add(std::function<void()> Work)
    {
        std::lock_guard lock(Lock);
        Items.push_back(std::move(Work));
        StartWorker();
        Wake.notify_one();
    }

    void Start()
    {
        std::lock_guard lock(Lock);
        StartWorker();
    }

private:
    void StartWorker()
    {
        if (!Worker.joinable()) {
            Worker = std::thread([this] { Run(); });
        }
    }

    void Run()
    {
        std::unique_lock lock(Lock);
        for (;;) {
            Wake.wait(lock, [this] { return !Items.empty(); });
            std::function<void()> work = std::move(Items.front());
            Items.pop_front();
            lock.unlock();
            work();
            lock.lock();
        }
    }

    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<std::function<void()>> Items;
    std::thread Worker;
};
