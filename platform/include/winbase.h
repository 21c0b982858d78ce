// User-mode basics: locks, heap, last error, time, waits.
#pragma once

#include <winnt.h>

#include <cstdarg>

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

// ---- Memory checks ----

// TRUE when any of the ucb bytes at lp cannot be read by the process, without touching them
// through a fault; 0 bytes are always readable.
HYL_PLATFORM_API BOOL IsBadReadPtr(const VOID* lp, UINT_PTR ucb);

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

// A point in time in 100-nanosecond units since 1 January 1601 (UTC), or a span in the same units.
typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
static_assert(sizeof(FILETIME) == 8 && offsetof(FILETIME, dwHighDateTime) == 4);

HYL_PLATFORM_API DWORD GetCurrentProcessId(void);
HYL_PLATFORM_API DWORD GetCurrentThreadId(void);

// ---- Local memory ----

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
typedef HANDLE HLOCAL;

// Fixed blocks of the process heap; LocalFree gives NULL when it freed the block (or was given NULL).
HYL_PLATFORM_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
HYL_PLATFORM_API HLOCAL LocalFree(HLOCAL hMem);

// ---- System messages ----

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

// The system's text of an error code, ending in CR LF, in English for the neutral, default and
// English languages. With FORMAT_MESSAGE_ALLOCATE_BUFFER lpBuffer receives a LocalAlloc'ed text
// (nSize its least size), else the text goes into lpBuffer's nSize characters. The length without
// the terminator; 0 with ERROR_MR_MID_NOT_FOUND for a code it has no text for,
// ERROR_INSUFFICIENT_BUFFER when it does not fit. Only FORMAT_MESSAGE_FROM_SYSTEM texts, without
// inserts, are built.
HYL_PLATFORM_API DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
    LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);

// ---- Local time ----

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;
static_assert(sizeof(SYSTEMTIME) == 16 && offsetof(SYSTEMTIME, wMilliseconds) == 14);

// The date and time in the host's time zone; the day of the week counts from Sunday, 0.
HYL_PLATFORM_API VOID GetLocalTime(LPSYSTEMTIME lpSystemTime);
