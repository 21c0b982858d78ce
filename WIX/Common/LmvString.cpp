/*
 * Builds, compares, trims, splits and formats UTF-16 text held in the std::u16string base, loads
 * message texts from a resource library and converts between code pages. A warning message passes
 * from LoadWarningMessage through LoadUlvatextString, which finds and loads the library, to
 * LoadStringW, which copies the text out before the library is freed; the arguments are filled in
 * last. The conversion functions share two templates, one that fills the caller's buffer and one
 * that allocates the result. Case folding and character classes cover ASCII alone.
 */
#include "LmvString.h"

#include "LmvDebug.h"
#include "LmvHelper.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <memory>
#include <new>

namespace {

// Counts the terminator, so FormatString yields at most 1023 characters.
constexpr size_t FormatBufferCharacters = 1024;
constexpr int FirstLoadBufferCharacters = 1024;
// Keeps the low 24 bits of an id: 0x5A000001 loads string 1.
constexpr UINT MessageIdBits = 0x00FFFFFF;

// Copies a converted text into the caller's buffer: cut to its capacity, terminated after the
// last copied unit while there is room, on the last unit only when the buffer is full.
template <typename Unit>
int CopyConverted(Unit const* Converted, int Count, Unit* Destination, int Capacity)
{
    // Capacity must be at least 1, which IsBadCount sees to before the conversion starts. "abc"
    // with its terminator has Count 4: with Capacity 10 all 4 units are copied and 4 is returned;
    // with Capacity 3 the letters are copied, the last is overwritten by the terminator, and 3 is
    // returned.
    int copied = std::min(Count, Capacity);
    std::copy(Converted, Converted + copied, Destination);
    Destination[copied < Capacity ? copied : Capacity - 1] = 0;
    return copied;
}

// Sizes, converts into zeroed scratch memory and copies out; Convert(destination, capacity)
// is the system call with the caller's source and options.
template <typename Unit, typename Conversion>
int ConvertInto(Conversion Convert, Unit* Destination, int Capacity)
{
    // A null buffer with capacity 0 makes the system call return the size it needs. Zero means
    // failure and is handed on, with the system's last error still describing it.
    int needed = Convert(nullptr, 0);
    if (needed <= 0) {
        return needed;
    }
    // The system call fails outright when its buffer is too small, so the whole text is converted
    // here first and then cut to fit. The nothrow form turns a lack of memory into the result 0
    // instead of an exception.
    std::unique_ptr<Unit[]> scratch(new (std::nothrow) Unit[needed]());
    if (!scratch) {
        return 0;
    }
    int converted = Convert(scratch.get(), needed);
    if (converted <= 0) {
        return converted;
    }
    return CopyConverted(scratch.get(), converted, Destination, Capacity);
}

// Converts a terminated text into a new zeroed buffer of the size needed.
template <typename Unit, typename Conversion>
int ConvertAllocated(Conversion Convert, Unit*& Result)
{
    // A pointer that is already set is refused, because overwriting it would lose the buffer it
    // holds. Callers start with null.
    if (Result != nullptr) {
        return 0;
    }
    int needed = Convert(nullptr, 0);
    if (needed <= 0) {
        return needed;
    }
    Result = new (std::nothrow) Unit[needed]();
    if (Result == nullptr) {
        return 0;
    }
    // The buffer already belongs to the caller at this point, even if this second call returns 0,
    // so the matching dealloc function is due in that case too.
    return Convert(Result, needed);
}

// Matches the array new in ConvertAllocated. Null is accepted, and resetting the pointer makes a
// second call harmless and lets the variable go into an alloc function again.
template <typename Unit>
void FreeConverted(Unit*& Buffer)
{
    delete[] Buffer;
    Buffer = nullptr;
}

// A null text reads as the empty string.
WCHAR const* TextOrEmpty(WCHAR const* Text) { return Text != nullptr ? Text : u""; }

// -1 is the one negative count let through: it tells the system calls that the source is
// terminated and that they measure it themselves.
bool IsBadCount(int SourceCount, void const* Destination, int Capacity)
{
    return Destination == nullptr || SourceCount == 0 || SourceCount < -1 || Capacity <= 0;
}

} // namespace

CLmvString::CLmvString(int const& Value) { *this = Value; }

// Constructing std::u16string from a null pointer is undefined, hence the detour through
// TextOrEmpty here and in the other members that take a raw pointer.
CLmvString::CLmvString(WCHAR const* Text) : std::u16string(TextOrEmpty(Text)) {}

CLmvString::CLmvString(WCHAR* const Text) : std::u16string(TextOrEmpty(Text)) {}

CLmvString& CLmvString::operator=(int const& Value)
{
    // Room for the longest int, "-2147483648", which is 11 characters and the terminator.
    WCHAR text[12];
    swprintf_s(text, u"%d", Value);
    assign(text);
    return *this;
}

CLmvString& CLmvString::operator=(WCHAR const* Text)
{
    assign(TextOrEmpty(Text));
    return *this;
}

CLmvString& CLmvString::operator=(std::u16string const& Text)
{
    assign(Text);
    return *this;
}

bool CLmvString::operator==(CLmvString const& Other) const { return compare(Other) == 0; }

bool CLmvString::operator==(WCHAR const* Text) const { return compare(TextOrEmpty(Text)) == 0; }

bool CLmvString::operator<(CLmvString const& Other) const { return compare(Other) < 0; }

CLmvString CLmvString::operator+(CLmvString const& Other) const
{
    CLmvString sum(*this);
    sum.append(Other);
    return sum;
}

void CLmvString::ClearString() { clear(); }

// The caller owns the new object and must delete it.
CLmvString* CLmvString::Copy() const { return new CLmvString(*this); }

int CLmvString::IsEmpty() const { return empty() ? 1 : 0; }

unsigned long long CLmvString::Length() const { return size(); }

bool CLmvString::CompareI(CLmvString Other)
{
    CLmvString self(*this);
    self.MakeLower();
    Other.MakeLower();
    return self == Other;
}

bool CLmvString::CompareVectors(std::vector<CLmvString> First, std::vector<CLmvString> Second, bool CaseSensitive)
{
    bool result = false;
    // The scope keeps the address of result and logs its value when it is destroyed, so result
    // must be set before each return and declared before the scope.
    CLmvTraceScope trace(u"CLmvString::CompareVectors", &result);
    if (First.size() != Second.size()) {
        return result;
    }
    // The vectors are the function's own copies, so sorting leaves the caller's order alone.
    // Duplicates count: {a, a, b} does not equal {a, b, b}.
    std::sort(First.begin(), First.end(), IsStrGreater);
    std::sort(Second.begin(), Second.end(), IsStrGreater);
    for (size_t i = 0; i < First.size(); i++) {
        if (CaseSensitive ? !(First[i] == Second[i]) : !First[i].CompareI(Second[i])) {
            return result;
        }
    }
    result = true;
    return result;
}

// True when First comes before Second, which makes std::sort order ascending by code unit: "B"
// (0x42) comes before "a" (0x61).
bool CLmvString::IsStrGreater(CLmvString First, CLmvString Second) { return First < Second; }

bool CLmvString::IsAlphaChar(WCHAR c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool CLmvString::IsNumericChar(WCHAR c) { return c >= '0' && c <= '9'; }

bool CLmvString::IsHexadecimal(WCHAR c) { return IsNumericChar(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Printable ASCII that is neither letter nor digit; the space, 0x20, belongs here.
bool CLmvString::IsSymbolicChar(WCHAR c) { return c >= 0x20 && c <= 0x7E && !IsAlphaChar(c) && !IsNumericChar(c); }

// An empty text is not numeric, and a sign or decimal point fails the test: "-5" gives false.
bool CLmvString::IsNumeric() { return !empty() && std::all_of(begin(), end(), IsNumericChar); }

// Unlike IsNumeric, this returns true for an empty text, since no character fails.
bool CLmvString::IsStringHexadecimal() { return std::all_of(begin(), end(), IsHexadecimal); }

// Flags is a sum of permitted classes: 1 letters, 2 digits, 4 symbols. "A1" passes with 3 and
// fails with 1 because of the digit. Control and non-ASCII characters belong to no class and do
// not affect the result.
bool CLmvString::IsStringType(unsigned long Flags)
{
    return std::none_of(begin(), end(), [Flags](WCHAR c) {
        return (IsAlphaChar(c) && !(Flags & 1)) || (IsNumericChar(c) && !(Flags & 2)) ||
            (IsSymbolicChar(c) && !(Flags & 4));
    });
}

// Both bounds are included, and an empty text passes.
bool CLmvString::IsWithinAsciiRange(unsigned int Low, unsigned int High)
{
    bool result = false;
    CLmvTraceScope trace(u"CLmvString::IsWithinAsciiRange", &result);
    result = std::all_of(begin(), end(), [Low, High](WCHAR c) { return c >= Low && c <= High; });
    return result;
}

// A Count above the length leaves the text alone: without the size check, resize would pad it with
// zero characters.
void CLmvString::Left(unsigned long long Count)
{
    if (!empty() && size() >= Count) {
        resize(Count);
    }
}

// "abcdef" with Count 2 loses its first 6 - 2 = 4 characters and becomes "ef". The size check also
// keeps that subtraction from wrapping around.
void CLmvString::Right(unsigned long long Count)
{
    if (!empty() && size() >= Count) {
        erase(0, size() - Count);
    }
}

// A text of blanks alone makes the search return npos; the minimum turns that into the full size
// and the text becomes empty. Tabs and line ends are not trimmed.
void CLmvString::TrimLeft() { erase(0, std::min(size(), find_first_not_of(u' '))); }

void CLmvString::TrimRight()
{
    size_t last = find_last_not_of(u' ');
    erase(last == npos ? 0 : last + 1);
}

void CLmvString::Trim()
{
    TrimRight();
    TrimLeft();
}

void CLmvString::MakeLower()
{
    // The ASCII cases lie 32 apart ('A' is 65, 'a' is 97), so the result does not depend on the
    // locale.
    std::transform(begin(), end(), begin(), [](WCHAR c) { return c >= 'A' && c <= 'Z' ? (WCHAR)(c + 32) : c; });
}

void CLmvString::MakeUpper()
{
    std::transform(begin(), end(), begin(), [](WCHAR c) { return c >= 'a' && c <= 'z' ? (WCHAR)(c - 32) : c; });
}

// Returns whether a separator was found. "a,b,,": the rounds push "a", "b" and an empty part, and
// then nothing is left, so the empty text behind the last separator is not added. Without a
// separator Parts stays empty and the result is false; the caller uses the text itself.
bool CLmvString::Split(char Separator, std::vector<CLmvString>& Parts)
{
    Parts.clear();
    CLmvString rest(*this);
    // Going through unsigned char keeps a separator above 0x7F from being sign-extended, which
    // would turn 0xA7 into 0xFFA7.
    WCHAR separator = (WCHAR)(unsigned char)Separator;
    bool found = false;
    for (;;) {
        size_t at = rest.find(separator);
        CLmvString part;
        if (at == npos) {
            // No part yet and no separator left means the text had none at all.
            if (Parts.empty()) {
                return found;
            }
            part = rest;
            rest.clear();
        } else {
            part = rest.substr(0, at);
            rest.erase(0, at + 1);
            found = true;
        }
        Parts.push_back(part);
        if (rest.empty()) {
            return found;
        }
    }
}

// Formats into a separate buffer and assigns afterwards, so an argument may point into this
// string's own text. When the result does not fit, vswprintf returns a negative count, which is
// passed on with the old text kept.
int CLmvString::FormatString(WCHAR const* Format, ...)
{
    std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[FormatBufferCharacters]());
    if (!buffer) {
        return 0;
    }
    va_list args;
    va_start(args, Format);
    int count = vswprintf(buffer.get(), FormatBufferCharacters, TextOrEmpty(Format), args);
    va_end(args);
    if (count >= 0) {
        assign(buffer.get(), (size_t)count);
    }
    return count;
}

void CLmvString::FormatWarningMessage(std::vector<CLmvString> Arguments)
{
    for (CLmvString const& argument : Arguments) {
        // The search starts at the front for each argument, so the first placeholder still present
        // takes it. Arguments left over are added on lines of their own; placeholders left over
        // stay in the text.
        size_t at = find(u"%s");
        if (at == npos) {
            append(u"\n").append(argument);
        } else {
            replace(at, 2, argument);
        }
    }
}

int CLmvString::LoadStringW(HINSTANCE Instance, UINT Id) { return LoadStringW(Instance, Id, LangResDefault); }

int CLmvString::LoadStringW(HINSTANCE Instance, UINT Id, LangRes)
{
    if (Instance == nullptr) {
        return 0;
    }
    // The system call cuts a long text without reporting it, so a buffer filled to the brim is
    // tried again at double size. 1022 characters are accepted from a buffer of 1024, while 1023
    // lead to a round with 2048. The upper bound keeps the doubling from overflowing an int.
    for (int capacity = FirstLoadBufferCharacters; capacity > 0 && capacity <= INT_MAX / 2; capacity *= 2) {
        std::unique_ptr<WCHAR[]> buffer(new (std::nothrow) WCHAR[(size_t)capacity]());
        if (!buffer) {
            return 0;
        }
        int length = ::LoadStringW(Instance, Id, buffer.get(), capacity);
        if (length + 1 < capacity) {
            // An id that is not found gives length 0 and so empties the string.
            assign(buffer.get(), (size_t)std::max(length, 0));
            return length;
        }
    }
    return 0;
}

// Returns the text's length, 0 for a missing id, or -1 if the library cannot be loaded; in the
// last case the string keeps its old text. With the language "ENU" the library asked for is
// "UlvatextENU", and without a language it is plain "Ulvatext".
int CLmvString::LoadUlvatextString(UINT Id)
{
    CLmvString library(u"Ulvatext");
    CLmvString language;
    if (CHelper::GetLocalLanguage(language) == 0) {
        library.append(language);
    }
    HMODULE module = CHelper().BrqLoadLibrary(library);
    if (module == nullptr) {
        return -1;
    }
    // The strings come from the module as loaded, whatever its file is called.
    int length = LoadStringW(module, Id);
    // The text has been copied into this string by now, so the module's resources are no longer
    // needed.
    FreeLibrary(module);
    return length;
}

int CLmvString::LoadWarningMessage(UINT Id)
{
    int result = 0;
    CLmvTraceScope trace(u"CLmvString::LoadWarningMessage", &result);
    result = LoadUlvatextString(Id & MessageIdBits);
    return result;
}

// The result is the length as loaded, before the arguments go in: "File %s missing" gives 15
// however long the file name is.
int CLmvString::LoadWarningMessage(UINT Id, std::vector<CLmvString> Arguments)
{
    int result = LoadWarningMessage(Id);
    FormatWarningMessage(Arguments);
    return result;
}

// Returns the units copied, or 0 on failure. With SourceBytes -1 the terminator is counted, so
// "abc" gives 4; with 3 it gives 3. A text too long for Destination is cut, not refused.
int CLmvString::LmvMultiByteToWideChar(UINT CodePage, DWORD Flags, char const* Source, int SourceBytes,
    WCHAR* Destination, int DestinationCharacters)
{
    if (IsBadCount(SourceBytes, Destination, DestinationCharacters)) {
        return 0;
    }
    return ConvertInto<WCHAR>(
        [&](WCHAR* To, int Capacity) {
            return ::MultiByteToWideChar(CodePage, Flags, Source, SourceBytes, To, Capacity);
        },
        Destination, DestinationCharacters);
}

// The lambda runs twice, for the size and for the text, so UsedDefaultChar is written by both
// calls. The system requires DefaultChar and UsedDefaultChar to be null when CodePage is CP_UTF8.
int CLmvString::LmvWideCharToMultiByte(UINT CodePage, DWORD Flags, WCHAR const* Source, int SourceCharacters,
    char* Destination, int DestinationBytes, char const* DefaultChar, BOOL* UsedDefaultChar)
{
    if (IsBadCount(SourceCharacters, Destination, DestinationBytes)) {
        return 0;
    }
    return ConvertInto<char>(
        [&](char* To, int Capacity) {
            return ::WideCharToMultiByte(CodePage, Flags, Source, SourceCharacters, To, Capacity, DefaultChar,
                UsedDefaultChar);
        },
        Destination, DestinationBytes);
}

int CLmvString::LmvMultiByteToWideChar_alloc(UINT CodePage, DWORD Flags, char const* Source, WCHAR*& Result)
{
    return ConvertAllocated<WCHAR>(
        [&](WCHAR* To, int Capacity) { return ::MultiByteToWideChar(CodePage, Flags, Source, -1, To, Capacity); },
        Result);
}

int CLmvString::LmvWideCharToMultiByte_alloc(UINT CodePage, DWORD Flags, WCHAR const* Source, char*& Result,
    char const* DefaultChar, BOOL* UsedDefaultChar)
{
    return ConvertAllocated<char>(
        [&](char* To, int Capacity) {
            return ::WideCharToMultiByte(CodePage, Flags, Source, -1, To, Capacity, DefaultChar, UsedDefaultChar);
        },
        Result);
}

void CLmvString::LmvMultiByteToWideChar_dealloc(WCHAR*& Buffer) { FreeConverted(Buffer); }

void CLmvString::LmvWideCharToMultiByte_dealloc(char*& Buffer) { FreeConverted(Buffer); }

// Locale 0 stands for the system's ANSI code page. Otherwise the locale's code page arrives as
// decimal text, "1252" for example, and is parsed; 0 is returned when the query fails.
extern "C" int GetCodePage(LCID Locale)
{
    if (Locale == 0) {
        return (int)GetACP();
    }
    WCHAR codePage[16] = {};
    if (GetLocaleInfoW(Locale, LOCALE_IDEFAULTANSICODEPAGE, codePage, 16) == 0) {
        return 0;
    }
    return (int)_wtol(codePage);
}
