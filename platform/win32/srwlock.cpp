// Slim reader-writer locks in one pointer-sized word: a writer bit, a waiter bit and the
// reader count in its low 32 bits, which waiters sleep on.
#include "private.h"

namespace {

constexpr ULONG_PTR Writer = 0x80000000;
constexpr ULONG_PTR Waiters = 0x40000000;
constexpr ULONG_PTR Readers = 0x3FFFFFFF;

ULONG_PTR Load(PSRWLOCK Lock) { return (ULONG_PTR)__atomic_load_n(&Lock->Ptr, __ATOMIC_RELAXED); }

bool Exchange(PSRWLOCK Lock, ULONG_PTR* Expected, ULONG_PTR Desired)
{
    PVOID expected = (PVOID)*Expected;
    bool done = __atomic_compare_exchange_n(&Lock->Ptr, &expected, (PVOID)Desired, false, __ATOMIC_ACQ_REL,
        __ATOMIC_RELAXED);
    *Expected = (ULONG_PTR)expected;
    return done;
}

// Marks a waiter and sleeps until the word changes from what was seen.
void WaitForChange(PSRWLOCK Lock, ULONG_PTR Seen)
{
    if ((Seen & Waiters) == 0) {
        if (!Exchange(Lock, &Seen, Seen | Waiters)) {
            return;
        }
        Seen |= Waiters;
    }
    Win32FutexWait(&Lock->Ptr, (uint32_t)Seen);
}

void WakeAll(PSRWLOCK Lock) { Win32FutexWake(&Lock->Ptr, INT_MAX); }

} // namespace

HYL_PLATFORM_API VOID InitializeSRWLock(PSRWLOCK SRWLock) { SRWLock->Ptr = NULL; }

// Waits until no reader or writer holds the lock. Not re-entrant.
HYL_PLATFORM_API VOID AcquireSRWLockExclusive(PSRWLOCK SRWLock)
{
    for (;;) {
        ULONG_PTR seen = Load(SRWLock);
        if ((seen & (Writer | Readers)) == 0) {
            if (Exchange(SRWLock, &seen, seen | Writer)) {
                return;
            }
            continue;
        }
        WaitForChange(SRWLock, seen);
    }
}

HYL_PLATFORM_API BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK SRWLock)
{
    ULONG_PTR seen = Load(SRWLock);
    while ((seen & (Writer | Readers)) == 0) {
        if (Exchange(SRWLock, &seen, seen | Writer)) {
            return TRUE;
        }
    }
    return FALSE;
}

HYL_PLATFORM_API VOID ReleaseSRWLockExclusive(PSRWLOCK SRWLock)
{
    ULONG_PTR seen = Load(SRWLock);
    do {
        if ((seen & Writer) == 0) {
            Win32Fault("ReleaseSRWLockExclusive", "the lock is not held exclusively");
        }
    } while (!Exchange(SRWLock, &seen, 0));
    if (seen & Waiters) {
        WakeAll(SRWLock);
    }
}

// Shares the lock with other readers; a waiting writer holds new readers back.
HYL_PLATFORM_API VOID AcquireSRWLockShared(PSRWLOCK SRWLock)
{
    for (;;) {
        ULONG_PTR seen = Load(SRWLock);
        if ((seen & (Writer | Waiters)) == 0) {
            if (Exchange(SRWLock, &seen, seen + 1)) {
                return;
            }
            continue;
        }
        WaitForChange(SRWLock, seen);
    }
}

HYL_PLATFORM_API BOOLEAN TryAcquireSRWLockShared(PSRWLOCK SRWLock)
{
    ULONG_PTR seen = Load(SRWLock);
    while ((seen & Writer) == 0) {
        if (Exchange(SRWLock, &seen, seen + 1)) {
            return TRUE;
        }
    }
    return FALSE;
}

HYL_PLATFORM_API VOID ReleaseSRWLockShared(PSRWLOCK SRWLock)
{
    ULONG_PTR seen = Load(SRWLock);
    ULONG_PTR next;
    do {
        if ((seen & Writer) || (seen & Readers) == 0) {
            Win32Fault("ReleaseSRWLockShared", "the lock is not held shared");
        }
        next = seen - 1;
        if ((next & Readers) == 0) {
            next &= ~Waiters; // the last reader wakes everyone waiting
        }
    } while (!Exchange(SRWLock, &seen, next));
    if ((seen & Waiters) && (next & Waiters) == 0) {
        WakeAll(SRWLock);
    }
}
