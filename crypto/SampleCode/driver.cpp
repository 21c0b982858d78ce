// Keyprobe's sample driver: its file copied from the program's folder into the system's drivers
// folder, and its kernel-driver service created and started for a kernel-space run, then stopped
// and deleted with the copy. A service of that name that runs another driver file is not this
// run's: it is neither reused nor removed.
#include "keyprobe.h"

#include <strsafe.h>
#include <winsvc.h>

#include <cstring>

namespace {

// Puts a kernel driver in place for one run and takes it away again. SetupDriverFile comes first:
// it copies the file and hands back the full path of the copy, which the caller keeps and passes
// to ManageDriver for the install and again for the removal. ManageDriver opens the service
// control manager and lends that handle to the helpers that create, start, stop and delete the
// service. The path ties a service to this run: RunsDriver compares it with the service's
// configured image before a service is reused or stopped.
const char DriverFileName[] = "\\" SAMPLE_DRIVER_NAME ".sys";
const WCHAR InfFileName[] = u"\\" SAMPLE_DRIVER_NAME ".inf";
// Ends in a backslash, so the file name is appended from its second character (DriverFileName +
// 1). A program folder has no closing backslash and takes the whole "\name" form.
const char DriversFolder[] = "\\System32\\Drivers\\";

// The destination is built in one more byte than a path may have.
#define DRIVERS_DIR_CHARS (MAX_PATH + 1)

// Two overloads let ProgramFolder stay one template: the type of its buffer picks the ANSI or the
// wide call.
DWORD ModuleFileName(CHAR* buffer, DWORD size) { return GetModuleFileNameA(NULL, buffer, size); }
DWORD ModuleFileName(WCHAR* buffer, DWORD size) { return GetModuleFileNameW(NULL, buffer, size); }

// The folder of the program's own file: its length; 0 when the name cannot be read
// (GetLastError), or size when it does not fit.
template <typename Char> DWORD ProgramFolder(Char* folder, DWORD size)
{
    DWORD length = ModuleFileName(folder, size);
    // A name that does not fit is cut and its length comes back equal to size, so both bad cases
    // return before the buffer is searched.
    if (length == 0 || length >= size) {
        return length;
    }
    // Cuts the text at its last backslash: "C:\Tools\keyprobe.exe" has 21 characters, the loop
    // stops at 9, and the result is "C:\Tools" with length 8. A program in a drive's root gives
    // "C:", which makes a full path again once "\name" is added.
    while (length > 0 && folder[length - 1] != '\\') {
        length--;
    }
    length = length > 0 ? length - 1 : 0;
    folder[length] = 0;
    return length;
}

void CloseService(SC_HANDLE handle, const char* warning)
{
    if (!CloseServiceHandle(handle)) {
        DebugPrint("%s", warning);
    }
}

// A driver's image path as the kernel reads it: "\SystemRoot\" and a path without a drive
// start in the Windows directory.
bool IsDriverImage(const char* image, const char* path)
{
    const char systemRoot[] = "\\SystemRoot\\";
    const char* rest = NULL;
    if (_strnicmp(image, systemRoot, sizeof systemRoot - 1) == 0) {
        rest = image + sizeof systemRoot - 1;
    } else if (image[0] != '\\' && image[0] != 0 && image[1] != ':') {
        // The condition tests image[0] before it reads image[1], so an empty image does not count
        // as a relative path and goes to the whole comparison below.
        rest = image;
    }
    if (rest == NULL) {
        return _stricmp(image, path) == 0;
    }
    char windows[MAX_PATH];
    UINT length = GetWindowsDirectoryA(windows, MAX_PATH);
    // The backslash test keeps a path under "C:\Windows2" from passing as one under "C:\Windows".
    // With the latter, length is 10 and the text from path + 11 is compared with rest, such as
    // "System32\Drivers\PymBCryptSample.sys".
    return length != 0 && length < MAX_PATH && _strnicmp(path, windows, length) == 0 && path[length] == '\\'
        && _stricmp(path + length + 1, rest) == 0;
}

// Whether the service runs the driver file at path.
bool RunsDriver(SC_HANDLE service, const char* path)
{
    // The strings that the structure points to lie in this same buffer, so lpBinaryPathName is
    // good only until the function returns. The alignment is for the structure's pointers.
    alignas(QUERY_SERVICE_CONFIGA) BYTE buffer[8192]; // the most a configuration takes
    DWORD needed = 0;
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
    return QueryServiceConfigA(service, config, sizeof buffer, &needed) && IsDriverImage(config->lpBinaryPathName, path);
}

// An existing service is reused only when it runs this run's copy of the driver.
bool InstallDriver(SC_HANDLE manager, const char* name, const char* path)
{
    DebugPrint("[InstallDriver] Installing %s driver and service %s.\n", name, path);
    // Checked before anything is created, so a failure here leaves no new service behind.
    if (GetPathToInf() != 0) {
        return false;
    }
    // Demand start: creating the service does not load the driver; StartDriver does that next.
    SC_HANDLE service = CreateServiceA(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path, NULL, NULL, NULL, NULL, NULL);
    if (service != NULL) {
        CloseServiceHandle(service);
        DebugPrint("[InstallDriver] Done!\n");
        return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_SERVICE_EXISTS) {
        printf("CreateService failed!  Error = %d \n", (int)error);
        return false;
    }
    service = OpenServiceA(manager, name, SERVICE_QUERY_CONFIG);
    bool reused = service != NULL && RunsDriver(service, path);
    if (service != NULL) {
        CloseServiceHandle(service);
    }
    if (!reused) {
        printf("CreateService failed!  Service %s exists for another driver than %s. \n", name, path);
    }
    return reused;
}

bool StartDriver(SC_HANDLE manager, const char* name)
{
    DebugPrint("[StartDriver] Starting %s driver.\n", name);
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
    if (service == NULL) {
        printf("OpenService failed!  Error = %d\n", (int)GetLastError());
        return false;
    }
    bool started = true;
    // A reused service may be running already, which counts as started.
    if (!StartServiceA(service, 0, NULL) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING) {
        printf("StartService failure! Error = %d\n", (int)GetLastError());
        started = false;
    }
    CloseService(service, "[Warning][StartDriver] Couldn't close service handle.\n");
    return started;
}

// A service that cannot be stopped is kept; the file is deleted in any case.
void RemoveDriver(SC_HANDLE manager, const char* name, const char* path)
{
    DebugPrint("[StopDriver] Stoping %s driver.\n", name);
    bool stopped = false;
    SC_HANDLE service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
    if (service == NULL) {
        printf("OpenService failed!  Error = %d \n", (int)GetLastError());
    } else {
        SERVICE_STATUS status;
        // The image is checked before the stop request, so another driver's service of the same
        // name is not interrupted.
        if (!RunsDriver(service, path)) {
            DebugPrint("[StopDriver] %s runs another driver; it is left as it is.\n", name);
        } else if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) {
            printf("ControlService failed!  Error = %d \n", (int)GetLastError());
        } else {
            stopped = true;
        }
        CloseService(service, "[Warning][StopDriver] Couldn't close service handle.\n");
    }
    if (stopped) {
        DebugPrint("[RemoveDriver] Removing %s driver.\n", name);
        if (GetPathToInf() == 0) {
            service = OpenServiceA(manager, name, SERVICE_ALL_ACCESS);
            if (service == NULL) {
                printf("OpenService failed!  Error = %d \n", (int)GetLastError());
            } else {
                // Windows marks the service for deletion and drops it once it has stopped and its
                // open handles are closed, hence the close right after.
                if (!DeleteService(service)) {
                    printf("DeleteService failed!  Error = %d \n", (int)GetLastError());
                }
                CloseService(service, "[Warning][RemoveDriver] Couldn't close service handle.\n");
            }
        }
    }
    if (!DeleteFileA(path)) {
        printf("Warning! Couldn't delete file: %s\n", path);
    }
}

// The Windows directory followed by the drivers folder and the driver's file name.
bool BuildDriversDirPath(char (&dir)[DRIVERS_DIR_CHARS])
{
    UINT length = GetWindowsDirectoryA(dir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        DebugPrint("[ERROR][BuildDriversDirPath] GetWindowsDirectory returned invalid size.\n");
        return false;
    }
    // The sum leaves out the terminator, so a total of MAX_PATH characters still passes and fills
    // the buffer exactly. For "C:\Windows" it is 10 + 18 + 19 = 47.
    if (length + std::strlen(DriversFolder) + std::strlen(DriverFileName + 1) >= DRIVERS_DIR_CHARS) {
        DebugPrint("[ERROR][BuildDriversDirPath] MAX_PATH size %d is to short to store the driver directory.\n",
            MAX_PATH);
        return false;
    }
    if (FAILED(StringCchCatA(dir, DRIVERS_DIR_CHARS, DriversFolder))) {
        DebugPrint("[ERROR][BuildDriversDirPath] Could not concat windir with drivers directory.\n");
        return false;
    }
    if (FAILED(StringCchCatA(dir, DRIVERS_DIR_CHARS, DriverFileName + 1))) {
        DebugPrint("[ERROR][BuildDriversDirPath] Could not concat dir with the driver name.\n");
        return false;
    }
    return true;
}

} // namespace

// Builds the name just to see whether it fits; nothing opens the file. InstallDriver creates and
// RemoveDriver deletes the service only when this returns 0. With 20 characters and a terminator
// to add, the folder may have 239 at most.
DWORD GetPathToInf(void)
{
    WCHAR path[MAX_PATH];
    DWORD length = ProgramFolder(path, MAX_PATH);
    if (length == 0) {
        DWORD error = GetLastError();
        printf("InstallDriver failed!  Error = %d \n", (int)error);
        return error;
    }
    if (length >= MAX_PATH || FAILED(StringCchCatW(path, MAX_PATH, InfFileName))) {
        DebugPrint("[ERROR][GetPathToInf] StringCchCatW failed.\n");
        return ERROR_BUFFER_OVERFLOW;
    }
    return ERROR_SUCCESS;
}

bool SetupDriverFile(char* driverPath, DWORD size)
{
    char folder[MAX_PATH];
    char source[MAX_PATH];
    DWORD length = ProgramFolder(folder, MAX_PATH);
    if (length == 0) {
        printf("GetModuleFileName failed!  Error = %d \n", (int)GetLastError());
        return false;
    }
    if (length >= MAX_PATH || FAILED(StringCchCopyA(source, MAX_PATH, folder))
        || FAILED(StringCchCatA(source, MAX_PATH, DriverFileName))) {
        printf("Current driver location concat failed.\n");
        return false;
    }
    // Opened just to learn whether the driver file is there and readable, so that this case gets
    // its own message before anything is copied.
    HANDLE file = CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        printf("Driver: %s.SYS is not in the %s directory. \n", SAMPLE_DRIVER_NAME, folder);
        return false;
    }
    CloseHandle(file);
    char destination[DRIVERS_DIR_CHARS] = "";
    if (!BuildDriversDirPath(destination)) {
        DebugPrint("Driver dir: %s.\n", "");
        printf("BuildDriversDirPath failed!\n");
        return false;
    }
    DebugPrint("Driver dir: %s.\n", destination);
    // FALSE lets the copy replace a file of that name left there earlier.
    if (!CopyFileA(source, destination, FALSE)) {
        printf("CopyFile failed: error(%d) - \"%s\"\n", (int)GetLastError(), destination);
        return false;
    }
    return SUCCEEDED(StringCchCopyA(driverPath, size, destination));
}

bool ManageDriver(const char* serviceName, const char* driverPath, int function)
{
    if (serviceName == NULL || driverPath == NULL) {
        printf("Invalid Driver or Service provided to ManageDriver() \n");
        return false;
    }
    DebugPrint("[ManageDriver] Connecting to the service control manager...\n");
    // One manager handle serves all the helpers of this call, and every case of the switch below
    // leads to its close at the end.
    SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_ALL_ACCESS);
    if (manager == NULL) {
        printf("Open SC Manager failed! Error = %d \n", (int)GetLastError());
        return false;
    }
    bool result = true;
    switch (function) {
    case DRIVER_INSTALL:
        result = InstallDriver(manager, serviceName, driverPath) && StartDriver(manager, serviceName);
        break;
    case DRIVER_REMOVE:
        // RemoveDriver reports its failures by printing them, so a removal returns true whatever
        // happened in it.
        RemoveDriver(manager, serviceName, driverPath);
        break;
    default:
        printf("Unknown ManageDriver() function. \n");
        result = false;
        break;
    }
    CloseService(manager, "[Warning][RemoveDriver] Couldn't close service handle.\n");
    return result;
}
