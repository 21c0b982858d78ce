// The six self-test codes of PYMProv's control device, loaded by its own entry beside a
// simulated accelerator: each code's record, results that differ from the known answers, the
// software route without an accelerator, counts of the operations run, and the hex dump.
#include <hyl/accel.h>
#include <hyl/pnp.h>
#include <hyl/trace.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "driver_fixture.h"
#include "pymprov.h"
#include "selftest.h"

namespace {

constexpr ULONG AesEntry = 0, KeyEntry = 14, PublicEntry = 15, PrivateEntry = 16;

class SelfTests : public Driver {
protected:
    void SetUp() override
    {
        setenv("HYL_TRACE", "1", 1);
        HYL_ACCEL_CONFIG config = {0, 1, 1};
        ASSERT_EQ(HylAccelAddDevice(&config, &Device), STATUS_SUCCESS);
        Driver::SetUp();
        HylPnpWaitIdle();
        HylTraceClear();
    }

    void TearDown() override
    {
        PymDriverConfig.SoftwareFailOver = TRUE;
        Driver::TearDown();
        if (Present) {
            HylAccelRemoveDevice(Device);
            HylPnpWaitIdle();
        }
        unsetenv("HYL_TRACE");
    }

    void RemoveDevice()
    {
        HylAccelRemoveDevice(Device);
        HylPnpWaitIdle();
        Present = false;
    }

    ULONG64 Calls(ULONG Entry) const
    {
        HYL_ACCEL_DEVICE_STATUS status = {};
        EXPECT_EQ(HylAccelQueryDevice(Device, &status), STATUS_SUCCESS);
        return status.Calls[Entry];
    }

    // The record of one code, which must complete with 20 bytes.
    PYM_SELF_TEST_RESULT Run(ULONG Code)
    {
        PYM_SELF_TEST_RESULT result;
        std::memset(&result, 0xEE, sizeof(result));
        DWORD bytes;
        EXPECT_EQ(Control(DeviceA, Code, nullptr, 0, &result, sizeof(result), &bytes), 0u);
        EXPECT_EQ(bytes, sizeof(result));
        return result;
    }

    ULONG Device = 0;
    bool Present = true;
};

TEST_F(SelfTests, EachTestPassesOnTheAccelerator)
{
    struct Case {
        const char* Name;
        ULONG Code;
        ULONG Entry; // the accelerator entry the test uses
    };
    const Case cases[] = {
        {"AES", IOCTL_PYM_SELF_TEST_AES, AesEntry},
        {"RSA without padding", IOCTL_PYM_SELF_TEST_RSA_1, PrivateEntry},
        {"RSA with PKCS #1 padding", IOCTL_PYM_SELF_TEST_RSA_2, PrivateEntry},
        {"RSA key generation", IOCTL_PYM_SELF_TEST_RSA_KEYGEN, KeyEntry},
        {"RSA signature", IOCTL_PYM_SELF_TEST_RSA_SIGN, PrivateEntry},
    };
    PymDriverConfig.SoftwareFailOver = FALSE;
    for (const Case& c : cases) {
        ULONG64 before = Calls(c.Entry);
        PYM_SELF_TEST_RESULT result = Run(c.Code);
        EXPECT_EQ(result.Status, STATUS_SUCCESS) << c.Name;
        EXPECT_EQ(result.Encryptions, 0u) << c.Name;
        EXPECT_EQ(result.EncryptionSeconds, 0u) << c.Name;
        EXPECT_EQ(result.Decryptions, 0u) << c.Name;
        EXPECT_EQ(result.DecryptionSeconds, 0u) << c.Name;
        EXPECT_GT(Calls(c.Entry), before) << c.Name;
    }
}

TEST_F(SelfTests, ABufferTooSmallRunsNoTest)
{
    for (ULONG code : {IOCTL_PYM_SELF_TEST_AES, IOCTL_PYM_SELF_TEST_RSA_1, IOCTL_PYM_SELF_TEST_RSA_2,
             IOCTL_PYM_SELF_TEST_RSA_KEYGEN, IOCTL_PYM_BENCHMARK_RSA, IOCTL_PYM_SELF_TEST_RSA_SIGN}) {
        ULONG64 aes = Calls(AesEntry), rsa = Calls(PublicEntry) + Calls(PrivateEntry);
        UCHAR output[16];
        DWORD bytes;
        EXPECT_EQ(Control(DeviceA, code, nullptr, 0, output, sizeof(output), &bytes), (DWORD)ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(bytes, 0u);
        EXPECT_EQ(Calls(AesEntry), aes);
        EXPECT_EQ(Calls(PublicEntry) + Calls(PrivateEntry), rsa);
    }
    EXPECT_TRUE(HylTraceRecords().empty());
}

// An authenticated encryption whose tag the accelerator leaves unwritten is reported.
TEST_F(SelfTests, AesReportsATagThatDiffersFromTheKnownAnswer)
{
    PymDriverConfig.SoftwareFailOver = FALSE;
    HylAccelLeaveTagsUnwritten(Device, HYL_ACCEL_ALWAYS);
    EXPECT_EQ(SelfTestAesCbc(), STATUS_SUCCESS);
    EXPECT_EQ(SelfTestAesGcm(), PYM_SELF_TEST_MISMATCH);
    EXPECT_EQ(Run(IOCTL_PYM_SELF_TEST_AES).Status, PYM_SELF_TEST_MISMATCH);
    HylAccelLeaveTagsUnwritten(Device, 0);
    EXPECT_EQ(SelfTestAesGcm(), STATUS_SUCCESS);
}

TEST_F(SelfTests, WithoutAnAcceleratorTheTestsRunInSoftwareOnlyWithFailOver)
{
    RemoveDevice();
    for (ULONG code : {IOCTL_PYM_SELF_TEST_AES, IOCTL_PYM_SELF_TEST_RSA_1, IOCTL_PYM_SELF_TEST_RSA_SIGN}) {
        EXPECT_EQ(Run(code).Status, STATUS_SUCCESS) << std::hex << code;
    }
    PymDriverConfig.SoftwareFailOver = FALSE;
    EXPECT_EQ(Run(IOCTL_PYM_SELF_TEST_AES).Status, STATUS_UNSUCCESSFUL);
    EXPECT_NE(Run(IOCTL_PYM_SELF_TEST_RSA_1).Status, STATUS_SUCCESS);
}

// A failing step is the test's result, though closing the provider succeeds afterwards.
TEST_F(SelfTests, RsaTestsReportTheFirstFailingStep)
{
    PymDriverConfig.SoftwareFailOver = FALSE;
    HylAccelSetFault(Device, PrivateEntry, ACCEL_STATUS_FAIL, HYL_ACCEL_ALWAYS);
    for (ULONG code : {IOCTL_PYM_SELF_TEST_RSA_1, IOCTL_PYM_SELF_TEST_RSA_2, IOCTL_PYM_SELF_TEST_RSA_SIGN}) {
        EXPECT_FALSE(NT_SUCCESS(Run(code).Status)) << std::hex << code;
    }
    HylAccelSetFault(Device, PrivateEntry, ACCEL_STATUS_SUCCESS, 0);
}

// The public operation fails from the first encryption on: no operation ran, none is counted,
// and the decryptions of a ciphertext never made are not run.
TEST_F(SelfTests, ThroughputCountsTheOperationsActuallyRun)
{
    PymDriverConfig.SoftwareFailOver = FALSE;
    HylAccelSetFault(Device, PublicEntry, ACCEL_STATUS_FAIL, HYL_ACCEL_ALWAYS);
    ULONG64 publicCalls = Calls(PublicEntry), privateCalls = Calls(PrivateEntry);
    PYM_SELF_TEST_RESULT result = Run(IOCTL_PYM_BENCHMARK_RSA);
    HylAccelSetFault(Device, PublicEntry, ACCEL_STATUS_SUCCESS, 0);
    EXPECT_FALSE(NT_SUCCESS(result.Status));
    EXPECT_EQ(Calls(PublicEntry), publicCalls + 1);
    EXPECT_EQ(Calls(PrivateEntry), privateCalls);
    EXPECT_EQ(result.Encryptions, 0u);
    EXPECT_EQ(result.EncryptionSeconds, 0u);
    EXPECT_EQ(result.Decryptions, 0u);
    EXPECT_EQ(result.DecryptionSeconds, 0u);
}

// One test at a time: while a throughput run is held at the public operation, a second one,
// and any other test, from another process is turned away at once with STATUS_DEVICE_BUSY;
// once it ended, a test runs again.
TEST_F(SelfTests, ASecondTestWhileOneRunsIsBusy)
{
    OpenProcessB();
    ASSERT_EQ(HylAccelBlockEntry(Device, PublicEntry), STATUS_SUCCESS);
    PYM_SELF_TEST_RESULT first;
    std::thread running([&] { first = Run(IOCTL_PYM_BENCHMARK_RSA); });
    ASSERT_EQ(HylAccelWaitHeldCalls(Device, PublicEntry, 1), STATUS_SUCCESS);
    for (ULONG code : {IOCTL_PYM_BENCHMARK_RSA, IOCTL_PYM_SELF_TEST_AES, IOCTL_PYM_SELF_TEST_RSA_1}) {
        PYM_SELF_TEST_RESULT second;
        DWORD bytes;
        EXPECT_EQ(Control(DeviceB, code, nullptr, 0, &second, sizeof(second), &bytes), 0u);
        EXPECT_EQ(bytes, sizeof(second));
        EXPECT_EQ(second.Status, STATUS_DEVICE_BUSY) << std::hex << code;
        EXPECT_EQ(second.Encryptions, 0u);
    }
    EXPECT_EQ(Calls(KeyEntry) + Calls(AesEntry), 0u);
    // The held run ends at its first encryption.
    PymDriverConfig.SoftwareFailOver = FALSE;
    HylAccelSetFault(Device, PublicEntry, ACCEL_STATUS_FAIL, HYL_ACCEL_ALWAYS);
    ASSERT_EQ(HylAccelReleaseEntry(Device, PublicEntry), STATUS_SUCCESS);
    running.join();
    EXPECT_FALSE(NT_SUCCESS(first.Status));
    EXPECT_NE(first.Status, STATUS_DEVICE_BUSY);
    HylAccelSetFault(Device, PublicEntry, ACCEL_STATUS_SUCCESS, 0);
    EXPECT_EQ(Run(IOCTL_PYM_SELF_TEST_RSA_1).Status, STATUS_SUCCESS);
}

// The trace's messages of a hex dump, by number.
constexpr USHORT Empty = 1, Byte = 2, Separator = 3, GroupSeparator = 4, LineEnd = 5;

std::vector<USHORT> DumpMessages(const std::vector<UCHAR>& Bytes, std::vector<UCHAR>* Values)
{
    HylTraceClear();
    SelfTestHexDump(Bytes.data(), (ULONG)Bytes.size());
    std::vector<USHORT> numbers;
    for (const HylTraceRecord& record : HylTraceRecords()) {
        numbers.push_back(record.MessageNumber);
        if (record.MessageNumber == Byte && record.Arguments.size() == 1 && record.Arguments[0].size() == 1) {
            Values->push_back(record.Arguments[0][0]);
        }
    }
    return numbers;
}

TEST_F(SelfTests, HexDumpTracesEachByteWithItsSeparatorAndLineEnds)
{
    std::vector<UCHAR> values;
    EXPECT_EQ(DumpMessages({}, &values), std::vector<USHORT>{Empty});

    std::vector<UCHAR> bytes(20);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = (UCHAR)(0xA0 + i);
    }
    std::vector<USHORT> expected;
    for (size_t i = 1; i <= 20; i++) {
        expected.push_back(Byte);
        expected.push_back(i % 8 == 0 ? GroupSeparator : Separator);
        if (i % 16 == 0) {
            expected.push_back(LineEnd);
        }
    }
    expected.push_back(LineEnd);
    EXPECT_EQ(DumpMessages(bytes, &values), expected);
    EXPECT_EQ(values, bytes);

    // A whole line ends once.
    values.clear();
    std::vector<USHORT> line = DumpMessages(std::vector<UCHAR>(16), &values);
    EXPECT_EQ(std::count(line.begin(), line.end(), LineEnd), 1);
    EXPECT_EQ(line.back(), LineEnd);
}

} // namespace
