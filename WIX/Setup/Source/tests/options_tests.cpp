// The setup program's path and option texts: cutting, trimming and the MsiPath option.
#include "SetupOptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
        std::char_traits<char16_t>::copy(buffer, c.Path, std::char_traits<char16_t>::length(c.Path));
        EXPECT_TRUE(StripLastPathComponent(buffer));
        EXPECT_EQ(std::u16string(buffer), c.Folder);
    }
    WCHAR empty[SetupTextCharacters] = {};
    EXPECT_FALSE(StripLastPathComponent(empty));
    EXPECT_EQ(empty[0], 0);
    EXPECT_FALSE(StripLastPathComponent(nullptr));
}

TEST(SetupOptions, TrimTrailingBlanksOnlyBlanksAtTheEnd)
{
    struct {
        const char16_t* Text;
        const char16_t* Trimmed;
    } const cases[] = {
        {u"C:\\pkg  ", u"C:\\pkg"}, {u" a b ", u" a b"}, {u"a\t", u"a\t"}, {u"   ", u""}, {u"x", u"x"},
    };
    for (auto const& c : cases) {
        std::u16string text = c.Text;
        EXPECT_TRUE(TrimTrailingBlanks(text.data()));
        EXPECT_EQ(std::u16string(text.c_str()), c.Trimmed);
    }
    WCHAR empty[1] = {};
    EXPECT_FALSE(TrimTrailingBlanks(empty));
    EXPECT_FALSE(TrimTrailingBlanks(nullptr));
}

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
    EXPECT_EQ(std::u16string(path) + std::u16string(rest), u"pr");
}

} // namespace
