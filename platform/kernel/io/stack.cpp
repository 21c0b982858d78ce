// Device stacks: attaching a device over another, detaching it, and the device below.
#include "iop.h"

// Attaches over the top of the target's stack; packets sent to the stack reach the new device first.
HYL_PLATFORM_API PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard lock(IopLock);
    PDEVICE_OBJECT top = TargetDevice;
    while (top->AttachedDevice != nullptr) {
        top = top->AttachedDevice;
    }
    if ((top->DeviceObjectExtension->ExtensionFlags & (DOE_DELETE_PENDING | DOE_UNLOAD_PENDING)) != 0) {
        return nullptr;
    }
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    return top;
}

// Detaches the device attached over the target, as its driver does before deleting it.
HYL_PLATFORM_API void IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    std::lock_guard lock(IopLock);
    PDEVICE_OBJECT attached = TargetDevice->AttachedDevice;
    if (attached != nullptr) {
        attached->DeviceObjectExtension->AttachedTo = nullptr;
        TargetDevice->AttachedDevice = nullptr;
    }
}

// The device right below, with a reference the caller drops.
HYL_PLATFORM_API PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard lock(IopLock);
    PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (lower != nullptr) {
        ObReferenceObject(lower);
    }
    return lower;
}
