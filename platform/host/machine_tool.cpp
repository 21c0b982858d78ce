// The machine's administration tool, over the service control manager and the kernel host.
//   hylctl service-create NAME IMAGE boot|system|auto|demand   a kernel driver in system32\drivers
//   hylctl service-start NAME | service-stop NAME
//   hylctl status                                                loaded drivers and their devices
#include <windows.h>

#include <hyl/kernel_socket.h>
#include <hyl/unicode.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

// The exit status 2 sets a wrong command line apart from a failed operation (1) and from a machine
// without a host (3).
int Usage()
{
    std::fprintf(stderr, "usage: hylctl service-create NAME IMAGE boot|system|auto|demand\n"
                         "       hylctl service-start NAME | service-stop NAME | status\n"
                         "(the machine folder is HYL_ROOT)\n");
    return 2;
}

// Reads the thread's last error itself, so a caller must make no other Win32 call between the
// failure and this one. The 1 it returns is meant to become the exit status.
int Failed(const char* What, const char* Name)
{
    std::fprintf(stderr, "hylctl: %s %s failed with error %u\n", What, Name, (unsigned)GetLastError());
    return 1;
}

// The match is exact and case-sensitive. On false *Start is left unwritten, so the caller may read
// it only after true.
bool StartType(const std::string& Word, DWORD* Start)
{
    const struct {
        const char* Word;
        DWORD Start;
    } types[] = {{"boot", SERVICE_BOOT_START}, {"system", SERVICE_SYSTEM_START}, {"auto", SERVICE_AUTO_START},
        {"demand", SERVICE_DEMAND_START}};
    for (const auto& type : types) {
        if (Word == type.Word) {
            *Start = type.Start;
            return true;
        }
    }
    return false;
}

// An existing service of that name is left as it is.
int CreateDriverService(const char* Name, const char* Image, DWORD Start)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) {
        return Failed("opening the service manager for", Name);
    }
    std::u16string name = hyl::Utf8ToUtf16(Name);
    // Image is appended as given, so it names a file relative to the drivers folder: "foo.sys"
    // becomes \SystemRoot\System32\drivers\foo.sys.
    std::u16string path = u"\\SystemRoot\\System32\\drivers\\" + hyl::Utf8ToUtf16(Image);
    SC_HANDLE service = CreateServiceW(manager, name.c_str(), nullptr, SERVICE_QUERY_STATUS, SERVICE_KERNEL_DRIVER,
        Start, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    int result = 0;
    if (service != nullptr) {
        std::printf("service %s created for %s\n", Name, Image);
        CloseServiceHandle(service);
    } else if (GetLastError() == ERROR_SERVICE_EXISTS) {
        // The result stays 0, so creating a service twice succeeds, even when the image or start
        // type given now differs from the existing one.
        std::printf("service %s exists\n", Name);
    } else {
        // Must come before the manager is closed, which could replace the last error that Failed
        // prints.
        result = Failed("creating service", Name);
    }
    CloseServiceHandle(manager);
    return result;
}

int ControlDriverService(const char* Name, bool Start)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return Failed("opening the service manager for", Name);
    }
    std::u16string name = hyl::Utf8ToUtf16(Name);
    SC_HANDLE service = OpenServiceW(manager, name.c_str(), Start ? SERVICE_START : SERVICE_STOP);
    CloseServiceHandle(manager);
    if (service == nullptr) {
        return Failed("opening service", Name);
    }
    SERVICE_STATUS status = {};
    // Only the stop fills status; after a start it is still all zeros.
    BOOL done = Start ? StartServiceW(service, 0, nullptr) : ControlService(service, SERVICE_CONTROL_STOP, &status);
    // Closing the handle may change the last error, so it is saved here and put back for Failed.
    DWORD error = GetLastError();
    CloseServiceHandle(service);
    SetLastError(error);
    if (!done) {
        return Failed(Start ? "starting service" : "stopping service", Name);
    }
    // A stop still pending, as when open handles keep the driver loaded, also counts as success
    // and exits with 0.
    std::printf("service %s %s\n", Name,
        Start ? "started" : status.dwCurrentState == SERVICE_STOP_PENDING ? "stop pending" : "stopped");
    return 0;
}

int Status()
{
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockStatus;
    HYL_KSOCK_REPLY reply;
    // make_unique zeroes the array. The host sends its text without a terminator, so these zeros
    // end it for the %s below.
    auto text = std::make_unique<char[]>(HYL_KSOCK_MAX_MESSAGE);
    if (!NT_SUCCESS(HylKernelSocketCall(&request, &reply, text.get(), HYL_KSOCK_MAX_MESSAGE))) {
        std::printf("no kernel host serves this machine\n");
        return 3;
    }
    std::printf("kernel host running\n%s", text.get());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string command = argc > 1 ? argv[1] : "";
    DWORD start;
    // argc is tested before argv[4] is read, and start is used only once StartType has set it; an
    // unknown start word falls through to the usage text.
    if (command == "service-create" && argc == 5 && StartType(argv[4], &start)) {
        return CreateDriverService(argv[2], argv[3], start);
    }
    if ((command == "service-start" || command == "service-stop") && argc == 3) {
        return ControlDriverService(argv[2], command == "service-start");
    }
    if (command == "status" && argc == 2) {
        return Status();
    }
    return Usage();
}
