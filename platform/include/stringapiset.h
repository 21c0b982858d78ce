// Code-page conversions between 8-bit text and UTF-16.
#pragma once

#include <winnt.h>

#define CP_ACP 0
#define CP_UTF8 65001

// The machine's ANSI code page: UTF-8 (65001).
HYL_PLATFORM_API UINT GetACP(void);

// Converts cbMultiByte bytes of lpMultiByteStr (-1: terminated, the terminator counted) from
// CodePage (CP_ACP, CP_UTF8, or the single-byte pages 874 and 1250 to 1258) into UTF-16;
// cchWideChar 0 gives the characters needed. Malformed UTF-8 becomes U+FFFD. Flags are refused
// (ERROR_INVALID_FLAGS) except MB_PRECOMPOSED, which changes nothing here.
#define MB_PRECOMPOSED 0x00000001
HYL_PLATFORM_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
    LPWSTR lpWideCharStr, int cchWideChar);

// The other direction; cbMultiByte 0 gives the bytes needed. A character a single-byte page
// cannot hold becomes lpDefaultChar's first byte ("?" without one) and sets *lpUsedDefaultChar;
// for UTF-8 both pointers must be NULL (ERROR_INVALID_PARAMETER). Flags are refused.
HYL_PLATFORM_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
    LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);
