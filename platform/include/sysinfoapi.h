// The machine's processor description, its Windows and System32 folders, and the test of its
// Windows version.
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
// The same for a 64-bit process.
HYL_PLATFORM_API VOID GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);

// "C:\Windows" and "C:\Windows\System32" (the machine folder and its system32, by the path
// rule). The length without the terminator; the size needed, terminator included, when the
// buffer is too small.
HYL_PLATFORM_API UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize);
HYL_PLATFORM_API UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
HYL_PLATFORM_API UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);
// The temporary folder of a program that runs as an administrator: "C:\Windows\Temp\" (the
// machine folder's Temp, which need not exist yet), with its trailing backslash, by the same
// buffer rule; the host's TMP and TEMP name host folders and are not read.
HYL_PLATFORM_API DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

// Fields of a version test (VerifyVersionInfoW's type mask) and how each compares.
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_SUITENAME 0x0000040
#define VER_PRODUCT_TYPE 0x0000080

#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7

// Records the condition of each field of TypeMask in the condition mask: three bits a field.
HYL_PLATFORM_API ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition);
// Whether the emulated version meets the record's fields of dwTypeMask under their conditions.
// Major version, minor version and service pack compare as one number, most significant first,
// under the condition of the most significant field named; the build number and platform id on
// their own. Not met: FALSE with ERROR_OLD_WIN_VERSION; no field, or a field without a
// condition: ERROR_BAD_ARGUMENTS. Suite and product type are not built (ERROR_NOT_SUPPORTED).
HYL_PLATFORM_API BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
    ULONGLONG dwlConditionMask);
