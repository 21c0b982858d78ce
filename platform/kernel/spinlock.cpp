// Spin locks, plain and in-stack queued, at DISPATCH_LEVEL while held. The lock word holds
// its owner, so taking a lock twice or releasing another's stops the machine.
#include <wdm.h>

#include <sched.h>

#include "private.h"

void KiAcquireSpinLockRaw(PKSPIN_LOCK SpinLock)
{
    ULONG_PTR self = (ULONG_PTR)KiCurrentThreadToken();
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == self) {
        HylBugCheck("SPIN_LOCK_ALREADY_OWNED", 0x0F, "spin lock %p taken again by its owner", (void*)SpinLock);
    }
    for (;;) {
        ULONG_PTR expected = 0;
        if (__atomic_compare_exchange_n(SpinLock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            return;
        }
        // The owner is a thread that may be off the processor: spin a little, then yield.
        for (unsigned spins = 0; __atomic_load_n(SpinLock, __ATOMIC_RELAXED) != 0; ++spins) {
            if (spins < 100) {
                YieldProcessor();
            } else {
                sched_yield();
            }
        }
    }
}

void KiReleaseSpinLockRaw(PKSPIN_LOCK SpinLock)
{
    if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) != (ULONG_PTR)KiCurrentThreadToken()) {
        HylBugCheck("SPIN_LOCK_NOT_OWNED", 0x10, "spin lock %p released by a thread that does not hold it",
            (void*)SpinLock);
    }
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

HYL_PLATFORM_API void KeInitializeSpinLock(PKSPIN_LOCK SpinLock) { *SpinLock = 0; }

// Raises to DISPATCH_LEVEL and takes the lock; the previous level goes to OldIrql.
HYL_PLATFORM_API void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql)
{
    KI_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
    *OldIrql = KeRaiseIrqlToDpcLevel();
    KiAcquireSpinLockRaw(SpinLock);
}

HYL_PLATFORM_API void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    KiReleaseSpinLockRaw(SpinLock);
    KeLowerIrql(NewIrql);
}

// Takes the lock from code already at DISPATCH_LEVEL.
HYL_PLATFORM_API void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    KI_ASSERT_IRQL_AT_LEAST(DISPATCH_LEVEL);
    KiAcquireSpinLockRaw(SpinLock);
}

HYL_PLATFORM_API void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    KI_ASSERT_IRQL_AT_LEAST(DISPATCH_LEVEL);
    KiReleaseSpinLockRaw(SpinLock);
}

// The queued forms keep the lock and the previous level in the caller's handle.
HYL_PLATFORM_API void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    KeAcquireSpinLock(SpinLock, &LockHandle->OldIrql);
}

HYL_PLATFORM_API void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    KeReleaseSpinLock(LockHandle->LockQueue.Lock, LockHandle->OldIrql);
}

HYL_PLATFORM_API void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    KeAcquireSpinLockAtDpcLevel(SpinLock);
}

HYL_PLATFORM_API void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    KeReleaseSpinLockFromDpcLevel(LockHandle->LockQueue.Lock);
}
