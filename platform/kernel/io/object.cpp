// The object namespace of the I/O manager: device names and symbolic links, case-insensitive,
// with \DosDevices\ and \GLOBAL??\ standing for \??\.
#include "iop.h"

#include <string_view>

// Never destroyed: work deferred to PASSIVE_LEVEL may still run while the process exits.
std::mutex& IopLock = *new std::mutex;
std::condition_variable& IopChanged = *new std::condition_variable;

namespace {

// A name is a device or a link to another name.
struct NameEntry {
    PDEVICE_OBJECT Device;
    std::u16string Target;
};

std::map<std::u16string, NameEntry>& Names = *new std::map<std::u16string, NameEntry>; // by canonical name, under IopLock

#define MAXIMUM_LINK_DEPTH 8

bool StartsWith(std::u16string_view Text, std::u16string_view Prefix)
{
    return Text.size() >= Prefix.size() && Text.substr(0, Prefix.size()) == Prefix;
}

NTSTATUS CheckName(std::u16string_view Name)
{
    return Name.size() >= 2 && Name[0] == u'\\' && Name.back() != u'\\' ? STATUS_SUCCESS : STATUS_OBJECT_NAME_INVALID;
}

} // namespace

std::u16string IopCanonicalName(std::u16string_view Name)
{
    std::u16string name(Name);
    for (char16_t& c : name) {
        c = RtlUpcaseUnicodeChar(c);
    }
    for (std::u16string_view alias : {std::u16string_view(u"\\DOSDEVICES\\"), std::u16string_view(u"\\GLOBAL??\\")}) {
        if (StartsWith(name, alias)) {
            name.replace(0, alias.size(), u"\\??\\");
        }
    }
    return name;
}

std::u16string IopString(PCUNICODE_STRING String)
{
    if (String == nullptr || String->Buffer == nullptr) {
        return {};
    }
    return std::u16string(String->Buffer, String->Length / sizeof(WCHAR));
}

NTSTATUS IopLookupDevice(std::u16string_view Path, PDEVICE_OBJECT* Device, std::u16string* Remainder)
{
    if (Path.empty() || Path[0] != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::u16string path(Path);
    std::lock_guard lock(IopLock);
    for (int depth = 0; depth < MAXIMUM_LINK_DEPTH; ++depth) {
        // The longest leading run of whole components that is a name.
        const NameEntry* entry = nullptr;
        size_t end = path.size();
        while (end > 0) {
            auto found = Names.find(IopCanonicalName(std::u16string_view(path).substr(0, end)));
            if (found != Names.end()) {
                entry = &found->second;
                break;
            }
            end = path.rfind(u'\\', end - 1);
            if (end == std::u16string::npos) {
                break;
            }
        }
        if (entry == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        if (entry->Device != nullptr) {
            ObReferenceObject(entry->Device);
            *Device = entry->Device;
            *Remainder = path.substr(end);
            return STATUS_SUCCESS;
        }
        path = entry->Target + path.substr(end);
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

void IopRemoveDeviceName(IopDevice* Device)
{
    if (Device->Name.empty()) {
        return;
    }
    auto found = Names.find(IopCanonicalName(Device->Name));
    if (found != Names.end() && found->second.Device == &Device->Device) {
        Names.erase(found);
    }
    Device->Name.clear();
}

// Inserts a device's name (IopLock held); STATUS_OBJECT_NAME_COLLISION when it is taken.
NTSTATUS IopInsertDeviceName(IopDevice* Device, std::u16string_view Name)
{
    NTSTATUS status = CheckName(Name);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!Names.emplace(IopCanonicalName(Name), NameEntry{&Device->Device, {}}).second) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    Device->Name = Name;
    return STATUS_SUCCESS;
}

// Makes SymbolicLinkName stand for DeviceName; STATUS_OBJECT_NAME_COLLISION when it exists.
HYL_PLATFORM_API NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    PAGED_CODE();
    std::u16string link = IopString(SymbolicLinkName);
    std::u16string target = IopString(DeviceName);
    NTSTATUS status = CheckName(link);
    if (NT_SUCCESS(status)) {
        status = CheckName(target);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard lock(IopLock);
    if (!Names.emplace(IopCanonicalName(link), NameEntry{nullptr, target}).second) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    return STATUS_SUCCESS;
}

// Removes a link; STATUS_OBJECT_NAME_NOT_FOUND when there is none of that name.
HYL_PLATFORM_API NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    PAGED_CODE();
    std::lock_guard lock(IopLock);
    auto found = Names.find(IopCanonicalName(IopString(SymbolicLinkName)));
    if (found == Names.end() || found->second.Device != nullptr) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    Names.erase(found);
    return STATUS_SUCCESS;
}
