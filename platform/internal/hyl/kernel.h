// Controls of the kernel primitives for tests and the kernel host: pool accounting, injected
// allocation failures, the test clock, threads whose end is known, and the machine's stop on a
// kernel fault.
#pragma once

#include <wdm.h>

// What one pool tag holds now and has done so far.
typedef struct _HYL_POOL_TAG_USAGE {
    ULONG64 Allocations; // successful allocations
    ULONG64 Frees;
    ULONG64 Failures;    // allocations refused, injected or not
    ULONG64 BlocksInUse;
    ULONG64 BytesInUse;
} HYL_POOL_TAG_USAGE;

// Contiguous memory is accounted, and can be made to fail, under this tag.
#define HYL_CONTIGUOUS_TAG 0x6E436D4D // 'MmCn' in memory order

HYL_PLATFORM_API void HylPoolQueryTag(ULONG Tag, HYL_POOL_TAG_USAGE* Usage);
// After Skip more allocations of Tag (0: of any tag) succeed, the next Count fail
// (MAXULONG: all of them). Lookaside lists count as allocations of their tag, hits included.
// Replaces the failure set before.
HYL_PLATFORM_API void HylPoolInjectFailure(ULONG Tag, ULONG Skip, ULONG Count);
HYL_PLATFORM_API void HylPoolClearFailure(void);

// Called with each block of Tag as it is freed, before its memory goes back: what a freed block
// still held. NULL stops it. Replaces the observer set before.
typedef void HYL_POOL_FREE_OBSERVER(const void* Block, SIZE_T Size, void* Context);
HYL_PLATFORM_API void HylPoolObserveFrees(ULONG Tag, HYL_POOL_FREE_OBSERVER* Observer, void* Context);

// Watch(Block, Context) runs once, when the pool block or lookaside entry Block goes back to the
// pool or to its list, before it is freed or kept for reuse: how the simulated device learns
// that memory it keeps derived numbers of was let go. One watch per block, replacing the one
// before; HylUnwatchRelease ends it unrun.
typedef void HYL_RELEASE_WATCH(const void* Block, void* Context);
HYL_PLATFORM_API void HylWatchRelease(const void* Block, HYL_RELEASE_WATCH* Watch, void* Context);
HYL_PLATFORM_API void HylUnwatchRelease(const void* Block);

// Kernel time runs Scale times faster than real time: waits, delays, stalls and every clock.
// Starts from the HYL_TIME_SCALE environment setting (default 1).
HYL_PLATFORM_API void HylKernelSetTimeScale(ULONG Scale);
HYL_PLATFORM_API ULONG HylKernelGetTimeScale(void);

// Starts a thread that runs Body(Context); once the thread has ended for good (its thread-local
// state freed, nothing of it left running), Ended(Context) runs on another thread. 0, or the
// system's error number when it gives no more threads.
HYL_PLATFORM_API int HylStartThread(void (*Body)(PVOID), void (*Ended)(PVOID), PVOID Context);

// System threads started and not yet ended for good: their objects are not signalled yet.
HYL_PLATFORM_API ULONG HylSystemThreadsRunning(void);

// Stops the machine as a bug check does: one line naming the fault, then abort.
HYL_PLATFORM_API [[noreturn]] void HylBugCheck(const char* Name, ULONG Code, const char* Format, ...)
    __attribute__((format(printf, 3, 4)));

// A line of the machine's log (standard error) that a user's request or connection made: the
// first of each kind (its format) a user makes is written, the rest are counted and written only
// at each tenfold count (the 10th, the 100th, ...), with the count, so that no user grows the log
// without bound, as a bounded event log keeps one user from filling it.
HYL_PLATFORM_API void HylLogUserLine(ULONG UserId, const char* Format, ...) __attribute__((format(printf, 2, 3)));
