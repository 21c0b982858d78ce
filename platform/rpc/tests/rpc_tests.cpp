/*
 * Checks UUID creation, text conversion and string release through the public RPC calls. TextOf
 * carries the round trip for the other tests: it converts, copies the text, frees it and checks
 * that the pointer was cleared. Fixed values pin the field order, random ones the version, variant
 * and distinctness.
 */
#include <rpc.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::string TextOf(const UUID& Uuid)
{
    RPC_CSTR text = nullptr;
    EXPECT_EQ(UuidToStringA(&Uuid, &text), RPC_S_OK);
    // Keeps a failed conversion from building a std::string out of null.
    std::string result = text != nullptr ? (const char*)text : "";
    EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
    EXPECT_EQ(text, nullptr);
    return result;
}

TEST(Uuid, TextOfKnownUuidsIsLowerCaseWithoutBraces)
{
    const UUID verifyV2 = {0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
    EXPECT_EQ(TextOf(verifyV2), "00aac56b-cd44-11d0-8cc2-00c04fc295ee");
    // Sixteen different bytes, so any swapped or misplaced byte shows in the text.
    const UUID fields = {0x01020304, 0x0506, 0x0708, {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10}};
    EXPECT_EQ(TextOf(fields), "01020304-0506-0708-090a-0b0c0d0e0f10");
}

TEST(Uuid, NewUuidsAreRandomVersionFourAndDistinct)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; i++) {
        UUID uuid;
        ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
        EXPECT_EQ(uuid.Data3 >> 12, 4);           // version
        EXPECT_EQ(uuid.Data4[0] & 0xC0, 0x80);    // variant
        std::string text = TextOf(uuid);
        ASSERT_EQ(text.size(), 36u);
        // Index 14 opens the third group (8 + 1 + 4 + 1), the top digit of Data3.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(text.find_first_not_of("0123456789abcdef-"), std::string::npos);
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, RefusedArguments)
{
    UUID uuid = {};
    RPC_CSTR text = nullptr;
    EXPECT_EQ(UuidCreate(nullptr), RPC_S_INVALID_ARG);
    EXPECT_EQ(UuidToStringA(nullptr, &text), RPC_S_INVALID_ARG);
    EXPECT_EQ(UuidToStringA(&uuid, nullptr), RPC_S_INVALID_ARG);
    EXPECT_EQ(RpcStringFreeA(nullptr), RPC_S_INVALID_ARG);
    EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK); // a NULL string is nothing to free
}

} // namespace
