// Kernel registry API over the machine hive: key handles live in the kernel handle table, so
// ZwClose closes them like any other kernel handle.
#include <wdm.h>

#include <hyl/khandle.h>

#include "hive.h"

#include <cstdio>

using namespace hyl;

namespace {

struct KEY_OBJECT {
    hive::KEYID Key;
};

OBJECT_TYPE KeyObjectType = {"Key", nullptr};

NTSTATUS Unsupported(const char* What)
{
    std::fprintf(stderr, "hyl: registry: %s is not supported\n", What);
    return STATUS_NOT_IMPLEMENTED;
}

std::u16string_view View(PCUNICODE_STRING Name)
{
    return Name == nullptr || Name->Length == 0 ? std::u16string_view()
                                                : std::u16string_view(Name->Buffer, Name->Length / sizeof(WCHAR));
}

// The key behind a handle, when the handle grants the rights needed.
NTSTATUS ReferenceKey(HANDLE KeyHandle, ACCESS_MASK Needed, hive::KEYID* Key)
{
    PVOID object;
    ACCESS_MASK granted;
    NTSTATUS status = HylHandleReference(KeyHandle, &KeyObjectType, &object, &granted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Key = ((KEY_OBJECT*)object)->Key;
    ObDereferenceObject(object);
    return (granted & Needed) == Needed ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
}

// Opens (or creates) the key an OBJECT_ATTRIBUTES names: an absolute \Registry path, or a path
// relative to RootDirectory. Names always compare case-insensitively, as in the registry.
NTSTATUS OpenKeyObject(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
    hive::CREATE Create, bool* Created)
{
    if (KeyHandle == nullptr || ObjectAttributes == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    *KeyHandle = nullptr;
    if (ObjectAttributes->Attributes & OBJ_OPENLINK) {
        return Unsupported("opening a registry link");
    }
    PCUNICODE_STRING name = ObjectAttributes->ObjectName;
    if (name != nullptr && name->Length % sizeof(WCHAR) != 0) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::u16string_view path = View(name);
    hive::KEYID parent = hive::Top;
    NTSTATUS status;
    if (ObjectAttributes->RootDirectory != nullptr) {
        status = ReferenceKey(ObjectAttributes->RootDirectory, 0, &parent);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    } else if (path.empty() || path.front() != u'\\') {
        return STATUS_OBJECT_NAME_INVALID;
    } else {
        path.remove_prefix(1);
    }
    hive::KEYID key;
    status = hive::OpenKey(parent, path, Create, &key, Created);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KEY_OBJECT* object = (KEY_OBJECT*)HylObjectCreate(&KeyObjectType, sizeof(KEY_OBJECT));
    if (object == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    object->Key = key;
    status = HylHandleCreate(object, hive::GrantedKeyAccess(DesiredAccess), KeyHandle);
    ObDereferenceObject(object);
    return status;
}

// Lays a value out as the class asks, the way the kernel does: ResultLength is always the full
// size; STATUS_BUFFER_TOO_SMALL when the fixed part does not fit (nothing written),
// STATUS_BUFFER_OVERFLOW with the fixed part and as much of the rest as fits otherwise.
NTSTATUS FillValueInformation(const hive::VALUE& Value, KEY_VALUE_INFORMATION_CLASS Class, PVOID Buffer,
    ULONG Length, PULONG ResultLength)
{
    struct PIECE {
        ULONG Offset;
        const void* Bytes;
        ULONG Size;
    };
    ULONG nameLength = (ULONG)(Value.Name.size() * sizeof(WCHAR));
    ULONG dataLength = (ULONG)Value.Data.size();
    PIECE name = {0, Value.Name.data(), nameLength};
    PIECE data = {0, Value.Data.data(), dataLength};
    union {
        KEY_VALUE_BASIC_INFORMATION Basic;
        KEY_VALUE_FULL_INFORMATION Full;
        KEY_VALUE_PARTIAL_INFORMATION Partial;
    } header = {};
    ULONG fixed;
    switch (Class) {
    case KeyValueBasicInformation:
        fixed = name.Offset = FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name);
        header.Basic = {0, Value.Type, nameLength, {}};
        data = {name.Offset + nameLength, nullptr, 0};
        break;
    case KeyValueFullInformation:
        fixed = name.Offset = FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name);
        data.Offset = (ULONG)ALIGN_UP_BY(fixed + nameLength, sizeof(ULONG_PTR));
        header.Full = {0, Value.Type, data.Offset, dataLength, nameLength, {}};
        break;
    case KeyValuePartialInformation:
        fixed = data.Offset = FIELD_OFFSET(KEY_VALUE_PARTIAL_INFORMATION, Data);
        header.Partial = {0, Value.Type, dataLength, {}};
        name = {fixed, nullptr, 0};
        break;
    case KeyValueFullInformationAlign64:
    case KeyValuePartialInformationAlign64:
    case KeyValueLayerInformation:
        return Unsupported("this key value information class");
    default:
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = data.Offset + data.Size;
    if (Length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::memcpy(Buffer, &header, fixed);
    for (const PIECE& piece : {name, data}) {
        if (piece.Size != 0 && piece.Offset < Length) {
            std::memcpy((PUCHAR)Buffer + piece.Offset, piece.Bytes, std::min(piece.Size, Length - piece.Offset));
        }
    }
    return Length < *ResultLength ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

} // namespace

// Opens an existing key.
HYL_PLATFORM_API NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes)
{
    HylAssertIrqlAtMost(PASSIVE_LEVEL, __func__);
    return OpenKeyObject(KeyHandle, DesiredAccess, ObjectAttributes, hive::CREATE::None, nullptr);
}

// Opens a key or creates it below an existing parent (missing parents are not created).
HYL_PLATFORM_API NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
    ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition)
{
    HylAssertIrqlAtMost(PASSIVE_LEVEL, __func__);
    if (CreateOptions != REG_OPTION_NON_VOLATILE || (Class != nullptr && Class->Length != 0)) {
        return Unsupported("ZwCreateKey with options or a class");
    }
    bool created = false;
    NTSTATUS status = OpenKeyObject(KeyHandle, DesiredAccess, ObjectAttributes, hive::CREATE::Last, &created);
    if (NT_SUCCESS(status) && Disposition != nullptr) {
        *Disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    }
    return status;
}

// Reads a value as basic, full or partial information, with the kernel's size-probe statuses.
HYL_PLATFORM_API NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
    KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation, ULONG Length,
    PULONG ResultLength)
{
    HylAssertIrqlAtMost(PASSIVE_LEVEL, __func__);
    if (ResultLength == nullptr || (KeyValueInformation == nullptr && Length != 0)) {
        return STATUS_ACCESS_VIOLATION;
    }
    hive::KEYID key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_QUERY_VALUE, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    hive::VALUE value;
    status = hive::QueryValue(key, View(ValueName), &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return FillValueInformation(value, KeyValueInformationClass, KeyValueInformation, Length, ResultLength);
}

// Writes a value of any type as the bytes given; the handle needs KEY_SET_VALUE.
HYL_PLATFORM_API NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type,
    PVOID Data, ULONG DataSize)
{
    HylAssertIrqlAtMost(PASSIVE_LEVEL, __func__);
    if (Data == nullptr && DataSize != 0) {
        return STATUS_ACCESS_VIOLATION;
    }
    hive::KEYID key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return hive::SetValue(key, View(ValueName), Type, (const BYTE*)Data, DataSize);
}

// Deletes a value; the handle needs KEY_SET_VALUE.
HYL_PLATFORM_API NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName)
{
    HylAssertIrqlAtMost(PASSIVE_LEVEL, __func__);
    hive::KEYID key;
    NTSTATUS status = ReferenceKey(KeyHandle, KEY_SET_VALUE, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return hive::DeleteValue(key, View(ValueName));
}
