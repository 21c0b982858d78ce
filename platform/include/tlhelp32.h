// Process snapshots (Toolhelp): the processes running when the snapshot was taken, each under
// its image's file name.
#pragma once

#include <winnt.h>

#define TH32CS_SNAPPROCESS 0x00000002

typedef struct tagPROCESSENTRY32W {
    DWORD dwSize; // sizeof(PROCESSENTRY32W), set by the caller
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
} PROCESSENTRY32W, *LPPROCESSENTRY32W;
static_assert(sizeof(PROCESSENTRY32W) == 568 && offsetof(PROCESSENTRY32W, szExeFile) == 44);

typedef struct tagPROCESSENTRY32 {
    DWORD dwSize; // sizeof(PROCESSENTRY32), set by the caller
    DWORD cntUsage;
    DWORD th32ProcessID;
    ULONG_PTR th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    CHAR szExeFile[MAX_PATH];
} PROCESSENTRY32, *LPPROCESSENTRY32;
static_assert(sizeof(PROCESSENTRY32) == 304 && offsetof(PROCESSENTRY32, szExeFile) == 44);

// A snapshot of the processes (TH32CS_SNAPPROCESS; th32ProcessID is not used). Other kinds of
// snapshot are not built: INVALID_HANDLE_VALUE with ERROR_NOT_SUPPORTED. Closed by CloseHandle.
HYL_PLATFORM_API HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID);
// The snapshot's first process, or its next one; FALSE with ERROR_NO_MORE_FILES after the last,
// ERROR_BAD_LENGTH when dwSize is not the record's size.
HYL_PLATFORM_API BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
HYL_PLATFORM_API BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe);
HYL_PLATFORM_API BOOL Process32First(HANDLE hSnapshot, LPPROCESSENTRY32 lppe);
HYL_PLATFORM_API BOOL Process32Next(HANDLE hSnapshot, LPPROCESSENTRY32 lppe);
