// The class library's wide string: every text of the library passes as a CLmvString.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Adds no fields to its base. std::u16string has no virtual destructor, so an object made with
// new, as by Copy, must be deleted through a CLmvString pointer.
class CLmvString : public std::u16string {
public:
    CLmvString() = default;
    // Not explicit: an int given where a CLmvString is expected turns into its decimal text, 12
    // into "12".
    CLmvString(int const& Value);
    CLmvString(CLmvString const& Other) = default;
    CLmvString(WCHAR const* Text);
    // The const applies to the parameter itself and not to the text, so this is the overload for a
    // WCHAR*, apart from the one for WCHAR const* above.
    CLmvString(WCHAR* const Text);
    CLmvString& operator=(int const& Value);
    CLmvString& operator=(CLmvString const& Other) = default;
    CLmvString& operator=(WCHAR const* Text);
    CLmvString& operator=(std::u16string const& Text);

    // Lets a CLmvString go straight into system calls. The pointer is valid until the string is
    // changed or destroyed.
    operator WCHAR const*() const { return c_str(); }
    bool operator==(CLmvString const& Other) const;
    bool operator==(WCHAR const* Text) const;
    bool operator<(CLmvString const& Other) const;
    CLmvString operator+(CLmvString const& Other) const;

    void ClearString();
    CLmvString* Copy() const;
    int IsEmpty() const;
    unsigned long long Length() const;

    // Not a const member, so it cannot be called on a const string.
    bool CompareI(CLmvString Other);
    static bool CompareVectors(std::vector<CLmvString> First, std::vector<CLmvString> Second, bool CaseSensitive);
    static bool IsStrGreater(CLmvString First, CLmvString Second);
    static bool IsAlphaChar(WCHAR c);
    static bool IsNumericChar(WCHAR c);
    static bool IsHexadecimal(WCHAR c);
    static bool IsSymbolicChar(WCHAR c);
    bool IsNumeric();
    bool IsStringHexadecimal();
    bool IsStringType(unsigned long Flags);
    bool IsWithinAsciiRange(unsigned int Low, unsigned int High);

    void Left(unsigned long long Count);
    void Right(unsigned long long Count);
    void TrimLeft();
    void TrimRight();
    void Trim();
    void MakeLower();
    void MakeUpper();
    bool Split(char Separator, std::vector<CLmvString>& Parts);
    int FormatString(WCHAR const* Format, ...);
    void FormatWarningMessage(std::vector<CLmvString> Arguments);

    int LoadStringW(HINSTANCE Instance, UINT Id);
    // Tell -1, no library, from 0, no such string: the text survives the first and is emptied by
    // the second.
    int LoadUlvatextString(UINT Id);
    int LoadWarningMessage(UINT Id);
    int LoadWarningMessage(UINT Id, std::vector<CLmvString> Arguments);

    static int LmvMultiByteToWideChar(UINT CodePage, DWORD Flags, char const* Source, int SourceBytes,
        WCHAR* Destination, int DestinationCharacters);
    static int LmvWideCharToMultiByte(UINT CodePage, DWORD Flags, WCHAR const* Source, int SourceCharacters,
        char* Destination, int DestinationBytes, char const* DefaultChar, BOOL* UsedDefaultChar);
    // Result must be null on entry and goes to LmvMultiByteToWideChar_dealloc afterwards; the
    // narrow pair below follows the same rule.
    static int LmvMultiByteToWideChar_alloc(UINT CodePage, DWORD Flags, char const* Source, WCHAR*& Result);
    static int LmvWideCharToMultiByte_alloc(UINT CodePage, DWORD Flags, WCHAR const* Source, char*& Result,
        char const* DefaultChar, BOOL* UsedDefaultChar);
    static void LmvMultiByteToWideChar_dealloc(WCHAR*& Buffer);
    static void LmvWideCharToMultiByte_dealloc(char*& Buffer);

private:
    // A type of its own makes the three-argument LoadStringW a separate private overload, which
    // the public one forwards to.
    enum LangRes { LangResDefault = 1 };
    int LoadStringW(HINSTANCE Instance, UINT Id, LangRes Language);
};

extern "C" int GetCodePage(LCID Locale);
