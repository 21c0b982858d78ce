/*
 * Checks CompareStringW through two tables, one of ordering results and one of refused arguments.
 * Each row is a single call, and the failure table also checks the error code left behind.
 */
#include <windows.h>

#include <gtest/gtest.h>

namespace {

TEST(CompareString, IgnoringCaseAndNot)
{
    const struct {
        const WCHAR* A;
        // A count of -1 means the string runs to its terminator; other counts are in UTF-16 units,
        // so u"/ux" with 2 compares as "/u".
        int CountA;
        const WCHAR* B;
        int CountB;
        // With no flags case decides, and the capital sorts first: "/I" is less than "/i".
        DWORD Flags;
        int Expected;
    } cases[] = {
        {u"/I", -1, u"/i", -1, LINGUISTIC_IGNORECASE, CSTR_EQUAL},
        {u"/QUIET", -1, u"/quiet", -1, LINGUISTIC_IGNORECASE, CSTR_EQUAL},
        {u"\u00c9T\u00c9", -1, u"\u00e9t\u00e9", -1, LINGUISTIC_IGNORECASE, CSTR_EQUAL}, // beyond A-Z
        {u"\u0394", -1, u"\u03b4", -1, LINGUISTIC_IGNORECASE, CSTR_EQUAL},
        {u"/I", -1, u"/i", -1, 0, CSTR_LESS_THAN},
        {u"/i", -1, u"/I", -1, 0, CSTR_GREATER_THAN},
        {u"/f", -1, u"/f /qn", -1, LINGUISTIC_IGNORECASE, CSTR_LESS_THAN}, // whole strings
        {u"/update", -1, u"/u", -1, LINGUISTIC_IGNORECASE, CSTR_GREATER_THAN},
        {u"/ux", 2, u"/U", -1, LINGUISTIC_IGNORECASE, CSTR_EQUAL}, // counted lengths
        {u"/a\0b", 4, u"/A\0B", 4, LINGUISTIC_IGNORECASE, CSTR_EQUAL}, // a count reaches past a terminator
        {u"", -1, u"", 0, LINGUISTIC_IGNORECASE, CSTR_EQUAL},
        {u"a", -1, u"b", -1, LINGUISTIC_IGNORECASE, CSTR_LESS_THAN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CompareStringW(LOCALE_SYSTEM_DEFAULT, c.Flags, c.A, c.CountA, c.B, c.CountB), c.Expected)
            << c.CountA << " " << c.CountB << " " << c.Flags;
    }
}

TEST(CompareString, RefusedArguments)
{
    const struct {
        LCID Locale;
        DWORD Flags;
        const WCHAR* A;
        int CountA;
        DWORD Error;
    } cases[] = {
        {0x7777, LINGUISTIC_IGNORECASE, u"a", -1, ERROR_INVALID_PARAMETER},
        {LOCALE_SYSTEM_DEFAULT, LINGUISTIC_IGNORECASE, nullptr, -1, ERROR_INVALID_PARAMETER},
        {LOCALE_SYSTEM_DEFAULT, LINGUISTIC_IGNORECASE, u"a", -2, ERROR_INVALID_PARAMETER},
        {LOCALE_SYSTEM_DEFAULT, 0x1, u"a", -1, ERROR_INVALID_FLAGS},
    };
    // The second string stays valid throughout, so only the row's own values can cause the
    // refusal.
    for (const auto& c : cases) {
        // Cleared so that a code left by the previous row cannot satisfy the check.
        SetLastError(0);
        // Zero signals failure and is distinct from the three CSTR_ results.
        EXPECT_EQ(CompareStringW(c.Locale, c.Flags, c.A, c.CountA, u"a", -1), 0);
        EXPECT_EQ(GetLastError(), c.Error);
    }
}

} // namespace
