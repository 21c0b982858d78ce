// A driver of the accelerator tests that calls the simulator's entries once at load: entry 8
// twice and entry 46 on device 0's first symmetric instance, so that a status shows calls.
#include <hyl/accel.h>

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
    ACCEL_INTERFACE table{};
    NTSTATUS status = HylAccelQueryInterface(0, &table);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    USHORT count;
    table.GetNumInstances(&count);
    table.GetNumInstances(&count);
    ACCEL_SERVICE_HANDLE handle;
    status = HylAccelServiceHandle(0, AccelServiceSymmetric, 0, &handle);
    if (NT_SUCCESS(status)) {
        ACCEL_INSTANCE_INFO info;
        table.CryptoInstanceInfo(handle, &info);
    }
    return status;
}
