// Starting programs and waiting for them: CreateProcessW, exit codes, the process's own
// command line, its processor times and processors, and its threads.
#pragma once

#include <synchapi.h>
#include <winbase.h>

#define STILL_ACTIVE 259

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;
static_assert(sizeof(STARTUPINFOW) == 104 && offsetof(STARTUPINFOW, hStdError) == 96);

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;
static_assert(sizeof(PROCESS_INFORMATION) == 24);

// Starts the program named by lpApplicationName, or else by the first argument of
// lpCommandLine, with the line's arguments as Windows splits them; never through a shell. A
// name without a folder is looked for in the caller's program folder, the current folder,
// System32 and the Windows folder, with ".exe" added when it has no extension (and, for this
// machine's own programs, as it is). The process and
// thread handles are signalled when the program ends. Only the caller's environment, no
// creation flags and default start-up information are built.
HYL_PLATFORM_API BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
    LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
    BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);

// STILL_ACTIVE while the process runs, then its exit code: the whole 32-bit code of a program
// whose entry returned it, else the host's 8-bit status (128 + the signal for a killed one).
HYL_PLATFORM_API BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

// The command line the process was started with: the one CreateProcessW was given, else one
// built from the host's arguments.
HYL_PLATFORM_API LPWSTR GetCommandLineW(void);

// The pseudo handle (-1) that names the calling process in process calls; it needs no closing.
HYL_PLATFORM_API HANDLE GetCurrentProcess(void);
// When the process started (lpCreationTime; lpExitTime 0, as it still runs) and the processor
// time all its threads spent in the kernel and in user mode, in 100-nanosecond units. Only the
// calling process's times are built (ERROR_CALL_NOT_IMPLEMENTED for another process).
HYL_PLATFORM_API BOOL GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime, LPFILETIME lpExitTime,
    LPFILETIME lpKernelTime, LPFILETIME lpUserTime);
// The processors the process may run on (its host affinity, as taskset sets it) and the machine's
// processors, as masks. Only the calling process is built (ERROR_CALL_NOT_IMPLEMENTED for another
// process).
HYL_PLATFORM_API BOOL GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
    PDWORD_PTR lpSystemAffinityMask);

// ---- Threads ----

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004

// Starts a thread of the process on the routine. The handle is signalled when the routine
// returns, so the waits accept it; the thread id is known when the call returns. A stack size
// of 0 takes the default; CREATE_SUSPENDED is not built (ERROR_CALL_NOT_IMPLEMENTED).
HYL_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId);
// The pseudo handle (-2) that names the calling thread in thread calls; it needs no closing.
HYL_PLATFORM_API HANDLE GetCurrentThread(void);
// Binds the thread (a CreateThread handle or the pseudo handle) to the processors of the mask:
// the previous mask, or 0 with ERROR_INVALID_PARAMETER for a mask naming no processor of the
// machine, ERROR_INVALID_HANDLE for a handle that names no running thread.
HYL_PLATFORM_API DWORD_PTR SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask);
