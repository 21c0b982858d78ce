// Fast mutexes: a count taken by interlocked operations, with a synchronization event for
// the waiters. The safe forms run at APC_LEVEL while held; the unsafe forms leave the level
// alone and need the caller at APC_LEVEL or inside a critical region.
#include <wdm.h>

#include "private.h"

namespace {

void CheckNotOwner(PFAST_MUTEX FastMutex, const char* Routine)
{
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) == KiCurrentThreadToken()) {
        HylBugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION", 0xC4, "%s of fast mutex %p, which the thread holds",
            Routine, (void*)FastMutex);
    }
}

void CheckOwner(PFAST_MUTEX FastMutex, const char* Routine)
{
    if (__atomic_load_n(&FastMutex->Owner, __ATOMIC_RELAXED) != KiCurrentThreadToken()) {
        HylBugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION", 0xC4, "%s of fast mutex %p, which the thread does not hold",
            Routine, (void*)FastMutex);
    }
}

void Take(PFAST_MUTEX FastMutex)
{
    if (InterlockedDecrement(&FastMutex->Count) != 0) {
        __atomic_add_fetch(&FastMutex->Contention, 1, __ATOMIC_RELAXED);
        KeWaitForSingleObject(&FastMutex->Event, WrExecutive, KernelMode, FALSE, nullptr);
    }
    __atomic_store_n(&FastMutex->Owner, KiCurrentThreadToken(), __ATOMIC_RELAXED);
}

void Give(PFAST_MUTEX FastMutex)
{
    __atomic_store_n(&FastMutex->Owner, nullptr, __ATOMIC_RELAXED);
    if (InterlockedIncrement(&FastMutex->Count) <= 0) {
        KeSetEvent(&FastMutex->Event, IO_NO_INCREMENT, FALSE);
    }
}

void CheckUnsafeContext(const char* Routine)
{
#ifndef NDEBUG
    HylAssertIrqlAtMost(APC_LEVEL, Routine);
    if (KeGetCurrentIrql() < APC_LEVEL && !KiInCriticalRegion()) {
        HylBugCheck("DRIVER_VERIFIER_DETECTED_VIOLATION", 0xC4,
            "%s at PASSIVE_LEVEL outside a critical region", Routine);
    }
#endif
}

} // namespace

// Count 1, no owner, no contention, a synchronization event not signalled.
HYL_PLATFORM_API void ExInitializeFastMutex(PFAST_MUTEX FastMutex)
{
    FastMutex->Count = 1;
    FastMutex->Owner = nullptr;
    FastMutex->Contention = 0;
    FastMutex->OldIrql = 0;
    KeInitializeEvent(&FastMutex->Event, SynchronizationEvent, FALSE);
}

// Raises to APC_LEVEL and takes the mutex, waiting while another thread holds it.
HYL_PLATFORM_API void ExAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    KI_ASSERT_IRQL_AT_MOST(APC_LEVEL);
    CheckNotOwner(FastMutex, __func__);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    Take(FastMutex);
    FastMutex->OldIrql = old;
}

// Takes the mutex only when it is free at once; TRUE when taken.
HYL_PLATFORM_API BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex)
{
    KI_ASSERT_IRQL_AT_MOST(APC_LEVEL);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    if (InterlockedCompareExchange(&FastMutex->Count, 0, 1) != 1) {
        KeLowerIrql(old);
        return FALSE;
    }
    __atomic_store_n(&FastMutex->Owner, KiCurrentThreadToken(), __ATOMIC_RELAXED);
    FastMutex->OldIrql = old;
    return TRUE;
}

// Gives the mutex up and returns to the level it was taken at.
HYL_PLATFORM_API void ExReleaseFastMutex(PFAST_MUTEX FastMutex)
{
    KI_ASSERT_IRQL_AT_LEAST(APC_LEVEL);
    CheckOwner(FastMutex, __func__);
    KIRQL old = (KIRQL)FastMutex->OldIrql;
    Give(FastMutex);
    KeLowerIrql(old);
}

HYL_PLATFORM_API void ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex)
{
    CheckUnsafeContext(__func__);
    CheckNotOwner(FastMutex, __func__);
    Take(FastMutex);
}

HYL_PLATFORM_API void ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex)
{
    CheckUnsafeContext(__func__);
    CheckOwner(FastMutex, __func__);
    Give(FastMutex);
}
