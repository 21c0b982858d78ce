/*
 * Pins down how counted strings and the bounded copy functions treat their limits: lengths in
 * bytes, text that is cut or refused, optional terminators, NULL sources and case folding. The
 * fixed buffers are sized so that one character more or less changes the result. Within a test the
 * steps often share one buffer, so later expectations depend on what earlier calls left there.
 */
#include <ntrtl.h>
#include <strsafe.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::u16string Text(const UNICODE_STRING& s) { return std::u16string(s.Buffer, s.Length / sizeof(WCHAR)); }

TEST(RtlString, InitAndConstant)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, u"abc");
    // Three 2-byte characters make 6 bytes; MaximumLength adds 2 for the terminator.
    EXPECT_EQ(s.Length, 6);
    EXPECT_EQ(s.MaximumLength, 8);
    RtlInitUnicodeString(&s, NULL);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(s.Buffer, nullptr);

    ANSI_STRING a;
    RtlInitAnsiString(&a, "abcd");
    EXPECT_EQ(a.Length, 4);
    EXPECT_EQ(a.MaximumLength, 5);

    DECLARE_CONST_UNICODE_STRING(name, u"\\Device\\Sample");
    EXPECT_EQ(name.Length, 28);
    EXPECT_EQ(name.MaximumLength, 30);
    UNICODE_STRING constant = RTL_CONSTANT_STRING(u"ab");
    EXPECT_EQ(Text(constant), u"ab");
    ANSI_STRING narrow = RTL_CONSTANT_STRING("xyz");
    EXPECT_EQ(narrow.Length, 3);
    EXPECT_EQ(narrow.MaximumLength, 4);
}

TEST(RtlString, CopyCutsToDestination)
{
    WCHAR buffer[4] = {u'x', u'x', u'x', u'x'};
    // The 6 bytes cover only three of the four elements, so buffer[3] shows whether the copy
    // writes past its limit.
    UNICODE_STRING destination = {0, 6, buffer};
    DECLARE_CONST_UNICODE_STRING(source, u"abcde");
    RtlCopyUnicodeString(&destination, &source);
    EXPECT_EQ(Text(destination), u"abc");
    EXPECT_EQ(buffer[3], u'x'); // no room for a terminator

    // At 8 bytes "ab" leaves room for a terminator, which replaces the u'c' of the first copy at
    // index 2.
    destination.MaximumLength = 8;
    DECLARE_CONST_UNICODE_STRING(shorter, u"ab");
    RtlCopyUnicodeString(&destination, &shorter);
    EXPECT_EQ(Text(destination), u"ab");
    EXPECT_EQ(buffer[2], 0);

    RtlCopyUnicodeString(&destination, NULL);
    EXPECT_EQ(destination.Length, 0);
}

TEST(RtlString, AppendRefusesWhatDoesNotFit)
{
    WCHAR buffer[5];
    UNICODE_STRING s = {0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"ab"), STATUS_SUCCESS);
    // Four more characters would need 4 + 8 = 12 bytes of the 10, and the refusal must leave the
    // string as it was.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u"cdef"), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(s), u"ab");
    DECLARE_CONST_UNICODE_STRING(tail, u"cde");
    EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &tail), STATUS_SUCCESS); // exactly full, unterminated
    EXPECT_EQ(Text(s), u"abcde");
    // The string is full here, yet adding nothing still succeeds.
    EXPECT_EQ(RtlAppendUnicodeToString(&s, NULL), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeToString(&s, u""), STATUS_SUCCESS);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&s, &tail), STATUS_BUFFER_TOO_SMALL);
}

TEST(RtlString, CompareWithAndWithoutCase)
{
    const struct {
        const WCHAR* A;
        const WCHAR* B;
        BOOLEAN CaseInSensitive;
        int Sign;
    } cases[] = {
        {u"abc", u"abc", FALSE, 0},
        {u"abc", u"ABC", FALSE, 1},
        {u"abc", u"ABC", TRUE, 0},
        {u"abc", u"ABD", TRUE, -1},
        {u"ab", u"abc", TRUE, -1},
        {u"\u00e9t\u00e9", u"\u00c9T\u00c9", TRUE, 0},
        {u"\u0434\u0430", u"\u0414\u0410", TRUE, 0},
    };
    for (const auto& c : cases) {
        UNICODE_STRING a, b;
        RtlInitUnicodeString(&a, c.A);
        RtlInitUnicodeString(&b, c.B);
        LONG r = RtlCompareUnicodeString(&a, &b, c.CaseInSensitive);
        // Only the sign of the result is compared, not its size: u'a' (0x61) against u'A' (0x41)
        // becomes 1.
        EXPECT_EQ((r > 0) - (r < 0), c.Sign);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, c.CaseInSensitive), c.Sign == 0);
    }
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'z'), u'Z');
    EXPECT_EQ(RtlDowncaseUnicodeChar(u'\u00c9'), u'\u00e9');
}

TEST(RtlString, ToAnsiAllocatesOrCuts)
{
    DECLARE_CONST_UNICODE_STRING(source, u"caf\u00e9");
    ANSI_STRING a;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&a, &source, TRUE), STATUS_SUCCESS);
    EXPECT_STREQ(a.Buffer, "caf\u00e9");
    // The last character takes two bytes in UTF-8, so 3 + 2 = 5.
    EXPECT_EQ(a.Length, 5);
    RtlFreeAnsiString(&a);
    EXPECT_EQ(a.Buffer, nullptr);

    // One of the five bytes goes to the terminator; the four left hold "caf" but not the two bytes
    // after it.
    char buffer[5];
    ANSI_STRING cut = {0, sizeof(buffer), buffer};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&cut, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(buffer, "caf"); // the two-byte character is not split
    EXPECT_EQ(cut.Length, 3);
    // With no capacity there is no room even for a terminator.
    ANSI_STRING none = {0, 0, buffer};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&none, &source, FALSE), STATUS_BUFFER_OVERFLOW);
}

TEST(StrSafe, CatReportsTruncation)
{
    WCHAR path[8];
    EXPECT_EQ(StringCchCopyW(path, ARRAYSIZE(path), u"C:\\dir"), S_OK);
    // "C:\dir" has six characters, so the eight elements take one more and the terminator: the
    // backslash stays and the x is dropped.
    EXPECT_EQ(StringCchCatW(path, ARRAYSIZE(path), u"\\x"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(path), u"C:\\dir\\");
    EXPECT_EQ(StringCchCatW(path, 0, u"x"), STRSAFE_E_INVALID_PARAMETER);
    EXPECT_EQ(StringCchCopyW(path, ARRAYSIZE(path), u"1234567"), S_OK);
}

} // namespace
