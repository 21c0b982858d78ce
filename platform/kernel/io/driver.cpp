// Driver objects: load (DriverEntry) and unload once no file is open on the driver's devices.
#include "iop.h"

#include <cstdio>
#include <new>

namespace {

// Matches the placement new in HylIoLoadDriver: only the destructor runs here, which ends the
// strings that DriverName and ServiceKeyName point into.
void DeleteDriver(PVOID Object) { static_cast<IopDriver*>(Object)->~IopDriver(); }

OBJECT_TYPE DriverType = {"Driver", DeleteDriver};
POBJECT_TYPE DriverTypePointer = &DriverType;

// What a driver does not handle fails as an invalid request.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the constant because the packet must not be read after its completion.
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Borrows the text's buffer, so the string must outlive the result and not change. Lengths are in
// bytes without the terminator: six characters give 12.
UNICODE_STRING CountedString(std::u16string& Text)
{
    USHORT length = static_cast<USHORT>(Text.size() * sizeof(WCHAR));
    return UNICODE_STRING{length, length, Text.data()};
}

// Deletes the devices a driver left behind.
void DeleteRemainingDevices(PDRIVER_OBJECT Driver)
{
    for (;;) {
        PDEVICE_OBJECT device;
        {
            // The lock covers only the read of the head, as IoDeleteDevice takes it again. That
            // call unlinks the device, so each turn finds the next one until the list is empty.
            std::lock_guard lock(IopLock);
            device = Driver->DeviceObject;
        }
        if (device == nullptr) {
            return;
        }
        std::fprintf(stderr, "hyl: driver %s left device %p behind; deleting it\n",
            std::string(Driver->DriverName.Buffer, Driver->DriverName.Buffer + Driver->DriverName.Length / 2).c_str(),
            (void*)device);
        IoDeleteDevice(device);
    }
}

} // namespace

__attribute__((visibility("default"))) POBJECT_TYPE* IoDriverObjectType = &DriverTypePointer;

HYL_PLATFORM_API NTSTATUS HylIoLoadDriver(PCWSTR ServiceName, PDRIVER_INITIALIZE DriverEntry,
    PDRIVER_OBJECT* DriverObject)
{
    PVOID body = HylObjectCreate(*IoDriverObjectType, sizeof(IopDriver));
    if (body == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* driver = new (body) IopDriver{};
    driver->Service = ServiceName;
    driver->Name = u"\\Driver\\" + driver->Service;
    std::u16string registryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + driver->Service;
    PDRIVER_OBJECT object = &driver->Driver;
    object->Type = IO_TYPE_DRIVER;
    object->Size = sizeof(DRIVER_OBJECT);
    object->DriverExtension = &driver->Extension;
    object->DriverName = CountedString(driver->Name);
    object->DriverInit = DriverEntry;
    driver->Extension.DriverObject = object;
    driver->Extension.ServiceKeyName = CountedString(driver->Service);
    // Filled in before DriverEntry, which replaces the entries it handles. A driver that leaves
    // the create entry alone therefore fails every open.
    for (PDRIVER_DISPATCH& dispatch : object->MajorFunction) {
        dispatch = InvalidDeviceRequest;
    }
    // Points into a local string, so the path is valid only during DriverEntry; a driver that
    // needs it later must copy it.
    UNICODE_STRING path = CountedString(registryPath);
    NTSTATUS status;
    {
        IopRequestorScope scope(nullptr, KernelMode);
        status = IopGuardDriverCall("DriverEntry", [&] { return DriverEntry(object, &path); });
    }
    if (!NT_SUCCESS(status)) {
        // DriverUnload is not called after a failed entry; this routine takes its place, and runs
        // while the remaining devices still exist.
        if (driver->EntryFailure != nullptr) {
            IopRequestorScope scope(nullptr, KernelMode);
            IopGuardDriverCall("the framework's clean-up", [&] {
                driver->EntryFailure(object);
                return 0;
            });
        }
        DeleteRemainingDevices(object);
        ObDereferenceObject(object);
        return status;
    }
    *DriverObject = object;
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS HylIoUnloadDriver(PDRIVER_OBJECT DriverObject)
{
    // Checked before anything is marked, so a refused unload leaves the driver open for use.
    if (DriverObject->DriverUnload == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    IopDriver* driver = IopDriverOf(DriverObject);
    {
        std::unique_lock lock(IopLock);
        // ClaimOpen checks this under the same lock, so from here OpenFiles can only fall. It also
        // covers a device created after the loop below has marked the present ones.
        driver->UnloadPending = true;
        for (PDEVICE_OBJECT device = DriverObject->DeviceObject; device != nullptr; device = device->NextDevice) {
            device->DeviceObjectExtension->ExtensionFlags |= DOE_UNLOAD_PENDING;
        }
        // Waits without a time limit. ReleaseOpen lowers the count and notifies, so with two files
        // open the second release lets the unload go on.
        IopChanged.wait(lock, [driver] { return driver->OpenFiles == 0; });
    }
    {
        IopRequestorScope scope(nullptr, KernelMode);
        IopGuardDriverCall("the unload routine", [&] {
            DriverObject->DriverUnload(DriverObject);
            return 0;
        });
    }
    {
        // The image stays until the last work item of its devices has returned.
        std::unique_lock lock(IopLock);
        // Waiting after the unload routine also covers work items which that routine queued
        // itself.
        IopChanged.wait(lock, [driver] { return driver->WorkItems == 0; });
    }
    // Comes after the wait so that no work item loses its device while running. Devices the unload
    // routine deleted are already off the list.
    DeleteRemainingDevices(DriverObject);
    ObDereferenceObject(DriverObject);
    return STATUS_SUCCESS;
}

// HylIoLoadDriver looks at the routine only once DriverEntry has failed, so it must be set from
// within DriverEntry to have an effect there.
HYL_PLATFORM_API void HylIoSetEntryFailureRoutine(PDRIVER_OBJECT DriverObject, PDRIVER_UNLOAD Routine)
{
    IopDriverOf(DriverObject)->EntryFailure = Routine;
}
