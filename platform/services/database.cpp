// The service database: one key per service under SYSTEM\CurrentControlSet\Services.
#include <hyl/services.h>

#include <cstring>

namespace hyl {

namespace {

std::u16string ServiceKeyPath(std::u16string_view Name) { return HYL_SERVICES_KEY u"\\" + std::u16string(Name); }

// Falls back to Default unless the value exists, is a REG_DWORD and fills exactly four bytes, so a
// mistyped value counts as missing.
DWORD ReadDword(HKEY Key, LPCWSTR Name, DWORD Default)
{
    DWORD value;
    DWORD type;
    DWORD size = sizeof(value);
    if (RegQueryValueExW(Key, Name, nullptr, &type, (LPBYTE)&value, &size) != ERROR_SUCCESS || type != REG_DWORD
        || size != sizeof(value)) {
        return Default;
    }
    return value;
}

// Asks for the type and byte size first, then reads into a buffer of that size. On false, *Value
// keeps its old content.
bool ReadString(HKEY Key, LPCWSTR Name, std::u16string* Value)
{
    DWORD type;
    DWORD size = 0;
    if (RegQueryValueExW(Key, Name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS
        || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    // Read as bytes: an odd last byte is dropped, not laid over the text's terminator.
    std::vector<BYTE> data(size);
    if (RegQueryValueExW(Key, Name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) {
        return false;
    }
    std::u16string text(size / sizeof(WCHAR), u'\0');
    if (!text.empty()) {
        std::memcpy(text.data(), data.data(), text.size() * sizeof(WCHAR));
    }
    // Cuts at the first terminator, stored or not: "ab" saved with its null reads as 6 bytes, 3
    // units, and ends up 2 long.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    *Value = text;
    return true;
}

// Collects the names until the first enumeration error, whether that is the end of the list or a
// real failure.
std::vector<std::u16string> SubkeyNames(HKEY Key)
{
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Reset every round: the call takes the buffer's capacity here and returns the name's
        // length without terminator.
        DWORD length = 256;
        if (RegEnumKeyExW(Key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            return names;
        }
        names.emplace_back(name, length);
    }
}

// Deletes depth first, since RegDeleteKeyW refuses a key that still has subkeys. A failure stops
// the walk, and children already deleted stay deleted.
LSTATUS DeleteTree(HKEY Parent, const std::u16string& Name)
{
    HKEY key;
    LSTATUS status = RegOpenKeyExW(Parent, Name.c_str(), 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    // The names are gathered before the first deletion because removing a subkey shifts the
    // indexes that enumeration uses.
    for (const std::u16string& child : SubkeyNames(key)) {
        status = DeleteTree(key, child);
        if (status != ERROR_SUCCESS) {
            RegCloseKey(key);
            return status;
        }
    }
    RegCloseKey(key);
    return RegDeleteKeyW(Parent, Name.c_str());
}

} // namespace

// A kernel driver without ImagePath is System32\drivers\<name>.sys, as the system assumes.
LSTATUS ReadService(std::u16string_view Name, ServiceConfig* Config)
{
    HKEY key;
    // Whatever the reason the key fails to open, callers see a service that does not exist.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ServiceKeyPath(Name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return ERROR_SERVICE_DOES_NOT_EXIST;
    }
    Config->Type = ReadDword(key, u"Type", 0);
    Config->Start = ReadDword(key, u"Start", SERVICE_DEMAND_START);
    Config->ErrorControl = ReadDword(key, u"ErrorControl", SERVICE_ERROR_NORMAL);
    Config->DeleteFlag = ReadDword(key, u"DeleteFlag", 0) != 0;
    if (!ReadString(key, u"DisplayName", &Config->DisplayName)) {
        Config->DisplayName = Name;
    }
    // Only a missing or non-string value gets the default path; one stored as an empty string
    // stays empty.
    if (!ReadString(key, u"ImagePath", &Config->ImagePath)) {
        Config->ImagePath = u"System32\\drivers\\" + std::u16string(Name) + u".sys";
    }
    RegCloseKey(key);
    return ERROR_SUCCESS;
}

// Lists every subkey name without reading the services' values; an empty result also stands for a
// key that could not be opened.
std::vector<std::u16string> ServiceNames()
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, HYL_SERVICES_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return {};
    }
    std::vector<std::u16string> names = SubkeyNames(key);
    RegCloseKey(key);
    return names;
}

// Opens the parent key because DeleteTree removes a key by name from its parent, along with
// everything below it.
LSTATUS DeleteServiceKey(std::u16string_view Name)
{
    HKEY services;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, HYL_SERVICES_KEY, 0, KEY_ALL_ACCESS, &services);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    status = DeleteTree(services, std::u16string(Name));
    RegCloseKey(services);
    return status;
}

} // namespace hyl
