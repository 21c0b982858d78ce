// Locale information.
#pragma once

#include <winnt.h>

typedef DWORD LCID;
typedef DWORD LCTYPE;

#define LOCALE_USER_DEFAULT 0x0400
#define LOCALE_SYSTEM_DEFAULT 0x0800
#define LOCALE_IDEFAULTANSICODEPAGE 0x00001004

// Only LOCALE_IDEFAULTANSICODEPAGE: the locale's Windows code page as decimal text ("1252"),
// "65001" for the default locales (the machine's ANSI page). cchData 0 gives the characters
// needed; an unknown locale is ERROR_INVALID_PARAMETER, another type ERROR_INVALID_FLAGS.
HYL_PLATFORM_API int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData);
