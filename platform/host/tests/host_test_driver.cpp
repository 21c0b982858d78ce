// The kernel host's test driver, a plain dispatch-routine driver loaded from its image.
#include <ntddk.h>

#include <hyl/kio.h>
#include <usermode_accessors.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host_test_driver.h"
#include "host_test_library.h"

namespace {

// Guards Pending, Exits and the hold state from Holding to HoldWrite. Complete takes no lock, so
// it may be called with this one held.
std::mutex Lock;
std::vector<PIRP> Pending;
std::map<ULONG64, LONG> Exits; // by process id
LONG Loads;
std::u16string DeviceName;
std::u16string LinkName;
// Serves two waits, holders waiting for Released and Release waiting for HoldsEnded, so every
// signal is notify_all and each waiter rechecks its own predicate.
std::condition_variable HoldChanged;
LONG Holding;
// Nothing here sets this back to false, so a hold that arrives after a release passes straight
// through its wait.
bool Released;
LONG HoldsEnded;
// The outcome of the latest finished hold's write to the caller's buffer, kept apart from the
// packet's own status.
NTSTATUS HoldWrite;
PFILE_OBJECT HeldFile; // of another device, kept until unload

// Borrows the text rather than copying it, so the string must outlive the result and stay
// unchanged. Lengths are in bytes without a terminator: the 11 characters of \Device\abc give 22.
UNICODE_STRING Counted(std::u16string& Text)
{
    USHORT length = (USHORT)(Text.size() * sizeof(WCHAR));
    return UNICODE_STRING{length, length, Text.data()};
}

// The packet belongs to the I/O manager once it is completed, so callers must not touch Irp after
// this and can only pass on the returned status.
NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

// Counts exits only and ignores creations. A process id that is used again adds to the same count.
void ProcessNotify(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create)
{
    if (!Create) {
        std::lock_guard lock(Lock);
        Exits[(ULONG64)ProcessId]++;
    }
}

// The requests still pending on a file whose handle is gone end as cancelled.
void CancelPending(PFILE_OBJECT File)
{
    std::vector<PIRP> cancelled;
    {
        std::lock_guard lock(Lock);
        for (auto irp = Pending.begin(); irp != Pending.end();) {
            if (IoGetCurrentIrpStackLocation(*irp)->FileObject == File) {
                cancelled.push_back(*irp);
                irp = Pending.erase(irp);
            } else {
                ++irp;
            }
        }
    }
    // The packets left the list under the lock, so no other caller can find and complete them a
    // second time, and completion itself runs with the lock free.
    for (PIRP irp : cancelled) {
        Complete(irp, STATUS_CANCELLED, 0);
    }
}

// Create and close simply succeed. Pending packets must be ended at cleanup because they keep the
// file object referenced, and close does not come until those references are gone.
NTSTATUS DispatchFile(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack->MajorFunction == IRP_MJ_CLEANUP) {
        CancelPending(stack->FileObject);
    }
    return Complete(Irp, STATUS_SUCCESS, 0);
}

// Held until released, then written into the caller's output buffer, as a long request does
// once it has its answer.
NTSTATUS Hold(PIRP Irp, ULONG InputLength, ULONG OutputLength, bool WritesItself = true)
{
    ULONG milliseconds = 60000;
    // Input shorter than a ULONG leaves the wait at its default of 60000 milliseconds.
    if (InputLength >= sizeof(milliseconds)) {
        std::memcpy(&milliseconds, Irp->AssociatedIrp.SystemBuffer, sizeof(milliseconds));
    }
    {
        std::unique_lock lock(Lock);
        Holding++;
        HoldChanged.notify_all();
        // The wait gives up the lock, so other requests can go on meanwhile. A timeout and a
        // release continue in the same way.
        HoldChanged.wait_for(lock, std::chrono::milliseconds(milliseconds), [] { return Released; });
    }
    UCHAR answer[64];
    std::memset(answer, 0xEE, sizeof(answer));
    // At most 64 bytes are answered: an output length of 16 gives 16, one of 100 gives 64.
    ULONG length = OutputLength < sizeof(answer) ? OutputLength : (ULONG)sizeof(answer);
    NTSTATUS status = STATUS_SUCCESS;
    // The caller's memory may have gone during the wait. A fault here becomes the status that
    // Release reports, while the packet still completes with success.
    __try {
        if (WritesItself) {
            CopyToUser(Irp->UserBuffer, answer, length);
        }
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    std::memcpy(Irp->AssociatedIrp.SystemBuffer, answer, length);
    {
        // The count and the write status change under one lock, so a waiter that sees HoldsEnded
        // rise also sees the matching HoldWrite.
        std::lock_guard lock(Lock);
        Holding--;
        HoldsEnded++;
        HoldWrite = status;
        HoldChanged.notify_all();
    }
    return Complete(Irp, STATUS_SUCCESS, length);
}

void HoldOnWorkItem(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    auto* irp = static_cast<PIRP>(Context);
    // The work item and the lengths are read from the packet before Hold, which completes it. Only
    // the saved item pointer is usable afterwards.
    auto* item = static_cast<PIO_WORKITEM>(irp->Tail.Overlay.DriverContext[0]);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    Hold(irp, stack->Parameters.DeviceIoControl.InputBufferLength, stack->Parameters.DeviceIoControl.OutputBufferLength);
    IoFreeWorkItem(item);
}

NTSTATUS HoldPended(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_WORKITEM item = IoAllocateWorkItem(DeviceObject);
    if (item == nullptr) {
        return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    // Marking and storing the item come before queueing, because the worker may run and complete
    // the packet before this routine returns.
    IoMarkIrpPending(Irp);
    Irp->Tail.Overlay.DriverContext[0] = item;
    IoQueueWorkItem(item, HoldOnWorkItem, DelayedWorkQueue, Irp);
    return STATUS_PENDING;
}

// Lets all holders go, then waits up to 60 seconds for at least one to have ended and returns its
// write status, or STATUS_TIMEOUT if none did.
NTSTATUS Release()
{
    std::unique_lock lock(Lock);
    Released = true;
    HoldChanged.notify_all();
    HoldChanged.wait_for(lock, std::chrono::seconds(60), [] { return HoldsEnded > 0; });
    return HoldsEnded > 0 ? HoldWrite : STATUS_TIMEOUT;
}

NTSTATUS PendUntilClosed(PIRP Irp)
{
    // With the lock held, CancelPending cannot find the packet until it is both marked pending and
    // listed.
    std::lock_guard lock(Lock);
    IoMarkIrpPending(Irp);
    Pending.push_back(Irp);
    return STATUS_PENDING;
}

// Output smaller than the value fails whole, with no partial copy: a ULONG64 needs 8 bytes.
template <typename T> NTSTATUS CompleteWith(PIRP Irp, ULONG OutputLength, T Value)
{
    if (OutputLength < sizeof(T)) {
        return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    std::memcpy(Irp->AssociatedIrp.SystemBuffer, &Value, sizeof(T));
    return Complete(Irp, STATUS_SUCCESS, sizeof(T));
}

NTSTATUS Echo(PIRP Irp, ULONG InputLength, ULONG OutputLength)
{
    if (OutputLength < InputLength) {
        return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    auto* system = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    // Input and output share the system buffer, so the bytes change in place and wrap: 1, 2, 255
    // become 2, 3, 0.
    for (ULONG i = 0; i < InputLength; ++i) {
        system[i] = (UCHAR)(system[i] + 1);
    }
    return Complete(Irp, STATUS_SUCCESS, InputLength);
}

NTSTATUS OpenDevice(PIRP Irp, const WCHAR* Name, ULONG Length)
{
    // The name points into the packet's system buffer, so it must be used before the packet
    // completes. Length is in bytes.
    UNICODE_STRING name = {(USHORT)Length, (USHORT)Length, (PWSTR)Name};
    PFILE_OBJECT file = NULL;
    PDEVICE_OBJECT device = NULL;
    std::lock_guard lock(Lock);
    // Only one file is held at a time, and a second request gets STATUS_DEVICE_BUSY. The check and
    // the store share one lock, so two callers cannot both open. The call returns a referenced
    // file object, which Unload gives back.
    NTSTATUS status = HeldFile != NULL ? STATUS_DEVICE_BUSY : IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file,
        &device);
    if (NT_SUCCESS(status)) {
        HeldFile = file;
    }
    return Complete(Irp, status, 0);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HOST_TEST_ECHO:
    case IOCTL_HOST_TEST_WRITE:
        return Echo(Irp, inLength, outLength);
    case IOCTL_HOST_TEST_ECHO_PENDED:
        // Echo completes the packet before this returns, so the mark must come first. Once marked,
        // the routine must return STATUS_PENDING whatever Echo's result was.
        IoMarkIrpPending(Irp);
        Echo(Irp, inLength, outLength);
        return STATUS_PENDING;
    case IOCTL_HOST_TEST_IDENTITY:
        return CompleteWith(Irp, outLength, (ULONG64)PsGetCurrentProcessId());
    case IOCTL_HOST_TEST_LOCK: {
        // The packet's MDL: the I/O manager unlocks and frees it when the packet completes.
        PMDL mdl = IoAllocateMdl(stack->Parameters.DeviceIoControl.Type3InputBuffer, inLength, FALSE, FALSE, Irp);
        if (mdl == nullptr) {
            return Complete(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        }
        NTSTATUS status = STATUS_SUCCESS;
        __try {
            // The address comes straight from the caller, and this call raises an exception for a
            // bad range instead of returning a status.
            MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            status = GetExceptionCode();
        }
        if (!NT_SUCCESS(status)) {
            return Complete(Irp, status, 0);
        }
        return PendUntilClosed(Irp);
    }
    case IOCTL_HOST_TEST_PEND:
    case IOCTL_HOST_TEST_PEND_DIRECT:
    case IOCTL_HOST_TEST_PEND_OUT_DIRECT:
        return PendUntilClosed(Irp);
    case IOCTL_HOST_TEST_EXITS: {
        ULONG64 pid = 0;
        if (inLength < sizeof(pid)) {
            return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        std::memcpy(&pid, system, sizeof(pid));
        std::lock_guard lock(Lock);
        // An id with no recorded exit gets a fresh zero entry, so the answer is 0 rather than an
        // error.
        return CompleteWith(Irp, outLength, Exits[pid]);
    }
    case IOCTL_HOST_TEST_LOADS:
        return CompleteWith(Irp, outLength, Loads);
    case IOCTL_HOST_TEST_HOLD:
        return Hold(Irp, inLength, outLength);
    case IOCTL_HOST_TEST_HOLD_BUFFERED:
        return Hold(Irp, inLength, outLength, false);
    case IOCTL_HOST_TEST_HOLD_PENDED:
        return HoldPended(DeviceObject, Irp);
    case IOCTL_HOST_TEST_HOLDING: {
        std::lock_guard lock(Lock);
        return CompleteWith(Irp, outLength, Holding);
    }
    case IOCTL_HOST_TEST_RELEASE:
        // Release blocks before completion starts. Its status travels as output data, so a failed
        // write still arrives in a successful packet.
        return CompleteWith(Irp, outLength, Release());
    case IOCTL_HOST_TEST_OPEN_DEVICE:
        return OpenDevice(Irp, (const WCHAR*)system, inLength);
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

void Unload(PDRIVER_OBJECT DriverObject)
{
    if (HeldFile != NULL) {
        ObDereferenceObject(HeldFile);
        HeldFile = NULL;
    }
    PsSetCreateProcessNotifyRoutine(ProcessNotify, TRUE);
    UNICODE_STRING link = Counted(LinkName);
    IoDeleteSymbolicLink(&link);
    // IoDeleteDevice unlinks the device from the driver's list, so the head moves on until the
    // list is empty.
    while (DriverObject->DeviceObject != NULL) {
        IoDeleteDevice(DriverObject->DeviceObject);
    }
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    std::u16string path(RegistryPath->Buffer, RegistryPath->Length / sizeof(WCHAR));
    // Takes what follows the last backslash, so a path ending in \Services\abc gives abc. Device
    // and link are named after the service.
    std::u16string service = path.substr(path.rfind(u'\\') + 1);
    DeviceName = u"\\Device\\" + service;
    LinkName = u"\\DosDevices\\" + service;
    Loads = HostTestLibraryLoad();
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->DriverUnload = Unload;
    UNICODE_STRING name = Counted(DeviceName);
    UNICODE_STRING link = Counted(LinkName);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE,
        &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = IoCreateSymbolicLink(&link, &name);
    if (NT_SUCCESS(status)) {
        status = PsSetCreateProcessNotifyRoutine(ProcessNotify, FALSE);
        // Unload does not run when DriverEntry fails, so each failure path undoes the steps
        // already done, here the link and below the device.
        if (!NT_SUCCESS(status)) {
            IoDeleteSymbolicLink(&link);
        }
    }
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    UNICODE_STRING sddl = RTL_CONSTANT_STRING(HOST_TEST_SDDL);
    // The descriptor is set before the initializing flag is cleared, since the I/O manager refuses
    // opens while that flag is on.
    HylIoSetDeviceSddl(device, &sddl);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
