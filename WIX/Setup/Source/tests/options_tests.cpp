// The setup program's path and option texts: cutting, trimming and the MsiPath option.
#include "SetupOptions.h"

#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Covers both outcomes of the cut: a backslash past the first character ends the path there, while
// a missing or leading one gives ".\". A trailing backslash is itself the cut, so "C:\a\" loses
// nothing else.
TEST(SetupOptions, StripLastPathComponentCutsInPlace)
{
    struct {
        const char16_t* Path;
        const char16_t* Folder;
    } const cases[] = {
        {u"C:\\Program Files\\HylSetup.exe", u"C:\\Program Files"},
        {u"C:\\HylSetup.exe", u"C:"},
        {u"C:\\a\\", u"C:\\a"},
        {u"HylSetup.exe", u".\\"},
        {u"\\HylSetup.exe", u".\\"},
        {u"a/b/c", u".\\"},
    };
    for (auto const& c : cases) {
        WCHAR buffer[SetupTextCharacters] = {};
        // Copies the characters without their terminator; the zeroed buffer supplies it.
        std::char_traits<char16_t>::copy(buffer, c.Path, std::char_traits<char16_t>::length(c.Path));
        EXPECT_TRUE(StripLastPathComponent(buffer));
        EXPECT_EQ(std::u16string(buffer), c.Folder);
    }
    WCHAR empty[SetupTextCharacters] = {};
    EXPECT_FALSE(StripLastPathComponent(empty));
    // Empty text has to stay empty instead of turning into ".\".
    EXPECT_EQ(empty[0], 0);
    EXPECT_FALSE(StripLastPathComponent(nullptr));
}

// Leading and inner blanks stay, and a tab is not a blank. Text made only of blanks becomes empty
// but still returns true, because the result tells whether there was text, not whether something
// was cut.
TEST(SetupOptions, TrimTrailingBlanksOnlyBlanksAtTheEnd)
{
    struct {
        const char16_t* Text;
        const char16_t* Trimmed;
    } const cases[] = {
        {u"C:\\pkg  ", u"C:\\pkg"}, {u" a b ", u" a b"}, {u"a\t", u"a\t"}, {u"   ", u""}, {u"x", u"x"},
    };
    for (auto const& c : cases) {
        // The function writes into its argument, so each literal is copied into a string of its
        // own.
        std::u16string text = c.Text;
        EXPECT_TRUE(TrimTrailingBlanks(text.data()));
        // Trimming writes nulls without changing the string's size; going through c_str() stops at
        // the first null, where a direct comparison would include the rest.
        EXPECT_EQ(std::u16string(text.c_str()), c.Trimmed);
    }
    WCHAR empty[1] = {};
    EXPECT_FALSE(TrimTrailingBlanks(empty));
    EXPECT_FALSE(TrimTrailingBlanks(nullptr));
}

// Pins down which slash ends the value: the first one after "MsiPath=", so the "/qn" ahead of the
// option in the first case is not taken. "MsiPath=/QN" has an empty value, which still overwrites
// Path.
TEST(SetupOptions, MsiPathOptionLeavesOnlyTheOptionsAfterItsValue)
{
    struct {
        const char16_t* Arguments;
        bool Found;
        const char16_t* Path;
        const char16_t* Rest;
    } const cases[] = {
        {u"/qn MsiPath=C:\\pkg", true, u"untouched", u""},
        {u"MsiPath=C:\\pkg /qn", true, u"C:\\pkg", u"/qn"},
        {u"MsiPath=C:\\pkg   /qn /l*v x.log", true, u"C:\\pkg", u"/qn /l*v x.log"},
        {u"MsiPath=/QN", true, u"", u"/QN"},
        {u"/qn msipath=C:\\pkg", false, u"untouched", u"/qn msipath=C:\\pkg"},
        {u"/x /qn", false, u"untouched", u"/x /qn"},
    };
    for (auto const& c : cases) {
        // The marker shows whether Path was written at all, which an empty buffer could not tell
        // apart from an empty value.
        WCHAR path[SetupTextCharacters] = u"untouched";
        WCHAR rest[SetupTextCharacters] = {};
        EXPECT_EQ(ParseMsiPathOption(c.Arguments, path, rest), c.Found);
        EXPECT_EQ(std::u16string(path), c.Path);
        EXPECT_EQ(std::u16string(rest), c.Rest);
    }
    WCHAR path[SetupTextCharacters] = u"p";
    WCHAR rest[SetupTextCharacters] = u"r";
    EXPECT_FALSE(ParseMsiPathOption(u"", path, rest));
    EXPECT_FALSE(ParseMsiPathOption(nullptr, path, rest));
    // Joining the two markers checks in one step that neither output was written for empty or null
    // arguments.
    EXPECT_EQ(std::u16string(path) + std::u16string(rest), u"pr");
}

// The whole text must match, whatever its case: "/u" is refused, but "/u /qn" and even " /u" with
// a leading blank pass.
TEST(SetupOptions, RefusedCommandLinesAreExactlyOneRefusedOption)
{
    for (const char16_t* refused : {u"/f", u"/a", u"/c", u"/j", u"/u", u"/p", u"/F", u"/U"}) {
        EXPECT_TRUE(IsRefusedCommandLine(refused));
    }
    for (const char16_t* passed : {u"", u"/update", u"/u /qn", u"/f /qn", u"/x", u"/i", u" /u", u"/q"}) {
        EXPECT_FALSE(IsRefusedCommandLine(passed));
    }
}

// The others, split again as msiexec splits its line, are the program's own arguments.
TEST(SetupOptions, ArgumentsReachMsiexecAsTheProgramReceivedThem)
{
    struct {
        const char16_t* CommandLine;
        const char16_t* Actions;
        const char16_t* Others;
    } const cases[] = {
        {u"HylSetup.exe", u"", u""},
        {u"\"C:\\a b\\HylSetup.exe\"  /x /qn", u"/x", u"/qn"},
        {u"HylSetup.exe /I /qn /X /l*v log.txt", u"/I /X", u"/qn /l*v log.txt"},
        {u"HylSetup.exe \"TARGETDIR=C:\\Program Files\\x\" /qn", u"", u"\"TARGETDIR=C:\\Program Files\\x\" /qn"},
        {u"HylSetup.exe \"a b /i c\"", u"", u"\"a b /i c\""},
        {u"HylSetup.exe \"x\\\"y\" \"C:\\dir \\\\\" a\\\\b", u"", u"\"x\\\"y\" \"C:\\dir \\\\\" a\\\\b"},
        {u"HylSetup.exe \"\" /j", u"/j", u"\"\""},
    };
    for (auto const& c : cases) {
        // The old contents must disappear, since the function clears both lists before it appends.
        CLmvString actions(u"old"), others(u"old");
        ASSERT_TRUE(SplitMsiexecArguments(c.CommandLine, actions, others));
        EXPECT_EQ(actions, CLmvString(c.Actions));
        EXPECT_EQ(others, CLmvString(c.Others));
        int given = 0, passed = 0;
        LPWSTR* program = CommandLineToArgvW(c.CommandLine, &given);
        // Rebuilds a full line from the two lists and splits it with the same Windows function, so
        // a quoting mistake shows up as a changed argument.
        LPWSTR* msiexec = CommandLineToArgvW((u"msiexec.exe " + actions + u" " + others).c_str(), &passed);
        // Element 0 is the program name on both sides and differs, so the comparison starts at 1.
        std::vector<std::u16string> wanted(program + 1, program + given), got(msiexec + 1, msiexec + passed);
        // Splitting moves the actions to the front: "/I /qn /X" comes back as "/I /X /qn". Sorting
        // both sides compares the arguments without their order.
        std::sort(wanted.begin(), wanted.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, wanted);
        LocalFree(program);
        LocalFree(msiexec);
    }
}

// Any option starting with "/q" counts, so "/quiet" does too, while "C:\q.log" has a backslash and
// does not. With a path given, only what follows its value is searched.
TEST(SetupOptions, QuietModeIsAQuietOptionAfterTheMsiPathValue)
{
    struct {
        const char16_t* Arguments;
        bool Quiet;
    } const cases[] = {
        {u"", false}, {u"/qn", true}, {u"/QN", true}, {u"/x /qn", true}, {u"/quiet", true}, {u"/Q", true},
        {u"/passive", false}, {u"/qn MsiPath=C:\\pkg", false}, {u"MsiPath=C:\\pkg /qn", true},
        {u"/l*v C:\\q.log", false},
    };
    for (auto const& c : cases) {
        // Starts as the opposite of the expected value, so a call that never set it would fail the
        // check.
        bool quiet = !c.Quiet;
        EXPECT_TRUE(FindQuietMode(c.Arguments, quiet));
        EXPECT_EQ(quiet, c.Quiet);
    }
    bool quiet = true;
    // Four characters plus 255 make 259, the longest text that fits with its terminator; the one
    // added below makes 260 and must be rejected.
    std::u16string longest = u"/qn " + std::u16string(SetupTextCharacters - 5, u'x');
    EXPECT_TRUE(FindQuietMode(longest.c_str(), quiet));
    EXPECT_TRUE(quiet);
    longest += u'x';
    EXPECT_FALSE(FindQuietMode(longest.c_str(), quiet));
    // Quiet was true before the call, so this proves it is reset even when the text is too long.
    EXPECT_FALSE(quiet);
    EXPECT_TRUE(HasQuietOption(u"x /Qb"));
    EXPECT_FALSE(HasQuietOption(u"q /x"));
}

} // namespace
