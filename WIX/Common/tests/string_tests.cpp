/*
 * Checks the CLmvString text class, largely with tables in which a row holds an input, the
 * settings of the call and the expected outcome, and one loop runs the rows. The tests go from
 * number formatting, splitting and comparison through edits and message building to resource
 * strings and conversions between UTF-16 and code pages. Many outputs are filled with old text or
 * a marker beforehand, so that a call which fails to replace them, or writes when it should
 * refuse, is noticed. The resource test needs its string table linked into the test program
 * itself.
 */
#include "LmvString.h"

#include "program_strings.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

namespace {

using Parts = std::vector<CLmvString>;

// The iterator range builds one CLmvString from each literal, in order.
Parts Texts(std::initializer_list<WCHAR const*> Items) { return Parts(Items.begin(), Items.end()); }

TEST(LmvString, IntegersFormatInFull)
{
    // INT_MIN has no positive counterpart in an int, so code that negates first and then formats
    // digits would overflow on it.
    for (auto [value, text] : {std::pair<int, WCHAR const*>{0, u"0"}, {-42, u"-42"}, {1234567890, u"1234567890"},
             {INT_MAX, u"2147483647"}, {INT_MIN, u"-2147483648"}}) {
        EXPECT_TRUE(CLmvString(value) == text) << value;
        CLmvString assigned(u"old");
        assigned = value;
        EXPECT_TRUE(assigned == text) << value;
    }
}

TEST(LmvString, SplitTable)
{
    // Result tells whether the separator occurred. If it did not, the output stays empty instead
    // of holding the whole text. A leading or doubled separator yields an empty part, a trailing
    // one does not: ",a" gives two parts and "a," gives one.
    struct Case {
        WCHAR const* Text;
        char Separator;
        bool Result;
        Parts Expected;
    };
    Case cases[] = {
        {u"a,b", ',', true, Texts({u"a", u"b"})},
        {u"a,", ',', true, Texts({u"a"})},
        {u",a", ',', true, Texts({u"", u"a"})},
        {u"a,,b", ',', true, Texts({u"a", u"", u"b"})},
        {u"abc", ',', false, {}},
        {u"", ',', false, {}},
        // A separator above 0x7F is the Latin-1 character of that byte, not U+FFxx.
        {u"a\u00E9b", (char)0xE9, true, Texts({u"a", u"b"})},
        {u"a\uFFE9b", (char)0xE9, false, {}},
    };
    for (Case const& c : cases) {
        // The old entry has to disappear even when Split returns false.
        Parts parts = Texts({u"stale"});
        EXPECT_EQ(CLmvString(c.Text).Split(c.Separator, parts), c.Result);
        EXPECT_EQ(parts, c.Expected);
    }
}

TEST(LmvString, CompareVectorsIgnoresOrderAndOptionallyCase)
{
    // The last argument asks for case to count: the same two lists match with false and differ
    // with true.
    EXPECT_TRUE(CLmvString::CompareVectors(Texts({u"b", u"a"}), Texts({u"A", u"B"}), false));
    EXPECT_FALSE(CLmvString::CompareVectors(Texts({u"b", u"a"}), Texts({u"A", u"B"}), true));
    EXPECT_TRUE(CLmvString::CompareVectors(Texts({u"b", u"a"}), Texts({u"a", u"b"}), true));
    // One a against two: the number of entries counts, not just which texts occur.
    EXPECT_FALSE(CLmvString::CompareVectors(Texts({u"a"}), Texts({u"a", u"a"}), false));
    EXPECT_TRUE(CLmvString(u"MiXed").CompareI(u"mixed"));
    // Case is ignored for ASCII letters only, so an accented capital differs from its small
    // letter.
    EXPECT_FALSE(CLmvString(u"\u00C9").CompareI(u"\u00E9"));
}

TEST(LmvString, CharacterClasses)
{
    struct Case {
        WCHAR const* Text;
        unsigned long Flags;
        bool Result;
    };
    // The flag bits add up: ab1 passes with 3, ab-1 needs 7, and 12 fails with 1 alone. With 0
    // nothing is checked, so even an accented letter and a tab pass.
    for (Case c : {Case{u"ab-1", 3, false}, {u"ab1", 3, true}, {u"ab-1", 7, true}, {u"ab1", 7, true},
             {u"a b", 1, false}, {u"\u00E9\t", 0, true}, {u"12", 1, false}}) {
        EXPECT_EQ(CLmvString(c.Text).IsStringType(c.Flags), c.Result) << (int)c.Flags;
    }
    EXPECT_TRUE(CLmvString(u"0129").IsNumeric());
    EXPECT_FALSE(CLmvString(u"").IsNumeric());
    EXPECT_FALSE(CLmvString(u"12a").IsNumeric());
    // An empty text passes here and in IsWithinAsciiRange but fails IsNumeric, so callers who need
    // content have to test for it separately.
    EXPECT_TRUE(CLmvString(u"").IsStringHexadecimal());
    EXPECT_TRUE(CLmvString(u"09afAF").IsStringHexadecimal());
    EXPECT_FALSE(CLmvString(u"0g").IsStringHexadecimal());
    EXPECT_TRUE(CLmvString::IsSymbolicChar(u' '));
    EXPECT_TRUE(CLmvString::IsSymbolicChar(u'~'));
    // The printable range runs from the space, 0x20, to the tilde, 0x7E; 0x7F is the first
    // character past it.
    EXPECT_FALSE(CLmvString::IsSymbolicChar(u'\x7F'));
    EXPECT_TRUE(CLmvString(u"AZ").IsWithinAsciiRange('A', 'Z'));
    EXPECT_FALSE(CLmvString(u"Az").IsWithinAsciiRange('A', 'Z'));
    EXPECT_TRUE(CLmvString(u"").IsWithinAsciiRange('A', 'A'));
}

TEST(LmvString, EditsInPlace)
{
    struct Case {
        void (*Edit)(CLmvString&);
        WCHAR const* Text;
        WCHAR const* Expected;
    };
    // A count beyond the length leaves the text whole and 0 empties it. Trimming takes off spaces
    // but not tabs, so the tabs in the Trim row stay, and the case changes leave accented letters
    // alone.
    Case cases[] = {
        {[](CLmvString& s) { s.Left(5); }, u"abc", u"abc"},
        {[](CLmvString& s) { s.Left(2); }, u"abc", u"ab"},
        {[](CLmvString& s) { s.Left(0); }, u"abc", u""},
        {[](CLmvString& s) { s.Right(2); }, u"abc", u"bc"},
        {[](CLmvString& s) { s.Right(4); }, u"abc", u"abc"},
        {[](CLmvString& s) { s.Right(0); }, u"abc", u""},
        {[](CLmvString& s) { s.TrimLeft(); }, u"  a b  ", u"a b  "},
        {[](CLmvString& s) { s.TrimRight(); }, u"  a b  ", u"  a b"},
        {[](CLmvString& s) { s.Trim(); }, u" \ta b\t ", u"\ta b\t"},
        {[](CLmvString& s) { s.Trim(); }, u"   ", u""},
        {[](CLmvString& s) { s.MakeLower(); }, u"AbZ\u00C9", u"abz\u00C9"},
        {[](CLmvString& s) { s.MakeUpper(); }, u"aBz\u00E9", u"ABZ\u00E9"},
        {[](CLmvString& s) { s.ClearString(); }, u"abc", u""},
    };
    for (Case const& c : cases) {
        CLmvString s(c.Text);
        c.Edit(s);
        EXPECT_TRUE(s == c.Expected);
    }
}

TEST(LmvString, FormatString)
{
    CLmvString s(u"old");
    // The result is the number of characters written: x, = and 5.
    EXPECT_EQ(s.FormatString(u"%s=%d", u"x", 5), 3);
    EXPECT_TRUE(s == u"x=5");
    // More than FormatString can hold: it returns -1 and keeps the earlier text instead of storing
    // a cut one.
    std::u16string big(1100, u'y');
    EXPECT_EQ(s.FormatString(u"%s", big.c_str()), -1);
    EXPECT_TRUE(s == u"x=5");
}

TEST(LmvString, FormatWarningMessage)
{
    // Each argument fills the next %s, and one without a place is added on a new line. A percent
    // sign not directly followed by s is plain text, although printf would read the "% s" in "100%
    // sure" as a conversion.
    struct Case {
        WCHAR const* Text;
        Parts Arguments;
        WCHAR const* Expected;
    };
    Case cases[] = {
        {u"File %s missing", Texts({u"a.txt", u"b.txt"}), u"File a.txt missing\nb.txt"},
        {u"%s and %s", Texts({u"1", u"%s"}), u"1 and %s"},
        {u"100% sure", Texts({u"x"}), u"100% sure\nx"},
        {u"none", {}, u"none"},
    };
    for (Case const& c : cases) {
        CLmvString s(c.Text);
        s.FormatWarningMessage(c.Arguments);
        EXPECT_TRUE(s == c.Expected);
    }
}

TEST(LmvString, LoadsStringsOfAnyLength)
{
    // A null name gives the module of the running program, whose string table holds the entries.
    HINSTANCE program = GetModuleHandleW(nullptr);
    CLmvString s(u"old");
    EXPECT_EQ(s.LoadStringW(nullptr, IDS_SHORT), 0);
    EXPECT_EQ(s.LoadStringW(program, IDS_SHORT), 15);
    EXPECT_TRUE(s == u"File %s missing");
    EXPECT_EQ(s.LoadStringW(program, IDS_LONG), 1200);
    EXPECT_EQ(s.Length(), 1200u);
    // The last ten characters show that the end of the long string arrived, not just its length.
    EXPECT_TRUE(s.substr(1190) == u"0123456789");
    // An unknown identifier returns 0 and also clears the long text loaded before.
    EXPECT_EQ(s.LoadStringW(program, 99), 0);
    EXPECT_EQ(s.IsEmpty(), 1);
}

TEST(LmvString, ConversionsKeepTheLastCharacter)
{
    // SourceBytes of -1 means the source ends at its null, which is then counted: abc gives 4, not
    // 3. Capacity includes room for a terminator. Result alone does not reveal a cut: three bytes
    // of abc return 3 both with room for 10, giving abc, and with room for 3, giving ab.
    struct Case {
        UINT CodePage;
        char const* Source;
        int SourceBytes;
        int Capacity;
        int Result;
        WCHAR const* Expected;
    };
    Case cases[] = {
        {CP_UTF8, "abc", 3, 10, 3, u"abc"},
        {CP_UTF8, "abc", -1, 10, 4, u"abc"},
        {CP_UTF8, "abc", -1, 4, 4, u"abc"},
        {CP_UTF8, "abc", -1, 3, 3, u"ab"},
        {CP_UTF8, "abc", 3, 3, 3, u"ab"},
        {CP_UTF8, "h\xC3\xA9", -1, 10, 3, u"h\u00E9"},
        {CP_ACP, "h\xC3\xA9", 3, 10, 2, u"h\u00E9"},
        {1252, "h\xE9\x80", 3, 10, 3, u"h\u00E9\u20AC"},
        {CP_UTF8, "abc", 0, 10, 0, u"~~~~~~~~~"},
        {CP_UTF8, "abc", -2, 10, 0, u"~~~~~~~~~"},
        {CP_UTF8, "abc", 3, 0, 0, u"~~~~~~~~~"},
        {12345, "abc", 3, 10, 0, u"~~~~~~~~~"},
    };
    for (Case const& c : cases) {
        WCHAR destination[10];
        // Nine marks and a null: a refused call must leave them all in place, so the buffer then
        // reads as nine tildes.
        std::fill(destination, destination + 9, u'~');
        destination[9] = 0;
        EXPECT_EQ(CLmvString::LmvMultiByteToWideChar(c.CodePage, 0, c.Source, c.SourceBytes, destination, c.Capacity),
            c.Result) << c.Source << " " << c.SourceBytes << " " << c.Capacity;
        EXPECT_TRUE(CLmvString(destination) == c.Expected) << c.Source << " " << c.Capacity;
    }
    EXPECT_EQ(CLmvString::LmvMultiByteToWideChar(CP_UTF8, 0, "abc", 3, nullptr, 10), 0);
}

TEST(LmvString, WideToMultiByteWithDefaultCharacter)
{
    // AskUsed decides whether a pointer for the flag is passed at all, because passing one can
    // itself make the call fail.
    struct Case {
        UINT CodePage;
        WCHAR const* Source;
        int Capacity;
        char const* DefaultChar;
        bool AskUsed;
        int Result;
        char const* Expected;
        BOOL Used;
    };
    // UTF-8 can express every character, and Windows refuses a default character or a used flag
    // with it. Code page 1252 has no U+0416, so the default replaces it; 1251 has it as byte C6.
    // Results include the terminator: h and a two-byte letter make 4.
    Case cases[] = {
        {CP_UTF8, u"h\u00E9", 10, nullptr, false, 4, "h\xC3\xA9", FALSE},
        {CP_UTF8, u"h\u00E9", 10, nullptr, true, 0, "", FALSE},
        {CP_UTF8, u"h\u00E9", 10, "#", false, 0, "", FALSE},
        {1252, u"h\u00E9\u20AC", 10, nullptr, true, 4, "h\xE9\x80", FALSE},
        {1252, u"h\u0416", 10, nullptr, true, 3, "h?", TRUE},
        {1252, u"h\u0416", 10, "#", true, 3, "h#", TRUE},
        {1251, u"h\u0416", 10, "#", true, 3, "h\xC6", FALSE},
        {1252, u"abc", 3, nullptr, true, 3, "ab", FALSE},
    };
    for (Case const& c : cases) {
        char destination[10] = {};
        // 7 is neither TRUE nor FALSE, so a flag that was never written fails the comparison.
        BOOL used = 7;
        EXPECT_EQ(CLmvString::LmvWideCharToMultiByte(c.CodePage, 0, c.Source, -1, destination, c.Capacity,
                      c.DefaultChar, c.AskUsed ? &used : nullptr),
            c.Result);
        EXPECT_STREQ(destination, c.Expected);
        if (c.AskUsed && c.Result != 0) {
            EXPECT_EQ(used, c.Used);
        }
    }
}

TEST(LmvString, AllocatedConversions)
{
    WCHAR* wide = nullptr;
    // Four characters and the terminator.
    EXPECT_EQ(CLmvString::LmvMultiByteToWideChar_alloc(1252, 0, "caf\xE9", wide), 5);
    ASSERT_NE(wide, nullptr);
    EXPECT_TRUE(CLmvString(wide) == u"caf\u00E9");
    WCHAR* held = wide;
    // A pointer that is not null is refused and left alone; overwriting it would lose the buffer
    // it holds.
    EXPECT_EQ(CLmvString::LmvMultiByteToWideChar_alloc(1252, 0, "x", wide), 0);
    EXPECT_EQ(wide, held);
    CLmvString::LmvMultiByteToWideChar_dealloc(wide);
    EXPECT_EQ(wide, nullptr);
    // The first call set the pointer to null, and a second one must accept that.
    CLmvString::LmvMultiByteToWideChar_dealloc(wide);

    char* narrow = nullptr;
    BOOL used = FALSE;
    EXPECT_EQ(CLmvString::LmvWideCharToMultiByte_alloc(1252, 0, u"\u0416\u00E9", narrow, nullptr, &used), 3);
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow, "?\xE9");
    EXPECT_TRUE(used);
    CLmvString::LmvWideCharToMultiByte_dealloc(narrow);
    EXPECT_EQ(narrow, nullptr);
    // UTF-8 with a used flag fails, and then nothing is allocated and the pointer stays null.
    EXPECT_EQ(CLmvString::LmvWideCharToMultiByte_alloc(CP_UTF8, 0, u"x", narrow, nullptr, &used), 0);
    EXPECT_EQ(narrow, nullptr);
}

TEST(LmvString, CodePageOfLocale)
{
    EXPECT_EQ(GetCodePage(0), CP_UTF8);
    EXPECT_EQ(GetCodePage(0x0409), 1252);
    EXPECT_EQ(GetCodePage(0x0419), 1251);
    // 0 means no code page was found, but it is also the value of CP_ACP, so passing it on
    // unchecked would select the ANSI code page.
    EXPECT_EQ(GetCodePage(0x7FFF), 0);
}

TEST(LmvString, OperatorsAndCopies)
{
    CLmvString a(u"ab");
    // The explicit length keeps the null in the middle; assignment and addition have to carry it
    // along, giving 3 and then 5 characters.
    std::u16string standard(u"c\0d", 3);
    CLmvString b;
    b = standard;
    EXPECT_EQ(b.Length(), 3u);
    CLmvString sum = a + b;
    EXPECT_EQ(sum.Length(), 5u);
    EXPECT_TRUE(a < sum);
    // Copy returns a new object that the caller has to delete.
    CLmvString* copy = a.Copy();
    EXPECT_TRUE(*copy == a);
    delete copy;
    EXPECT_EQ(std::char_traits<char16_t>::length((WCHAR const*)a), 2u);
    // The second argument is the one tested for being greater.
    EXPECT_TRUE(CLmvString::IsStrGreater(u"a", u"b"));
    EXPECT_FALSE(CLmvString::IsStrGreater(u"b", u"a"));
}

} // namespace

// A null text is the empty string, built, assigned or compared with.
TEST(LmvString, NullTextIsTheEmptyString)
{
    // Typed pointers rather than a bare nullptr, so that the overloads for constant and for
    // writable text are each chosen.
    WCHAR const* none = nullptr;
    WCHAR* const writable = nullptr;
    CLmvString built(none);
    EXPECT_TRUE(built.IsEmpty());
    CLmvString fromWritable(writable);
    EXPECT_TRUE(fromWritable.IsEmpty());
    CLmvString assigned(u"text");
    assigned = none;
    EXPECT_TRUE(assigned.IsEmpty());
    EXPECT_TRUE(assigned == none);
    EXPECT_FALSE(CLmvString(u"a") == none);
    CLmvString formatted(u"text");
    // A null format clears the text and returns 0, whereas a result that is too long returns -1
    // and keeps it.
    EXPECT_EQ(formatted.FormatString(none), 0);
    EXPECT_TRUE(formatted.IsEmpty());
}
