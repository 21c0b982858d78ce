// Compression control protocol: control codes with the session index, the descriptor, and
// the maps from results to status and result word.
#include <gtest/gtest.h>

#include <cfprotocol.h>

namespace {

// Session 0 uses the plain codes, so each of these must give index 0 without any session being put
// into it.
TEST(CfProtocol, CodesCarryFunctionMethodAndAccess)
{
    struct Case {
        ULONG Code;
        ULONG Function;
    };
    const Case cases[] = {
        {IOCTL_CF_HYL_COMPRESS_BUFFER, 0x901},
        {IOCTL_CF_HYL_DECOMPRESS_BUFFER, 0x902},
        {IOCTL_CF_HYL_SETUP, 0x904},
        {IOCTL_CF_HYL_TEARDOWN, 0x905},
        {IOCTL_CF_HYL_COMPRESS_CRC64_BUFFER, 0x907},
        {IOCTL_CF_HYL_DECOMPRESS_CRC64_BUFFER, 0x908},
        {IOCTL_CF_HYL_COMPRESS_META_BUFFER, 0x909},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Function);
        EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(c.Code), 0x9000u);
        EXPECT_EQ(FUNCTION_FROM_CTL_CODE(c.Code), c.Function);
        EXPECT_EQ(METHOD_FROM_CTL_CODE(c.Code), (ULONG)METHOD_OUT_DIRECT);
        EXPECT_EQ(ACCESS_FROM_CTL_CODE(c.Code), (ULONG)FILE_ANY_ACCESS);
        EXPECT_EQ(CfHylCodeIndex(c.Code), 0u);
    }
    EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(IOCTL_CF_HYL_GET_API_TABLE), (ULONG)FILE_DEVICE_UNKNOWN);
    EXPECT_EQ(METHOD_FROM_CTL_CODE(IOCTL_CF_HYL_GET_API_TABLE), (ULONG)METHOD_BUFFERED);
}

TEST(CfProtocol, SessionIndexTravelsInTheDeviceType)
{
    struct Case {
        ULONG Code;
        bool AddressesSession;
        ULONG Index;
    };
    // The index is the device type less 0x9000, in unsigned arithmetic. Type 0x90FF gives 255, the
    // last session. Types below the base wrap to huge values, as 0x0022 - 0x9000 gives 0xFFFF7022,
    // so a single comparison with CF_SESSION_COUNT refuses both ends.
    const ULONG compress = IOCTL_CF_HYL_COMPRESS_BUFFER;
    const Case cases[] = {
        {compress, true, 0},
        {CfHylCodeForSession(compress, 1), true, 1},
        {CfHylCodeForSession(compress, 255), true, 255},
        {CF_HYL_CODE(255U, 0x901), true, 255},
        {CfHylCodeForSession(compress, 256), false, 256},
        {CF_HYL_CODE(0x6FFFU, 0x901), false, 0x6FFF},
        {CTL_CODE(0x8FFFU, 0x901, METHOD_OUT_DIRECT, FILE_ANY_ACCESS), false, 0xFFFFFFFF},
        {CTL_CODE(0x0022U, 0x901, METHOD_OUT_DIRECT, FILE_ANY_ACCESS), false, 0xFFFF7022},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Code);
        EXPECT_EQ(CfHylCodeIndex(c.Code), c.Index);
        EXPECT_EQ(CfHylCodeIndex(c.Code) < CF_SESSION_COUNT, c.AddressesSession);
        // The function drops bits 16 to 27, which hold the index. Index 256 gives 0x91002406,
        // which also reduces to the plain compress code 0x90002406, so a caller must check the
        // index as well as the function.
        EXPECT_EQ(CfHylCodeFunction(c.Code), c.AddressesSession ? compress : c.Code & 0xF000FFFF);
    }
    // Function 0x905 shifted left by two is 0x2414, METHOD_OUT_DIRECT adds 2, and session 5 makes
    // the device type 0x9005.
    EXPECT_EQ(CfHylCodeForSession(IOCTL_CF_HYL_TEARDOWN, 5), 0x90052416u);
    EXPECT_EQ(CfHylCodeFunction(0x90FF2416), (ULONG)IOCTL_CF_HYL_TEARDOWN);
}

TEST(CfProtocol, DescriptorIsThreeAddresses)
{
    CfBufferDescriptor descriptor = {0x1111, 0x2222, 0x3333};
    UCHAR bytes[sizeof(descriptor)];
    std::memcpy(bytes, &descriptor, sizeof(bytes));
    // Each value's low byte comes first, so these offsets pin the fields eight bytes apart and in
    // this order, as clients must lay them out.
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[8], 0x22);
    EXPECT_EQ(bytes[16], 0x33);
}

TEST(CfProtocol, ResultsGiveStatusAndClassWord)
{
    struct Case {
        int Result;
        int ErrorWord;
        NTSTATUS Status;
        UINT32 ClassWord;
    };
    // The top four bits hold the class, and only a data error adds its error word, negated: -13
    // gives 0x4000000D, while the -11 of a buffer error is dropped. Negating 0x80000000 does not
    // fit an int, and its top bit must not spill into the class, so the low part is 0. Class 1
    // also covers -6 and HZ_NO_MEMORY, which differ from a bad parameter only in their status.
    const Case cases[] = {
        {HZ_BAD_PARAMETER, 0, STATUS_INVALID_PARAMETER, 0x10000000},
        {HZ_FAILED, 0, STATUS_UNSUCCESSFUL, 0x20000000},
        {HZ_BUFFER_ERROR, -11, STATUS_BUFFER_TOO_SMALL, 0x30000000},
        {HZ_DATA_ERROR, -7, STATUS_UNSUCCESSFUL, 0x40000007},
        {HZ_DATA_ERROR, -13, STATUS_UNSUCCESSFUL, 0x4000000D},
        {HZ_DATA_ERROR, (int)0x80000000, STATUS_UNSUCCESSFUL, 0x40000000},
        {HZ_TIMEOUT, 0, STATUS_IO_TIMEOUT, 0x50000000},
        {HZ_HW_ABSENT, 0, STATUS_UNSUCCESSFUL, 0xB0000000},
        {HZ_NO_INSTANCE, 0, STATUS_UNSUCCESSFUL, 0xD0000000},
        {-6, 0, STATUS_UNSUCCESSFUL, 0x10000000},
        {HZ_NO_MEMORY, 0, STATUS_UNSUCCESSFUL, 0x10000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Result);
        EXPECT_EQ(CfResultToNtStatus(c.Result), c.Status);
        EXPECT_EQ(CfResultToErrorClass(c.Result, c.ErrorWord), c.ClassWord);
    }
    EXPECT_EQ(CfResultToNtStatus(HZ_OK), STATUS_SUCCESS);
    // The named constant equals a data error with error word -13, so a client sees the same word
    // for both.
    EXPECT_EQ((UINT32)CF_ERROR_NO_INSTANCE_AT_REQUEST, 0x4000000Du);
}

TEST(CfProtocol, AcceleratorStatusesMapDirectly)
{
    struct Case {
        int Status;
        NTSTATUS NtStatus;
    };
    // Values without a mapping of their own, such as -6 and the positive 1, become
    // STATUS_UNSUCCESSFUL, so an unknown status cannot pass as success.
    const Case cases[] = {
        {0, STATUS_SUCCESS},
        {-1, STATUS_UNSUCCESSFUL},
        {-2, STATUS_RETRY},
        {-3, STATUS_NO_MEMORY},
        {-4, STATUS_INVALID_PARAMETER},
        {-5, (NTSTATUS)0x40000015},
        {-11, STATUS_BUFFER_TOO_SMALL},
        {-6, STATUS_UNSUCCESSFUL},
        {1, STATUS_UNSUCCESSFUL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Status);
        EXPECT_EQ(CfAccelStatusToNtStatus(c.Status), c.NtStatus);
    }
    // The accelerator's time-out is informational: the client's call succeeds.
    EXPECT_TRUE(NT_SUCCESS(CfAccelStatusToNtStatus(-5)));
}

}  // namespace
