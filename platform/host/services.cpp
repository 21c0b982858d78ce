// Driver services: the image a service key names, loaded with RTLD_LOCAL from the machine
// folder, DriverEntry called with the service's registry path, and unloaded in reverse order
// (unload routine, remaining devices, image closed).
#include "host.h"

#include <windows.h>

#include <hyl/machine.h>
#include <hyl/pnp.h>
#include <hyl/services.h>
#include <hyl/unicode.h>
#include <hyl/windows_path.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>

namespace {

struct LoadedDriver {
    std::u16string Service;
    std::string Image;
    void* Handle;
    PDRIVER_OBJECT Driver;
    bool StopPending;
};

std::mutex Lock; // one load or unload decision at a time
std::vector<LoadedDriver> Loaded; // in the order of loading

bool SameName(std::u16string_view A, std::u16string_view B)
{
    return A.size() == B.size()
        && std::equal(A.begin(), A.end(), B.begin(),
            [](char16_t a, char16_t b) { return RtlUpcaseUnicodeChar(a) == RtlUpcaseUnicodeChar(b); });
}

std::vector<LoadedDriver>::iterator FindLoaded(std::u16string_view Service)
{
    return std::find_if(Loaded.begin(), Loaded.end(), [&](const LoadedDriver& d) { return SameName(d.Service, Service); });
}

// ImagePath as a Windows path of the machine: \SystemRoot\..., %SystemRoot%\..., \??\C:\... or
// C:\... by the machine's path rule, or a path relative to the system root (System32\drivers\X.sys).
bool ResolveImage(const std::u16string& ImagePath, std::string* Path)
{
    std::u16string path = ImagePath;
    for (std::u16string_view root : {u"\\SystemRoot\\", u"%SystemRoot%\\"}) {
        if (path.size() > root.size() && SameName(std::u16string_view(path).substr(0, root.size()), root)) {
            path = u"C:\\Windows\\" + path.substr(root.size());
            break;
        }
    }
    if (path.compare(0, 4, u"\\??\\") == 0) {
        path = path.substr(4);
    } else if (!path.empty() && path[0] != u'\\' && path.find(u':') == std::u16string::npos) {
        path = u"C:\\Windows\\" + path;
    }
    struct stat status;
    return path.size() > 2 && path[1] == u':' && hyl::LinuxPathOf(path, Path) == ERROR_SUCCESS
        && stat(Path->c_str(), &status) == 0
        && S_ISREG(status.st_mode);
}

DWORD LoadService(std::u16string_view Name, const hyl::ServiceConfig& Config)
{
    std::string name = hyl::Utf16ToUtf8(Name);
    std::string image;
    if (!ResolveImage(Config.ImagePath, &image)) {
        HostLog("service %s: image %s not found in the machine folder", name.c_str(),
            hyl::Utf16ToUtf8(Config.ImagePath).c_str());
        return ERROR_FILE_NOT_FOUND;
    }
    void* handle = dlopen(image.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        HostLog("service %s: image %s does not load: %s", name.c_str(), image.c_str(), dlerror());
        return ERROR_BAD_EXE_FORMAT;
    }
    auto* entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(handle, "DriverEntry"));
    if (entry == nullptr) {
        HostLog("service %s: image %s has no DriverEntry", name.c_str(), image.c_str());
        dlclose(handle);
        return ERROR_PROC_NOT_FOUND;
    }
    std::u16string service(Name);
    PDRIVER_OBJECT driver;
    NTSTATUS status = HylIoLoadDriver(service.c_str(), entry, &driver);
    if (!NT_SUCCESS(status)) {
        HostLog("service %s: DriverEntry of %s failed with 0x%08X", name.c_str(), image.c_str(), (unsigned)status);
        dlclose(handle);
        return RtlNtStatusToDosError(status);
    }
    HostLog("service %s: loaded %s", name.c_str(), image.c_str());
    Loaded.push_back({service, image, handle, driver, false});
    return ERROR_SUCCESS;
}

// Unloads a driver no open file holds any longer, closes its image and, when the service was
// deleted while it ran, removes its key. FALSE when the driver cannot be unloaded.
bool UnloadDriver(const LoadedDriver& Driver)
{
    std::string name = hyl::Utf16ToUtf8(Driver.Service);
    if (!NT_SUCCESS(HylIoUnloadDriver(Driver.Driver))) {
        HostLog("service %s: the driver has no unload routine and stays loaded", name.c_str());
        return false;
    }
    dlclose(Driver.Handle);
    HostLog("service %s: unloaded %s", name.c_str(), Driver.Image.c_str());
    hyl::ServiceConfig config;
    if (hyl::ReadService(Driver.Service, &config) == ERROR_SUCCESS && config.DeleteFlag) {
        hyl::DeleteServiceKey(Driver.Service);
    }
    return true;
}

bool HasOpenFiles(PDRIVER_OBJECT Driver)
{
    bool open = false;
    HylIoQueryDriverDevices(
        Driver,
        [](const HYL_IO_DEVICE_INFO* Device, PVOID Context) { *static_cast<bool*>(Context) |= Device->OpenFiles != 0; },
        &open);
    return open;
}

} // namespace

void HostLoadStartServices()
{
    struct Candidate {
        std::u16string Name;
        hyl::ServiceConfig Config;
    };
    std::vector<Candidate> candidates;
    for (std::u16string& name : hyl::ServiceNames()) {
        hyl::ServiceConfig config;
        if (hyl::ReadService(name, &config) != ERROR_SUCCESS || config.Type != SERVICE_KERNEL_DRIVER) {
            continue;
        }
        if (config.DeleteFlag) {
            HostLog("service %s: deleted while it ran; removing it", hyl::Utf16ToUtf8(name).c_str());
            hyl::DeleteServiceKey(name);
            continue;
        }
        if (config.Start <= SERVICE_AUTO_START) {
            candidates.push_back({name, config});
        }
    }
    std::stable_sort(candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.Config.Start < b.Config.Start; });
    {
        std::lock_guard lock(Lock);
        for (const Candidate& candidate : candidates) {
            LoadService(candidate.Name, candidate.Config);
        }
    }
    // The devices present at start are reported to the drivers that asked (a driver loaded
    // after the device's own hears of it on the PnP thread) before the machine serves anyone.
    HylPnpWaitIdle();
}

DWORD HostStartService(std::u16string_view Name)
{
    std::lock_guard lock(Lock);
    if (FindLoaded(Name) != Loaded.end()) {
        return ERROR_SERVICE_ALREADY_RUNNING;
    }
    hyl::ServiceConfig config;
    DWORD error = hyl::ReadService(Name, &config);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (config.DeleteFlag) {
        return ERROR_SERVICE_MARKED_FOR_DELETE;
    }
    if (config.Start == SERVICE_DISABLED) {
        return ERROR_SERVICE_DISABLED;
    }
    if (config.Type != SERVICE_KERNEL_DRIVER) {
        HostLog("service %s: type %u; only kernel drivers run on this machine", hyl::Utf16ToUtf8(Name).c_str(),
            (unsigned)config.Type);
        return ERROR_NOT_SUPPORTED;
    }
    return LoadService(Name, config);
}

// A driver whose devices are open unloads once the last handle is closed; meanwhile the
// service is stop-pending.
DWORD HostStopService(std::u16string_view Name, DWORD* State)
{
    std::unique_lock lock(Lock);
    auto found = FindLoaded(Name);
    if (found == Loaded.end()) {
        return ERROR_SERVICE_NOT_ACTIVE;
    }
    if (found->StopPending) {
        *State = SERVICE_STOP_PENDING;
        return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
    }
    if (found->Driver->DriverUnload == nullptr) {
        return ERROR_INVALID_SERVICE_CONTROL;
    }
    if (!HasOpenFiles(found->Driver)) {
        LoadedDriver driver = *found;
        Loaded.erase(found);
        UnloadDriver(driver);
        *State = SERVICE_STOPPED;
        return ERROR_SUCCESS;
    }
    LoadedDriver driver = *found;
    bool submitted = HostSubmit([driver] {
        UnloadDriver(driver);
        std::lock_guard lock(Lock);
        auto found = std::find_if(Loaded.begin(), Loaded.end(),
            [&](const LoadedDriver& d) { return d.Driver == driver.Driver; });
        if (found != Loaded.end()) {
            Loaded.erase(found);
        }
    });
    if (!submitted) {
        return ERROR_NO_SYSTEM_RESOURCES;
    }
    found->StopPending = true;
    *State = SERVICE_STOP_PENDING;
    return ERROR_SUCCESS;
}

DWORD HostServiceState(std::u16string_view Name)
{
    std::lock_guard lock(Lock);
    auto found = FindLoaded(Name);
    if (found == Loaded.end()) {
        return SERVICE_STOPPED;
    }
    return found->StopPending ? SERVICE_STOP_PENDING : SERVICE_RUNNING;
}

// In reverse order of loading, except that a driver whose devices are still open waits for
// the later ones: the open file is held by a driver loaded before it (a client of its devices),
// which lets go when it unloads.
void HostUnloadServices()
{
    std::unique_lock lock(Lock);
    while (!Loaded.empty()) {
        auto next = std::find_if(Loaded.rbegin(), Loaded.rend(),
            [](const LoadedDriver& d) { return d.StopPending || !HasOpenFiles(d.Driver); });
        if (next == Loaded.rend()) {
            next = Loaded.rbegin();
        }
        LoadedDriver driver = *next;
        Loaded.erase(std::next(next).base());
        if (driver.StopPending) {
            HostLog("service %s: still stop-pending; left loaded", hyl::Utf16ToUtf8(driver.Service).c_str());
            continue;
        }
        UnloadDriver(driver);
    }
}

std::string HostServicesStatus()
{
    std::lock_guard lock(Lock);
    std::string text;
    for (const LoadedDriver& driver : Loaded) {
        text += "driver " + hyl::Utf16ToUtf8(driver.Service) + (driver.StopPending ? " (stop pending) " : " ")
            + driver.Image + "\n";
        if (driver.StopPending) {
            continue; // its unload, outside this lock, deletes the devices and the driver object
        }
        HylIoQueryDriverDevices(
            driver.Driver,
            [](const HYL_IO_DEVICE_INFO* Device, PVOID Context) {
                if (Device->Name[0] != 0) {
                    *static_cast<std::string*>(Context) += "  device " + hyl::Utf16ToUtf8(Device->Name) + " ("
                        + std::to_string(Device->Controls) + " control requests)\n";
                }
            },
            &text);
    }
    HylPnpEnumerateEntities(
        [](PCWSTR DeviceId, PCWSTR Status, PVOID Context) {
            *static_cast<std::string*>(Context) += "pnp " + hyl::Utf16ToUtf8(DeviceId) + " " + hyl::Utf16ToUtf8(Status) + "\n";
        },
        &text);
    return text;
}
