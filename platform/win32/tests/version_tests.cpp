// The version test over the emulated Windows version.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// The emulated version is read from an environment variable, which the whole process shares.
// TearDown also runs after a failed assertion, so no test's version reaches the next one.
struct VersionTest : ::testing::Test {
    void TearDown() override { unsetenv("HYL_WINDOWS_VERSION"); }
};

// The test the CNG tools make: 10.0 with service pack 0, each VER_GREATER_EQUAL.
BOOL Windows10OrLater()
{
    // Only the size is given; the remaining fields start at zero, which supplies the minor version
    // and service pack 0.
    OSVERSIONINFOEXW wanted = {sizeof(wanted)};
    wanted.dwMajorVersion = 10;
    ULONGLONG mask = 0;
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask);
}

TEST_F(VersionTest, MajorMinorAndServicePackCompareAsOneNumber)
{
    // Each field has three bits, placed by its bit number: minor at shift 0, major at shift 3.
    // With VER_GREATER_EQUAL as 3 that makes 3 << 3 | 3 = 0x1B.
    EXPECT_EQ(VerSetConditionMask(0, VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL), 0x1BULL);
    // Setting a field again replaces its bits: minor goes from 3 to 4 (VER_LESS) while major keeps
    // its 3, giving 0x18 | 4 = 0x1C.
    EXPECT_EQ(VerSetConditionMask(0x1B, VER_MINORVERSION, VER_LESS), 0x1CULL);

    struct {
        const char* Emulated;
        ULONG Major, Minor;
        BYTE Condition;
        BOOL Met;
    } cases[] = {
        {"10.0", 10, 0, VER_GREATER_EQUAL, TRUE},
        {"6.3", 10, 0, VER_GREATER_EQUAL, FALSE},
        {"10.0", 6, 3, VER_GREATER_EQUAL, TRUE}, // minor 0 < 3, yet 10.0 is later than 6.3
        {"6.3", 6, 2, VER_GREATER, TRUE},
        {"6.3", 6, 3, VER_EQUAL, TRUE},
        {"6.3", 6, 3, VER_LESS, FALSE},
        {"6.1", 6, 3, VER_LESS_EQUAL, TRUE},
    };
    for (const auto& c : cases) {
        setenv("HYL_WINDOWS_VERSION", c.Emulated, 1);
        OSVERSIONINFOEXW wanted = {sizeof(wanted)};
        wanted.dwMajorVersion = c.Major;
        wanted.dwMinorVersion = c.Minor;
        ULONGLONG mask = VerSetConditionMask(0, VER_MAJORVERSION | VER_MINORVERSION, c.Condition);
        // Cleared so that a met condition can be seen to leave the last error alone.
        SetLastError(0);
        EXPECT_EQ(VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION, mask), c.Met)
            << c.Emulated << " against " << c.Major << "." << c.Minor;
        EXPECT_EQ(GetLastError(), c.Met ? 0u : (DWORD)ERROR_OLD_WIN_VERSION);
    }
    setenv("HYL_WINDOWS_VERSION", "10.0", 1);
    EXPECT_TRUE(Windows10OrLater());
    setenv("HYL_WINDOWS_VERSION", "6.3", 1);
    EXPECT_FALSE(Windows10OrLater());
}

TEST_F(VersionTest, BuildNumberAndBadArguments)
{
    setenv("HYL_WINDOWS_VERSION", "10.0.19045", 1);
    OSVERSIONINFOEXW wanted = {sizeof(wanted)};
    wanted.dwBuildNumber = 19046;
    // Only the build is selected, so the zero major and minor in wanted play no part: 19045 is not
    // at least 19046, but it is less.
    EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_GREATER_EQUAL)));
    EXPECT_TRUE(VerifyVersionInfoW(&wanted, VER_BUILDNUMBER, VerSetConditionMask(0, VER_BUILDNUMBER, VER_LESS)));
    EXPECT_FALSE(VerifyVersionInfoW(&wanted, 0, 0));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_ARGUMENTS);
    // Major is tested but only minor was given a condition, so major's three bits are 0 and the
    // call is refused.
    EXPECT_FALSE(VerifyVersionInfoW(&wanted, VER_MAJORVERSION, VerSetConditionMask(0, VER_MINORVERSION, VER_EQUAL)));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_ARGUMENTS);
}

} // namespace
