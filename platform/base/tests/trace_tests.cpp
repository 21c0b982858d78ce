/*
 * Drives trace messages from a provider's start to the recorded log and checks the two switches
 * that enable them, the environment variable and the registry value. A switch takes effect when
 * the provider is started, so the tests change it first and start the provider again. The log and
 * the provider outlive a single test, which is why the fixture resets them around each one.
 */
#include <hyl/trace.h>
#include <ntrtl.h>
#include <winreg.h>

#include "../../registry/tests/machine_folder.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

DEFINE_TRACE_PROVIDER(TestTraceProvider, 0x5a1e0001, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
DEFINE_TRACE_MESSAGE_GUID(TestTraceProvider, 0x5a1e0002, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x56);

class Tracing : public MachineFolderTest {
protected:
    void SetUp() override
    {
        MachineFolderTest::SetUp();
        unsetenv("HYL_TRACE");
        HylTraceClear();
    }
    void TearDown() override
    {
        // The provider is a namespace-scope object, so one left enabled would break the next test
        // that expects silence.
        TraceProviderStop(&TestTraceProvider);
        unsetenv("HYL_TRACE");
        MachineFolderTest::TearDown();
    }
    static ULONG64 Count(ULONG Number) { return HylTraceCount(&HylTraceFileGuid, Number); }
};

TEST_F(Tracing, OffByDefault)
{
    TraceProviderStart(&TestTraceProvider);
    TraceMessageId(1, (NTSTATUS)STATUS_SUCCESS);
    EXPECT_EQ(Count(HYL_TRACE_ANY_NUMBER), 0u);
}

TEST_F(Tracing, EnvironmentSwitchRecordsAndCounts)
{
    setenv("HYL_TRACE", "0", 1);
    TraceProviderStart(&TestTraceProvider);
    TraceMessageId(1);
    // "0" counts as off, so the message leaves no count.
    EXPECT_EQ(Count(1), 0u);

    setenv("HYL_TRACE", "1", 1);
    TraceProviderStart(&TestTraceProvider);
    DECLARE_CONST_UNICODE_STRING(linkName, u"\\DosDevices\\Sample");
    TraceMessageId(1);
    TraceMessageId(1);
    TraceMessageId(7, (NTSTATUS)STATUS_BUFFER_TOO_SMALL, "narrow", u"wide", &linkName, (ULONG64)5);
    EXPECT_EQ(Count(1), 2u);
    EXPECT_EQ(Count(7), 1u);
    EXPECT_EQ(Count(HYL_TRACE_ANY_NUMBER), 3u);

    std::vector<HylTraceRecord> records = HylTraceRecords();
    ASSERT_EQ(records.size(), 3u);
    const HylTraceRecord& last = records.back();
    EXPECT_TRUE(IsEqualGUID(last.MessageGuid, HylTraceFileGuid));
    EXPECT_EQ(last.MessageNumber, 7);
    ASSERT_EQ(last.Arguments.size(), 5u);
    NTSTATUS status;
    // An argument is kept as raw bytes, so the value is copied out rather than read through a cast
    // pointer.
    std::memcpy(&status, last.Arguments[0].data(), sizeof(status));
    EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(std::string((const char*)last.Arguments[1].data()), "narrow");
    EXPECT_EQ(last.Arguments[2].size(), 10u); // "wide" and its terminator
    // A counted string is recorded by its Length, here 18 characters or 36 bytes, with no
    // terminator.
    EXPECT_EQ(last.Arguments[3].size(), linkName.Length);
    EXPECT_EQ(last.Arguments[4].size(), 8u);

    TraceProviderStop(&TestTraceProvider);
    TraceMessageId(1);
    // Stopping drops new messages but keeps the counts already made.
    EXPECT_EQ(Count(1), 2u);
}

TEST_F(Tracing, RegistrySwitchWhenEnvironmentIsSilent)
{
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\WMI\\Autologger\\HylTrace", 0,
                  NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL),
        ERROR_SUCCESS);
    // The switch must be a REG_DWORD other than zero to turn tracing on.
    DWORD start = 1;
    ASSERT_EQ(RegSetValueExW(key, u"Start", 0, REG_DWORD, (const BYTE*)&start, sizeof(start)), ERROR_SUCCESS);
    RegCloseKey(key);

    TraceProviderStart(&TestTraceProvider);
    TraceMessageId(3);
    EXPECT_EQ(Count(3), 1u);

    setenv("HYL_TRACE", "0", 1); // the environment decides when it is set
    TraceProviderStart(&TestTraceProvider);
    TraceMessageId(3);
    EXPECT_EQ(Count(3), 1u);
}

} // namespace
