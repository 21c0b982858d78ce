/*
 * Runs user images and a driver through a started host, from installing the files to using them in
 * separate client programs. The order matters: files are put into the machine folder first, then
 * the host is started, and only then do clients or the service calls use them. The driver test
 * ends in the opposite order, with the service stopped and deleted before its file is removed.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <unistd.h>

#include "host_fixture.h"

namespace {

TEST_F(KernelHostTest, AnInstalledUserImageLoadsInAClientSignedOrNotAsListed)
{
    InstallUserImage(LOADER_IMAGE_FOLDER "/LoaderTestVersioned.dll");
    // Installed without being listed as signed: the signed load below answers error 577, while the
    // plain load of the same file works.
    InstallUserImage(LOADER_IMAGE_FOLDER "/LoaderTestA.dll", false);
    StartHost();
    EXPECT_EQ(RunProgram({LOADER_CLIENT_PATH, "signed", "LoaderTestVersioned.dll"}).Output,
        "loaded C:\\Windows\\system32\\LoaderTestVersioned.dll");
    EXPECT_EQ(RunProgram({LOADER_CLIENT_PATH, "signed", "LoaderTestA.dll", "load", "LoaderTestA.dll"}).Output,
        "error 577\nloaded C:\\Windows\\system32\\LoaderTestA.dll");
    EXPECT_EQ(RunProgram({LOADER_CLIENT_PATH, "restrict", "load", "LoaderTestA.dll"}, 65534).Output,
        "loaded C:\\Windows\\system32\\LoaderTestA.dll"); // any user loads from System32
}

TEST_F(KernelHostTest, ADriverCopiedFromTheCurrentDirectoryStartsAsAServiceByItsFullPath)
{
    std::string previous = std::filesystem::current_path().string();
    std::filesystem::create_directories(Root + "/work");
    std::filesystem::copy_file(DRIVER_A_PATH, Root + "/work/HylHostTestA.sys");
    // The copy takes its source from the current directory, as a Windows path. The earlier
    // directory is restored as soon as the copy is made, before the host starts.
    ASSERT_EQ(chdir((Root + "/work").c_str()), 0);
    char current[260], windows[260];
    ASSERT_GT(GetCurrentDirectoryA(sizeof(current), current), 0u);
    ASSERT_GT(GetWindowsDirectoryA(windows, sizeof(windows)), 0u);
    std::string destination = std::string(windows) + "\\System32\\Drivers\\HylHostTestA.sys";
    EXPECT_TRUE(CopyFileA((std::string(current) + "\\HylHostTestA.sys").c_str(), destination.c_str(), FALSE))
        << GetLastError();
    ASSERT_EQ(chdir(previous.c_str()), 0);

    StartHost();
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = CreateServiceA(manager, "HylHostCopied", "HylHostCopied", SERVICE_ALL_ACCESS,
        SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, destination.c_str(), nullptr, nullptr,
        nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError() << HostLog();
    // The last error is zero when the client's echo through the copied driver has worked, so the
    // image started from the full path is really running.
    EXPECT_EQ(RunClient({"echo", "HylHostCopied"}).Output, "error 0");
    SERVICE_STATUS status;
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    EXPECT_TRUE(DeleteFileA(destination.c_str()));
    EXPECT_FALSE(std::filesystem::exists(Root + "/system32/drivers/HylHostTestA.sys"));
}

} // namespace
