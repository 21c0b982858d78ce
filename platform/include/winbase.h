// User-mode basics: locks, heap, last error, time, waits.
#pragma once

#include <winnt.h>

#define INFINITE 0xFFFFFFFF

// ---- Slim reader-writer locks ----

// Pointer-sized, zero when free; needs no clean-up.
typedef struct _RTL_SRWLOCK {
    PVOID Ptr;
} RTL_SRWLOCK, SRWLOCK, *PSRWLOCK;
static_assert(sizeof(SRWLOCK) == 8);
#define SRWLOCK_INIT {0}

HYL_PLATFORM_API VOID InitializeSRWLock(PSRWLOCK SRWLock);
HYL_PLATFORM_API VOID AcquireSRWLockExclusive(PSRWLOCK SRWLock);
HYL_PLATFORM_API VOID ReleaseSRWLockExclusive(PSRWLOCK SRWLock);
HYL_PLATFORM_API VOID AcquireSRWLockShared(PSRWLOCK SRWLock);
HYL_PLATFORM_API VOID ReleaseSRWLockShared(PSRWLOCK SRWLock);
HYL_PLATFORM_API BOOLEAN TryAcquireSRWLockExclusive(PSRWLOCK SRWLock);
HYL_PLATFORM_API BOOLEAN TryAcquireSRWLockShared(PSRWLOCK SRWLock);

// ---- Critical sections ----

// Re-entrant: the owning thread may enter again and leaves as often as it entered.
typedef struct _RTL_CRITICAL_SECTION {
    PVOID DebugInfo;
    LONG LockCount; // 0 free, 1 held, 2 held with waiters
    LONG RecursionCount;
    HANDLE OwningThread; // thread id of the owner, 0 when free
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;
static_assert(sizeof(CRITICAL_SECTION) == 40);

HYL_PLATFORM_API VOID InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
HYL_PLATFORM_API BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
HYL_PLATFORM_API VOID EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
HYL_PLATFORM_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
HYL_PLATFORM_API VOID LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
HYL_PLATFORM_API VOID DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// ---- The process heap ----

#define HEAP_NO_SERIALIZE 0x00000001
#define HEAP_GENERATE_EXCEPTIONS 0x00000004
#define HEAP_ZERO_MEMORY 0x00000008
#define HEAP_REALLOC_IN_PLACE_ONLY 0x00000010

HYL_PLATFORM_API HANDLE GetProcessHeap(void);
HYL_PLATFORM_API LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes);
HYL_PLATFORM_API LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes);
HYL_PLATFORM_API BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem);
HYL_PLATFORM_API SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem);

// ---- Last error ----

HYL_PLATFORM_API DWORD GetLastError(void);
HYL_PLATFORM_API VOID SetLastError(DWORD dwErrCode);

// ---- Time and waits ----

HYL_PLATFORM_API VOID Sleep(DWORD dwMilliseconds);
HYL_PLATFORM_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
HYL_PLATFORM_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);
HYL_PLATFORM_API DWORD GetTickCount(void);
HYL_PLATFORM_API ULONGLONG GetTickCount64(void);

// ---- Process and thread identity ----

HYL_PLATFORM_API DWORD GetCurrentProcessId(void);
HYL_PLATFORM_API DWORD GetCurrentThreadId(void);
