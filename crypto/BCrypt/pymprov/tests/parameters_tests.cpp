// Driver parameters from the service's Parameters key: missing key or value, DWORDs,
// binary values and values too short to hold a DWORD.
#include <optional>
#include <vector>

#include "parameters_key.h"

namespace {

using Parameters = ParametersKeyTest;

// A value as the test stores it; none leaves the value out of the key.
struct Stored {
    const char* Name;
    std::optional<ULONG> Type;
    std::vector<UCHAR> Data;
};

TEST_F(Parameters, ValuesOfBothParameters)
{
    struct Case {
        Stored Value;
        BOOLEAN SoftwareFailOver; // when stored as "SWFailOverDisabled"
        ULONG HardwareMinSize;    // when stored as "HardwareMinSize"
    };
    const Case cases[] = {
        {{"missing", std::nullopt, {}}, TRUE, 0},
        {{"0", REG_DWORD, Dword(0)}, TRUE, 0},
        {{"1", REG_DWORD, Dword(1)}, FALSE, 1},
        {{"2", REG_DWORD, Dword(2)}, TRUE, 2},
        {{"binary of 8 bytes", REG_BINARY, {1, 0, 0, 0, 9, 9, 9, 9}}, FALSE, 1},
        {{"binary of 3 bytes", REG_BINARY, {1, 0, 0}}, TRUE, 0},
        {{"empty binary", REG_BINARY, {}}, TRUE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Value.Name);
        TearDown();
        SetUp();
        // The key exists with an unrelated value; only the case's value differs.
        SetValue(u"Other", REG_DWORD, Dword(7));
        if (c.Value.Type) {
            SetValue(u"SWFailOverDisabled", *c.Value.Type, c.Value.Data);
            SetValue(u"HardwareMinSize", *c.Value.Type, c.Value.Data);
        }
        PymHardwareMinSize = 0xDEAD;
        PYM_PROV_CONFIG configuration = {};
        ReadDriverParameters(&configuration);
        EXPECT_EQ(configuration.SoftwareFailOver, c.SoftwareFailOver);
        EXPECT_EQ(PymHardwareMinSize, c.HardwareMinSize);
    }
}

TEST_F(Parameters, MissingKeyKeepsTheDefaults)
{
    PymHardwareMinSize = 0xDEAD;
    PYM_PROV_CONFIG configuration = {};
    ReadDriverParameters(&configuration);
    EXPECT_TRUE(configuration.SoftwareFailOver);
    EXPECT_EQ(PymHardwareMinSize, 0u);
}

TEST_F(Parameters, FailedReadLeavesTheCallersValue)
{
    ULONG value = 0xDEAD;
    EXPECT_FALSE(NT_SUCCESS(ReadParameterDword(u"HardwareMinSize", &value)));
    EXPECT_EQ(value, 0xDEADu);

    SetValue(u"Other", REG_DWORD, Dword(7));
    EXPECT_EQ(ReadParameterDword(u"HardwareMinSize", &value), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(value, 0xDEADu);

    SetValue(u"HardwareMinSize", REG_BINARY, {5, 0});
    EXPECT_EQ(ReadParameterDword(u"HardwareMinSize", &value), STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(value, 0xDEADu);

    SetValue(u"hardwareminsize", REG_DWORD, Dword(4096));
    EXPECT_EQ(ReadParameterDword(u"HARDWAREMINSIZE", &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 4096u);
}

}  // namespace
