/*
 * Checks the reported Windows version against the HYL_WINDOWS_VERSION setting, and the random
 * number routines against their seeds. The version cases change the environment of the process, so
 * the test removes the setting when it is done with them.
 */
#include <wdm.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(RtlGetVersion, ReportsTheEmulatedVersion)
{
    struct Case {
        const char* Setting;
        ULONG Major, Minor, Build;
    };
    // A setting without a build number gets a build that belongs to the version, and one that is
    // no version falls back to the default, as if unset.
    const Case cases[] = {
        {nullptr, 10, 0, 19045},
        {"6.3", 6, 3, 9600},
        {"6.1", 6, 1, 7601},
        {"10.0.22631", 10, 0, 22631},
        {"ten", 10, 0, 19045},
    };
    for (const Case& c : cases) {
        if (c.Setting == nullptr) {
            unsetenv("HYL_WINDOWS_VERSION");
        } else {
            setenv("HYL_WINDOWS_VERSION", c.Setting, 1);
        }
        RTL_OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = sizeof(info);
        ASSERT_EQ(RtlGetVersion((PRTL_OSVERSIONINFOW)&info), STATUS_SUCCESS);
        EXPECT_EQ(info.dwMajorVersion, c.Major) << (c.Setting ? c.Setting : "default");
        EXPECT_EQ(info.dwMinorVersion, c.Minor);
        EXPECT_EQ(info.dwBuildNumber, c.Build);
        EXPECT_EQ(info.dwPlatformId, (ULONG)VER_PLATFORM_WIN32_NT);
        EXPECT_EQ(info.wProductType, VER_NT_WORKSTATION);
        EXPECT_EQ(info.szCSDVersion[0], 0);
    }
    unsetenv("HYL_WINDOWS_VERSION");
    RTL_OSVERSIONINFOW basic{};
    // The size of the basic record: five 4-byte fields and 128 two-byte characters, 20 + 256. The
    // size 100 matches neither record.
    basic.dwOSVersionInfoSize = 276;
    EXPECT_EQ(RtlGetVersion(&basic), STATUS_SUCCESS);
    basic.dwOSVersionInfoSize = 100;
    EXPECT_EQ(RtlGetVersion(&basic), STATUS_INVALID_PARAMETER);
}

TEST(RtlRandomEx, FollowsTheSeedBelowMaxLong)
{
    ULONG a = 12345, b = 12345;
    // Equal seeds must give equal numbers and advance alike.
    for (int i = 0; i < 1000; ++i) {
        ULONG x = RtlRandomEx(&a);
        EXPECT_LT(x, (ULONG)MAXLONG);
        EXPECT_EQ(x, RtlRandomEx(&b));
        EXPECT_EQ(a, b);
    }
    // A zero seed does not stick at zero: the generator's added constant makes the first result
    // 0x7FFFFFC3.
    ULONG zero = 0;
    EXPECT_NE(RtlRandomEx(&zero), 0u);
    ULONG s = 7;
    EXPECT_NE(RtlRandom(&s), RtlRandom(&s));
}

} // namespace
