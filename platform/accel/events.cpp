// Device events of the simulated accelerator: a device arrives, is removed (after a query, or
// by surprise), has a removal cancelled, is suspended or restarted with new service handles.
#include "accelp.h"

#include <hyl/pnp.h>

namespace {

// Claims a present device for one event at a time (Lock taken).
NTSTATUS Claim(ULONG Number, AccelDevice** Device)
{
    std::lock_guard lock(Accel.Lock);
    AccelDevice* device = AccelLookupDevice(Number);
    if (device == nullptr || device->State == HylAccelRemoved || device->FunctionDevice == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (device->Changing) {
        return STATUS_DEVICE_NOT_READY;
    }
    device->Changing = true;
    *Device = device;
    return STATUS_SUCCESS;
}

void Release(AccelDevice* Device)
{
    std::lock_guard lock(Accel.Lock);
    Device->Changing = false;
}

// The device is gone: its handles retired, its interface disabled, remove-complete reported
// and its device objects deleted.
void FinishRemoval(AccelDevice* Device)
{
    {
        std::lock_guard lock(Accel.Lock);
        Device->State = HylAccelRemoved;
        AccelRetireServices(Device);
    }
    // Its requests end before anyone hears of the removal.
    AccelStopCompletions(Device);
    Accel.Changed.notify_all();
    IoSetDeviceInterfaceState(&Device->InterfaceLink, FALSE);
    HylPnpRemoveDeviceComplete(Device->DeviceObject);
    AccelDeleteStack(Device);
}

// The device's own event, reported to every file object opened on it; waits until all were told.
void ReportEvent(PDEVICE_OBJECT PhysicalDevice, const GUID& Event)
{
    TARGET_DEVICE_CUSTOM_NOTIFICATION notification = {
        1, offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer), Event, nullptr, -1, {0}};
    IoReportTargetDeviceChange(PhysicalDevice, &notification);
}

} // namespace

HYL_PLATFORM_API NTSTATUS HylAccelAddDevice(const HYL_ACCEL_CONFIG* Config, PULONG Device)
{
    PAGED_CODE();
    if (Config == nullptr || Device == nullptr || Config->VirtualFunction > 1) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = AccelEnsureDriver();
    if (!NT_SUCCESS(status)) {
        return status;
    }
    AccelDevice* device;
    {
        std::lock_guard lock(Accel.Lock);
        device = AccelNewDevice(*Config);
    }
    status = AccelCreateStack(device);
    if (!NT_SUCCESS(status)) {
        std::lock_guard lock(Accel.Lock);
        device->State = HylAccelRemoved;
        AccelRetireServices(device);
        return status;
    }
    status = IoSetDeviceInterfaceState(&device->InterfaceLink, TRUE);
    if (!NT_SUCCESS(status)) {
        FinishRemoval(device);
        return status;
    }
    *Device = device->Number;
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS HylAccelRemoveDevice(ULONG Device)
{
    PAGED_CODE();
    AccelDevice* device;
    NTSTATUS status = Claim(Device, &device);
    if (NT_SUCCESS(status)) {
        status = HylPnpQueryRemoveDevice(device->DeviceObject);
        if (NT_SUCCESS(status)) {
            FinishRemoval(device);
        }
        Release(device);
    }
    return status;
}

HYL_PLATFORM_API NTSTATUS HylAccelSurpriseRemoveDevice(ULONG Device)
{
    PAGED_CODE();
    AccelDevice* device;
    NTSTATUS status = Claim(Device, &device);
    if (NT_SUCCESS(status)) {
        FinishRemoval(device);
        Release(device);
    }
    return status;
}

HYL_PLATFORM_API NTSTATUS HylAccelCancelRemoveDevice(ULONG Device)
{
    PAGED_CODE();
    AccelDevice* device;
    NTSTATUS status = Claim(Device, &device);
    if (NT_SUCCESS(status)) {
        status = HylPnpQueryRemoveDevice(device->DeviceObject);
        if (NT_SUCCESS(status)) {
            HylPnpCancelRemoveDevice(device->DeviceObject);
        }
        Release(device);
    }
    return status;
}

HYL_PLATFORM_API NTSTATUS HylAccelSuspendDevice(ULONG Device)
{
    PAGED_CODE();
    AccelDevice* device;
    NTSTATUS status = Claim(Device, &device);
    if (NT_SUCCESS(status)) {
        {
            std::lock_guard lock(Accel.Lock);
            device->State = HylAccelSuspended;
        }
        AccelPublishEntity(device);
        ReportEvent(device->DeviceObject, GUID_ACCEL_EVENT_SUSPEND);
        Release(device);
    }
    return status;
}

HYL_PLATFORM_API NTSTATUS HylAccelRestartDevice(ULONG Device)
{
    PAGED_CODE();
    AccelDevice* device;
    NTSTATUS status = Claim(Device, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The device's protocol restarts only a suspended device: a running one keeps the handles
    // its users hold.
    bool suspended;
    {
        std::lock_guard lock(Accel.Lock);
        suspended = device->State == HylAccelSuspended;
        if (suspended) {
            AccelRenewServices(device);
            device->State = HylAccelRunning;
        }
    }
    if (suspended) {
        AccelPublishEntity(device);
        AccelStopCompletions(device);
        ReportEvent(device->DeviceObject, GUID_ACCEL_EVENT_RESTART);
    } else {
        status = STATUS_INVALID_DEVICE_STATE;
    }
    Release(device);
    return status;
}
