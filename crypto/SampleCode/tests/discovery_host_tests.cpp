// Keyprobe's accelerator discovery in a client process run as a standard user, against a real
// kernel host whose simulated accelerator devices accelctl adds with the table's identifiers.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "../../../platform/host/tests/host_fixture.h"

namespace {

const uid_t StandardUser = 1000;

std::string Report(const char* Name, int Devices, int Enabled, const char* MaxLine)
{
    return std::string("\n----- HYL Device: ") + Name + "\n----- Number of Devices: " + std::to_string(Devices) +
        "\n----- Number of enabled Devices: " + std::to_string(Enabled) + MaxLine;
}

class DiscoveryHost : public KernelHostTest {
protected:
    // The simulator's service with no device of its own, and the host.
    void StartMachine()
    {
        InstallAccelerator(HYLACCEL_IMAGE_PATH, 0);
        StartHost();
    }
    void Accelctl(const std::vector<std::string>& Arguments)
    {
        std::vector<std::string> command = {ACCELCTL_PATH};
        command.insert(command.end(), Arguments.begin(), Arguments.end());
        ClientResult result = RunProgram(command);
        ASSERT_EQ(result.ExitCode, 0) << result.Output;
    }
    void AddDevice(const char* PciDevice, bool VirtualFunction = false)
    {
        std::vector<std::string> arguments = {"add", "--pci-device", PciDevice};
        if (VirtualFunction) {
            arguments.push_back("--vf");
        }
        Accelctl(arguments);
    }
    std::string Discover(const std::vector<std::string>& Operations)
    {
        ClientResult result = RunClient(Operations, StandardUser);
        EXPECT_EQ(result.ExitCode, 0);
        return result.Output;
    }
};

TEST_F(DiscoveryHost, AMachineWithoutAMatchingDeviceIsUnidentified)
{
    StartMachine();
    EXPECT_EQ(Discover({"report"}), Report("Unidentified", -1, 0, "\n----- Max number of threads: 0")) << HostLog();
    AddDevice("0x0A03");
    EXPECT_EQ(Discover({"report", "count:DEV_0A03"}),
        Report("Unidentified", -1, 0, "\n----- Max number of threads: 0\n\n") + "1");
}

// The name and limit come from the last row present, the counts from the first; a suspended
// function is counted but not enabled.
TEST_F(DiscoveryHost, TwoFamiliesGiveTheLaterNameAndLimitAndTheEarlierCounts)
{
    StartMachine();
    AddDevice("0x0A01");
    AddDevice("0x0A01");
    AddDevice("0x0A01");
    AddDevice("0x0C30");
    const char* later = "Norvex(R) HYL 3300 Accelerator";
    EXPECT_EQ(Discover({"report"}), Report(later, 3, 3, "\n----- Max number of threads: 192")) << HostLog();

    Accelctl({"suspend", "1"});
    EXPECT_EQ(Discover({"report", "count:DEV_0A01", "enabled:DEV_0A01"}),
        Report(later, 3, 2, "\n----- Max number of threads: 192\n\n") + "3\n2");

    // No function of the first family enabled: the enabled count comes from the next row that has one.
    Accelctl({"suspend", "0"});
    Accelctl({"suspend", "2"});
    EXPECT_EQ(Discover({"report", "enabled:DEV_0A01", "enabled:DEV_0C30"}),
        Report(later, 3, 1, "\n----- Max number of threads: 192\n\n") + "0\n1");

    // The identifier at the very end of the DeviceID, and a match in another case.
    EXPECT_EQ(Discover({"count:&REV_00\\PF3", "count:\\PF3", "count:dev_0C30", "count:DEV_0C30&"}), "1\n1\n-1\n1");
}

TEST_F(DiscoveryHost, AnEnabledVirtualFunctionEndsTheReportWithoutTheThreadLimit)
{
    StartMachine();
    AddDevice("0x0A01");
    AddDevice("0x0B23", true);
    const char* name = "Norvex(R) HYL 2200 Accelerator Virtual Function";
    EXPECT_EQ(Discover({"report", "max"}), Report(name, 1, 1, "\n\n") + "192") << HostLog();

    Accelctl({"suspend", "1"});
    EXPECT_EQ(Discover({"report"}), Report(name, 1, 1, "\n----- Max number of threads: 192"));

    Accelctl({"restart", "1"});
    Accelctl({"remove", "0"});
    EXPECT_EQ(Discover({"report", "max"}), Report(name, 1, 1, "\n\n") + "192");
}

// No host: every query fails, every operation says so and answers with nothing found.
TEST_F(DiscoveryHost, WithoutTheServicesEachOperationReportsItsFailedStep)
{
    const std::string query = "\nERROR: Failed at ExecQuery(), while issuing a WMI query.\n";
    const std::string plain = query + "\nFAILED: While looking for HYL devices at WMIquery().\n";
    const std::string enabled = query + "\nFAILED: While looking for enabled HYL devices at WMIquery().\n";
    auto times = [](const std::string& Text, int Count) {
        std::string out;
        for (int i = 0; i < Count; i++) {
            out += Text;
        }
        return out;
    };
    std::string expected = times(plain, 8) + "\n----- HYL Device: Unidentified" + times(plain, 8) +
        "\n----- Number of Devices: -1" + times(enabled, 8) + "\n----- Number of enabled Devices: 0" +
        times(enabled, 4) + times(plain, 8) + "\n----- Max number of threads: 0";
    EXPECT_EQ(Discover({"report"}), expected);
    EXPECT_EQ(Discover({"count:DEV_0A01", "enabled:DEV_0A01"}), plain + "-1\n" + enabled + "0");
}

} // namespace
