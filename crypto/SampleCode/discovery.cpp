// Keyprobe's accelerator discovery: the Plug and Play entities the management services list,
// matched against the PCI device identifiers of the accelerator models. Every count is one
// query cycle of its own; nothing is kept from one to the next.
#include "keyprobe.h"

#include <wbemcli.h>

// The order of the rows carries meaning. Each model takes two, the accelerator and then its
// virtual function, so the virtual functions sit at the odd indexes that IsVirtualFunctionPresent
// visits. FirstRowCount favours early rows and LastRowPresent late ones. A new model needs both
// rows and a larger DEVICE_ID_ROWS.
const DeviceIdEntry DeviceIdTable[DEVICE_ID_ROWS] = {
    {u"DEV_0A01", u"Norvex(R) HYL 1100 Accelerator", 150},
    {u"DEV_0A02", u"Norvex(R) HYL 1100 Accelerator Virtual Function", 150},
    {u"DEV_0B22", u"Norvex(R) HYL 2200 Accelerator", 192},
    {u"DEV_0B23", u"Norvex(R) HYL 2200 Accelerator Virtual Function", 192},
    {u"DEV_0C30", u"Norvex(R) HYL 3300 Accelerator", 192},
    {u"DEV_0C31", u"Norvex(R) HYL 3300 Accelerator Virtual Function", 192},
    {u"DEV_0D40", u"Norvex(R) HYL 4400 Accelerator", 192},
    {u"DEV_0D41", u"Norvex(R) HYL 4400 Accelerator Virtual Function", 192},
};

namespace {

const WCHAR DefaultDeviceName[] = u"Unidentified";

// What one query cycle holds until it ends.
typedef struct _WmiQuery {
    // The three pointers are filled in this order and released in reverse; NULL marks a step that
    // was not reached.
    IWbemLocator* locator;
    IWbemServices* services;
    IEnumWbemClassObject* enumerator;
} WmiQuery;

// True with COM up on this thread; on false nothing is left to undo.
bool InitializeCOM()
{
    HRESULT hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        printf("\nERROR: Failed at CoInitializeEx(), while Initializing COM interface.\n");
        return false;
    }
    hr = CoInitializeSecurity(NULL, -1, NULL, NULL, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, NULL,
        EOAC_NONE, NULL);
    if (FAILED(hr)) {
        printf("\nERROR: Failed at CoInitializeSecurity(), while Initializing COM interface.\n");
        // Balances the CoInitializeEx that succeeded, because the caller does not uninitialize
        // after a false.
        CoUninitialize();
        return false;
    }
    return true;
}

// On failure, whatever was already obtained stays in query for CountMatchingDevices to release.
bool ConnectWMI(WmiQuery* query)
{
    HRESULT hr = CoCreateInstance(CLSID_WbemLocator, NULL, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
        (LPVOID*)&query->locator);
    if (FAILED(hr) || query->locator == NULL) {
        printf("\nERROR: Failed at CoCreateInstance(), while connecting to WMI.\n");
        return false;
    }
    // The interface takes BSTRs, which carry their length in front of the text, so a plain literal
    // will not do. The string is freed before the result is checked, so neither outcome leaks it.
    BSTR space = SysAllocString(u"ROOT\\CIMV2");
    hr = query->locator->ConnectServer(space, NULL, NULL, NULL, 0, NULL, NULL, &query->services);
    SysFreeString(space);
    if (FAILED(hr) || query->services == NULL) {
        printf("\nERROR: Failed at ConnectServer(), while connecting to WMI.\n");
        return false;
    }
    // Calls through this proxy run under the caller's identity; without these settings WMI may
    // refuse the query.
    hr = CoSetProxyBlanket(query->services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, NULL, RPC_C_AUTHN_LEVEL_CALL,
        RPC_C_IMP_LEVEL_IMPERSONATE, NULL, EOAC_NONE);
    if (FAILED(hr)) {
        printf("\nERROR: Failed at CoSetProxyBlanket(), while connecting to WMI.\n");
        return false;
    }
    return true;
}

bool WMIquery(WmiQuery* query)
{
    BSTR language = SysAllocString(u"WQL");
    // Asks for all entities without a filter; the matching by identifier happens here, in
    // EntityMatches.
    BSTR text = SysAllocString(u"SELECT * FROM Win32_PnPEntity");
    HRESULT hr = query->services->ExecQuery(language, text, 0, NULL, &query->enumerator);
    SysFreeString(language);
    SysFreeString(text);
    if (FAILED(hr)) {
        printf("\nERROR: Failed at ExecQuery(), while issuing a WMI query.\n");
        return false;
    }
    return true;
}

// A text property; one without a value reads as empty text.
bool PropertyIs(IWbemClassObject* object, const WCHAR* name, bool (*test)(const WCHAR* text, const WCHAR* id),
    const WCHAR* id, bool* matches)
{
    VARIANT value;
    // Makes the VariantClear below valid even when Get fails and writes nothing.
    VariantInit(&value);
    HRESULT hr = object->Get(name, 0, &value, NULL, NULL);
    // Any other type counts as unreadable and leaves *matches untouched.
    bool readable = SUCCEEDED(hr) && (value.vt == VT_NULL || value.vt == VT_BSTR);
    if (readable) {
        const WCHAR* text = value.vt == VT_BSTR && value.bstrVal != NULL ? value.bstrVal : u"";
        *matches = test(text, id);
    }
    // Frees the string that text points to, so the test has to come first.
    VariantClear(&value);
    return readable;
}

// Compares two characters, so any status starting with "OK" passes and an empty one does not. The
// unnamed parameter is there to fit the signature PropertyIs expects.
bool StatusIsOk(const WCHAR* status, const WCHAR*) { return wcsncmp(status, u"OK", 2) == 0; }

// An entity whose properties cannot be read is not counted.
bool EntityMatches(IWbemClassObject* object, const WCHAR* id, bool enabledOnly)
{
    bool matches = false;
    // The status is read just for entities that carry the identifier, and just when enabled ones
    // are wanted.
    if (!PropertyIs(object, u"DeviceID", DeviceIdContains, id, &matches) || !matches || !enabledOnly) {
        return matches;
    }
    // matches is still true from the identifier, so the result of the status test has to overwrite
    // it before it is read on the right.
    return PropertyIs(object, u"Status", StatusIsOk, NULL, &matches) && matches;
}

int CountMatchingEntities(IEnumWbemClassObject* enumerator, const WCHAR* id, bool enabledOnly)
{
    if (enumerator == NULL) {
        printf("\nERROR: Received null Enumerator pointer, while looking for matches with the HYL devices IDs.\n");
        return 0;
    }
    int count = 0;
    for (;;) {
        IWbemClassObject* object = NULL;
        ULONG returned = 0;
        HRESULT hr = enumerator->Next(WBEM_INFINITE, 1, &object, &returned);
        if (FAILED(hr)) {
            printf("\nERROR: Failed at getting the next list item, while looking for matches with the HYL "
                   "devices IDs.\n");
            // Keeps what was counted up to the failure.
            break;
        }
        if (returned == 0 || object == NULL) {
            break;
        }
        count += EntityMatches(object, id, enabledOnly) ? 1 : 0;
        object->Release();
        if (hr == WBEM_S_FALSE) {
            break;
        }
    }
    return count;
}

// One query cycle; a failed step is named after its own message.
int CountMatchingDevices(const WCHAR* id, bool enabledOnly)
{
    const char* looking = enabledOnly ? "enabled HYL devices" : "HYL devices";
    if (!InitializeCOM()) {
        printf("FAILED: While looking for %s at InitializeCOM().\n", looking);
        return 0;
    }
    // Starts with all pointers NULL, which the release checks below rely on after a failed step.
    WmiQuery query = {};
    int count = 0;
    if (!ConnectWMI(&query)) {
        printf("\nFAILED: While looking for %s at ConnectWMI().\n", looking);
    } else if (!WMIquery(&query)) {
        printf("\nFAILED: While looking for %s at WMIquery().\n", looking);
    } else {
        count = CountMatchingEntities(query.enumerator, id, enabledOnly);
    }
    // The interfaces have to be released while COM is still up, so CoUninitialize comes last.
    if (query.enumerator != NULL) {
        query.enumerator->Release();
    }
    if (query.services != NULL) {
        query.services->Release();
    }
    if (query.locator != NULL) {
        query.locator->Release();
    }
    CoUninitialize();
    return count;
}

// The first row with a count above 0 answers; with none, the last row's count does.
int FirstRowCount(int (*count)(const WCHAR* id))
{
    int result = 0;
    for (const DeviceIdEntry& row : DeviceIdTable) {
        result = count(row.deviceId);
        if (result > 0) {
            break;
        }
    }
    return result;
}

// The last row that has a device.
const DeviceIdEntry* LastRowPresent()
{
    const DeviceIdEntry* found = NULL;
    for (const DeviceIdEntry& row : DeviceIdTable) {
        // Runs one query cycle per row with no early exit, since a later row replaces an earlier
        // one. The test is "above 0" because an absent device gives -1.
        if (CountDevicesWithId(row.deviceId) > 0) {
            found = &row;
        }
    }
    return found;
}

} // namespace

// A case-sensitive search anywhere in the text, as the identifier is one part of a longer PCI
// device path.
bool DeviceIdContains(const WCHAR* deviceId, const WCHAR* id) { return wcsstr(deviceId, id) != NULL; }

int CountDevicesWithId(const WCHAR* id)
{
    int count = CountMatchingDevices(id, false);
    // No device and a failed query both come out as -1.
    return count > 0 ? count : -1;
}

// Gives 0, not -1, when nothing matches or the query fails.
int CountEnabledDevicesWithId(const WCHAR* id) { return CountMatchingDevices(id, true); }

const WCHAR* GetDeviceName(void)
{
    const DeviceIdEntry* row = LastRowPresent();
    return row != NULL ? row->displayName : DefaultDeviceName;
}

UINT32 GetMaxThreads(void)
{
    const DeviceIdEntry* row = LastRowPresent();
    return row != NULL ? row->maxThreads : 0;
}

// Counts one row, not the sum: two devices in the first row and one in the third give 2. With no
// device at all the answer is -1, while GetNumberOfEnabledDevices then gives 0.
int GetNumberOfDevices(void) { return FirstRowCount(CountDevicesWithId); }

int GetNumberOfEnabledDevices(void) { return FirstRowCount(CountEnabledDevicesWithId); }

bool IsVirtualFunctionPresent(void)
{
    for (int row = 1; row < DEVICE_ID_ROWS; row += 2) {
        if (CountEnabledDevicesWithId(DeviceIdTable[row].deviceId) > 0) {
            return true;
        }
    }
    return false;
}

// Every figure comes from queries of its own, so a device that appears or goes meanwhile can make
// the lines disagree.
void PrintAcceleratorReport(void)
{
    printf("\n----- HYL Device: %ls", GetDeviceName());
    printf("\n----- Number of Devices: %i", GetNumberOfDevices());
    printf("\n----- Number of enabled Devices: %i", GetNumberOfEnabledDevices());
    // With an enabled virtual function the thread limit is left out and just the closing blank
    // line is printed.
    if (IsVirtualFunctionPresent()) {
        printf("\n\n");
    } else {
        printf("\n----- Max number of threads: %u\n\n", GetMaxThreads());
    }
}
