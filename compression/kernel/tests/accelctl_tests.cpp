// CfHyl.sys beside the simulator's HylAccel.sys in a real kernel host, its accelerator changed
// with accelctl.
#include "host_fixture.h"

namespace {

class CfHylAccelerators : public KernelHostTest {
protected:
    // accelctl's status once it shows Line: the first instance's adoption fills the pool, so
    // the others are adopted a while after the host has started.
    ClientResult StatusShowing(const std::string& Line)
    {
        ClientResult status = RunClient({"status"});
        for (int i = 0; i < 600 && status.Output.find(Line) == std::string::npos; i++) {
            Sleep(100);
            status = RunClient({"status"});
        }
        return status;
    }
};

TEST_F(CfHylAccelerators, AdoptsArrivingDevicesAndLetsRemovedOnesGo)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    StartHost();
    ClientResult status = StatusShowing("  entry 70: 8 calls");
    ASSERT_EQ(status.ExitCode, 0) << HostLog();
    // Each compression instance of the default device was asked for its information twice:
    // by the access library as it started it, and by CfHyl as it adopted it.
    EXPECT_NE(status.Output.find("device 0: running, compression 4"), std::string::npos) << status.Output;
    EXPECT_NE(status.Output.find("  entry 70: 8 calls"), std::string::npos) << status.Output;

    // Nothing of CfHyl holds the device back from its removal.
    EXPECT_EQ(RunClient({"remove", "0"}).ExitCode, 0) << HostLog();
    ClientResult added = RunClient({"add", "--comp", "2"});
    EXPECT_EQ(added.Output, "device 1");
    status = RunClient({"status"});
    EXPECT_EQ(status.Output.find("device 0"), std::string::npos) << status.Output;
    EXPECT_NE(status.Output.find("  entry 70: 4 calls"), std::string::npos) << status.Output;
    EXPECT_EQ(RunClient({"surprise", "1"}).ExitCode, 0);

    ASSERT_EQ(StopHost(), 0) << HostLog();
    std::string log = HostLog();
    EXPECT_NE(log.find("service cfHyl: unloaded"), std::string::npos) << log;
}

TEST_F(CfHylAccelerators, LoadsBesidePymProvAndBothLetARemovedDeviceGo)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    for (const char* device : {"CfHyl", "PYMPROVUSER"}) {
        EXPECT_EQ(RunProgram({DEVICE_CLIENT_PATH, "open", device, "C0000000"}).Output, "error 0") << device;
    }
    EXPECT_EQ(RunClient({"remove", "0"}).ExitCode, 0) << HostLog();
    ClientResult status = RunClient({"status"});
    EXPECT_EQ(status.Output.find("device 0"), std::string::npos) << status.Output;

    ASSERT_EQ(StopHost(), 0) << HostLog();
    std::string log = HostLog();
    for (const char* service : {"pymprovuser", "cfHyl"}) {
        EXPECT_NE(log.find(std::string("service ") + service + ": loaded"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("service ") + service + ": unloaded"), std::string::npos) << log;
    }
}

TEST_F(CfHylAccelerators, TheDriverInformationFollowsTheDevices)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    StartHost();
    StatusShowing("  entry 70: 8 calls");
    const std::string offered = "status 00000000 driver 0 algorithms 083473";
    EXPECT_EQ(RunProgram({CFHYL_CLIENT_PATH, "info"}).Output, offered) << HostLog();

    // The removed device's instances are let go: no instance is left to ask.
    EXPECT_EQ(RunClient({"remove", "0"}).ExitCode, 0) << HostLog();
    EXPECT_EQ(RunProgram({CFHYL_CLIENT_PATH, "info"}).Output, "status 40000015 driver -103 algorithms ")
        << HostLog();

    EXPECT_EQ(RunClient({"add"}).Output, "device 1");
    StatusShowing("  entry 70: 8 calls");
    EXPECT_EQ(RunProgram({CFHYL_CLIENT_PATH, "info"}).Output, offered) << HostLog();
    EXPECT_EQ(RunClient({"surprise", "1"}).ExitCode, 0);
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

}  // namespace
