// User-mode files and devices: CreateFile on paths of the machine and on \\.\NAME, reading and
// writing files, their sizes, copies and deletion, DeviceIoControl with overlapped I/O.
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

// Opens a device as \\.\NAME: a missing driver or device, or no kernel, fails with
// ERROR_FILE_NOT_FOUND. Any other name is a file, found by the machine's path rule
// (<hyl/windows_path.h>): a path the rule does not cover fails with ERROR_PATH_NOT_FOUND, a
// missing file with ERROR_FILE_NOT_FOUND, a missing folder with ERROR_PATH_NOT_FOUND, CREATE_NEW
// on an existing file with ERROR_FILE_EXISTS, a folder with ERROR_ACCESS_DENIED; CREATE_ALWAYS
// and OPEN_ALWAYS that find the file succeed with ERROR_ALREADY_EXISTS. Share modes are not
// enforced, and files do not take FILE_FLAG_OVERLAPPED.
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

#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

// Reads up to nNumberOfBytesToRead bytes from the file position (0 at the end of the file) and
// writes all of a buffer; files take no OVERLAPPED record here.
HYL_PLATFORM_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
    LPOVERLAPPED lpOverlapped);
HYL_PLATFORM_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
    LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// The low 32 bits of the size (the high ones into lpFileSizeHigh); INVALID_FILE_SIZE with the
// error on failure.
HYL_PLATFORM_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
HYL_PLATFORM_API BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// Copies a file whole into place (a new file renamed over the old one, so a reader keeps what it
// had); bFailIfExists refuses an existing destination with ERROR_FILE_EXISTS.
HYL_PLATFORM_API BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists);
HYL_PLATFORM_API BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists);
// Deletes a file; a folder gives ERROR_ACCESS_DENIED.
HYL_PLATFORM_API BOOL DeleteFileW(LPCWSTR lpFileName);
HYL_PLATFORM_API BOOL DeleteFileA(LPCSTR lpFileName);

// Creates a folder by the machine's path rule: ERROR_ALREADY_EXISTS when the name exists,
// ERROR_PATH_NOT_FOUND without its parent. Without a DACL it gets every permission the umask
// leaves; a DACL becomes its permissions as they stand: Administrators' and SYSTEM's rights the
// owner's, Everyone's everybody's (read: list, write: add files and folders, execute: traverse),
// so an Administrators-only list is 0700 and a NULL list 0777. Denying entries and other trustees are not built
// (ERROR_CALL_NOT_IMPLEMENTED); a malformed descriptor is ERROR_INVALID_SECURITY_DESCR.
HYL_PLATFORM_API BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
