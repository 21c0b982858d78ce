// The C runtime as Windows code sees it: formatted output in the Windows printf dialect, the
// wide-string functions on WCHAR, and the bounds-checked (_s) functions with the runtime's
// invalid-parameter reaction.
//
// How the names reach the Windows behaviour: the wide functions are C++ overloads on
// const WCHAR*, which never clash with the C library's wchar_t ones. The narrow names the C
// library also declares (printf, fprintf, sprintf, snprintf and their va_list forms) are
// redeclared with an assembler label, so every use of them in a file that includes this
// header - qualified with std:: or not, called or taken by address - binds to the Windows
// formatter; calls with arguments resolve to the variadic templates below, which keep the
// compiler's knowledge of the GNU dialect (format checks, folding) away from them. Narrow
// output is UTF-8 (the machine's ANSI code page); wide output to a stream is written as
// UTF-8 too, as a text-mode stream writes it.
#pragma once

#include <winnt.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cwchar>

#if defined(_FORTIFY_SOURCE) && _FORTIFY_SOURCE > 0
#error "the Windows C runtime replaces the checked printf forms; build without _FORTIFY_SOURCE"
#endif

typedef int errno_t;
typedef size_t rsize_t;
#define _TRUNCATE ((size_t)-1)
#define _NLSCMPERROR 0x7fffffff

// ---- Invalid parameters ----

// Called when a runtime function is given an invalid parameter; with no handler set the
// process ends (fail fast), otherwise the function returns its error after the handler.
typedef void (*_invalid_parameter_handler)(const WCHAR* Expression, const WCHAR* Function,
    const WCHAR* File, unsigned int Line, uintptr_t Reserved);
HYL_PLATFORM_API _invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler Handler);
HYL_PLATFORM_API _invalid_parameter_handler _get_invalid_parameter_handler(void);
// Reports an invalid parameter and sets errno to Error; returns Error when the handler returns.
HYL_PLATFORM_API errno_t HylCrtInvalidParameter(errno_t Error);

// ---- Wide strings ----

inline size_t wcslen(const WCHAR* String)
{
    const WCHAR* p = String;
    while (*p) {
        p++;
    }
    return (size_t)(p - String);
}

inline size_t wcsnlen(const WCHAR* String, size_t MaxCount)
{
    size_t n = 0;
    while (n < MaxCount && String[n]) {
        n++;
    }
    return n;
}

inline int wcsncmp(const WCHAR* String1, const WCHAR* String2, size_t Count)
{
    for (size_t i = 0; i < Count; i++) {
        if (String1[i] != String2[i] || String1[i] == 0) {
            return (int)String1[i] - (int)String2[i];
        }
    }
    return 0;
}

inline int wcscmp(const WCHAR* String1, const WCHAR* String2) { return wcsncmp(String1, String2, (size_t)-1); }

// Case-insensitive as in the "C" locale: only A-Z and a-z fold.
inline WCHAR HylCrtFoldAscii(WCHAR c) { return c >= 'A' && c <= 'Z' ? (WCHAR)(c + ('a' - 'A')) : c; }

// towlower in the "C" locale.
inline WCHAR towlower(WCHAR c) { return HylCrtFoldAscii(c); }

inline int _wcsnicmp(const WCHAR* String1, const WCHAR* String2, size_t Count)
{
    if (String1 == NULL || String2 == NULL) {
        HylCrtInvalidParameter(EINVAL);
        return _NLSCMPERROR;
    }
    for (size_t i = 0; i < Count; i++) {
        WCHAR a = HylCrtFoldAscii(String1[i]);
        WCHAR b = HylCrtFoldAscii(String2[i]);
        if (a != b || a == 0) {
            return (int)a - (int)b;
        }
    }
    return 0;
}

inline int _wcsicmp(const WCHAR* String1, const WCHAR* String2) { return _wcsnicmp(String1, String2, (size_t)-1); }

inline const WCHAR* wcschr(const WCHAR* String, WCHAR Character)
{
    for (;; String++) {
        if (*String == Character) {
            return String;
        }
        if (*String == 0) {
            return NULL;
        }
    }
}
inline WCHAR* wcschr(WCHAR* String, WCHAR Character) { return (WCHAR*)wcschr((const WCHAR*)String, Character); }

inline const WCHAR* wcsrchr(const WCHAR* String, WCHAR Character)
{
    const WCHAR* found = NULL;
    for (;; String++) {
        if (*String == Character) {
            found = String;
        }
        if (*String == 0) {
            return found;
        }
    }
}
inline WCHAR* wcsrchr(WCHAR* String, WCHAR Character) { return (WCHAR*)wcsrchr((const WCHAR*)String, Character); }

inline const WCHAR* wcsstr(const WCHAR* String, const WCHAR* Search)
{
    size_t n = wcslen(Search);
    for (; *String; String++) {
        if (wcsncmp(String, Search, n) == 0) {
            return String;
        }
    }
    return n == 0 ? String : NULL;
}
inline WCHAR* wcsstr(WCHAR* String, const WCHAR* Search) { return (WCHAR*)wcsstr((const WCHAR*)String, Search); }

// ---- Narrow strings ----

inline int _strnicmp(const CHAR* String1, const CHAR* String2, size_t Count)
{
    if (String1 == NULL || String2 == NULL) {
        HylCrtInvalidParameter(EINVAL);
        return _NLSCMPERROR;
    }
    for (size_t i = 0; i < Count; i++) {
        WCHAR a = HylCrtFoldAscii((unsigned char)String1[i]);
        WCHAR b = HylCrtFoldAscii((unsigned char)String2[i]);
        if (a != b || a == 0) {
            return (int)a - (int)b;
        }
    }
    return 0;
}

inline int _stricmp(const CHAR* String1, const CHAR* String2) { return _strnicmp(String1, String2, (size_t)-1); }

// Converts narrow text (the machine's code page, UTF-8) to WCHAR: at most Count units are
// written, the terminator too when it fits; returns the units written without it. An invalid
// sequence gives (size_t)-1 and EILSEQ. A C++ overload on WCHAR*, apart from the C library's.
HYL_PLATFORM_API size_t HylCrtMbstowcs(WCHAR* Destination, const CHAR* Source, size_t Count);
inline size_t mbstowcs(WCHAR* Destination, const CHAR* Source, size_t Count)
{
    return HylCrtMbstowcs(Destination, Source, Count);
}

// The bounded form: converts Source, at most Count units (_TRUNCATE: as many as fit), into a
// buffer of SizeInWords units, always terminated; *ReturnValue gets the units written with the
// terminator. A NULL buffer with size 0 asks for the units needed. A text that does not fit is
// ERANGE with the buffer emptied, or STRUNCATE and cut with _TRUNCATE; an invalid sequence is
// EILSEQ with the buffer emptied.
#define STRUNCATE 80
HYL_PLATFORM_API errno_t mbstowcs_s(size_t* ReturnValue, WCHAR* Destination, size_t SizeInWords, const CHAR* Source,
    size_t Count);

// The leading decimal number of a text after blanks, as strtol in the "C" locale; 0 without one.
inline long _wtol(const WCHAR* String)
{
    if (String == NULL) {
        HylCrtInvalidParameter(EINVAL);
        return 0;
    }
    while (*String == ' ' || (*String >= '\t' && *String <= '\r')) {
        String++;
    }
    bool negative = *String == '-';
    if (*String == '-' || *String == '+') {
        String++;
    }
    unsigned long value = 0;
    for (; *String >= '0' && *String <= '9'; String++) {
        value = value * 10 + (unsigned long)(*String - '0');
    }
    return negative ? (long)(0 - value) : (long)value;
}

// Copies with the terminator; a destination too small is emptied and reported (ERANGE).
inline errno_t wcscpy_s(WCHAR* Destination, rsize_t SizeInWords, const WCHAR* Source)
{
    if (Destination == NULL || SizeInWords == 0) {
        return HylCrtInvalidParameter(EINVAL);
    }
    if (Source == NULL) {
        Destination[0] = 0;
        return HylCrtInvalidParameter(EINVAL);
    }
    size_t n = wcsnlen(Source, SizeInWords);
    if (n == SizeInWords) {
        Destination[0] = 0;
        return HylCrtInvalidParameter(ERANGE);
    }
    std::memmove(Destination, Source, (n + 1) * sizeof(WCHAR));
    return 0;
}

// Appends with the terminator; an unterminated destination is EINVAL, no room ERANGE (emptied).
inline errno_t wcscat_s(WCHAR* Destination, rsize_t SizeInWords, const WCHAR* Source)
{
    if (Destination == NULL || SizeInWords == 0) {
        return HylCrtInvalidParameter(EINVAL);
    }
    size_t used = wcsnlen(Destination, SizeInWords);
    if (Source == NULL || used == SizeInWords) {
        Destination[0] = 0;
        return HylCrtInvalidParameter(EINVAL);
    }
    if (wcscpy_s(Destination + used, SizeInWords - used, Source) != 0) {
        Destination[0] = 0;
        return ERANGE;
    }
    return 0;
}

template <size_t N>
inline errno_t wcscpy_s(WCHAR (&Destination)[N], const WCHAR* Source) { return wcscpy_s(Destination, N, Source); }
template <size_t N>
inline errno_t wcscat_s(WCHAR (&Destination)[N], const WCHAR* Source) { return wcscat_s(Destination, N, Source); }

// ---- Streams on files ----

#define _SH_DENYRW 0x10
#define _SH_DENYWR 0x20
#define _SH_DENYRD 0x30
#define _SH_DENYNO 0x40

// Opens the file a Windows path names as a stream; Mode is "r", "w" or "a", optionally with "+",
// and "t" (the default) or "b". In text mode each line feed written is CR LF in the file and each
// CR LF read is one line feed. Only _SH_DENYNO, sharing reading and writing with every other
// opener, is built. NULL with errno set when the file does not open.
HYL_PLATFORM_API FILE* _wfsopen(const WCHAR* Filename, const WCHAR* Mode, int ShareFlag);

// ---- Formatted output ----
// sprintf_s and swprintf_s report a buffer that cannot hold the whole text as an invalid
// parameter (the buffer is emptied); _snprintf and _snwprintf fill the buffer and return -1,
// unterminated, when the text is longer (the full length, unterminated, when it fits exactly);
// snprintf returns the length the whole text needs and always terminates; swprintf and
// vswprintf return -1 for a text that does not fit, cut and terminated.

// The body of a variadic function that hands its arguments after Last to a va_list form.
#define HYL_CRT_FORWARD_VARIADIC(Last, call) \
    va_list args;                            \
    va_start(args, Last);                    \
    int result = call;                       \
    va_end(args);                            \
    return result

// ---- Narrow formatted output ----

HYL_PLATFORM_API int HylCrtPrintf(const CHAR* Format, ...);
HYL_PLATFORM_API int HylCrtFprintf(FILE* Stream, const CHAR* Format, ...);
HYL_PLATFORM_API int HylCrtSprintf(CHAR* Buffer, const CHAR* Format, ...);
HYL_PLATFORM_API int HylCrtSnprintf(CHAR* Buffer, size_t Count, const CHAR* Format, ...);
HYL_PLATFORM_API int HylCrtVprintf(const CHAR* Format, va_list Args);
HYL_PLATFORM_API int HylCrtVfprintf(FILE* Stream, const CHAR* Format, va_list Args);
HYL_PLATFORM_API int HylCrtVsprintf(CHAR* Buffer, const CHAR* Format, va_list Args);
HYL_PLATFORM_API int HylCrtVsnprintf(CHAR* Buffer, size_t Count, const CHAR* Format, va_list Args);

extern "C" int printf(const char* __restrict Format, ...) __asm__("HylCrtPrintf");
extern "C" int fprintf(FILE* __restrict Stream, const char* __restrict Format, ...) __asm__("HylCrtFprintf");
extern "C" int sprintf(char* __restrict Buffer, const char* __restrict Format, ...) noexcept
    __asm__("HylCrtSprintf");
extern "C" int snprintf(char* __restrict Buffer, size_t Count, const char* __restrict Format, ...) noexcept
    __asm__("HylCrtSnprintf");
extern "C" int vprintf(const char* __restrict Format, va_list Args) __asm__("HylCrtVprintf");
extern "C" int vfprintf(FILE* __restrict Stream, const char* __restrict Format, va_list Args)
    __asm__("HylCrtVfprintf");
extern "C" int vsprintf(char* __restrict Buffer, const char* __restrict Format, va_list Args) noexcept
    __asm__("HylCrtVsprintf");
extern "C" int vsnprintf(char* __restrict Buffer, size_t Count, const char* __restrict Format, va_list Args) noexcept
    __asm__("HylCrtVsnprintf");

template <typename... Args>
inline int printf(const CHAR* Format, Args... Arguments) { return HylCrtPrintf(Format, Arguments...); }
template <typename... Args>
inline int fprintf(FILE* Stream, const CHAR* Format, Args... Arguments)
{
    return HylCrtFprintf(Stream, Format, Arguments...);
}
template <typename... Args>
inline int sprintf(CHAR* Buffer, const CHAR* Format, Args... Arguments)
{
    return HylCrtSprintf(Buffer, Format, Arguments...);
}
template <typename... Args>
inline int snprintf(CHAR* Buffer, size_t Count, const CHAR* Format, Args... Arguments)
{
    return HylCrtSnprintf(Buffer, Count, Format, Arguments...);
}

HYL_PLATFORM_API int _snprintf(CHAR* Buffer, size_t Count, const CHAR* Format, ...);
HYL_PLATFORM_API int _vsnprintf(CHAR* Buffer, size_t Count, const CHAR* Format, va_list Args);
HYL_PLATFORM_API int sprintf_s(CHAR* Buffer, size_t SizeOfBuffer, const CHAR* Format, ...);
HYL_PLATFORM_API int vsprintf_s(CHAR* Buffer, size_t SizeOfBuffer, const CHAR* Format, va_list Args);
template <size_t N>
inline int sprintf_s(CHAR (&Buffer)[N], const CHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, vsprintf_s(Buffer, N, Format, args));
}

// ---- Wide formatted output ----

HYL_PLATFORM_API int HylCrtVfwprintf(FILE* Stream, const WCHAR* Format, va_list Args);
HYL_PLATFORM_API int HylCrtVswprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, va_list Args);

inline int vfwprintf(FILE* Stream, const WCHAR* Format, va_list Args) { return HylCrtVfwprintf(Stream, Format, Args); }
inline int vwprintf(const WCHAR* Format, va_list Args) { return HylCrtVfwprintf(stdout, Format, Args); }
inline int vswprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, va_list Args)
{
    return HylCrtVswprintf(Buffer, Count, Format, Args);
}

inline int wprintf(const WCHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, HylCrtVfwprintf(stdout, Format, args));
}

inline int fwprintf(FILE* Stream, const WCHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, HylCrtVfwprintf(Stream, Format, args));
}

inline int swprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, HylCrtVswprintf(Buffer, Count, Format, args));
}

HYL_PLATFORM_API int _snwprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, ...);
HYL_PLATFORM_API int _vsnwprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, va_list Args);
HYL_PLATFORM_API int swprintf_s(WCHAR* Buffer, size_t SizeOfBuffer, const WCHAR* Format, ...);
HYL_PLATFORM_API int vswprintf_s(WCHAR* Buffer, size_t SizeOfBuffer, const WCHAR* Format, va_list Args);
template <size_t N>
inline int swprintf_s(WCHAR (&Buffer)[N], const WCHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, vswprintf_s(Buffer, N, Format, args));
}

// ---- Wide output stream ----

// The wide standard output stream (std::wcout takes wchar_t, which is not WCHAR here): WCHAR
// text, characters and numbers go to standard output through wprintf, in order with everything
// else written there; endl ends the line and flushes.
struct HYL_WIDE_OSTREAM {
};

inline HYL_WIDE_OSTREAM wcout;

inline HYL_WIDE_OSTREAM& operator<<(HYL_WIDE_OSTREAM& Stream, const WCHAR* Text)
{
    wprintf(u"%s", Text);
    return Stream;
}

inline HYL_WIDE_OSTREAM& operator<<(HYL_WIDE_OSTREAM& Stream, WCHAR Character)
{
    wprintf(u"%c", Character);
    return Stream;
}

inline HYL_WIDE_OSTREAM& operator<<(HYL_WIDE_OSTREAM& Stream, long long Number)
{
    wprintf(u"%lld", Number);
    return Stream;
}

inline HYL_WIDE_OSTREAM& endl(HYL_WIDE_OSTREAM& Stream)
{
    wprintf(u"\n");
    fflush(stdout);
    return Stream;
}

inline HYL_WIDE_OSTREAM& operator<<(HYL_WIDE_OSTREAM& Stream, HYL_WIDE_OSTREAM& (*Manipulator)(HYL_WIDE_OSTREAM&))
{
    return Manipulator(Stream);
}

// ---- Wide entry point ----

// A program that links hylwmain starts here, with its arguments as WCHAR strings (converted
// from UTF-8); what it returns is the process's exit code.
int wmain(int argc, WCHAR** argv);
