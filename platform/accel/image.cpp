// The simulated accelerator's driver image (HylAccel.sys), which the kernel host loads as a
// service: the simulator's driver with the machine's default devices, as many as the service's
// Parameters value "Devices" (REG_DWORD) says, one when it is absent, each with 4 compression,
// 2 asymmetric and 2 symmetric instances.
#include <hyl/accel.h>

#include <cstdio>
#include <string>

namespace {

constexpr HYL_ACCEL_CONFIG DefaultConfig = {4, 2, 2};

ULONG DefaultDevices(PUNICODE_STRING RegistryPath)
{
    std::u16string path(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    path += u"\\Parameters";
    UNICODE_STRING keyName;
    RtlInitUnicodeString(&keyName, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes))) {
        return 1;
    }
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"Devices");
    alignas(8) UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    auto* value = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    ULONG length;
    NTSTATUS status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, value, sizeof buffer, &length);
    ZwClose(key);
    if (!NT_SUCCESS(status) || value->Type != REG_DWORD || value->DataLength != sizeof(ULONG)) {
        return 1;
    }
    ULONG count;
    std::memcpy(&count, value->Data, sizeof count);
    return count;
}

} // namespace

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    NTSTATUS status = HylAccelDriverEntry(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The driver stays loaded without a default device that cannot be added.
    ULONG count = DefaultDevices(RegistryPath);
    for (ULONG i = 0; i < count; i++) {
        ULONG device;
        status = HylAccelAddDevice(&DefaultConfig, &device);
        if (!NT_SUCCESS(status)) {
            std::fprintf(stderr, "hyl: accelerator: default device %u not added (0x%08X)\n", i, (unsigned)status);
            break;
        }
    }
    return STATUS_SUCCESS;
}
