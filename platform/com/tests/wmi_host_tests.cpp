// Management queries of a client process, as a standard user, against a real kernel host whose
// simulated accelerator devices accelctl adds, suspends and removes.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "../../host/tests/host_fixture.h"

namespace {

const char PnpQuery[] = "SELECT * FROM Win32_PnPEntity";

// Adds the device tool to the kernel host fixture, so a test can change the devices between two
// queries.
class WmiHost : public KernelHostTest {
protected:
    ClientResult Accelctl(const std::vector<std::string>& Arguments)
    {
        std::vector<std::string> command = {ACCELCTL_PATH};
        command.insert(command.end(), Arguments.begin(), Arguments.end());
        return RunProgram(command);
    }
};

// One host serves the whole test, and each step builds on the devices the steps before it left.
TEST_F(WmiHost, AStandardUserSeesTheAcceleratorDevicesAsTheyComeChangeAndGo)
{
    InstallAccelerator(HYLACCEL_IMAGE, 0);
    StartHost();
    // The host runs but has no device yet, so the query succeeds and lists nothing.
    EXPECT_EQ(RunClient({PnpQuery, "DeviceID", "Status"}, 1000).Output, "") << HostLog();
    EXPECT_EQ(Accelctl({"add", "--pci-device", "0x0B22"}).Output, "device 0");
    EXPECT_EQ(Accelctl({"add", "--pci-device", "0x0B23", "--vf", "--comp", "0"}).Output, "device 1");
    // Refused with exit code 2; the listing below still has two devices, and the next one added
    // gets number 2.
    EXPECT_EQ(Accelctl({"add", "--vf", "--pci-device", "0"}).ExitCode, 2);
    ClientResult listed = RunClient({PnpQuery, "DeviceID", "Status"}, 1000);
    EXPECT_EQ(listed.ExitCode, 0);
    // The identifiers end in PF or VF and the device number, so the second device, added with
    // --vf, ends in VF1.
    EXPECT_EQ(listed.Output,
        "PCI\\VEN_AC1E&DEV_0B22&SUBSYS_0000AC1E&REV_00\\PF0 OK\n"
        "PCI\\VEN_AC1E&DEV_0B23&SUBSYS_0000AC1E&REV_00\\VF1 OK");

    ASSERT_EQ(Accelctl({"suspend", "1"}).ExitCode, 0);
    // A suspended device stays in the list, and only its Status changes.
    EXPECT_EQ(RunClient({PnpQuery, "Status"}, 1000).Output, "OK\nDegraded");
    ASSERT_EQ(Accelctl({"restart", "1"}).ExitCode, 0);
    ASSERT_EQ(Accelctl({"remove", "0"}).ExitCode, 0);
    // The restart brought device 1 back to OK, and the removal took only device 0 away.
    EXPECT_EQ(RunClient({PnpQuery, "DeviceID", "Status"}, 1000).Output,
        "PCI\\VEN_AC1E&DEV_0B23&SUBSYS_0000AC1E&REV_00\\VF1 OK");
    ASSERT_EQ(Accelctl({"surprise", "1"}).ExitCode, 0);
    // Numbers are not used again: 0 and 1 are gone, yet the new device is number 2.
    EXPECT_EQ(Accelctl({"add"}).Output, "device 2");
    EXPECT_EQ(RunClient({PnpQuery, "DeviceID"}, 1000).Output, "PCI\\VEN_AC1E&DEV_0A01&SUBSYS_0000AC1E&REV_00\\PF2");

    StopHost();
    // The result is WBEM_E_PROVIDER_FAILURE: without a host the query fails, which differs from
    // the empty list at the start.
    EXPECT_EQ(RunClient({PnpQuery, "DeviceID"}, 1000).Output, "ExecQuery failed 0x80041004");
}

// Does not start the host, because the updates come from a file in the machine folder.
TEST_F(WmiHost, AStandardUserFindsAHotFixTheMachineListsAndNotOneItDoesNot)
{
    std::ofstream(Root + "/hotfixes.txt") << "KB2919442\nKB2919355\n";
    // Ends inside the open quote; each call below adds an identifier and the closing quote.
    const std::string query = "SELECT * FROM Win32_QuickFixEngineering WHERE HotFixID = \"";
    EXPECT_EQ(RunClient({query + "KB2919355\"", "HotFixID"}, 1000).Output, "KB2919355");
    EXPECT_EQ(RunClient({query + "KB3000850\"", "HotFixID"}, 1000).Output, "");
    // The result is WBEM_E_INVALID_QUERY: the query is well formed, but its class is not served.
    EXPECT_EQ(RunClient({"SELECT * FROM Win32_Service", "Name"}, 1000).Output, "ExecQuery failed 0x80041017");
}

} // namespace
