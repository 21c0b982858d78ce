// The process's current directory, as a Windows path (the path rule of the machine).
#pragma once

#include <winnt.h>

// The length without the terminator; the size needed, terminator included, when the buffer
// is too small (the buffer is then left alone).
HYL_PLATFORM_API DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
HYL_PLATFORM_API DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);

// Makes the folder at the Windows path the current one; ERROR_DIRECTORY for a file.
HYL_PLATFORM_API BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);
