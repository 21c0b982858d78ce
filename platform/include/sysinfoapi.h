// The machine's processor description and its Windows and System32 folders.
#pragma once

#include <winnt.h>

#define PROCESSOR_ARCHITECTURE_IA64 6
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_AMD_X8664 8664

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;
static_assert(sizeof(SYSTEM_INFO) == 48 && offsetof(SYSTEM_INFO, dwActiveProcessorMask) == 24
    && offsetof(SYSTEM_INFO, wProcessorLevel) == 44);

// An x64 machine with this host's processors and pages.
HYL_PLATFORM_API VOID GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo);

// "C:\Windows" and "C:\Windows\System32" (the machine folder and its system32, by the path
// rule). The length without the terminator; the size needed, terminator included, when the
// buffer is too small.
HYL_PLATFORM_API UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
HYL_PLATFORM_API UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
HYL_PLATFORM_API UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
