// Critical sections: a re-entrant lock owned by a thread, over a three-state futex word.
#include "private.h"

namespace {

// Keeps a lock that its owning thread may take again, with LockCount as the futex word and
// OwningThread and RecursionCount as bookkeeping beside it. Entering first compares the owner with
// the caller: a match only raises the count, otherwise the word is taken and the caller recorded.
// Leaving lowers the count and, at zero, clears the owner before it frees the word. While the
// section is in use, only the thread holding it changes the count, so the count needs no atomics.
constexpr LONG Free = 0;
constexpr LONG Held = 1;
constexpr LONG Contended = 2;

ULONG_PTR Owner(LPCRITICAL_SECTION Section) { return (ULONG_PTR)__atomic_load_n(&Section->OwningThread, __ATOMIC_RELAXED); }

void SetOwner(LPCRITICAL_SECTION Section, ULONG_PTR Thread)
{
    __atomic_store_n(&Section->OwningThread, (HANDLE)Thread, __ATOMIC_RELAXED);
}

bool TryLock(LPCRITICAL_SECTION Section)
{
    LONG expected = Free;
    return __atomic_compare_exchange_n(&Section->LockCount, &expected, Held, false, __ATOMIC_ACQUIRE,
        __ATOMIC_RELAXED);
}

void Lock(LPCRITICAL_SECTION Section)
{
    if (TryLock(Section)) {
        return;
    }
    // Stores Contended even when the word turns out Free, since other threads may still be asleep;
    // the later leave then wakes one of them. Taking the word as Held here would lose that wake.
    while (__atomic_exchange_n(&Section->LockCount, Contended, __ATOMIC_ACQUIRE) != Free) {
        Win32FutexWait(&Section->LockCount, Contended);
    }
}

void Own(LPCRITICAL_SECTION Section, ULONG_PTR Thread)
{
    SetOwner(Section, Thread);
    Section->RecursionCount = 1;
}

} // namespace

HYL_PLATFORM_API VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0);
}

// The spin count is kept; waiters sleep at once.
HYL_PLATFORM_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
    *lpCriticalSection = {};
    lpCriticalSection->SpinCount = dwSpinCount;
    return TRUE;
}

HYL_PLATFORM_API VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    ULONG_PTR self = GetCurrentThreadId();
    // A relaxed load is enough: only a thread itself stores its own id, so this matches only while
    // the caller owns the section.
    if (Owner(lpCriticalSection) == self) {
        lpCriticalSection->RecursionCount++;
        return;
    }
    Lock(lpCriticalSection);
    Own(lpCriticalSection, self);
}

HYL_PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    ULONG_PTR self = GetCurrentThreadId();
    if (Owner(lpCriticalSection) == self) {
        lpCriticalSection->RecursionCount++;
        return TRUE;
    }
    if (!TryLock(lpCriticalSection)) {
        return FALSE;
    }
    Own(lpCriticalSection, self);
    return TRUE;
}

// Frees the section when the owner has left as often as it entered.
HYL_PLATFORM_API VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (Owner(lpCriticalSection) != GetCurrentThreadId()) {
        Win32Fault("LeaveCriticalSection", "the calling thread does not own the critical section");
    }
    if (--lpCriticalSection->RecursionCount > 0) {
        return;
    }
    // Must precede the exchange: once the word is Free another thread may record itself, and a
    // late zero would erase that owner.
    SetOwner(lpCriticalSection, 0);
    if (__atomic_exchange_n(&lpCriticalSection->LockCount, Free, __ATOMIC_RELEASE) == Contended) {
        Win32FutexWake(&lpCriticalSection->LockCount, 1);
    }
}

// Deleting a section that a thread still owns is a fault.
HYL_PLATFORM_API VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    if (Owner(lpCriticalSection) != 0) {
        Win32Fault("DeleteCriticalSection", "the critical section is still owned");
    }
    *lpCriticalSection = {};
}
