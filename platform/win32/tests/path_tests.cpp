/*
 * Checks path translation between Windows and Linux in both directions, using a real temporary
 * directory in the role of C:\Windows. The fixture creates that directory and publishes it through
 * HYL_ROOT before each test, then removes both. Tests build their expected paths from Root, while
 * Z: maps to the host's own root and needs no fixture files. Refused paths are judged by error
 * code and by the output string staying untouched.
 */
#include <hyl/unicode.h>
#include <hyl/windows_path.h>

#include <winerror.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class WindowsPathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so this must be a writable string;
        // afterwards it holds the real directory name.
        std::string pattern = (fs::temp_directory_path() / "hyl-path-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        // Symbolic links are resolved here because the working directory is reported without them,
        // and a linked Root would not match it as a prefix.
        Root = fs::canonical(pattern).string();
        // The capital D matters: lookups of "drivers" must come back with the spelling found on
        // disk.
        fs::create_directories(Root + "/system32/Drivers");
        setenv("HYL_ROOT", Root.c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("HYL_ROOT");
        fs::remove_all(Root);
    }

    std::string Root;
};

TEST_F(WindowsPathTest, DrivesMapOntoTheMachineFolderAndTheHostFileSystem)
{
    const struct {
        const char16_t* Windows;
        std::string Linux; // relative to the machine folder when it starts with "+"
    } cases[] = {
        {u"C:\\Windows", "+"},
        {u"c:\\WINDOWS\\System32\\drivers\\x.sys", "+/system32/Drivers/x.sys"},
        {u"C:/Windows/system32//./new file.txt", "+/system32/new file.txt"},
        {u"C:\\Windows\\System32\\..\\system32\\Drivers\\..\\..\\registry.db", "+/registry.db"},
        {u"Z:\\", "/"},
        {u"z:/tmp/../etc/./hosts", "/etc/hosts"},
        {u"Z:\\..\\..\\..\\etc", "/etc"},
    };
    for (const auto& c : cases) {
        std::string linux;
        ASSERT_EQ(hyl::LinuxPathOf(c.Windows, &linux), (DWORD)ERROR_SUCCESS) << hyl::Utf16ToUtf8(c.Windows);
        // A bare "+" becomes Root itself, and "+/registry.db" becomes Root + "/registry.db".
        EXPECT_EQ(linux, c.Linux[0] == '+' ? Root + c.Linux.substr(1) : c.Linux) << hyl::Utf16ToUtf8(c.Windows);
    }
}

TEST_F(WindowsPathTest, PathsNoDriveCoversAndRefusedNamesFail)
{
    const struct {
        const char16_t* Windows;
        DWORD Error;
    } cases[] = {
        {u"C:\\Windows\\..\\x.txt", ERROR_PATH_NOT_FOUND}, // .. stops at C:\, which is not mapped
        {u"C:\\Windows\\..\\..\\..\\Windows\\..\\Program Files", ERROR_PATH_NOT_FOUND},
        {u"C:\\", ERROR_PATH_NOT_FOUND},
        {u"D:\\Windows\\x", ERROR_PATH_NOT_FOUND},
        {u"C:Windows\\x", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\x", ERROR_PATH_NOT_FOUND},
        {u"\\\\.\\PhysicalDrive0", ERROR_PATH_NOT_FOUND},
        {u"C:\\Windows\\a|b", ERROR_INVALID_NAME},
        {u"C:\\Windows\\a:stream", ERROR_INVALID_NAME},
        {u"Z:\\tmp\\what?", ERROR_INVALID_NAME},
        {u"1:\\x", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        // A marker value, to show that a failed call leaves the output alone.
        std::string linux = "unchanged";
        EXPECT_EQ(hyl::LinuxPathOf(c.Windows, &linux), c.Error) << hyl::Utf16ToUtf8(c.Windows);
        EXPECT_EQ(linux, "unchanged");
    }
}

TEST_F(WindowsPathTest, RelativePathsStartFromTheCurrentDirectoryOnItsDrive)
{
    std::string previous = fs::current_path().string();
    ASSERT_EQ(chdir((Root + "/system32").c_str()), 0);
    std::string linux;
    EXPECT_EQ(hyl::LinuxPathOf(u"drivers\\a.sys", &linux), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(linux, Root + "/system32/Drivers/a.sys");
    // From C:\Windows\system32 the first two steps up reach C:\, and the third stays there.
    EXPECT_EQ(hyl::LinuxPathOf(u"..\\..\\..", &linux), (DWORD)ERROR_PATH_NOT_FOUND); // C:\ again
    EXPECT_EQ(hyl::LinuxPathOf(u"\\Windows\\registry.db", &linux), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(linux, Root + "/registry.db");
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(hyl::LinuxPathOf(u"etc\\hosts", &linux), (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(linux, "/etc/hosts");
    // The working directory belongs to the whole process, and TearDown deletes the one used above.
    ASSERT_EQ(chdir(previous.c_str()), 0);
}

TEST_F(WindowsPathTest, LinuxPathsGetTheirWindowsNames)
{
    EXPECT_EQ(hyl::WindowsPathOf(Root), u"C:\\Windows");
    EXPECT_EQ(hyl::WindowsPathOf(Root + "/system32/Drivers"), u"C:\\Windows\\system32\\Drivers");
    // Without a slash after Root, this path shares its text but names a sibling, so a plain prefix
    // comparison would wrongly place it under C:\Windows.
    std::u16string outside = u"Z:" + hyl::Utf8ToUtf16(Root + "x/y");
    std::replace(outside.begin(), outside.end(), u'/', u'\\');
    EXPECT_EQ(hyl::WindowsPathOf(Root + "x/y"), outside); // beside the machine folder, not in it
    EXPECT_EQ(hyl::WindowsPathOf("/"), u"Z:\\");
    EXPECT_EQ(hyl::WindowsPathOf("/usr/lib"), u"Z:\\usr\\lib");
}

} // namespace
