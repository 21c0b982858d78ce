// Discovery in the test's own process: the identifier match, and query cycles that cannot start
// COM, which must leave the caller's COM as they found it.
#include "keyprobe.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(Discovery, AnIdentifierMatchesAnywhereInTheDeviceIdAndInItsOwnCase)
{
    const WCHAR* id = u"PCI\\VEN_AC1E&DEV_0A01&SUBSYS_0000AC1E&REV_00\\PF0";
    struct {
        const WCHAR* DeviceId;
        const WCHAR* Id;
        bool Matches;
    } cases[] = {
        {id, u"DEV_0A01", true},
        {id, u"DEV_0a01", false},
        {id, u"dev_0A01", false},
        {id, u"\\PF0", true}, // at the very end
        {u"PCI\\VEN_AC1E&DEV_0B22", u"DEV_0B22", true},
        {u"DEV_0B22", u"DEV_0B22", true},
        {u"DEV_0B2", u"DEV_0B22", false}, // longer than the DeviceID
        {u"", u"DEV_0A01", false},
        {id, u"DEV_0A02", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeviceIdContains(c.DeviceId, c.Id), c.Matches);
    }
}

TEST(Discovery, TheTableHoldsFourFamiliesEachAPhysicalThenAVirtualFunction)
{
    std::set<std::u16string> ids;
    for (int row = 0; row < DEVICE_ID_ROWS; row++) {
        const DeviceIdEntry& entry = DeviceIdTable[row];
        std::u16string id = entry.deviceId;
        ASSERT_EQ(id.size(), 8u);
        EXPECT_EQ(id.substr(0, 4), u"DEV_");
        for (char16_t c : id.substr(4)) {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        }
        ids.insert(id);
        EXPECT_EQ(entry.maxThreads, row < 2 ? 150u : 192u);
        std::u16string name = entry.displayName;
        if (row % 2 == 1) {
            EXPECT_EQ(name, std::u16string(DeviceIdTable[row - 1].displayName) + u" Virtual Function");
        }
    }
    EXPECT_EQ(ids.size(), 8u);
}

// A thread of another apartment kind cannot take part; the cycle leaves its COM alone.
TEST(Discovery, ACycleOnAThreadInTheOtherApartmentNamesCoInitializeEx)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(CountDevicesWithId(DeviceIdTable[0].deviceId), -1);
    EXPECT_EQ(CountEnabledDevicesWithId(DeviceIdTable[0].deviceId), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
        "\nERROR: Failed at CoInitializeEx(), while Initializing COM interface.\n"
        "FAILED: While looking for HYL devices at InitializeCOM().\n"
        "\nERROR: Failed at CoInitializeEx(), while Initializing COM interface.\n"
        "FAILED: While looking for enabled HYL devices at InitializeCOM().\n");
    CoUninitialize();
    // Our one initialisation was the only one: COM is down again.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
        CO_E_NOTINITIALIZED);
}

// The process's security is already set: the cycle undoes its own initialisation only.
TEST(Discovery, ACycleAfterTheSecurityWasSetNamesCoInitializeSecurity)
{
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
        S_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GetNumberOfEnabledDevices(), 0);
    std::string output = testing::internal::GetCapturedStdout();
    std::string expected;
    for (int row = 0; row < DEVICE_ID_ROWS; row++) {
        expected += "\nERROR: Failed at CoInitializeSecurity(), while Initializing COM interface.\n"
                    "FAILED: While looking for enabled HYL devices at InitializeCOM().\n";
    }
    EXPECT_EQ(output, expected);
    // Still up with the security set: the cycles neither left an initialisation behind nor took ours.
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
        RPC_E_TOO_LATE);
    CoUninitialize();
    EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr),
        CO_E_NOTINITIALIZED);
}

} // namespace
