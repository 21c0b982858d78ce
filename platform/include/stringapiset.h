// Code-page conversions between 8-bit text and UTF-16, and comparison of texts.
#pragma once

#include <winnls.h>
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

#define CSTR_LESS_THAN 1
#define CSTR_EQUAL 2
#define CSTR_GREATER_THAN 3

#define LINGUISTIC_IGNORECASE 0x00000010

// Compares two texts (count -1: terminated) in a locale GetLocaleInfoW knows; 0 with
// ERROR_INVALID_PARAMETER for another locale, a missing text or a negative count other than -1.
// LINGUISTIC_IGNORECASE folds every letter's case, not only A-Z; other flags are refused
// (ERROR_INVALID_FLAGS). Texts are ordered by code point after folding: equality is Windows', the
// locale's sorting order is not reproduced.
HYL_PLATFORM_API int CompareStringW(LCID Locale, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2,
    int cchCount2);
