// The simulator's driver: each simulated device is a named physical device with the
// simulator's device attached over it, publishing GUID_ACCEL_DEVICE_INTERFACE and answering
// IRP_MN_QUERY_INTERFACE for GUID_ACCEL_INTERFACE with the direct-call interface.
#include "accelp.h"

#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Loads and unloads the simulator's driver and gives each device its stack of two device objects.
// A PnP request enters at the upper object, which fills in the direct-call interface from
// AccelEntryTable or passes the request to the physical object below. Dispatch tells the objects
// apart by their extension, which the control device lacks. A non-null Accel.Driver means the
// driver is loaded, and stacks can be made only then. Accel.Lock is held for short steps and
// released before calls that take it themselves.
#define ACCEL_SERVICE_NAME u"HylAccel"

// The extension of both device objects of a simulated device.
struct AccelStackExtension {
    AccelDevice* Device;
    // TRUE for the lower object, which ends PnP requests, and FALSE for the one attached above,
    // which answers or forwards them.
    BOOLEAN Physical;
};

AccelStackExtension* ExtensionOf(PDEVICE_OBJECT DeviceObject)
{
    return static_cast<AccelStackExtension*>(DeviceObject->DeviceExtension);
}

NTSTATUS Complete(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Opens and closes of the device need nothing of the simulator.
DRIVER_DISPATCH AccelDispatchCreateClose;
NTSTATUS AccelDispatchCreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Information = 0;
    return Complete(Irp, STATUS_SUCCESS);
}

// The interface holds nothing of its own that a reference would keep.
void InterfaceReference(PVOID Context) {}

// The device's answer to a query for the direct-call interface, as the test plan sets it.
NTSTATUS AnswerInterfaceQuery(AccelDevice* Device, PIO_STACK_LOCATION Stack)
{
    auto* interface = reinterpret_cast<PACCEL_INTERFACE>(Stack->Parameters.QueryInterface.Interface);
    // The whole table is copied below, so the buffer must hold a full ACCEL_INTERFACE even when
    // AnswerSize is set smaller.
    if (interface == nullptr || Stack->Parameters.QueryInterface.Size < sizeof(ACCEL_INTERFACE)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(Accel.Lock);
    if (!NT_SUCCESS(Device->AnswerStatus)) {
        return Device->AnswerStatus;
    }
    *interface = AccelEntryTable;
    // These fields must follow the table copy, which overwrites the whole structure.
    interface->Size = Device->AnswerSize;
    interface->Version = Device->AnswerVersion;
    interface->Context = Device;
    interface->InterfaceReference = InterfaceReference;
    interface->InterfaceDereference = InterfaceReference;
    return Device->AnswerStatus;
}

// The simulator's device answers the accelerator's interface and passes every other PnP request
// down; the physical device, and the control device, complete what reaches them as it stands.
DRIVER_DISPATCH AccelDispatchPnp;
NTSTATUS AccelDispatchPnp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    AccelStackExtension* extension = ExtensionOf(DeviceObject);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (extension == nullptr || extension->Physical) {
        // The status the sender put in stays: a query nobody answers comes back as
        // STATUS_NOT_SUPPORTED when HylAccelQueryInterface sent it. It is read before completion,
        // since the IRP may be gone afterwards.
        NTSTATUS status = Irp->IoStatus.Status;
        IoCompleteRequest(Irp, IO_NO_INCREMENT);
        return status;
    }
    if (stack->MinorFunction == IRP_MN_QUERY_INTERFACE && stack->Parameters.QueryInterface.InterfaceType != nullptr
        && *stack->Parameters.QueryInterface.InterfaceType == GUID_ACCEL_INTERFACE) {
        return Complete(Irp, AnswerInterfaceQuery(extension->Device, stack));
    }
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(extension->Device->DeviceObject, Irp);
}

// Serializes loading. Accel.Lock cannot do this, because HylAccelDriverEntry takes it during the
// load.
std::mutex DriverLoadLock;

UNICODE_STRING Counted(std::u16string& Text)
{
    // Lengths are in bytes without a terminator: \Device\HylAccel0 has 17 characters and gives 34.
    // The result borrows Text's storage, so Text must outlive it unchanged.
    USHORT length = static_cast<USHORT>(Text.size() * sizeof(WCHAR));
    return UNICODE_STRING{length, length, Text.data()};
}

} // namespace

// Every device still present goes as in a surprise removal; the calls in progress are let go
// and waited for before the simulator forgets its devices.
static void AccelUnload(PDRIVER_OBJECT DriverObject);

// The simulator's driver entry: the dispatch routines and the control device; devices come from
// the control API.
HYL_PLATFORM_API NTSTATUS HylAccelDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();
    {
        std::lock_guard lock(Accel.Lock);
        if (Accel.Driver != nullptr) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
    }
    // The one step that can fail comes before the driver object is changed, so a failure leaves
    // nothing to undo here.
    NTSTATUS status = AccelCreateControlDevice(DriverObject);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::lock_guard lock(Accel.Lock);
    DriverObject->MajorFunction[IRP_MJ_CREATE] = AccelDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = AccelDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = AccelDispatchCreateClose;
    DriverObject->MajorFunction[IRP_MJ_PNP] = AccelDispatchPnp;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = AccelDispatchControl;
    DriverObject->DriverUnload = AccelUnload;
    // AccelEnsureDriver takes a non-null value as a finished load, so it is set after the dispatch
    // table.
    Accel.Driver = DriverObject;
    return STATUS_SUCCESS;
}

static void AccelUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    std::vector<ULONG> present;
    {
        std::lock_guard lock(Accel.Lock);
        for (auto& device : Accel.Devices) {
            if (device->State != HylAccelRemoved) {
                present.push_back(device->Number);
            }
        }
    }
    // Removal works by number after the lock is released, so no iterator into Accel.Devices is
    // held across it.
    for (ULONG number : present) {
        HylAccelSurpriseRemoveDevice(number);
    }
    AccelDeleteControlDevice();
    std::unique_lock lock(Accel.Lock);
    // Blocks can sit in a device's plans or in the machine's; one left set could hold a call and
    // keep the wait below from ending.
    for (auto& device : Accel.Devices) {
        for (AccelEntryPlan& plan : device->Plans) {
            plan.Blocked = false;
        }
    }
    for (AccelEntryPlan& plan : Accel.Plans) {
        plan.Blocked = false;
    }
    Accel.Changed.notify_all();
    // The wait gives up the lock so that running calls can finish, and returns with it held, so
    // the devices are forgotten with ActiveCalls still at zero.
    Accel.Changed.wait(lock, [] { return Accel.ActiveCalls == 0; });
    AccelForgetDevices();
    Accel.Driver = nullptr;
}

NTSTATUS AccelEnsureDriver()
{
    // Of two callers at once, the second waits here and, if the first load succeeded, finds
    // Accel.Driver set and does not load again.
    std::lock_guard load(DriverLoadLock);
    {
        std::lock_guard lock(Accel.Lock);
        if (Accel.Driver != nullptr) {
            return STATUS_SUCCESS;
        }
    }
    PDRIVER_OBJECT driver;
    return HylIoLoadDriver(ACCEL_SERVICE_NAME, HylAccelDriverEntry, &driver);
}

HYL_PLATFORM_API PDRIVER_OBJECT HylAccelDriverObject()
{
    std::lock_guard lock(Accel.Lock);
    return Accel.Driver;
}

NTSTATUS AccelCreateStack(AccelDevice* Device)
{
    PAGED_CODE();
    std::u16string name = u"\\Device\\HylAccel";
    for (char c : std::to_string(Device->Number)) {
        name += (char16_t)c;
    }
    UNICODE_STRING deviceName = Counted(name);
    PDEVICE_OBJECT physical;
    NTSTATUS status = IoCreateDevice(Accel.Driver, sizeof(AccelStackExtension), &deviceName, FILE_DEVICE_UNKNOWN,
        FILE_DEVICE_SECURE_OPEN, FALSE, &physical);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PDEVICE_OBJECT function;
    status = IoCreateDevice(Accel.Driver, sizeof(AccelStackExtension), nullptr, FILE_DEVICE_UNKNOWN,
        FILE_DEVICE_SECURE_OPEN, FALSE, &function);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(physical);
        return status;
    }
    *ExtensionOf(physical) = {Device, TRUE};
    *ExtensionOf(function) = {Device, FALSE};
    // The extensions are filled before the attach, because the dispatch routine reads them to
    // choose between answering and forwarding.
    IoAttachDeviceToDeviceStack(function, physical);
    physical->Flags &= ~DO_DEVICE_INITIALIZING;
    function->Flags &= ~DO_DEVICE_INITIALIZING;
    UNICODE_STRING link;
    status = IoRegisterDeviceInterface(physical, &GUID_ACCEL_DEVICE_INTERFACE, nullptr, &link);
    if (!NT_SUCCESS(status)) {
        IoDetachDevice(physical);
        IoDeleteDevice(function);
        IoDeleteDevice(physical);
        return status;
    }
    {
        // From here the link's buffer belongs to the device, and AccelDeleteStack frees it. A
        // non-null FunctionDevice tells HylAccelDeviceObject that the stack exists.
        std::lock_guard lock(Accel.Lock);
        Device->DeviceObject = physical;
        Device->FunctionDevice = function;
        Device->InterfaceLink = link;
    }
    // This reads DeviceObject and takes Accel.Lock itself, so it must come after the block above
    // has ended.
    AccelPublishEntity(Device);
    return STATUS_SUCCESS;
}

// How management queries list the device: a PCI instance path with its device number, and "OK"
// while it runs.
void AccelPublishEntity(AccelDevice* Device)
{
    HYL_ACCEL_CONFIG config;
    HYL_ACCEL_DEVICE_STATE state;
    {
        std::lock_guard lock(Accel.Lock);
        config = Device->Config;
        state = Device->State;
    }
    char id[96];
    // A virtual function numbered 3 with PciDevice 0x1234 gets DEV_1234 and ends in \VF3; a
    // PciDevice of zero means the default.
    std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_0000%04X&REV_00\\%s%lu", HYL_ACCEL_PCI_VENDOR,
        config.PciDevice != 0 ? config.PciDevice : HYL_ACCEL_DEFAULT_PCI_DEVICE, HYL_ACCEL_PCI_VENDOR,
        config.VirtualFunction ? "VF" : "PF", (unsigned long)Device->Number);
    std::u16string deviceId(id, id + std::strlen(id));
    HylPnpSetDeviceEntity(Device->DeviceObject, deviceId.c_str(), state == HylAccelRunning ? u"OK" : u"Degraded");
}

void AccelDeleteStack(AccelDevice* Device)
{
    PAGED_CODE();
    IoDetachDevice(Device->DeviceObject);
    IoDeleteDevice(Device->FunctionDevice);
    IoDeleteDevice(Device->DeviceObject);
    RtlFreeUnicodeString(&Device->InterfaceLink);
    std::lock_guard lock(Accel.Lock);
    // Null makes HylAccelDeviceObject report no device, although DeviceObject keeps its old value.
    Device->FunctionDevice = nullptr;
}

// Asks the top of the device's stack for GUID_ACCEL_INTERFACE through IRP_MN_QUERY_INTERFACE.
HYL_PLATFORM_API NTSTATUS HylAccelQueryInterface(ULONG Device, PACCEL_INTERFACE Interface)
{
    PAGED_CODE();
    if (Interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    PDEVICE_OBJECT physical = HylAccelDeviceObject(Device);
    if (physical == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // This takes a reference that the ObDereferenceObject below gives back, whether or not the IRP
    // could be built.
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(physical);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, nullptr, 0, nullptr, &event, &ioStatus);
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    if (irp != nullptr) {
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // The next location is filled because IoCallDriver makes it the current one for the top
        // device.
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
        stack->Parameters.QueryInterface.InterfaceType = &GUID_ACCEL_INTERFACE;
        stack->Parameters.QueryInterface.Size = sizeof(ACCEL_INTERFACE);
        stack->Parameters.QueryInterface.Version = ACCEL_INTERFACE_VERSION;
        stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(Interface);
        status = IoCallDriver(top, irp);
        // The event and ioStatus live on this stack, so the function must not return while the IRP
        // is pending. The I/O manager frees the IRP.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = ioStatus.Status;
        }
    }
    ObDereferenceObject(top);
    return status;
}

HYL_PLATFORM_API PDEVICE_OBJECT HylAccelDeviceObject(ULONG Device)
{
    std::lock_guard lock(Accel.Lock);
    AccelDevice* device = AccelLookupDevice(Device);
    return device != nullptr && device->FunctionDevice != nullptr ? device->DeviceObject : nullptr;
}
