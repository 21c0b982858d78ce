// The shell's argument splitting and file operations.
#pragma once

#include <winnt.h>
#include <winuser.h>

// The arguments of a command line as Windows' rules split them, in one LocalAlloc'ed block that
// LocalFree releases; *pNumArgs receives their count. An empty line gives the program's path.
HYL_PLATFORM_API LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

#define FO_MOVE 0x0001
#define FO_COPY 0x0002
#define FO_DELETE 0x0003
#define FO_RENAME 0x0004

#define FOF_SILENT 0x0004
#define FOF_NOCONFIRMATION 0x0010
#define FOF_ALLOWUNDO 0x0040
#define FOF_NOCONFIRMMKDIR 0x0200
#define FOF_NOERRORUI 0x0400

typedef WORD FILEOP_FLAGS;

typedef struct _SHFILEOPSTRUCTW {
    HWND hwnd;
    UINT wFunc;
    LPCWSTR pFrom; // names one after another, the last followed by a second terminator
    LPCWSTR pTo;
    FILEOP_FLAGS fFlags;
    BOOL fAnyOperationsAborted;
    LPVOID hNameMappings;
    LPCWSTR lpszProgressTitle;
} SHFILEOPSTRUCTW, *LPSHFILEOPSTRUCTW;
static_assert(sizeof(SHFILEOPSTRUCTW) == 56 && offsetof(SHFILEOPSTRUCTW, fFlags) == 32);

// FO_DELETE of files and whole folder trees, without a user interface (FOF_SILENT,
// FOF_NOCONFIRMATION and FOF_NOERRORUI) and never to a recycle bin. 0 on success, else the
// Windows error of the first name that could not be deleted (what came before it is gone).
HYL_PLATFORM_API int SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp);
