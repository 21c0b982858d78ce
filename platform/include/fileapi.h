// User-mode device access: CreateFile on \\.\NAME, DeviceIoControl with overlapped I/O.
#pragma once

#include <fileaccess.h>
#include <synchapi.h>

#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED 0x40000000

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;     // the request's status, STATUS_PENDING while it runs
    ULONG_PTR InternalHigh; // the request's information
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 32);

#define HasOverlappedIoCompleted(lpOverlapped) (((DWORD)(lpOverlapped)->Internal) != STATUS_PENDING)

// Opens a device as \\.\NAME; other paths fail with ERROR_CALL_NOT_IMPLEMENTED. A missing
// driver or device, or no kernel, fails with ERROR_FILE_NOT_FOUND.
HYL_PLATFORM_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
    HANDLE hTemplateFile);
HYL_PLATFORM_API HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
    HANDLE hTemplateFile);

// Sends a control code. On a handle opened with FILE_FLAG_OVERLAPPED and an OVERLAPPED record,
// a request the driver pends fails with ERROR_IO_PENDING and ends later: Internal and
// InternalHigh are set, then hEvent (or the handle) is signalled. The bytes returned are the
// request's information, failed requests included.
HYL_PLATFORM_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
    LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);
// The result of an overlapped request; ERROR_IO_INCOMPLETE while it runs and bWait is FALSE.
HYL_PLATFORM_API BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
    LPDWORD lpNumberOfBytesTransferred, BOOL bWait);
