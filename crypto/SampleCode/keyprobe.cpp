// Keyprobe: reports the machine's accelerator, reads its command line and runs the tests in user
// space through the sample library, or in kernel space through the sample driver, which it
// installs for the run and removes again.
//
// Exit codes: 0 when the run went through, 1 after a command-line error or the usage text, 2
// when a test request, the driver's installation or the device's open failed, or when no thread
// count ran.
#include "keyprobe.h"

#include <tlhelp32.h>

#include <cstring>

namespace {

#define EXIT_USAGE 1
#define EXIT_FAILED 2

// Another process of this program: the one that holds the device.
bool IsAnotherInstanceRunning(void)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return false;
    }
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    DWORD self = GetCurrentProcessId();
    bool found = false;
    for (BOOL more = Process32First(snapshot, &entry); more && !found; more = Process32Next(snapshot, &entry)) {
        found = entry.th32ProcessID != self && _stricmp(entry.szExeFile, "keyprobe.exe") == 0;
    }
    CloseHandle(snapshot);
    return found;
}

HANDLE OpenSampleDevice(void)
{
    return CreateFileA(PYMBCRYPTSAMPLE_PATH, GENERIC_READ | GENERIC_WRITE, 0, NULL, CREATE_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, NULL);
}

// Copies, installs and starts the driver, then opens its device; INVALID_HANDLE_VALUE after the
// failure's lines. A service this run installed and could not start is removed again.
HANDLE InstallAndOpen(char (&driverPath)[MAX_PATH])
{
    if (!SetupDriverFile(driverPath, MAX_PATH)) {
        printf("Unable to load driver from %s.\n", driverPath);
        return INVALID_HANDLE_VALUE;
    }
    if (!ManageDriver(SAMPLE_DRIVER_NAME, driverPath, DRIVER_INSTALL)) {
        printf("Unable to install driver from %s.\n", driverPath);
        ManageDriver(SAMPLE_DRIVER_NAME, driverPath, DRIVER_REMOVE);
        printf("Unable to load driver from %s.\n", driverPath);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE device = OpenSampleDevice();
    if (device == INVALID_HANDLE_VALUE) {
        printf("Error: CreatFile Failed : %d\n", (int)GetLastError());
        printf("Unable to load driver from %s.\n", driverPath);
    }
    return device;
}

// A device found open already belongs to whoever installed it: this run removes nothing then.
int RunInKernelSpace(TestParameters* params)
{
    char driverPath[MAX_PATH] = "";
    DebugPrint("Loading the driver.\n");
    HANDLE device = OpenSampleDevice();
    bool installed = false;
    if (device == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED && IsAnotherInstanceRunning()) {
            printf("WARNING: KEYPROBE application is already running. Cannot start another instance of KEYPROBE!\n");
            printf("Unable to load driver from %s.\n", driverPath);
            return EXIT_FAILED;
        }
        if (error != ERROR_ACCESS_DENIED && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            printf("CreateFile failed!  Error = %d\n", (int)error);
            printf("Unable to load driver from %s.\n", driverPath);
            return EXIT_FAILED;
        }
        device = InstallAndOpen(driverPath);
        if (device == INVALID_HANDLE_VALUE) {
            return EXIT_FAILED;
        }
        installed = true;
    }
    DebugPrint("Running the tests.\n");
    bool succeeded = RunTest(device, params);
    DebugPrint("Unloading the driver.\n");
    CloseHandle(device);
    if (installed) {
        ManageDriver(SAMPLE_DRIVER_NAME, driverPath, DRIVER_REMOVE);
    }
    return succeeded ? 0 : EXIT_FAILED;
}

} // namespace

int main(int argc, char* argv[])
{
    PrintAcceleratorReport();
    ParseDebugFlag(argc, argv);
    if (argc < 2) {
        printf("Missing required parameters.\n\n");
        PrintUsage();
        return EXIT_USAGE;
    }
    TestParameters params;
    std::memset(&params, 0, sizeof params);
    params.runInUserSpace = 1;
    DebugPrint("Starting argument parsing.\n");
    if (ParseArguments(argc, argv, &params) != ERROR_SUCCESS || !CheckBufferSize(&params)) {
        if (params.testInterop == 1 && _wcsicmp(params.algorithm, u"XTS-AES") == 0) {
            printf("\nError: aes-xts interoperability test is not supported\n\n");
        }
        PrintUsage();
        return EXIT_USAGE;
    }
    UINT32 maxThreads = GetMaxThreads();
    if (maxThreads != 0 && params.numSoftThreads > maxThreads && !IsVirtualFunctionPresent()) {
        printf("\nWarning: Number of Threads selected > Max Number of Threads (%lu > %u)\n\n", params.numSoftThreads,
            maxThreads);
    }
    printf("Running in %s space...\n", params.runInUserSpace ? "user" : "kernel");
    if (params.runInUserSpace) {
        DebugPrint("Running the tests.\n");
        return RunTest(NULL, &params) ? 0 : EXIT_FAILED;
    }
    return RunInKernelSpace(&params);
}
