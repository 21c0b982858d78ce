// Code pages: the ANSI page is UTF-8; the single-byte Windows pages a locale names convert
// through a byte table the C library's iconv fills once per page. Texts of a locale compare with
// the C library's Unicode case mapping.
#include <stringapiset.h>
#include <winnls.h>

#include "private.h"

#include <hyl/unicode.h>

#include <array>
#include <cstring>
#include <cwctype>
#include <iconv.h>
#include <locale.h>
#include <map>
#include <mutex>
#include <string>

namespace {

// The characters of one single-byte page, by byte; bytes the page leaves undefined stand for
// the character of the same value, as Windows maps them.
struct SingleBytePage {
    std::array<char16_t, 256> Characters;
    // The way back, from character to byte, used by WideCharToMultiByte.
    std::map<char16_t, unsigned char> Bytes;
};

// Pages 932, 936, 949 and 950 from the locale table use more than one byte for some characters and
// are not accepted, so a page GetLocaleInfoW reports is not necessarily one that can be converted.
bool IsSingleBytePage(UINT CodePage) { return CodePage == 874 || (CodePage >= 1250 && CodePage <= 1258); }

// Converts each of the 256 bytes alone. If iconv does not know the page, cd is -1 and every byte
// stands for its own value.
SingleBytePage MakeSingleBytePage(UINT CodePage)
{
    SingleBytePage page;
    std::string name = "CP" + std::to_string(CodePage);
    iconv_t cd = iconv_open("UTF-16LE", name.c_str());
    for (unsigned b = 0; b < 256; b++) {
        char in = (char)b;
        unsigned char out[4] = {};
        char* inp = &in;
        char* outp = (char*)out;
        size_t inLeft = 1;
        size_t outLeft = sizeof(out);
        // Accepts exactly one UTF-16 unit, that is 2 of the 4 output bytes. In CP1252 byte 0x80
        // gives AC 20, joined below, low byte first, to 0x20AC.
        bool converted = cd != (iconv_t)-1 && iconv(cd, &inp, &inLeft, &outp, &outLeft) != (size_t)-1 &&
            sizeof(out) - outLeft == 2;
        page.Characters[b] = converted ? (char16_t)(out[0] | (out[1] << 8)) : (char16_t)b;
        // emplace keeps the first entry, so when two bytes give the same character the lower byte
        // is used on the way back.
        page.Bytes.emplace(page.Characters[b], (unsigned char)b);
        if (cd != (iconv_t)-1) {
            // Returns the descriptor to its initial state, so a failed byte does not affect the
            // next one.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    if (cd != (iconv_t)-1) {
        iconv_close(cd);
    }
    return page;
}

// The reference outlives the lock: entries are never removed or changed, and a std::map does not
// move its elements when it grows. Building under the lock ensures that a page is made once.
const SingleBytePage& PageOf(UINT CodePage)
{
    static std::mutex lock;
    static std::map<UINT, SingleBytePage> pages;
    std::lock_guard<std::mutex> guard(lock);
    auto found = pages.find(CodePage);
    if (found == pages.end()) {
        found = pages.emplace(CodePage, MakeSingleBytePage(CodePage)).first;
    }
    return found->second;
}

// Copies the converted text out, or gives the size needed when Capacity is 0.
template <typename Unit>
int HandOut(const std::basic_string<Unit>& Text, Unit* Destination, int Capacity)
{
    // The size is returned as an int, so a longer text could not be reported.
    if (Text.size() > INT_MAX) {
        SetLastError(ERROR_ARITHMETIC_OVERFLOW);
        return 0;
    }
    if (Capacity == 0) {
        return (int)Text.size();
    }
    // A buffer that is too small receives nothing, not a shortened text.
    if ((size_t)Capacity < Text.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(Destination, Text.data(), Text.size() * sizeof(Unit));
    return (int)Text.size();
}

// A count of -1 means null-terminated and 0 is an error. The destination is looked at only when
// Capacity is above 0, since 0 asks for the size; converting in place is refused.
bool CheckArguments(const void* Source, int SourceCount, const void* Destination, int Capacity)
{
    if (Source == nullptr || SourceCount == 0 || SourceCount < -1 || Capacity < 0 ||
        (Capacity > 0 && Destination == nullptr) || (Capacity > 0 && Source == Destination)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

} // namespace

HYL_PLATFORM_API UINT GetACP(void) { return CP_UTF8; }

HYL_PLATFORM_API int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
    LPWSTR lpWideCharStr, int cchWideChar)
{
    if (!CheckArguments(lpMultiByteStr, cbMultiByte, lpWideCharStr, cchWideChar)) {
        return 0;
    }
    if (CodePage == CP_ACP) {
        CodePage = GetACP();
    }
    if (CodePage != CP_UTF8 && !IsSingleBytePage(CodePage)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // UTF-8 takes no flags at all, while the single-byte pages let MB_PRECOMPOSED pass without
    // effect.
    if ((dwFlags & ~(DWORD)MB_PRECOMPOSED) != 0 || (CodePage == CP_UTF8 && dwFlags != 0)) {
        Win32NotSupported("MultiByteToWideChar", "a conversion flag");
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    // With -1 the terminator is converted as well, so "abc" gives 4 units. With an explicit count
    // no terminator is added.
    std::string_view in(lpMultiByteStr, cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : (size_t)cbMultiByte);
    std::u16string out;
    if (CodePage == CP_UTF8) {
        hyl::AppendUtf16(out, in);
    } else {
        const SingleBytePage& page = PageOf(CodePage);
        for (char c : in) {
            // Without the cast a byte such as 0xE9 could be a negative char and index outside the
            // array.
            out += page.Characters[(unsigned char)c];
        }
    }
    return HandOut(out, lpWideCharStr, cchWideChar);
}

HYL_PLATFORM_API int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
    LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    if (!CheckArguments(lpWideCharStr, cchWideChar, lpMultiByteStr, cbMultiByte)) {
        return 0;
    }
    if (CodePage == CP_ACP) {
        CodePage = GetACP();
    }
    // Both default-character arguments must be null for UTF-8, as no replacement is chosen there.
    if ((CodePage != CP_UTF8 && !IsSingleBytePage(CodePage)) ||
        (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (dwFlags != 0) {
        Win32NotSupported("WideCharToMultiByte", "a conversion flag");
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    std::u16string_view in(lpWideCharStr, cchWideChar == -1 ? std::char_traits<char16_t>::length(lpWideCharStr) + 1 : (size_t)cchWideChar);
    std::string out;
    BOOL usedDefault = FALSE;
    if (CodePage == CP_UTF8) {
        hyl::AppendUtf8(out, in);
    } else {
        const SingleBytePage& page = PageOf(CodePage);
        for (char16_t c : in) {
            // Looks up single units, so a surrogate pair, which no page contains, turns into two
            // default characters.
            auto found = page.Bytes.find(c);
            if (found != page.Bytes.end()) {
                out += (char)found->second;
            } else {
                out += lpDefaultChar != nullptr ? *lpDefaultChar : '?';
                usedDefault = TRUE;
            }
        }
    }
    int result = HandOut(out, lpMultiByteStr, cbMultiByte);
    // Written even if HandOut failed or was only asked for the size.
    if (lpUsedDefaultChar != nullptr) {
        *lpUsedDefaultChar = usedDefault;
    }
    return result;
}

namespace {

struct LocaleCodePage {
    LCID Locale;
    UINT CodePage;
};

// Serves two purposes: the page number for GetLocaleInfoW and the list of locales CompareStringW
// accepts. The two default locales agree with GetACP.
constexpr LocaleCodePage LocaleCodePages[] = {
    {LOCALE_USER_DEFAULT, CP_UTF8}, {LOCALE_SYSTEM_DEFAULT, CP_UTF8}, {0x0401, 1256}, {0x0404, 950},
    {0x0405, 1250}, {0x0407, 1252}, {0x0408, 1253}, {0x0409, 1252}, {0x040C, 1252}, {0x040D, 1255},
    {0x0410, 1252}, {0x0411, 932}, {0x0412, 949}, {0x0415, 1250}, {0x0416, 1252}, {0x0419, 1251},
    {0x041E, 874}, {0x041F, 1254}, {0x0425, 1257}, {0x042A, 1258}, {0x0804, 936}, {0x0809, 1252},
    {0x0C0A, 1252},
};

} // namespace

namespace {

const LocaleCodePage* FindLocale(LCID Locale)
{
    for (const LocaleCodePage& entry : LocaleCodePages) {
        if (entry.Locale == Locale) {
            return &entry;
        }
    }
    return nullptr;
}

// A code point in its lower case; the mapping of the C library's Unicode locale.
char32_t FoldCase(char32_t c)
{
    // Created once at the first call and kept for the life of the process.
    static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
    if (unicode == (locale_t)0) {
        // Without that locale only A to Z are folded.
        return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
    }
    return (char32_t)towlower_l((wint_t)c, unicode);
}

// With -1 the terminator is left out, unlike in the conversions. Working on code points makes a
// surrogate pair one character and changes the order: U+FF5E sorts before U+10000, whereas by
// units 0xD800 would come first.
std::u32string CodePointsOf(LPCWSTR Text, int Count, bool Fold)
{
    std::u16string_view units(Text, Count == -1 ? std::char_traits<char16_t>::length(Text) : (size_t)Count);
    std::u32string points;
    for (size_t i = 0; i < units.size();) {
        char32_t c = hyl::NextCodePoint(units, &i);
        points += Fold ? FoldCase(c) : c;
    }
    return points;
}

} // namespace

HYL_PLATFORM_API int CompareStringW(LCID Locale, DWORD dwCmpFlags, LPCWSTR lpString1, int cchCount1, LPCWSTR lpString2,
    int cchCount2)
{
    // A count of 0 is allowed here and means an empty string, though the pointer must still not be
    // null.
    if (FindLocale(Locale) == nullptr || lpString1 == nullptr || lpString2 == nullptr || cchCount1 < -1 ||
        cchCount2 < -1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if ((dwCmpFlags & ~(DWORD)LINGUISTIC_IGNORECASE) != 0) {
        Win32NotSupported("CompareStringW", "a comparison flag other than LINGUISTIC_IGNORECASE");
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    bool fold = dwCmpFlags == LINGUISTIC_IGNORECASE;
    int order = CodePointsOf(lpString1, cchCount1, fold).compare(CodePointsOf(lpString2, cchCount2, fold));
    // The three results are 1, 2 and 3, which leaves 0 to mean failure; subtracting 2 gives the
    // usual negative, zero or positive order.
    return order < 0 ? CSTR_LESS_THAN : order == 0 ? CSTR_EQUAL : CSTR_GREATER_THAN;
}

HYL_PLATFORM_API int GetLocaleInfoW(LCID Locale, LCTYPE LCType, LPWSTR lpLCData, int cchData)
{
    if (cchData < 0 || (cchData > 0 && lpLCData == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (LCType != LOCALE_IDEFAULTANSICODEPAGE) {
        Win32NotSupported("GetLocaleInfoW", "a locale information type other than the ANSI code page");
        SetLastError(ERROR_INVALID_FLAGS);
        return 0;
    }
    const LocaleCodePage* entry = FindLocale(Locale);
    if (entry == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string text = hyl::Utf8ToUtf16(std::to_string(entry->CodePage));
    // The terminator is part of the size: page 1252 takes 5 units, so cchData of 0 returns 5 and
    // cchData of 4 fails.
    text += u'\0';
    return HandOut(text, lpLCData, cchData);
}
