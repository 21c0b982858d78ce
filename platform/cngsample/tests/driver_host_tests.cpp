// The sample driver in a real kernel host, driven by a client process.
#include <windows.h>

#include <pymbcryptsample.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../../host/tests/host_fixture.h"

namespace {

// Checks the driver from outside: each test starts client processes, or hylctl, and compares the
// line they print with the expected one. The driver tests install the image before StartHost and
// only then send requests; the library test needs neither. Threads reads a process's thread count
// from /proc, which shows that the host outlived the driver's unload.
long Threads(pid_t Process)
{
    std::ifstream status("/proc/" + std::to_string(Process) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            // Skips the eight characters of "Threads:"; stol passes over the white space before
            // the number.
            return std::stol(line.substr(8));
        }
    }
    return -1;
}

// The client imports the sample library, which the machine carries.
class SampleDriver : public KernelHostTest {
protected:
    // Even runs that only talk to the driver need the library, because the client imports it and
    // cannot start without it.
    void SetUp() override
    {
        KernelHostTest::SetUp();
        InstallUserImage(SAMPLE_USERDLL_IMAGE);
    }
};

TEST_F(SampleDriver, RunsTestsOnKernelThreadsAndUnloadsWithNoneLeft)
{
    InstallDriver("PymBCryptSample", SAMPLE_DRIVER_IMAGE, SERVICE_AUTO_START);
    StartHost();
    // The count printed is the total over all threads: iter=4 with threads=2 gives 4, not 8.
    ClientResult first = RunClient({"run", "algo=ECDH", "op=secretagreement", "iter=4", "threads=2"});
    ASSERT_EQ(first.Output, "ok 4 time") << HostLog();
    // Some cases have more threads than iterations, so part of the threads get no work. A refused
    // request prints the Win32 form of its status, such as 87 for STATUS_INVALID_PARAMETER, while
    // the interoperability test succeeds as a request and carries the raw status in its text.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"run", "algo=RSA", "op=encrypt", "iter=6", "threads=3"}, "ok 6 time"},
        {{"run", "algo=RSA", "op=decrypt", "iter=3", "threads=4"}, "ok 3 time"},
        {{"run", "algo=ECDH", "op=secretderive", "iter=3", "threads=8"}, "ok 3 time"},
        {{"run", "algo=DH", "op=finalizekey", "iter=2", "key=768"}, "ok 2 time"},
        // Kernel CNG has only the software provider; the generic curves are not built.
        {{"run", "algo=RSA", "op=encrypt", "iter=2", "provider=hy"}, "error 1168"},          // STATUS_NOT_FOUND
        {{"run", "algo=ECDSA", "op=sign", "curve=secP256k1", "iter=2"}, "error 1"}, // STATUS_NOT_IMPLEMENTED
        {{"run", "algo=RSA", "op=encrypt", "threads=1025"}, "error 87"},
        {{"run", "unterminated", "op=encrypt"}, "error 87"},
        {{"interop", "algo=RSA", "pad=1"}, "interop 1 Cannot open the HYL provider: 0xC0000225"},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(RunClient(arguments).Output, expected) << arguments[1];
    }
    // Every request counted the work of all its threads, so it waited for them; the image is
    // unmapped at unload, which a thread still running in it would not survive.
    EXPECT_EQ(RunProgram({HYLCTL_PATH, "service-stop", "PymBCryptSample"}).Output, "service PymBCryptSample stopped");
    ClientResult status = RunProgram({HYLCTL_PATH, "status"});
    EXPECT_EQ(status.ExitCode, 0);
    EXPECT_EQ(status.Output.find("PymBCryptSample"), std::string::npos) << status.Output;
    EXPECT_GT(Threads(HostPid), 0);
    // Error 2 is ERROR_FILE_NOT_FOUND: the unload removed the link the client opens.
    EXPECT_EQ(RunClient({"run", "algo=RSA", "op=encrypt"}).Output, "open error 2");
}

TEST_F(SampleDriver, IsForAdministratorsAndOneCallerAtATime)
{
    InstallDriver("PymBCryptSample", SAMPLE_DRIVER_IMAGE, SERVICE_AUTO_START);
    StartHost();
    // Error 5 is ERROR_ACCESS_DENIED. No handle is open yet, so the refusal comes from the
    // device's descriptor and not from its exclusive use.
    EXPECT_EQ(RunClient({"run", "algo=RSA", "op=encrypt", "iter=1"}, 1000).Output, "open error 5");
    HANDLE device = CreateFileA(PYMBCRYPTSAMPLE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // The same error for another reason: the handle held above keeps the exclusive device busy
    // until CloseHandle.
    EXPECT_EQ(RunClient({"run", "algo=RSA", "op=encrypt", "iter=1"}).Output, "open error 5");
    TestParameters parameters = {};
    ::TestResult result;
    DWORD returned;
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_SAMPLE_RUN_TEST, &parameters, sizeof parameters - 1, &result,
        sizeof result, &returned, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // The output size is checked before the record is read, so the zeroed parameters play no part
    // here.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_SAMPLE_RUN_TEST, &parameters, sizeof parameters, &result,
        sizeof result - 1, &returned, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(device);
}

TEST_F(SampleDriver, TheLibraryIsBoundWhenItsProgramStartsAndItsAbsenceStopsTheStart)
{
    EXPECT_EQ(RunClient({"user", "algo=RSA", "op=decrypt", "iter=3", "threads=2"}).Output, "ok 3 time");
    // The library reports the raw NTSTATUS; through the driver the same refusal reads "error 1".
    EXPECT_EQ(RunClient({"user", "algo=ECDSA", "op=sign", "curve=secP256k1"}).Output, "failed Test failed: 0xC0000002");
    std::filesystem::remove(Root + "/system32/PymBCryptSampleUserDll.dll");
    ClientResult missing = RunClient({"user", "algo=RSA", "op=decrypt", "iter=1"});
    // The start fails before main, so there is no output at all, not even a "failed" line.
    EXPECT_EQ(missing.ExitCode, 127);
    EXPECT_EQ(missing.Output, "");
}

} // namespace
