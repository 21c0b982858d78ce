// accelctl against a real kernel host whose machine has the simulator's service, and a driver
// that calls a few entries at load.
#include <windows.h>

#include <gtest/gtest.h>

#include "../../host/tests/host_fixture.h"

namespace {

// Each test installs what the machine needs before StartHost, then drives the client and compares
// exit codes and whole outputs. Exit code 0 means the command was carried out, 2 that its
// arguments were rejected (entry 84, size 0, an unknown knob) and 1 that it failed otherwise, as
// when removing device 7.
class Accelctl : public KernelHostTest {
protected:
    // With the default argument the tests find one device, number 0, once the host runs; with 0
    // they find none.
    void Install(DWORD DefaultDevices = MAXULONG) { InstallAccelerator(HYLACCEL_IMAGE, DefaultDevices); }
};

TEST_F(Accelctl, ChangesTheRunningHostsDevices)
{
    Install();
    InstallDriver("HylAccelCaller", CALLER_IMAGE, SERVICE_AUTO_START);
    StartHost();
    ClientResult status = RunClient({"status"});
    ASSERT_EQ(status.ExitCode, 0) << HostLog();
    // CryptoInstanceInfo takes a handle, so its call is counted on device 0. GetNumInstances takes
    // none, so its two calls stand under the machine.
    EXPECT_EQ(status.Output,
        "device 0: running, compression 4, asymmetric 2, symmetric 2\n"
        "  entry 46: 1 call\n"
        "machine\n"
        "  entry 8: 2 calls");

    ClientResult added = RunClient({"add", "--asym", "2", "--sym", "2", "--comp", "4"});
    EXPECT_EQ(added.ExitCode, 0);
    EXPECT_EQ(added.Output, "device 1");
    EXPECT_EQ(RunClient({"fault", "1", "--entry", "15", "--status", "-2", "--count", "3"}).ExitCode, 0);
    // Only a suspended device restarts.
    ClientResult refused = RunProgram({"/bin/sh", "-c", std::string(HOST_TEST_CLIENT_PATH) + " restart 1 2>&1"});
    // The shell's 2>&1 puts the client's error text into the output that is compared.
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_EQ(refused.Output, "accelctl: restart: error 22\naccelctl: restart: device 1 is not suspended");
    EXPECT_EQ(RunClient({"suspend", "1"}).ExitCode, 0);
    EXPECT_EQ(RunClient({"remove", "0"}).ExitCode, 0);
    EXPECT_EQ(RunClient({"remove", "7"}).ExitCode, 1);
    EXPECT_EQ(RunClient({"block", "machine", "--entry", "10"}).ExitCode, 0);
    EXPECT_EQ(RunClient({"release", "machine", "--entry", "10"}).ExitCode, 0);
    EXPECT_EQ(RunClient({"fault", "1", "--entry", "84", "--status", "-2"}).ExitCode, 2);
    EXPECT_EQ(RunClient({"launch"}).ExitCode, 2);
    status = RunClient({"status"});
    // Device 1 keeps its number after device 0 has gone. Entry 46's count left with device 0,
    // while the machine's count of entry 8 stays.
    EXPECT_EQ(status.Output,
        "device 1: suspended, compression 4, asymmetric 2, symmetric 2\n"
        "machine\n"
        "  entry 8: 2 calls");
}

TEST_F(Accelctl, SetsRingsAndCompletionKnobsAndShowsThem)
{
    Install();
    StartHost();
    EXPECT_EQ(RunClient({"ring", "0", "--size", "8"}).ExitCode, 0) << HostLog();
    EXPECT_EQ(RunClient({"completion", "0", "--knob", "delay", "--value", "50", "--count", "3"}).ExitCode, 0);
    EXPECT_EQ(RunClient({"completion", "0", "--knob", "never", "--always"}).ExitCode, 0);
    // No count is given here, and the status below shows 1 left.
    EXPECT_EQ(RunClient({"completion", "0", "--knob", "status", "--value", "-12"}).ExitCode, 0);
    EXPECT_EQ(RunClient({"completion", "0", "--knob", "reorder", "--always"}).ExitCode, 0);
    // Clearing takes the knob out of the status again, so the expected text has no reorder line.
    EXPECT_EQ(RunClient({"completion", "0", "--knob", "reorder", "--clear"}).ExitCode, 0);
    EXPECT_EQ(RunClient({"completion", "0", "--knob", "sideways"}).ExitCode, 2);
    EXPECT_EQ(RunClient({"ring", "0", "--size", "0"}).ExitCode, 2);
    EXPECT_EQ(RunClient({"ring", "3", "--size", "4"}).ExitCode, 1);
    // A negative delay gets past the argument check, hence 1 and not 2.
    EXPECT_EQ(RunClient({"completion", "0", "--knob", "delay", "--value", "-1"}).ExitCode, 1);
    // Not an administrator: refused at the open.
    EXPECT_EQ(RunClient({"completion", "0", "--knob", "checksum"}, 1000).ExitCode, 1);
    ClientResult status = RunClient({"status"});
    // The refused commands changed nothing: the ring is still 8 and the delay still 50 with all 3
    // uses left, as no request ran.
    EXPECT_EQ(status.Output,
        "device 0: running, compression 4, asymmetric 2, symmetric 2\n"
        "  ring 8\n"
        "  completion delay 50, 3 left\n"
        "  completion never, always\n"
        "  completion status -12, 1 left\n"
        "machine");
}

TEST_F(Accelctl, MachineWithoutDefaultDevicesAndUsersWhoAreNotAdministrators)
{
    Install(0);
    StartHost();
    ClientResult status = RunClient({"status"});
    EXPECT_EQ(status.ExitCode, 0) << HostLog();
    EXPECT_EQ(status.Output, "machine");
    EXPECT_EQ(RunClient({"status"}, 1000).ExitCode, 1);
    EXPECT_EQ(RunClient({"add"}, 1000).ExitCode, 1);
    EXPECT_EQ(RunProgram({"/bin/sh", "-c", std::string(HOST_TEST_CLIENT_PATH) + " status 2>&1"}, 1000).Output,
        "accelctl: access denied: the accelerator control device is for administrators");
    // The refused add left no device behind.
    EXPECT_EQ(RunClient({"status"}).Output, "machine");
}

} // namespace
