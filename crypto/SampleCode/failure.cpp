// Why a test request failed, where Keyprobe can tell: the device it ran through gone with its
// driver or the kernel host, or an algorithm the HYL provider does not serve in the mode of the
// run. Other failures keep their status alone.
#include "keyprobe.h"

#include <ntstatus.h>

#include <cstdio>

namespace {

// The control device of the HYL provider's kernel side, which its user-mode library sends to.
const WCHAR HylProviderDevice[] = u"\\\\.\\PYMPROVUSER";

// Only a device that is not there, or whose host went away under this process, says it went; one
// that refuses this caller is still there.
bool HylProviderDeviceGone(void)
{
    HANDLE device = CreateFileW(HylProviderDevice, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    if (device != INVALID_HANDLE_VALUE) {
        CloseHandle(device);
        return false;
    }
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DEVICE_REMOVED;
}

void PrintNotServed(const TestParameters* params, const char* mode, const char* why)
{
    printf("Error: The HYL provider does not serve %ls in %s mode: %s; -provider=sw runs the test on the software "
           "provider\n", params->algorithm, mode, why);
}

} // namespace

void ExplainKernelFailure(const TestParameters* params, DWORD error)
{
    if (error == ERROR_DEVICE_REMOVED) {
        printf("Error: Device %s went away during the run: its driver or the kernel host stopped (error %lu)\n",
            PYMBCRYPTSAMPLE_PATH, error);
    } else if (error == ERROR_NOT_FOUND && params->usePymProvider) {
        PrintNotServed(params, "kernel", "kernel-mode CNG has the software provider only");
    }
}

void ExplainUserFailure(const TestParameters* params, const char* stage)
{
    unsigned long status = 0;
    if (!params->usePymProvider || std::sscanf(stage, "Test failed: 0x%lx", &status) != 1) {
        return;
    }
    if ((NTSTATUS)status == STATUS_NOT_FOUND) {
        PrintNotServed(params, "user", "it is not registered with CNG for it");
    } else if (HylProviderDeviceGone()) {
        printf("Error: Device %ls of the HYL provider went away: its driver or the kernel host stopped (status "
               "0x%08lX)\n", HylProviderDevice, status);
    }
}
