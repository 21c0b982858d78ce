// The service control manager for the machine's kernel-driver services: the database is the
// registry's service keys, and starting or stopping a driver asks the kernel host to load or
// unload it. Administrators (root) may do everything; other users may look.
#include <windows.h>

#include <hyl/kernel_socket.h>
#include <hyl/services.h>
#include <hyl/unicode.h>
#include <hyl/win32_handle.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

// What both kinds of handle refer to; the type record given to NewHandle tells a manager from a
// service. Access holds the rights fixed when the handle was opened, and Reference checks later
// calls against them.
struct ScmObject {
    // Must stay the first member: DestroyScmObject and Reference cast between a pointer to Head
    // and a pointer to the whole object.
    HylWin32Object Head;
    ACCESS_MASK Access;
    std::u16string Service; // empty for the manager
    // Belongs to this handle's object alone; other handles to the same service learn of a deletion
    // from the registry.
    bool Deleted; // DeleteService was called through this handle
};

// Counterpart of the new in NewHandle; the cast restores the full type so that the Service string
// is destroyed too.
void DestroyScmObject(HylWin32Object* Object) { delete reinterpret_cast<ScmObject*>(Object); }

// These records are identified by address, as CloseServiceHandle does, so there must be just one
// of each.
const HylWin32ObjectType ManagerType = {"ServiceManager", DestroyScmObject, false};
const HylWin32ObjectType ServiceType = {"Service", DestroyScmObject, false};

#define MAXIMUM_SERVICE_NAME 256

// Looks at the effective user, so a process that switched its effective id is judged by the new
// one.
bool Administrator() { return geteuid() == 0; }

// Generic rights as the manager and services map them.
ACCESS_MASK MapManagerAccess(ACCESS_MASK Access)
{
    // Generic bits are taken out and replaced by specific ones, because Reference compares
    // specific bits. The connect right is added even to a request for 0, so such a handle can
    // still be passed to OpenServiceW.
    ACCESS_MASK mapped = (Access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) | SC_MANAGER_CONNECT;
    mapped |= (Access & GENERIC_READ) ? STANDARD_RIGHTS_READ | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS : 0;
    mapped |= (Access & GENERIC_WRITE) ? STANDARD_RIGHTS_WRITE | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG : 0;
    mapped |= (Access & GENERIC_EXECUTE) ? STANDARD_RIGHTS_EXECUTE | SC_MANAGER_CONNECT | SC_MANAGER_LOCK : 0;
    mapped |= (Access & GENERIC_ALL) ? SC_MANAGER_ALL_ACCESS : 0;
    return mapped;
}

// Same replacement as for the manager, but without a right that is added regardless: a request for
// 0 stays 0 and gives a handle that fails any check for a specific right.
ACCESS_MASK MapServiceAccess(ACCESS_MASK Access)
{
    ACCESS_MASK mapped = Access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    mapped |= (Access & GENERIC_READ) ? STANDARD_RIGHTS_READ | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS
            | SERVICE_INTERROGATE | SERVICE_ENUMERATE_DEPENDENTS
                                      : 0;
    mapped |= (Access & GENERIC_WRITE) ? STANDARD_RIGHTS_WRITE | SERVICE_CHANGE_CONFIG : 0;
    mapped |= (Access & GENERIC_EXECUTE) ? STANDARD_RIGHTS_EXECUTE | SERVICE_START | SERVICE_STOP
            | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL
                                         : 0;
    mapped |= (Access & GENERIC_ALL) ? SERVICE_ALL_ACCESS : 0;
    return mapped;
}

// What users other than the administrators are granted, as the system's default descriptors do.
constexpr ACCESS_MASK UserManagerAccess = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE
    | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Compared with the mapped request, not the raw one. GENERIC_READ expands to rights that are all
// in this set and is granted; GENERIC_EXECUTE brings in SERVICE_START and SERVICE_STOP, so the
// whole open is refused rather than trimmed.
constexpr ACCESS_MASK UserServiceAccess = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS
    | SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// Makes the object and its handle. Only the failure path releases the object here; on success the
// first reference is left with the handle. Access is stored as given, so callers must map and
// check it first.
SC_HANDLE NewHandle(const HylWin32ObjectType* Type, ACCESS_MASK Access, std::u16string Service)
{
    auto* object = new ScmObject{{}, Access, std::move(Service), false};
    HylWin32ObjectInitialize(&object->Head, Type, false, false);
    HANDLE handle = HylWin32HandleCreate(&object->Head);
    if (handle == nullptr) {
        HylWin32ObjectRelease(&object->Head);
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    // Sets the last error on success too, so callers need not clear it themselves.
    SetLastError(ERROR_SUCCESS);
    return (SC_HANDLE)handle;
}

// The object behind a handle of that type, referenced, when it carries Access.
ScmObject* Reference(SC_HANDLE Handle, const HylWin32ObjectType* Type, ACCESS_MASK Access)
{
    auto* object = reinterpret_cast<ScmObject*>(HylWin32HandleReference((HANDLE)Handle, Type));
    // Every requested bit must be present. An Access of 0 passes for any handle of the right type,
    // which ControlService uses for controls it does not know.
    if (object != nullptr && (object->Access & Access) != Access) {
        HylWin32ObjectRelease(&object->Head);
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return object;
}

// Common exit once an object is referenced, for success as well as failure: success passes
// ERROR_SUCCESS and TRUE. A null Object means nothing was referenced yet. T is spelled out by
// callers because a bare nullptr would not deduce to SC_HANDLE.
template <typename T> T Fail(ScmObject* Object, DWORD Error, T Result)
{
    // The release comes before SetLastError, so nothing done while destroying the object can
    // overwrite the error meant for the caller.
    if (Object != nullptr) {
        HylWin32ObjectRelease(&Object->Head);
    }
    SetLastError(Error);
    return Result;
}

// The name becomes a single component of a registry path, so a separator in it would reach a
// different key. 256 characters pass, 257 do not.
bool ValidServiceName(LPCWSTR Name)
{
    if (Name == nullptr || *Name == u'\0') {
        return false;
    }
    std::u16string_view name(Name);
    return name.size() <= MAXIMUM_SERVICE_NAME && name.find_first_of(u"/\\") == std::u16string_view::npos;
}

// Treats an empty string like an absent one, so callers may pass either for a parameter they do
// not use.
bool Given(LPCWSTR Text) { return Text != nullptr && *Text != u'\0'; }

// Writes exactly the type and four-byte size that ReadDword insists on when the service is read
// back.
LSTATUS SetDword(HKEY Key, LPCWSTR Name, DWORD Value)
{
    return RegSetValueExW(Key, Name, 0, REG_DWORD, (const BYTE*)&Value, sizeof(Value));
}

LSTATUS SetString(HKEY Key, LPCWSTR Name, DWORD Type, LPCWSTR Value)
{
    size_t length = std::char_traits<WCHAR>::length(Value);
    // The size is in bytes and counts the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
    return RegSetValueExW(Key, Name, 0, Type, (const BYTE*)Value, (DWORD)((length + 1) * sizeof(WCHAR)));
}

// One request about a service to the kernel host.
NTSTATUS AskHost(HYL_KSOCK_KIND Kind, const std::u16string& Service, HYL_KSOCK_REPLY* Reply)
{
    // Starts from zeros, so the part of Name after the copied text is null. NameLength counts
    // UTF-16 units while the copy counts bytes. There is no length check here: the name must come
    // from a handle, whose name passed ValidServiceName.
    HYL_KSOCK_REQUEST request = {};
    request.Kind = Kind;
    request.NameLength = (ULONG)Service.size();
    std::memcpy(request.Name, Service.data(), Service.size() * sizeof(WCHAR));
    return HylKernelSocketCall(&request, Reply, nullptr, 0);
}

// The service's state as the kernel host knows it; with no host nothing runs.
DWORD CurrentState(const std::u16string& Service)
{
    HYL_KSOCK_REPLY reply;
    // The reply is read only after a successful call, as it is not initialised. Any failed call
    // counts as stopped, and DeleteService then removes the key at once.
    return NT_SUCCESS(AskHost(HylKsockQueryService, Service, &reply)) ? (DWORD)reply.Value : SERVICE_STOPPED;
}

// The type is constant because CreateServiceW registers nothing but kernel drivers. Stop is
// offered only in the running state, so a stop-pending driver reports no accepted controls; the
// remaining fields stay zero.
void FillStatus(DWORD State, LPSERVICE_STATUS Status)
{
    *Status = {};
    Status->dwServiceType = SERVICE_KERNEL_DRIVER;
    Status->dwCurrentState = State;
    Status->dwControlsAccepted = State == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
}

// Keeps null apart from an empty string, because the wide functions do: OpenSCManagerW takes a
// null database name as the active one but refuses an empty one.
std::optional<std::u16string> Wide(LPCSTR Text)
{
    if (Text == nullptr) {
        return std::nullopt;
    }
    return hyl::Utf8ToUtf16(Text);
}

// The pointer borrows from Text. Callers nest it around Wide inside one call expression, where the
// temporary lives until the call returns; keeping the pointer in a variable would leave it
// dangling.
LPCWSTR Pointer(const std::optional<std::u16string>& Text) { return Text ? Text->c_str() : nullptr; }

} // namespace

// Opens the local machine's active database; other machines and databases are not kept.
HYL_PLATFORM_API SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    if (Given(lpMachineName)) {
        std::fprintf(stderr, "hyl: OpenSCManagerW: another machine's service manager is not supported\n");
        return Fail<SC_HANDLE>(nullptr, ERROR_CALL_NOT_IMPLEMENTED, nullptr);
    }
    // An exact, case-sensitive comparison; null selects the active database.
    if (lpDatabaseName != nullptr && std::u16string_view(lpDatabaseName) != SERVICES_ACTIVE_DATABASEW) {
        return Fail<SC_HANDLE>(nullptr, ERROR_INVALID_NAME, nullptr);
    }
    ACCESS_MASK access = MapManagerAccess(dwDesiredAccess);
    // Checked after mapping, so generic rights count by what they contain: for a user other than
    // root GENERIC_READ passes, while GENERIC_WRITE fails on SC_MANAGER_CREATE_SERVICE.
    if (!Administrator() && (access & ~UserManagerAccess) != 0) {
        return Fail<SC_HANDLE>(nullptr, ERROR_ACCESS_DENIED, nullptr);
    }
    return NewHandle(&ManagerType, access, u"");
}

// Registers a kernel driver; other service types, groups, tags, dependencies and accounts are
// not kept on this machine.
HYL_PLATFORM_API SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
    DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
    LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
    LPCWSTR lpPassword)
{
    // This right also stands in for the administrator check: OpenSCManagerW grants it to root
    // only, so no second test is made here.
    ScmObject* manager = Reference(hSCManager, &ManagerType, SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr) {
        return nullptr;
    }
    // Unsupported requests are refused before anything is written, instead of registering a
    // service that lacks part of what was asked. For the tag, a non-null pointer is already a
    // request.
    if (dwServiceType != SERVICE_KERNEL_DRIVER || Given(lpLoadOrderGroup) || lpdwTagId != nullptr
        || Given(lpDependencies) || Given(lpServiceStartName) || Given(lpPassword)) {
        std::fprintf(stderr, "hyl: CreateServiceW: only kernel drivers without group, tag, dependencies or "
                             "account are supported\n");
        return Fail<SC_HANDLE>(manager, ERROR_CALL_NOT_IMPLEMENTED, nullptr);
    }
    if (!ValidServiceName(lpServiceName)) {
        return Fail<SC_HANDLE>(manager, ERROR_INVALID_NAME, nullptr);
    }
    // Both values are unsigned and their constants start at 0, so the upper bound is the whole
    // range check.
    if (dwStartType > SERVICE_DISABLED || dwErrorControl > SERVICE_ERROR_CRITICAL || !Given(lpBinaryPathName)) {
        return Fail<SC_HANDLE>(manager, ERROR_INVALID_PARAMETER, nullptr);
    }
    std::u16string key = HYL_SERVICES_KEY u"\\" + std::u16string(lpServiceName);
    HKEY service;
    DWORD disposition;
    // Creating and looking at the disposition settles in one step whether the name was free, with
    // no gap between a test and the creation.
    LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &service,
        &disposition);
    if (status != ERROR_SUCCESS) {
        return Fail<SC_HANDLE>(manager, status, nullptr);
    }
    // The key was there before, so its values are left alone. They are read only to choose the
    // error: a set DeleteFlag means the old service is still waiting to go.
    if (disposition != REG_CREATED_NEW_KEY) {
        RegCloseKey(service);
        hyl::ServiceConfig config;
        bool marked = hyl::ReadService(lpServiceName, &config) == ERROR_SUCCESS && config.DeleteFlag;
        return Fail<SC_HANDLE>(manager, marked ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS, nullptr);
    }
    status = SetDword(service, u"Type", dwServiceType);
    // Each step runs only if the ones before it succeeded, so status keeps the first error.
    status = status == ERROR_SUCCESS ? SetDword(service, u"Start", dwStartType) : status;
    status = status == ERROR_SUCCESS ? SetDword(service, u"ErrorControl", dwErrorControl) : status;
    status = status == ERROR_SUCCESS ? SetString(service, u"ImagePath", REG_EXPAND_SZ, lpBinaryPathName) : status;
    // Without a display name no value is written, and ReadService then answers with the service
    // name.
    if (status == ERROR_SUCCESS && Given(lpDisplayName)) {
        status = SetString(service, u"DisplayName", REG_SZ, lpDisplayName);
    }
    RegCloseKey(service);
    if (status != ERROR_SUCCESS) {
        hyl::DeleteServiceKey(lpServiceName); // nothing half-written stays behind
        return Fail<SC_HANDLE>(manager, status, nullptr);
    }
    // Released directly rather than through Fail, because NewHandle sets the last error itself. If
    // the handle cannot be made, the registered service still stays in the database.
    HylWin32ObjectRelease(&manager->Head);
    return NewHandle(&ServiceType, MapServiceAccess(dwDesiredAccess), lpServiceName);
}

// Needs a manager handle and an existing key. DeleteFlag is not looked at, so a service marked for
// deletion can still be opened while its key remains.
HYL_PLATFORM_API SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess)
{
    ScmObject* manager = Reference(hSCManager, &ManagerType, SC_MANAGER_CONNECT);
    if (manager == nullptr) {
        return nullptr;
    }
    if (!ValidServiceName(lpServiceName)) {
        return Fail<SC_HANDLE>(manager, ERROR_INVALID_NAME, nullptr);
    }
    hyl::ServiceConfig config;
    // Serves as the existence test; the configuration itself is not used.
    if (hyl::ReadService(lpServiceName, &config) != ERROR_SUCCESS) {
        return Fail<SC_HANDLE>(manager, ERROR_SERVICE_DOES_NOT_EXIST, nullptr);
    }
    ACCESS_MASK access = MapServiceAccess(dwDesiredAccess);
    if (!Administrator() && (access & ~UserServiceAccess) != 0) {
        return Fail<SC_HANDLE>(manager, ERROR_ACCESS_DENIED, nullptr);
    }
    HylWin32ObjectRelease(&manager->Head);
    return NewHandle(&ServiceType, access, lpServiceName);
}

// The kernel host loads the driver now; a driver takes no arguments. With no host running
// there is no kernel to load it into: RPC_S_SERVER_UNAVAILABLE.
HYL_PLATFORM_API BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors)
{
    ScmObject* service = Reference(hService, &ServiceType, SERVICE_START);
    if (service == nullptr) {
        return FALSE;
    }
    // Catches a deletion made through this same handle without asking the host.
    if (service->Deleted) {
        return Fail<BOOL>(service, ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    }
    HYL_KSOCK_REPLY reply;
    // Two results are told apart: the call's status says whether the host answered, and
    // reply.Status is the host's own error code, which is passed on to the caller.
    if (!NT_SUCCESS(AskHost(HylKsockStartService, service->Service, &reply))) {
        return Fail<BOOL>(service, RPC_S_SERVER_UNAVAILABLE, FALSE);
    }
    return reply.Status == ERROR_SUCCESS ? Fail<BOOL>(service, ERROR_SUCCESS, TRUE)
                                         : Fail<BOOL>(service, (DWORD)reply.Status, FALSE);
}

// SERVICE_CONTROL_STOP unloads the driver, once no handle keeps it (stop-pending until then);
// SERVICE_CONTROL_INTERROGATE reports its state. Other controls do not apply to drivers.
HYL_PLATFORM_API BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus)
{
    // Picks the right that the control needs; 0 marks a control that is refused further down,
    // after the handle has been checked.
    DWORD needed = dwControl == SERVICE_CONTROL_STOP ? SERVICE_STOP
        : dwControl == SERVICE_CONTROL_INTERROGATE   ? SERVICE_INTERROGATE
                                                     : 0;
    // Tested before a reference is taken, hence the null object passed to Fail.
    if (lpServiceStatus == nullptr) {
        return Fail<BOOL>(nullptr, ERROR_INVALID_PARAMETER, FALSE);
    }
    ScmObject* service = Reference(hService, &ServiceType, needed);
    if (service == nullptr) {
        return FALSE;
    }
    // Even a refused control fills in the current state. The query comes before Fail, which may
    // free the object that holds the service name.
    if (needed == 0) {
        FillStatus(CurrentState(service->Service), lpServiceStatus);
        return Fail<BOOL>(service, ERROR_INVALID_SERVICE_CONTROL, FALSE);
    }
    if (dwControl == SERVICE_CONTROL_INTERROGATE) {
        DWORD state = CurrentState(service->Service);
        FillStatus(state, lpServiceStatus);
        // A stopped driver makes the call fail, yet the caller's status record is already filled
        // and says stopped.
        return state == SERVICE_STOPPED ? Fail<BOOL>(service, ERROR_SERVICE_NOT_ACTIVE, FALSE)
                                        : Fail<BOOL>(service, ERROR_SUCCESS, TRUE);
    }
    HYL_KSOCK_REPLY reply;
    if (!NT_SUCCESS(AskHost(HylKsockStopService, service->Service, &reply))) {
        // An unanswered request is treated as CurrentState treats it: with no host the driver is
        // not running.
        FillStatus(SERVICE_STOPPED, lpServiceStatus);
        return Fail<BOOL>(service, ERROR_SERVICE_NOT_ACTIVE, FALSE);
    }
    // Value carries the state after the request, which may still be stop-pending, and is copied
    // out even when reply.Status is an error.
    FillStatus((DWORD)reply.Value, lpServiceStatus);
    return reply.Status == ERROR_SUCCESS ? Fail<BOOL>(service, ERROR_SUCCESS, TRUE)
                                         : Fail<BOOL>(service, (DWORD)reply.Status, FALSE);
}

HYL_PLATFORM_API BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus)
{
    if (lpServiceStatus == nullptr) {
        return Fail<BOOL>(nullptr, ERROR_INVALID_PARAMETER, FALSE);
    }
    ScmObject* service = Reference(hService, &ServiceType, SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        return FALSE;
    }
    // With no host this succeeds and reports stopped; the handle's Deleted mark is not consulted.
    FillStatus(CurrentState(service->Service), lpServiceStatus);
    return Fail<BOOL>(service, ERROR_SUCCESS, TRUE);
}

// The record first, then its texts in the machine's code page: the image path as stored, no
// group, no dependencies, no account (a driver runs in the kernel) and the display name.
HYL_PLATFORM_API BOOL QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig, DWORD cbBufSize,
    LPDWORD pcbBytesNeeded)
{
    if (pcbBytesNeeded == nullptr) {
        return Fail<BOOL>(nullptr, ERROR_INVALID_PARAMETER, FALSE);
    }
    ScmObject* service = Reference(hService, &ServiceType, SERVICE_QUERY_CONFIG);
    if (service == nullptr) {
        return FALSE;
    }
    hyl::ServiceConfig config;
    // A key that can no longer be read is reported like a deletion through this handle, since it
    // existed when the handle was opened.
    if (service->Deleted || hyl::ReadService(service->Service, &config) != ERROR_SUCCESS) {
        return Fail<BOOL>(service, ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    }
    // Converted before sizing because the buffer is counted in UTF-8 bytes. A 10-byte image and a
    // 4-byte display name need the record plus 11 + 1 + 2 + 1 + 5 = 20 bytes.
    std::string image = hyl::Utf16ToUtf8(config.ImagePath), display = hyl::Utf16ToUtf8(config.DisplayName);
    // image, group, dependencies (two terminators), account, display name
    DWORD needed = (DWORD)(sizeof(QUERY_SERVICE_CONFIGA) + image.size() + 1 + 1 + 2 + 1 + display.size() + 1);
    *pcbBytesNeeded = needed;
    // The size has already been stored, so a call with a null buffer works as a size query: it
    // fails, but tells the caller how much to allocate.
    if (lpServiceConfig == nullptr || cbBufSize < needed) {
        return Fail<BOOL>(service, ERROR_INSUFFICIENT_BUFFER, FALSE);
    }
    char* text = reinterpret_cast<char*>(lpServiceConfig + 1);
    // Copies one text, adds its terminators, moves the cursor on and returns where the text began.
    // It checks no bounds: the calls below must use the same texts and the same six terminators
    // that were added up in needed.
    auto place = [&text](const std::string& Value, size_t Terminators) {
        char* start = text;
        std::memcpy(text, Value.data(), Value.size());
        std::memset(text + Value.size(), 0, Terminators);
        text += Value.size() + Terminators;
        return start;
    };
    *lpServiceConfig = {};
    lpServiceConfig->dwServiceType = config.Type;
    lpServiceConfig->dwStartType = config.Start;
    lpServiceConfig->dwErrorControl = config.ErrorControl;
    lpServiceConfig->lpBinaryPathName = place(image, 1);
    lpServiceConfig->lpLoadOrderGroup = place("", 1);
    // An empty list of strings takes two terminators, one for the empty string and one for the end
    // of the list.
    lpServiceConfig->lpDependencies = place("", 2);
    lpServiceConfig->lpServiceStartName = place("", 1);
    lpServiceConfig->lpDisplayName = place(display, 1);
    return Fail<BOOL>(service, ERROR_SUCCESS, TRUE);
}

// A stopped service's key goes now; a running one is marked and goes when it stops.
HYL_PLATFORM_API BOOL DeleteService(SC_HANDLE hService)
{
    // DELETE is not among the rights OpenServiceW grants to ordinary users, so only an
    // administrator's handle passes here.
    ScmObject* service = Reference(hService, &ServiceType, DELETE);
    if (service == nullptr) {
        return FALSE;
    }
    hyl::ServiceConfig config;
    // A second deletion is refused, whether the first came through this handle, removed the key or
    // only set the flag.
    if (service->Deleted || hyl::ReadService(service->Service, &config) != ERROR_SUCCESS || config.DeleteFlag) {
        return Fail<BOOL>(service, ERROR_SERVICE_MARKED_FOR_DELETE, FALSE);
    }
    LSTATUS status;
    if (CurrentState(service->Service) == SERVICE_STOPPED) {
        status = hyl::DeleteServiceKey(service->Service);
    } else {
        HKEY key;
        std::u16string path = HYL_SERVICES_KEY u"\\" + service->Service;
        status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key);
        if (status == ERROR_SUCCESS) {
            // ReadService reports this value as DeleteFlag, so CreateServiceW answers that the
            // name is marked for deletion rather than taken.
            status = SetDword(key, u"DeleteFlag", 1);
            RegCloseKey(key);
        }
    }
    if (status != ERROR_SUCCESS) {
        return Fail<BOOL>(service, status, FALSE);
    }
    // Set only after the registry change succeeded. From here on StartServiceW and
    // QueryServiceConfigA refuse this handle, while ControlService still works, so a running
    // driver can be stopped through it.
    service->Deleted = true;
    return Fail<BOOL>(service, ERROR_SUCCESS, TRUE);
}

// References the handle without naming a type, then compares against both records, so a handle of
// some other kind is refused instead of being closed by mistake.
HYL_PLATFORM_API BOOL CloseServiceHandle(SC_HANDLE hSCObject)
{
    HylWin32Object* object = HylWin32HandleReference((HANDLE)hSCObject, nullptr);
    if (object == nullptr || (object->Type != &ManagerType && object->Type != &ServiceType)) {
        if (object != nullptr) {
            HylWin32ObjectRelease(object);
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Drops only the reference taken for the check; CloseHandle then closes the handle itself.
    HylWin32ObjectRelease(object);
    return CloseHandle((HANDLE)hSCObject);
}

HYL_PLATFORM_API SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess)
{
    return OpenSCManagerW(Pointer(Wide(lpMachineName)), Pointer(Wide(lpDatabaseName)), dwDesiredAccess);
}

// Conversion stops at the first terminator, so only the first entry of lpDependencies gets
// through. That is enough, as CreateServiceW refuses any non-empty list.
HYL_PLATFORM_API SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
    DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
    LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName, LPCSTR lpPassword)
{
    return CreateServiceW(hSCManager, Pointer(Wide(lpServiceName)), Pointer(Wide(lpDisplayName)), dwDesiredAccess,
        dwServiceType, dwStartType, dwErrorControl, Pointer(Wide(lpBinaryPathName)), Pointer(Wide(lpLoadOrderGroup)),
        lpdwTagId, Pointer(Wide(lpDependencies)), Pointer(Wide(lpServiceStartName)), Pointer(Wide(lpPassword)));
}

HYL_PLATFORM_API SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess)
{
    // A null name stays null through the conversion and is turned down by ValidServiceName.
    return OpenServiceW(hSCManager, Pointer(Wide(lpServiceName)), dwDesiredAccess);
}

HYL_PLATFORM_API BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors)
{
    // The arguments are dropped instead of converted, because StartServiceW does not read them.
    return StartServiceW(hService, 0, nullptr);
}
