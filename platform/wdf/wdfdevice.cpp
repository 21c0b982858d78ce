// Control devices: the initialisation record, creation, links and the end of initialisation.
#include "fx.h"

// Gathers a control device's settings in a heap record, turns the record into a framework device
// paired with a WDM device object, and later takes that pair apart. The setters write into the
// record alone; WdfDeviceCreate copies the settings over, ties the two objects together through
// the device extension, and consumes the record when it succeeds. Names of symbolic links are kept
// on the device so that FxDeleteDevice can remove them. The calls run in the order allocate, set,
// create, link, finish initialising.
struct WDFDEVICE_INIT {
    FxDriver* Driver;
    std::u16string Sddl;
    std::u16string Name;
    bool HasName;
    bool Exclusive;
    PFN_WDF_IO_IN_CALLER_CONTEXT InCallerContext;
    bool HasRequestAttributes;
    WDF_OBJECT_ATTRIBUTES RequestAttributes;
};

namespace {

// Length counts bytes and the buffer need not end in a null, so the size is taken from Length
// alone: 10 bytes give 5 characters. String must not be null.
std::u16string Text(PCUNICODE_STRING String) { return std::u16string(String->Buffer, String->Length / sizeof(WCHAR)); }

// Borrows the characters instead of copying them, so the result is valid only while Text lives
// unchanged.
UNICODE_STRING Counted(std::u16string& Text)
{
    // The cast loses nothing for strings built by the function Text, whose source length was
    // itself a USHORT count of bytes.
    USHORT length = (USHORT)(Text.size() * sizeof(WCHAR));
    return UNICODE_STRING{length, length, Text.data()};
}

} // namespace

HYL_PLATFORM_API PWDFDEVICE_INIT WdfControlDeviceInitAllocate(WDFDRIVER Driver, PCUNICODE_STRING SDDLString)
{
    PAGED_CODE();
    if (SDDLString == nullptr) {
        return nullptr;
    }
    return new WDFDEVICE_INIT{FxFromHandle<FxDriver>(Driver, FxKind::Driver), Text(SDDLString), {}, false, false,
        nullptr, false, {}};
}

HYL_PLATFORM_API void WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit) { delete DeviceInit; }

HYL_PLATFORM_API NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceName)
{
    PAGED_CODE();
    // Null takes an earlier name away again. A name that is empty but not null still counts as
    // given, and IoCreateDevice then receives a pointer to an empty string.
    DeviceInit->HasName = DeviceName != nullptr;
    DeviceInit->Name = DeviceName != nullptr ? Text(DeviceName) : std::u16string();
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API void WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive)
{
    DeviceInit->Exclusive = IsExclusive != FALSE;
}

HYL_PLATFORM_API void WdfDeviceInitSetIoInCallerContextCallback(PWDFDEVICE_INIT DeviceInit,
    PFN_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext)
{
    DeviceInit->InCallerContext = EvtIoInCallerContext;
}

HYL_PLATFORM_API void WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit,
    PWDF_OBJECT_ATTRIBUTES RequestAttributes)
{
    DeviceInit->HasRequestAttributes = true;
    // The structure is copied, but what its pointers refer to is not; the context type information
    // must outlive the device, which applies these attributes to every request it creates.
    DeviceInit->RequestAttributes = *RequestAttributes;
}

// Creates the control device (FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN) with the SDDL of its
// initialisation record; it stays unopenable until WdfControlFinishInitializing.
HYL_PLATFORM_API NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
    WDFDEVICE* Device)
{
    PAGED_CODE();
    if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The failure returns below leave the record untouched, so the caller still owns it and has to
    // free it.
    PWDFDEVICE_INIT init = *DeviceInit;
    auto* device = new FxDevice;
    NTSTATUS status = FxApplyAttributes(device, DeviceAttributes);
    if (!NT_SUCCESS(status)) {
        delete device;
        return status;
    }
    UNICODE_STRING name = Counted(init->Name);
    PDEVICE_OBJECT wdm;
    // The extension holds a single pointer, the way back from the WDM device to the FxDevice that
    // FxDispatch follows.
    status = IoCreateDevice(init->Driver->Wdm, sizeof(FxDevice*), init->HasName ? &name : nullptr,
        FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, init->Exclusive, &wdm);
    if (!NT_SUCCESS(status)) {
        // A plain delete, so the cleanup and destroy callbacks stored a moment ago do not run for
        // a device the driver never received.
        delete device;
        return status;
    }
    UNICODE_STRING sddl = Counted(init->Sddl);
    HylIoSetDeviceSddl(wdm, &sddl);
    *static_cast<FxDevice**>(wdm->DeviceExtension) = device;
    device->Driver = init->Driver;
    device->Wdm = wdm;
    device->Name = init->Name;
    device->InCallerContext = init->InCallerContext;
    device->HasRequestAttributes = init->HasRequestAttributes;
    device->RequestAttributes = init->RequestAttributes;
    init->Driver->Devices.push_back(device);
    // From here the caller's pointer is cleared, so a later WdfDeviceInitFree on it does nothing.
    delete init;
    *DeviceInit = nullptr;
    *Device = (WDFDEVICE) static_cast<FxObject*>(device);
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName)
{
    PAGED_CODE();
    FxDevice* device = FxFromHandle<FxDevice>(Device, FxKind::Device);
    // A link needs a target name; a device created without one, or with an empty one, is refused.
    if (device->Name.empty()) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    std::u16string link = Text(SymbolicLinkName);
    UNICODE_STRING linkName = Counted(link);
    UNICODE_STRING target = Counted(device->Name);
    NTSTATUS status = IoCreateSymbolicLink(&linkName, &target);
    if (NT_SUCCESS(status)) {
        // Only links that were really made are noted, so deletion does not remove a name that
        // something else owns.
        device->Links.push_back(link);
    }
    return status;
}

// The device may be opened from now on: an open asks its flags as this clears them.
HYL_PLATFORM_API void WdfControlFinishInitializing(WDFDEVICE Device)
{
    __atomic_and_fetch(&FxFromHandle<FxDevice>(Device, FxKind::Device)->Wdm->Flags, ~DO_DEVICE_INITIALIZING,
        __ATOMIC_RELEASE);
}

HYL_PLATFORM_API NTSTATUS WdfDeviceEnqueueRequest(WDFDEVICE Device, WDFREQUEST Request)
{
    // On failure the request is still live and the driver has to complete it.
    return FxPresent(FxFromHandle<FxDevice>(Device, FxKind::Device), FxFromHandle<FxRequest>(Request, FxKind::Request));
}

// The queue goes first, while the device its callbacks may use still exists. The caller has
// already taken the device off the driver's list.
void FxDeleteDevice(FxDevice* Device)
{
    if (Device->DefaultQueue != nullptr) {
        FxDeleteObject(Device->DefaultQueue);
        Device->DefaultQueue = nullptr;
    }
    for (std::u16string& link : Device->Links) {
        UNICODE_STRING name = Counted(link);
        IoDeleteSymbolicLink(&name); // the driver may have deleted it already
    }
    // Read now, because FxDeleteObject frees the structure that holds the pointer.
    PDEVICE_OBJECT wdm = Device->Wdm;
    FxDeleteObject(Device);
    IoDeleteDevice(wdm);
}
