// Request protocol: control codes and record layouts as both sides lay them out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <pymprotocol.h>

namespace {

// Pins the numbers and byte offsets of the request protocol, so that a header change which moves
// them fails here. One test splits control codes into their fields, one fills a signature request
// through its struct and reads it back as raw bytes, and the last compares size limits.
TEST(PymProtocol, ControlCodesCarryDeviceFunctionAndMethod)
{
    struct Case {
        ULONG Code;
        ULONG Function;
        ULONG Method;
    };
    const Case cases[] = {
        {IOCTL_PYM_SELF_TEST_AES, 0x903, METHOD_BUFFERED},
        {IOCTL_PYM_SELF_TEST_RSA_SIGN, 0x908, METHOD_BUFFERED},
        {IOCTL_PYM_CNG_REQUEST, 0x928, METHOD_NEITHER},
        {IOCTL_PYM_GET_STATISTICS, 0x932, METHOD_BUFFERED},
        {IOCTL_PYM_RESET_STATISTICS, 0x933, METHOD_BUFFERED},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(c.Code), 0x9C40u);
        EXPECT_EQ(FUNCTION_FROM_CTL_CODE(c.Code), c.Function);
        EXPECT_EQ(METHOD_FROM_CTL_CODE(c.Code), c.Method);
        EXPECT_EQ(ACCESS_FROM_CTL_CODE(c.Code), (ULONG)FILE_ANY_ACCESS);
    }
}

// A signature request as the user-mode provider writes it: the hash at offset 40 and one
// spare byte after it.
TEST(PymProtocol, SignRequestEndsOneByteAfterItsHash)
{
    const UCHAR hash[32] = {1, 2, 3};
    // The struct takes 41 bytes, its last one being the first byte of Data. With a 32-byte hash
    // the request has 73 bytes: the hash fills 40 to 71, and byte 72 keeps the vector's zero.
    std::vector<UCHAR> request(sizeof(PYM_OP_SIGN_HASH) + sizeof(hash));
    auto* sign = (PYM_OP_SIGN_HASH*)request.data();
    sign->Header.Opcode = PYM_OPCODE_SIGN_HASH;
    sign->Header.Size = (ULONG)request.size();
    sign->Header.Handle = 0x0000123400000005ULL;
    sign->cbHash = sizeof(hash);
    sign->Flags = 2;
    std::memcpy(sign->Data, hash, sizeof(hash));

    EXPECT_EQ(request.size(), 41u + sizeof(hash));
    // The handle starts at offset 12 in little-endian order, 05 00 00 00 34 12 00 00, so its upper
    // half starts at 16.
    EXPECT_EQ(request[12], 5);
    EXPECT_EQ(request[16], 0x34);
    EXPECT_EQ(request[32], sizeof(hash));
    EXPECT_EQ(std::memcmp(&request[40], hash, sizeof(hash)), 0);
    EXPECT_EQ(request.back(), 0);
}

TEST(PymProtocol, LargestPaddingRecordHoldsTheLargestLabelAndAName)
{
    EXPECT_EQ(PYM_MAX_PADDING_INFO_BYTES, 20u + 128u + 8192u);
    EXPECT_LE(sizeof(PYM_OP_SET_PROPERTY) + PYM_MAX_DATA_BYTES, (size_t)PYM_MAX_REQUEST_BYTES);
}

}  // namespace
