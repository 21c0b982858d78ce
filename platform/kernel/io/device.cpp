// Device objects: creation with name, type, characteristics and exclusivity, deletion, stacks.
#include "iop.h"

#include <hyl/pnp.h>

#include <new>

namespace {

// The object was built with placement new in IoCreateDevice, so its C++ members are ended by an
// explicit destructor call; the storage itself is not released here.
void DeleteDevice(PVOID Object) { static_cast<IopDevice*>(Object)->~IopDevice(); }

OBJECT_TYPE DeviceType = {"Device", DeleteDevice};
POBJECT_TYPE DeviceTypePointer = &DeviceType;

// The driver's extension follows the IopDevice in the same allocation, at an offset rounded up to
// 16. Were IopDevice 200 bytes long, the extension would start at 208.
constexpr SIZE_T ExtensionOffset = ALIGN_UP_BY(sizeof(IopDevice), 16);

} // namespace

__attribute__((visibility("default"))) POBJECT_TYPE* IoDeviceObjectType = &DeviceTypePointer;

// Creates a device of the driver; it cannot be opened until DO_DEVICE_INITIALIZING is cleared.
HYL_PLATFORM_API NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
    PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
    PDEVICE_OBJECT* DeviceObject)
{
    PAGED_CODE();
    PVOID body = HylObjectCreate(*IoDeviceObjectType, ExtensionOffset + DeviceExtensionSize);
    if (body == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* device = new (body) IopDevice{};
    PDEVICE_OBJECT object = &device->Device;
    object->Type = IO_TYPE_DEVICE;
    object->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    object->DriverObject = DriverObject;
    // ClaimOpen reads both flags: the first refuses every open, the second refuses an open while
    // ReferenceCount is not zero.
    object->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    object->Characteristics = DeviceCharacteristics;
    // A size of zero gives a null extension, not a pointer just past the device.
    object->DeviceExtension = DeviceExtensionSize > 0 ? static_cast<PUCHAR>(body) + ExtensionOffset : nullptr;
    object->DeviceType = DeviceType;
    object->StackSize = 1;
    object->DeviceObjectExtension = &device->Extension;
    device->Extension.DeviceObject = object;
    {
        std::lock_guard lock(IopLock);
        if (DeviceName != nullptr) {
            NTSTATUS status = IopInsertDeviceName(device, IopString(DeviceName));
            if (!NT_SUCCESS(status)) {
                // The device is not on the driver's list yet, so dropping the creation reference
                // is enough to undo it. The caller's DeviceObject stays unwritten.
                ObDereferenceObject(object);
                return status;
            }
        }
        // New devices go to the head, so the list runs from newest to oldest.
        object->NextDevice = DriverObject->DeviceObject;
        DriverObject->DeviceObject = object;
    }
    *DeviceObject = object;
    return STATUS_SUCCESS;
}

// Takes the device's name away and refuses new opens; the object lives while files and
// references hold it.
HYL_PLATFORM_API void IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();
    IopDevice* device = IopDeviceOf(DeviceObject);
    HylPnpSetDeviceEntity(DeviceObject, nullptr, nullptr);
    {
        std::lock_guard lock(IopLock);
        // ClaimOpen tests this flag under the same lock, so an open is either counted before this
        // point or refused.
        device->Extension.ExtensionFlags |= DOE_DELETE_PENDING;
        IopRemoveDeviceName(device);
        // link addresses the pointer that leads to a device, so the head needs no special case.
        // With A, B, C and B deleted, the walk stops at A's NextDevice, which then becomes C.
        PDEVICE_OBJECT* link = &DeviceObject->DriverObject->DeviceObject;
        while (*link != nullptr && *link != DeviceObject) {
            link = &(*link)->NextDevice;
        }
        if (*link == DeviceObject) {
            *link = DeviceObject->NextDevice;
        }
        DeviceObject->NextDevice = nullptr;
    }
    // Drops the creation reference. An open file keeps the one from its look-up, so DeleteDevice
    // can run much later, from DeleteFile.
    ObDereferenceObject(DeviceObject);
}

// Climbs to the top of the stack, or returns the device itself when nothing is attached. No
// reference is taken, so the caller needs another guarantee that the result stays alive.
HYL_PLATFORM_API PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard lock(IopLock);
    while (DeviceObject->AttachedDevice != nullptr) {
        DeviceObject = DeviceObject->AttachedDevice;
    }
    return DeviceObject;
}

HYL_PLATFORM_API PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard lock(IopLock);
    while (DeviceObject->AttachedDevice != nullptr) {
        DeviceObject = DeviceObject->AttachedDevice;
    }
    // Taken before the lock is released, so there is no gap between finding the top device and
    // holding it. The caller must dereference it.
    ObReferenceObject(DeviceObject);
    return DeviceObject;
}

HYL_PLATFORM_API void HylIoSetDeviceSddl(PDEVICE_OBJECT DeviceObject, PCUNICODE_STRING Sddl)
{
    std::lock_guard lock(IopLock);
    IopDeviceOf(DeviceObject)->Sddl = IopString(Sddl);
}

HYL_PLATFORM_API void HylIoQueryDriverDevices(PDRIVER_OBJECT Driver,
    void (*Callback)(const HYL_IO_DEVICE_INFO* Device, PVOID Context), PVOID Context)
{
    std::lock_guard lock(IopLock);
    for (PDEVICE_OBJECT device = Driver->DeviceObject; device != nullptr; device = device->NextDevice) {
        HYL_IO_DEVICE_INFO info = {};
        const std::u16string& name = IopDeviceOf(device)->Name;
        // The strict comparison leaves room for the terminator, which the copy includes. A name
        // that does not fit is reported as empty, not cut short.
        if (name.size() < HYL_IO_MAX_DEVICE_NAME) {
            std::memcpy(info.Name, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        }
        // CountUserControl adds to this without IopLock, hence the atomic read.
        info.Controls = __atomic_load_n(&IopDeviceOf(device)->UserControls, __ATOMIC_RELAXED);
        info.OpenFiles = device->ReferenceCount;
        // Runs with IopLock held, so a slow callback holds up opens and device changes. The info
        // is a local of this turn; the callback must copy what it wants to keep.
        Callback(&info, Context);
    }
}
