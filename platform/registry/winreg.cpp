// User-mode registry API over the machine hive. The machine's ANSI code page is UTF-8.
#include <winreg.h>

#include <hyl/unicode.h>

#include "hive.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

using namespace hyl;

namespace {

// Implements the user-mode registry calls as a layer over the hive functions, which hold the keys
// and values. The usual path is to check the arguments, turn the HKEY into a key id and its
// granted rights with Resolve, call the hive, and translate its NTSTATUS with ToWin32. Opening or
// creating a key adds an entry to Handles through NewHandle, and RegCloseKey removes it. Rights
// are fixed when the handle is made and compared with what later calls need. The ANSI calls
// convert names and string data, then share the same helpers as the wide ones.
struct KEY_HANDLE {
    hive::KEYID Key;
    ACCESS_MASK Access;
};

struct PREDEFINED_KEY {
    HKEY Handle;
    hive::KEYID Key;
};
// The roots that Resolve accepts. Other handles in the predefined range are reported as
// unsupported, so serving another root means adding a row here.
const PREDEFINED_KEY PredefinedKeys[] = {
    {HKEY_LOCAL_MACHINE, hive::Machine}, {HKEY_USERS, hive::Users}, {HKEY_CURRENT_USER, hive::CurrentUser}};

// Guards Handles and NextHandle. Resolve copies an entry out under the lock, so the lock is not
// held while the hive works.
std::mutex HandleLock;
std::unordered_map<ULONG_PTR, KEY_HANDLE> Handles;
// Goes up by 4 for each new handle and is not turned back on close, so a closed handle's number
// does not soon come to mean another key.
ULONG_PTR NextHandle = 0x100;

// Tests the whole range of predefined constants, including roots that have no row in
// PredefinedKeys.
bool IsPredefined(HKEY hKey)
{
    return (ULONG_PTR)hKey >= (ULONG_PTR)HKEY_CLASSES_ROOT && (ULONG_PTR)hKey <= (ULONG_PTR)HKEY_DYN_DATA;
}

// Returns the error code so that a caller can report and leave in one statement; the stderr line
// tells which feature a program asked for.
LSTATUS Unsupported(const char* What)
{
    std::fprintf(stderr, "hyl: registry: %s is not supported\n", What);
    return ERROR_CALL_NOT_IMPLEMENTED;
}

// Several hive statuses may share one Win32 code, so the translation cannot be reversed.
LSTATUS ToWin32(NTSTATUS Status)
{
    switch (Status) {
    case STATUS_SUCCESS:
        return ERROR_SUCCESS;
    case STATUS_OBJECT_NAME_NOT_FOUND:
        return ERROR_FILE_NOT_FOUND;
    case STATUS_OBJECT_NAME_INVALID:
        return ERROR_INVALID_NAME;
    case STATUS_ACCESS_DENIED:
    // A refused deletion, such as that of a key with sub-keys, reaches the caller as plain access
    // denied.
    case STATUS_CANNOT_DELETE:
        return ERROR_ACCESS_DENIED;
    case STATUS_KEY_DELETED:
        return ERROR_KEY_DELETED;
    case STATUS_NO_MORE_ENTRIES:
        return ERROR_NO_MORE_ITEMS;
    case STATUS_REGISTRY_IO_FAILED:
        return ERROR_REGISTRY_IO_FAILED;
    // A status without its own case loses its meaning here, so a new hive status that callers must
    // tell apart needs a case above.
    default:
        return ERROR_GEN_FAILURE;
    }
}

// The key and rights behind a handle; predefined roots grant every right.
LSTATUS Resolve(HKEY hKey, ACCESS_MASK Needed, KEY_HANDLE* Handle)
{
    // Predefined roots are constants outside the handle table, so they need neither the lock nor a
    // prior open.
    if (IsPredefined(hKey)) {
        for (const PREDEFINED_KEY& root : PredefinedKeys) {
            if (root.Handle == hKey) {
                *Handle = KEY_HANDLE{root.Key, KEY_ALL_ACCESS};
                return ERROR_SUCCESS;
            }
        }
        return Unsupported("this predefined root");
    }
    std::lock_guard<std::mutex> guard(HandleLock);
    auto found = Handles.find((ULONG_PTR)hKey);
    if (found == Handles.end()) {
        return ERROR_INVALID_HANDLE;
    }
    *Handle = found->second;
    // All needed bits must be present: a KEY_READ handle asked for KEY_SET_VALUE leaves 0 after
    // the mask and is denied. Needed = 0 accepts any open handle, which is how calls check only
    // that the handle exists.
    return (Handle->Access & Needed) == Needed ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// Access is stored as given and later trusted by Resolve, so callers pass the mask that
// CheckKeyAccess produced, not the raw request.
HKEY NewHandle(hive::KEYID Key, ACCESS_MASK Access)
{
    // One lock covers both taking the number and adding the entry, so two threads cannot get the
    // same handle.
    std::lock_guard<std::mutex> guard(HandleLock);
    ULONG_PTR handle = NextHandle;
    NextHandle += 4;
    Handles.emplace(handle, KEY_HANDLE{Key, Access});
    return (HKEY)handle;
}

// Null and an empty string both become an empty view. The view does not own the text, so the
// caller's string must stay alive while it is used.
std::u16string_view View(LPCWSTR Text)
{
    return Text == nullptr ? std::u16string_view() : std::u16string_view(Text);
}

// Treats null as an empty name, just as View does, but returns a string that owns its text.
std::u16string WidenName(LPCSTR Name)
{
    return Name == nullptr ? std::u16string() : Utf8ToUtf16(Name);
}

// These types hold text, which the ANSI calls convert; data of other types passes through as raw
// bytes.
bool IsStringType(DWORD Type)
{
    return Type == REG_SZ || Type == REG_EXPAND_SZ || Type == REG_MULTI_SZ;
}

// Hands out value data the Windows way: the type always, the size always, the data when the
// buffer holds it and ERROR_MORE_DATA with the needed size when it does not.
LSTATUS ReturnData(DWORD Type, const BYTE* Data, DWORD Size, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpType != nullptr) {
        *lpType = Type;
    }
    // Without a size pointer the buffer's length is unknown, so no data is copied. The callers
    // have already refused a data buffer that comes without one.
    if (lpcbData == nullptr) {
        return ERROR_SUCCESS;
    }
    LSTATUS status = ERROR_SUCCESS;
    if (lpData != nullptr) {
        // A short buffer is left untouched, yet the size is still stored below: 4 bytes of data
        // with *lpcbData = 2 gives ERROR_MORE_DATA and sets *lpcbData to 4. A null lpData skips
        // this test and makes the call a plain size query.
        if (*lpcbData < Size) {
            status = ERROR_MORE_DATA;
        } else if (Size != 0) {
            // Size 0 never gets here, because an empty vector may give a null data pointer, which
            // memcpy must not receive.
            std::memcpy(lpData, Data, Size);
        }
    }
    *lpcbData = Size;
    return status;
}

// Copies a name with its terminator into a buffer of *Capacity characters.
LSTATUS ReturnName(const std::u16string& Name, LPWSTR Buffer, LPDWORD Capacity)
{
    // The terminator needs room on the way in but is not counted on the way out: a 3-character
    // name needs *Capacity of at least 4 and leaves 3 there. On failure, unlike ReturnData,
    // neither the buffer nor *Capacity changes, so the caller does not learn the needed size.
    if (Name.size() + 1 > *Capacity) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(Buffer, Name.c_str(), (Name.size() + 1) * sizeof(WCHAR));
    *Capacity = (DWORD)Name.size();
    return ERROR_SUCCESS;
}

// The first half of both query calls: it checks the arguments and fetches the value but fills none
// of the caller's outputs. That lets the ANSI call convert the data before ReturnData measures it.
LSTATUS QueryValue(HKEY hKey, std::u16string_view Name, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
    LPDWORD lpcbData, hive::VALUE* Value)
{
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    KEY_HANDLE handle;
    LSTATUS status = Resolve(hKey, KEY_QUERY_VALUE, &handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return ToWin32(hive::QueryValue(handle.Key, Name, Value));
}

// The common end of both set calls. cbData counts the bytes to store, so text must already be
// UTF-16 by this point.
LSTATUS SetValue(HKEY hKey, std::u16string_view Name, DWORD Type, const BYTE* lpData, DWORD cbData)
{
    KEY_HANDLE handle;
    LSTATUS status = Resolve(hKey, KEY_SET_VALUE, &handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return ToWin32(hive::SetValue(handle.Key, Name, Type, lpData, cbData));
}

} // namespace

// Opens a sub-key (or a new handle to the key itself for an empty name) with the asked rights.
HYL_PLATFORM_API LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    if (phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    if (ulOptions != 0) {
        return Unsupported("RegOpenKeyExW with options");
    }
    KEY_HANDLE parent;
    // Needed is 0 because the rights of the parent handle do not limit the new one; only
    // samDesired is examined.
    LSTATUS status = Resolve(hKey, 0, &parent);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    ACCESS_MASK access = 0;
    hive::KEYID key;
    // access receives the mask that the new handle will carry. A refused request ends the call
    // before the key is looked up.
    status = ToWin32(hive::CheckKeyAccess(samDesired, &access));
    if (status == ERROR_SUCCESS) {
        status = ToWin32(hive::OpenKey(parent.Key, View(lpSubKey), hive::CREATE::None, &key, nullptr));
    }
    if (status == ERROR_SUCCESS) {
        *phkResult = NewHandle(key, access);
    }
    return status;
}

// RegOpenKeyExW with an ANSI sub-key name.
HYL_PLATFORM_API LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    std::u16string subKey = WidenName(lpSubKey);
    // subKey owns the converted text and lives until the call returns. Null is passed on as null,
    // so the wide call alone decides what it means.
    return RegOpenKeyExW(hKey, lpSubKey == nullptr ? nullptr : subKey.c_str(), ulOptions, samDesired, phkResult);
}

// Opens a sub-key, creating it and every missing key above it; tells which happened.
HYL_PLATFORM_API LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
    REGSAM samDesired, struct _SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition)
{
    // A null sub-key is refused here, while RegOpenKeyExW takes it as the key itself.
    if (lpSubKey == nullptr || phkResult == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *phkResult = nullptr;
    if (dwOptions != REG_OPTION_NON_VOLATILE) {
        return Unsupported("RegCreateKeyExW with options other than REG_OPTION_NON_VOLATILE");
    }
    // An empty class string counts as no class and is accepted.
    if ((lpClass != nullptr && *lpClass != u'\0') || lpSecurityAttributes != nullptr) {
        return Unsupported("RegCreateKeyExW with a class or security attributes");
    }
    KEY_HANDLE parent;
    LSTATUS status = Resolve(hKey, 0, &parent);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    ACCESS_MASK access = 0;
    hive::KEYID key;
    bool created = false;
    // The rights are checked before OpenKey so that a refused request does not leave newly created
    // keys behind.
    status = ToWin32(hive::CheckKeyAccess(samDesired, &access));
    if (status == ERROR_SUCCESS) {
        status = ToWin32(hive::OpenKey(parent.Key, lpSubKey, hive::CREATE::All, &key, &created));
    }
    if (status == ERROR_SUCCESS) {
        *phkResult = NewHandle(key, access);
        // The disposition is written only on success; after an error the caller's variable keeps
        // its old value.
        if (lpdwDisposition != nullptr) {
            *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
    }
    return status;
}

// Closes a handle; closing a predefined root does nothing and succeeds.
HYL_PLATFORM_API LSTATUS RegCloseKey(HKEY hKey)
{
    if (IsPredefined(hKey)) {
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(HandleLock);
    // erase returns how many entries it removed, so closing the same handle twice gives
    // ERROR_INVALID_HANDLE the second time. Only the table entry goes; the key stays in the hive.
    return Handles.erase((ULONG_PTR)hKey) == 1 ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Every write is already durable when it returns, so flushing only checks the handle.
HYL_PLATFORM_API LSTATUS RegFlushKey(HKEY hKey)
{
    KEY_HANDLE handle;
    return Resolve(hKey, 0, &handle);
}

// Deletes a sub-key with its values; a key that still has sub-keys is refused (access denied).
HYL_PLATFORM_API LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    if (lpSubKey == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    KEY_HANDLE parent;
    LSTATUS status = Resolve(hKey, 0, &parent);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    hive::KEYID key;
    // This gives a hive key id, not an HKEY, so there is no handle to close on the paths below.
    status = ToWin32(hive::OpenKey(parent.Key, lpSubKey, hive::CREATE::None, &key, nullptr));
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return ToWin32(hive::DeleteKey(key));
}

// Reads a value's type, size and data; any of the three may be left out.
HYL_PLATFORM_API LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
    LPBYTE lpData, LPDWORD lpcbData)
{
    hive::VALUE value;
    LSTATUS status = QueryValue(hKey, View(lpValueName), lpReserved, lpType, lpData, lpcbData, &value);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return ReturnData(value.Type, value.Data.data(), (DWORD)value.Data.size(), lpType, lpData, lpcbData);
}

// RegQueryValueExW with an ANSI name; string data comes back converted to ANSI.
HYL_PLATFORM_API LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
    LPBYTE lpData, LPDWORD lpcbData)
{
    hive::VALUE value;
    // The temporary string from WidenName lives until the end of this statement, which covers the
    // whole use of the view made from it.
    LSTATUS status = QueryValue(hKey, WidenName(lpValueName), lpReserved, lpType, lpData, lpcbData, &value);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (IsStringType(value.Type)) {
        // Conversion comes before ReturnData so that the size reported, even for a size-only
        // query, counts UTF-8 bytes: the letter A takes 2 bytes in the hive and 1 here.
        std::string narrow = Utf16ToUtf8(hive::Utf16Of(value.Data));
        return ReturnData(value.Type, (const BYTE*)narrow.data(), (DWORD)narrow.size(), lpType, lpData, lpcbData);
    }
    return ReturnData(value.Type, value.Data.data(), (DWORD)value.Data.size(), lpType, lpData, lpcbData);
}

// Writes a value of any type as the bytes given; the handle needs KEY_SET_VALUE.
HYL_PLATFORM_API LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
    const BYTE* lpData, DWORD cbData)
{
    // Null data with a size of 0 is allowed and sets a value with no data.
    if (lpData == nullptr && cbData != 0) {
        return ERROR_NOACCESS;
    }
    return SetValue(hKey, View(lpValueName), dwType, lpData, cbData);
}

// RegSetValueExW with an ANSI name; string data is converted from ANSI.
HYL_PLATFORM_API LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
    const BYTE* lpData, DWORD cbData)
{
    if (lpData == nullptr && cbData != 0) {
        return ERROR_NOACCESS;
    }
    std::u16string name = WidenName(lpValueName);
    if (!IsStringType(dwType)) {
        return SetValue(hKey, name, dwType, lpData, cbData);
    }
    // The explicit length keeps embedded nulls in the view, which REG_MULTI_SZ uses to separate
    // its strings.
    std::u16string wide = Utf8ToUtf16(std::string_view((const char*)lpData, cbData));
    // The hive takes a size in bytes, so 4 UTF-16 units are passed as 8.
    return SetValue(hKey, name, dwType, (const BYTE*)wide.data(), (DWORD)(wide.size() * 2));
}

// Deletes a value; the handle needs KEY_SET_VALUE.
HYL_PLATFORM_API LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    KEY_HANDLE handle;
    LSTATUS status = Resolve(hKey, KEY_SET_VALUE, &handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return ToWin32(hive::DeleteValue(handle.Key, View(lpValueName)));
}

// The name of the sub-key at an index, in name order; ERROR_NO_MORE_ITEMS past the last.
HYL_PLATFORM_API LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
    LPWSTR lpClass, LPDWORD lpcchClass, struct _FILETIME* lpftLastWriteTime)
{
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (lpftLastWriteTime != nullptr) {
        return Unsupported("RegEnumKeyExW with a last write time");
    }
    KEY_HANDLE handle;
    LSTATUS status = Resolve(hKey, KEY_ENUMERATE_SUB_KEYS, &handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    std::u16string name;
    // An index is only a position in the current name order, so adding or deleting sub-keys
    // between calls can make a loop skip or repeat names.
    status = ToWin32(hive::EnumKey(handle.Key, dwIndex, &name));
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = ReturnName(name, lpName, lpcchName);
    // Keys have no class, so an empty string is returned. It still needs room for its terminator:
    // *lpcchClass = 0 gives ERROR_MORE_DATA although the name has already been written.
    if (status == ERROR_SUCCESS && lpClass != nullptr && lpcchClass != nullptr) {
        std::u16string noClass;
        status = ReturnName(noClass, lpClass, lpcchClass);
    }
    return status;
}

// The name, type and data of the value at an index, in the order values were first set.
HYL_PLATFORM_API LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
    LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData)
{
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    KEY_HANDLE handle;
    LSTATUS status = Resolve(hKey, KEY_QUERY_VALUE, &handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    hive::VALUE value;
    status = ToWin32(hive::EnumValue(handle.Key, dwIndex, &value));
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // The name goes first, and if it does not fit, type and data stay untouched. Once it fits,
    // *lpcchValueName holds the name's length instead of the buffer's capacity, so the caller must
    // set it again before the next call, even when the data then gives ERROR_MORE_DATA.
    status = ReturnName(value.Name, lpValueName, lpcchValueName);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return ReturnData(value.Type, value.Data.data(), (DWORD)value.Data.size(), lpType, lpData, lpcbData);
}

// Counts and longest lengths of a key's sub-keys and values; keys have no class here.
HYL_PLATFORM_API LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
    LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
    LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
    struct _FILETIME* lpftLastWriteTime)
{
    if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (lpcbSecurityDescriptor != nullptr || lpftLastWriteTime != nullptr) {
        return Unsupported("RegQueryInfoKeyW with a security descriptor size or last write time");
    }
    KEY_HANDLE handle;
    LSTATUS status = Resolve(hKey, KEY_QUERY_VALUE, &handle);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    hive::KEY_INFO info;
    status = ToWin32(hive::QueryKey(handle.Key, &info));
    if (status != ERROR_SUCCESS) {
        return status;
    }
    if (lpClass != nullptr) {
        std::u16string noClass;
        // A class buffer without room for the terminator sets ERROR_MORE_DATA but does not stop
        // the call: the counts below are still filled in, and the error is returned at the end.
        status = ReturnName(noClass, lpClass, lpcchClass);
    } else if (lpcchClass != nullptr) {
        *lpcchClass = 0;
    }
    // Pairs each optional output with its answer so that one loop does the null checks. The
    // longest class length is 0 because keys have no class.
    const std::pair<LPDWORD, DWORD> answers[] = {{lpcSubKeys, info.SubKeys}, {lpcbMaxSubKeyLen, info.MaxSubKeyLen},
        {lpcbMaxClassLen, 0}, {lpcValues, info.Values}, {lpcbMaxValueNameLen, info.MaxValueNameLen},
        {lpcbMaxValueLen, info.MaxValueLen}};
    for (const auto& [out, answer] : answers) {
        if (out != nullptr) {
            *out = answer;
        }
    }
    return status;
}
