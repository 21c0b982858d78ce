/*
 * Checks the printf family in its Windows dialect, along with string comparison, search, bounded
 * copying and conversion to UTF-16, against fixed results. Formatting tables go through two
 * variadic helpers that turn a failed call into a visible marker text. Tests of error paths use a
 * fixture that installs a counting invalid-parameter handler; because it returns, the failing call
 * can report its error code and the test can count the reports. One death test does without the
 * fixture to see the process end.
 */
#include <wincrt.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A failed call yields "<error>", so a table row shows a clear mismatch and the buffer is not
// read. Expected texts must stay below 256 bytes to fit.
std::string N(const char* Format, ...)
{
    char buffer[256];
    va_list args;
    va_start(args, Format);
    int n = vsnprintf(buffer, sizeof(buffer), Format, args);
    va_end(args);
    return n < 0 ? "<error>" : std::string(buffer);
}

std::u16string W(const WCHAR* Format, ...)
{
    WCHAR buffer[256];
    va_list args;
    va_start(args, Format);
    // The size is a count of units, not bytes; sizeof(buffer) would claim twice the room.
    int n = vswprintf(buffer, 256, Format, args);
    va_end(args);
    return n < 0 ? u"<error>" : std::u16string(buffer);
}

TEST(WindowsFormat, NarrowDialect)
{
    // The calls run while the table is initialised, so each row holds a finished result. Casts
    // such as (ULONG) and (ULONG64) matter: variadic arguments are not converted to what the
    // format expects, so the cast sets the size that is read.
    const struct {
        std::string Got;
        const char* Expected;
    } cases[] = {
        {N("%d|%i", -42, 7), "-42|7"},
        {N("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
        {N("%+d|% d|%+d", 5, 5, -5), "+5| 5|-5"},
        {N("%.3d|%.0d|%8.3d|%-8.3d|", 7, 0, 7, -7), "007||     007|-007    |"},
        {N("%*d|%*d|%.*d", 4, 7, -4, 7, -1, 5), "   7|7   |5"},
        {N("%u|%x|%X|%#x|%#X|%o|%#o", 4294967295u, 255, 255, 255, 0, 8, 8), "4294967295|ff|FF|0xff|0|10|010"},
        {N("%lu|%ld|%lx", (ULONG)4000000000u, (LONG)-1, (ULONG)0xDEADBEEF), "4000000000|-1|deadbeef"},
        {N("%I64d|%I64u", (LONG64)-9000000000LL, (ULONG64)~0ULL), "-9000000000|18446744073709551615"},
        {N("%I64X|%I64x|%016I64X", (ULONG64)0x1234567890ABCDEFULL, (ULONG64)0xABCULL, (ULONG64)0xABCULL),
            "1234567890ABCDEF|abc|0000000000000ABC"},
        {N("%I32d|%I32X|%Id|%Iu", -1, 0xFFu, (SSIZE_T)-5, (SIZE_T)1 << 40), "-1|FF|-5|1099511627776"},
        {N("%lld|%llu|%zu", -1LL, ~0ULL, (size_t)12), "-1|18446744073709551615|12"},
        {N("%hu|%hd|%hhu|%hx", 70000, 65535, 257, 0x12345), "4464|-1|1|2345"},
        {N("%c|%3c|%-3c|%hc", 'A', 'x', 'y', 'z'), "A|  x|y  |z"},
        {N("%C|%lc|%wc", u'\u00e9', u'\u20ac', u'w'), "\u00e9|\u20ac|w"},
        {N("%s|%hs|%5s|%-5s|%.2s", "abc", "h", "ab", "ab", "abc"), "abc|h|   ab|ab   |ab"},
        {N("%S|%ls|%ws|%6S", u"wide", u"l", u"w", u"ab"), "wide|l|w|    ab"},
        {N("%S|%.1S|%S|%.1S", u"\u20acuro", u"\u20acx", u"\U0001F600", u"\U0001F600"), "\u20acuro|\u20ac|\U0001F600|"},
        {N("%.2s", "\u00e9"), "\u00e9"},
        {N("%.1s", "\u00e9"), ""},
        {N("%s|%S", (const char*)NULL, (const WCHAR*)NULL), "(null)|(null)"},
        {N("%p|%p|%20p", (void*)0x1234, (void*)NULL, (void*)0xABCDEF), "0000000000001234|0000000000000000|    0000000000ABCDEF"},
        {N("%f|%.2f|%8.3f|%-8.1f|", 1.5, 3.14159, 2.0, 2.0), "1.500000|3.14|   2.000|2.0     |"},
        {N("%e|%E|%g|%G|%lf", 12345.678, 0.5, 0.0001, 1e20, 1.0), "1.234568e+04|5.000000E-01|0.0001|1E+20|1.000000"},
        {N("%.2Lf|%+.1f|%05.1f", (long double)2.5L, 1.0, -1.5), "2.50|+1.0|-01.5"},
        {N("100%%|%5.1f%%", 99.5), "100%| 99.5%"},
        {N("%s\tPID:%x\t%02.2d:%03.3d\t(%I64X)", "setup", 0x1A2B, 5, 7, (ULONG64)0xFEDCBA9876ULL),
            "setup\tPID:1a2b\t05:007\t(FEDCBA9876)"},
        {N("\\Processor(%lu)\\%% Processor Time", 0), "\\Processor(0)\\% Processor Time"},
    };
    for (size_t i = 0; i < ARRAYSIZE(cases); i++) {
        // All rows share this one check, so the index is needed to tell which failed.
        EXPECT_EQ(cases[i].Got, cases[i].Expected) << "row " << i;
    }
}

TEST(WindowsFormat, WideDialectSwapsS)
{
    // Here %s takes UTF-16 and %S takes UTF-8, the reverse of the narrow table, while %hs and %ls
    // keep their meaning.
    const struct {
        std::u16string Got;
        const char16_t* Expected;
    } cases[] = {
        {W(u"%s|%S|%hs|%ls|%ws", u"wide", "narrow", "h", u"l", u"w"), u"wide|narrow|h|l|w"},
        {W(u"%c|%C|%hc|%lc", u'x', 'y', 'z', u'\u20ac'), u"x|y|z|\u20ac"},
        {W(u"%S|%s", "\u20ac\U0001F600", u"\U0001F600"), u"\u20ac\U0001F600|\U0001F600"},
        {W(u"%-6s|%6S|%.2s", u"ab", "cd", u"xyz"), u"ab    |    cd|xy"},
        {W(u"%d items, %I64X, %lu", 3, (ULONG64)0xABCDEF0123ULL, (ULONG)7), u"3 items, ABCDEF0123, 7"},
        {W(u"%p|%.3f|%%", (void*)0x10, 2.0), u"0000000000000010|2.000|%"},
        {W(u"%s", (const WCHAR*)NULL), u"(null)"},
    };
    for (size_t i = 0; i < ARRAYSIZE(cases); i++) {
        EXPECT_EQ(cases[i].Got, cases[i].Expected) << "row " << i;
    }
}

// Every way of naming the narrow functions reaches the Windows dialect.
TEST(WindowsFormat, NarrowNamesBindToWindowsDialect)
{
    char a[32], b[32], c[32];
    // Ten digits, a space and the converted "w" make 12.
    EXPECT_EQ(snprintf(a, sizeof(a), "%lu %S", (ULONG)4000000000u, u"w"), 12);
    EXPECT_EQ(std::snprintf(b, sizeof(b), "%p", (void*)0x1234), 16);
    EXPECT_EQ(sprintf(c, "%I64u", (ULONG64)5), 1);
    EXPECT_STREQ(a, "4000000000 w");
    EXPECT_STREQ(b, "0000000000001234");
    EXPECT_STREQ(c, "5");
    // A function-like macro would not expand here, where no parenthesis follows the name, so this
    // checks what the name itself refers to.
    int (*indirect)(char*, size_t, const char*, ...) = &snprintf;
    EXPECT_EQ(indirect(a, sizeof(a), "%I64X", (ULONG64)0xAB), 2);
    EXPECT_STREQ(a, "AB");
}

// Counts invalid-parameter reports. The handler is a plain function pointer, so both it and its
// counter are static, and SetUp must reset the count left by the previous test.
class InvalidParameter : public ::testing::Test {
protected:
    static inline int Calls;
    static void Count(const WCHAR*, const WCHAR*, const WCHAR*, unsigned int, uintptr_t) { Calls++; }
    void SetUp() override
    {
        Calls = 0;
        previous = _set_invalid_parameter_handler(Count);
    }
    // Puts the earlier handler back so that the counting one does not leak into other tests.
    void TearDown() override { _set_invalid_parameter_handler(previous); }
    _invalid_parameter_handler previous = NULL;
};

TEST_F(InvalidParameter, BufferRulesOfEachFunction)
{
    char n[8];
    WCHAR w[8];

    // The filler shows which bytes a call left untouched.
    std::memset(n, 'x', sizeof(n));
    // snprintf returns the full length, 6, although only three characters and the terminator fit.
    EXPECT_EQ(snprintf(n, 4, "%s", "abcdef"), 6);
    EXPECT_STREQ(n, "abc");
    EXPECT_EQ(snprintf(NULL, 0, "%d", 12345), 5);

    std::memset(n, 'x', sizeof(n));
    // On overflow _snprintf fills all four bytes, adds no terminator and returns -1; the fifth
    // byte is still filler.
    EXPECT_EQ(_snprintf(n, 4, "%s", "abcdef"), -1);
    EXPECT_EQ(std::string(n, 5), "abcdx");
    std::memset(n, 'x', sizeof(n));
    // An exact fit succeeds, again without a terminator, so n[3] keeps its 'x'.
    EXPECT_EQ(_snprintf(n, 3, "abc"), 3);
    EXPECT_EQ(std::string(n, 4), "abcx");
    EXPECT_EQ(_snprintf(n, 4, "abc"), 3);
    EXPECT_STREQ(n, "abc");

    // swprintf also returns -1 on overflow but terminates what it wrote, while _snwprintf below
    // leaves two bare units.
    EXPECT_EQ(swprintf(w, 4, u"abcdef"), -1);
    EXPECT_EQ(std::u16string(w), u"abc");
    EXPECT_EQ(swprintf(w, 8, u"%d", 42), 2);
    EXPECT_EQ(_snwprintf(w, 2, u"abc"), -1);
    EXPECT_EQ(std::u16string(w, 2), u"ab");

    // Seven digits and the terminator fill the eight bytes exactly; one digit more fails below.
    EXPECT_EQ(sprintf_s(n, "%d", 1234567), 7);
    EXPECT_STREQ(n, "1234567");
    // Truncation in the functions above is not an invalid parameter. Only the two failing _s calls
    // that follow raise the count to 2.
    EXPECT_EQ(Calls, 0);
    EXPECT_EQ(sprintf_s(n, "%d", 12345678), -1);
    EXPECT_STREQ(n, "");
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(swprintf_s(w, 4, u"%s", u"abcd"), -1);
    EXPECT_EQ(w[0], 0);
    EXPECT_EQ(Calls, 2);
}

// Each refused format returns -1 and reports once: %n, an unknown letter, %a, and a format that
// ends right after '%'.
TEST_F(InvalidParameter, RefusedConversions)
{
    char n[16];
    int count = 0;
    EXPECT_EQ(snprintf(n, sizeof(n), "%d%n", 1, &count), -1);
    EXPECT_EQ(snprintf(n, sizeof(n), "%y", 0), -1);
    EXPECT_EQ(snprintf(n, sizeof(n), "%a", 1.0), -1);
    EXPECT_EQ(snprintf(n, sizeof(n), "50%", 0), -1);
    EXPECT_EQ(Calls, 4);
    EXPECT_EQ(errno, EINVAL);
}

// A plain TEST, so the counting handler is not installed. The text needs nine bytes and n has
// four; EXPECT_DEATH runs the call in a child process and matches its error output.
TEST(InvalidParameterDeathTest, WithoutHandlerEndsTheProcess)
{
    char n[4];
    EXPECT_DEATH(sprintf_s(n, "%s", "too long"), "invalid parameter");
}

TEST(WindowsFormat, StreamsGetUtf8)
{
    FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    // The result counts UTF-16 units, 4, though five bytes reach the file. The narrow call below
    // counts bytes: three for the euro sign and two more.
    EXPECT_EQ(fwprintf(f, u"%s=%d;", u"\u00e9", 5), 4);
    EXPECT_EQ(fprintf(f, "%S|%s", u"\u20ac", "n"), 5);
    // A stream open for update needs repositioning between writing and reading.
    std::rewind(f);
    char text[32] = {};
    size_t n = std::fread(text, 1, sizeof(text) - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(text, n), "\u00e9=5;\u20ac|n");
}

TEST(WideStrings, LengthCompareSearch)
{
    EXPECT_EQ(wcslen(u"abc"), 3u);
    EXPECT_EQ(wcsnlen(u"abc", 2), 2u);
    EXPECT_LT(wcscmp(u"abc", u"abd"), 0);
    EXPECT_GT(wcscmp(u"abcd", u"abc"), 0);
    EXPECT_EQ(wcsncmp(u"abcx", u"abcy", 3), 0);
    EXPECT_EQ(_wcsicmp(u"Hello", u"hELLO"), 0);
    EXPECT_NE(_wcsicmp(u"\u00e9", u"\u00c9"), 0); // the "C" locale folds only A-Z
    EXPECT_LT(_wcsnicmp(u"ABC", u"abd", 3), 0);
    const WCHAR* id = u"PCI\\VEN_8086&DEV_4940";
    // The search is case-sensitive, as the lower-case query below finds nothing. Offsets count
    // from 0, with the backslash at 3 and '&' at 12.
    EXPECT_EQ(wcsstr(id, u"DEV_"), id + 13);
    EXPECT_EQ(wcsstr(id, u"dev_"), nullptr);
    EXPECT_EQ(wcschr(id, u'&'), id + 12);
    EXPECT_EQ(wcsrchr(id, u'_'), id + 16);
}

TEST(NarrowStrings, CaseInsensitiveCompare)
{
    EXPECT_EQ(_stricmp("ALGO=RSA", "algo=rsa"), 0);
    // 11 is the length of "numThreads=", so the value after it is not compared.
    EXPECT_EQ(_strnicmp("numThreads=8", "NUMTHREADS=", 11), 0);
    EXPECT_LT(_strnicmp("num", "numThreads=", 11), 0); // a shorter text never matches a longer name
    // These are the UTF-8 bytes of an accented letter in lower and upper case; only ASCII letters
    // are folded.
    EXPECT_NE(_stricmp("\xc3\xa9", "\xc3\x89"), 0);
}

TEST(NarrowStrings, ToWideUnits)
{
    WCHAR out[6];
    // Nonzero filler keeps a missing terminator from being hidden by zeros already in the buffer.
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(mbstowcs(out, "nistP256", 6), 6u); // full: no terminator
    EXPECT_EQ(std::u16string(out, 6), u"nistP2");
    EXPECT_EQ(mbstowcs(out, "ab\xc3\xa9", 6), 3u);
    EXPECT_EQ(std::u16string(out), u"ab\u00e9");
    EXPECT_EQ(mbstowcs(out, "\xf0\x9f\x98\x80", 6), 2u); // one character, a surrogate pair
    EXPECT_EQ(std::u16string(out), u"\U0001F600");
    EXPECT_EQ(mbstowcs(out, "abcd\xf0\x9f\x98\x80", 5), 4u); // the pair does not fit in one unit
    // A genuine U+FFFD in the input is valid text and must not be taken for a decoding error.
    EXPECT_EQ(mbstowcs(out, "\xef\xbf\xbd", 6), 1u);
    // Cleared first, so that EILSEQ can only come from the call below.
    errno = 0;
    EXPECT_EQ(mbstowcs(out, "a\xff", 6), (size_t)-1);
    EXPECT_EQ(errno, EILSEQ);
    // With a null destination the call only measures and ignores the size: the pair below counts
    // as 2 although 1 is passed.
    EXPECT_EQ(mbstowcs((WCHAR*)NULL, "abc", 0), 3u);
    EXPECT_EQ(mbstowcs((WCHAR*)NULL, "\xf0\x9f\x98\x80", 1), 2u);
}

TEST_F(InvalidParameter, BoundedConversionToWide)
{
    WCHAR out[6];
    size_t converted = 99;
    EXPECT_EQ(mbstowcs_s(&converted, out, 6, "ab\xc3\xa9", _TRUNCATE), 0);
    EXPECT_EQ(converted, 4u); // the terminator counts
    EXPECT_EQ(std::u16string(out), u"ab\u00e9");
    // Stopping at the requested count is success, not truncation.
    EXPECT_EQ(mbstowcs_s(&converted, out, 6, "abcdef", 3), 0);
    EXPECT_EQ(std::u16string(out), u"abc");
    EXPECT_EQ(mbstowcs_s(&converted, NULL, 0, "\xf0\x9f\x98\x80", _TRUNCATE), 0);
    // Two units for the surrogate pair and one for the terminator.
    EXPECT_EQ(converted, 3u);
    EXPECT_EQ(Calls, 0);

    // Under _TRUNCATE a cut is reported by the return value alone, without calling the handler:
    // five units and the terminator fill the buffer.
    EXPECT_EQ(mbstowcs_s(&converted, out, 6, "abcdef", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::u16string(out), u"abcde");
    EXPECT_EQ(converted, 6u);
    EXPECT_EQ(mbstowcs_s(&converted, out, 6, "abcd\xf0\x9f\x98\x80", _TRUNCATE), STRUNCATE);
    EXPECT_EQ(std::u16string(out), u"abcd"); // half a pair is never written
    EXPECT_EQ(Calls, 0);

    // An explicit count of 6 needs seven units with the terminator, so this is an error: the
    // output is emptied and the handler called.
    EXPECT_EQ(mbstowcs_s(&converted, out, 6, "abcdef", 6), ERANGE);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(converted, 0u);
    EXPECT_EQ(mbstowcs_s(&converted, out, 6, NULL, _TRUNCATE), EINVAL);
    EXPECT_EQ(mbstowcs_s(&converted, NULL, 6, "a", _TRUNCATE), EINVAL);
    EXPECT_EQ(Calls, 3);
    // A nonzero first unit makes the clearing on bad input visible.
    out[0] = 'x';
    EXPECT_EQ(mbstowcs_s(&converted, out, 6, "a\xff", _TRUNCATE), EILSEQ);
    EXPECT_EQ(out[0], 0);
}

// Four units hold "abc" and its terminator. Each failed call empties the destination or reports
// null, and the three failures account for the final count.
TEST_F(InvalidParameter, BoundedWideCopies)
{
    WCHAR small[4];
    EXPECT_EQ(wcscpy_s(small, u"abc"), 0);
    EXPECT_EQ(std::u16string(small), u"abc");
    EXPECT_EQ(wcscpy_s(small, u"abcd"), ERANGE);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(wcscpy_s(small, 4, NULL), EINVAL);
    // The failures above left the buffer empty, so it is filled again before appending.
    EXPECT_EQ(wcscpy_s(small, u"ab"), 0);
    EXPECT_EQ(wcscat_s(small, u"c"), 0);
    EXPECT_EQ(std::u16string(small), u"abc");
    EXPECT_EQ(wcscat_s(small, u"d"), ERANGE);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(Calls, 3);
}

} // namespace
