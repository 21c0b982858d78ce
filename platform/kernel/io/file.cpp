// File objects and the requests of callers: open (create packet), device control (fast I/O
// first, then a packet with the method's buffers), cleanup and close.
#include "iop.h"

#include "../private.h"

#include <cstdio>
#include <new>

namespace {

void DeleteFile(PVOID Object);

OBJECT_TYPE FileType = {"File", DeleteFile};
POBJECT_TYPE FileTypePointer = &FileType;

// Sends a create, cleanup or close packet for the file and waits for it.
NTSTATUS SendFilePacket(PFILE_OBJECT File, UCHAR MajorFunction, KPROCESSOR_MODE RequestorMode,
    ACCESS_MASK DesiredAccess, ULONG ShareAccess)
{
    PDEVICE_OBJECT device = IopRelatedDevice(File);
    PIRP irp = IopAllocateIrp(device->StackSize, IopIrpKind::Kernel);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    irp->RequestorMode = RequestorMode;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = MajorFunction;
    stack->FileObject = File;
    IO_SECURITY_CONTEXT security = {nullptr, nullptr, DesiredAccess, 0};
    if (MajorFunction == IRP_MJ_CREATE) {
        stack->Parameters.Create.SecurityContext = &security;
        stack->Parameters.Create.ShareAccess = static_cast<USHORT>(ShareAccess);
    }
    KEVENT event;
    IO_STATUS_BLOCK ioStatus = {};
    return IopCallDriverAndWait(device, irp, &event, &ioStatus);
}

void ReleaseOpen(PDEVICE_OBJECT Device)
{
    {
        std::lock_guard lock(IopLock);
        Device->ReferenceCount--;
        IopDriverOf(Device->DriverObject)->OpenFiles--;
    }
    IopChanged.notify_all();
}

// The last reference: the driver hears the close, then the device loses the open file.
void DeleteFile(PVOID Object)
{
    IopFile* file = static_cast<IopFile*>(Object);
    PDEVICE_OBJECT device = file->File.DeviceObject;
    if (file->Created) {
        IopRequestorScope scope(nullptr, KernelMode);
        SendFilePacket(&file->File, IRP_MJ_CLOSE, KernelMode, 0, 0);
    }
    ReleaseOpen(device);
    ObDereferenceObject(device);
    file->~IopFile();
}

// Work that must run at PASSIVE_LEVEL but is asked for above it (the last reference of a file
// dropped on a completion thread, a handle closed there) runs on one worker thread, in order.
KiOrderedWork& Deferred = *new KiOrderedWork;

// Claims one open of the device, refusing one being set up, deleted or unloaded, and a second
// open of an exclusive device.
NTSTATUS ClaimOpen(PDEVICE_OBJECT Device)
{
    std::lock_guard lock(IopLock);
    // Read once: a driver clears its initializing flag as it finishes setting up, while its device
    // can be found already.
    ULONG flags = __atomic_load_n(&Device->Flags, __ATOMIC_ACQUIRE);
    if ((flags & DO_DEVICE_INITIALIZING) != 0
        || (Device->DeviceObjectExtension->ExtensionFlags & (DOE_DELETE_PENDING | DOE_UNLOAD_PENDING)) != 0
        || IopDriverOf(Device->DriverObject)->UnloadPending) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if ((flags & DO_EXCLUSIVE) != 0 && Device->ReferenceCount != 0) {
        return STATUS_ACCESS_DENIED;
    }
    Device->ReferenceCount++;
    IopDriverOf(Device->DriverObject)->OpenFiles++;
    return STATUS_SUCCESS;
}

// The open file of a process by id, referenced for the caller.
PFILE_OBJECT ReferenceProcessFile(PEPROCESS Process, ULONG64 Id)
{
    std::lock_guard lock(Process->Lock);
    auto found = Process->Files.find(Id);
    if (found == Process->Files.end()) {
        return nullptr;
    }
    ObReferenceObject(found->second);
    return found->second;
}

// Fast I/O: the driver may answer in the caller's thread; FALSE sends a packet instead.
bool TryFastIoDeviceControl(PFILE_OBJECT File, PDEVICE_OBJECT Device, ULONG Code, PVOID Input, ULONG InputLength,
    PVOID Output, ULONG OutputLength, PIO_STATUS_BLOCK IoStatus)
{
    PFAST_IO_DISPATCH fastIo = Device->DriverObject->FastIoDispatch;
    if (fastIo == nullptr || fastIo->SizeOfFastIoDispatch <= offsetof(FAST_IO_DISPATCH, FastIoDeviceControl)
        || fastIo->FastIoDeviceControl == nullptr) {
        return false;
    }
    return fastIo->FastIoDeviceControl(File, TRUE, Input, InputLength, Output, OutputLength, Code, IoStatus, Device);
}

// Builds the packet of a user device-control request with its method's buffers; a status
// when the caller's buffers are out of reach or memory is short.
NTSTATUS BuildUserDeviceControl(PEPROCESS Process, PFILE_OBJECT File, PDEVICE_OBJECT Device, ULONG Code,
    PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength, HYL_IO_COMPLETION* Completion, PIRP* Built)
{
    PIRP irp = IopAllocateIrp(Device->StackSize, IopIrpKind::User);
    if (irp == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IopIrpHeader* header = IopIrpHeaderOf(irp);
    header->Process = Process;
    header->Method = METHOD_FROM_CTL_CODE(Code);
    header->OutputBufferLength = OutputLength;
    header->Completion = Completion;
    irp->RequestorMode = UserMode;
    irp->UserBuffer = Output;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->FileObject = File;
    stack->Parameters.DeviceIoControl.IoControlCode = Code;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputLength;

    NTSTATUS status = STATUS_SUCCESS;
    ULONG systemLength = header->Method == METHOD_BUFFERED && OutputLength > InputLength ? OutputLength : InputLength;
    // The caller's probe for writing: a buffered output the process cannot write fails the
    // request before it is sent, as the copy-back could not reach it.
    if (header->Method == METHOD_BUFFERED && OutputLength > 0) {
        status = IopCheckWritableUser(Process, Output, OutputLength);
    }
    if (header->Method == METHOD_NEITHER) {
        stack->Parameters.DeviceIoControl.Type3InputBuffer = Input;
    } else if (NT_SUCCESS(status) && systemLength > 0) {
        // Charged before it is allocated, so the caller's lengths cost nothing over its quota.
        status = IopChargeQuota(Process, systemLength);
        if (NT_SUCCESS(status)) {
            header->QuotaCharged = systemLength;
            PVOID system = ExAllocatePoolWithTag(NonPagedPoolNx, systemLength, IOP_POOL_TAG);
            if (system == nullptr) {
                status = STATUS_INSUFFICIENT_RESOURCES;
            } else {
                irp->AssociatedIrp.SystemBuffer = system;
                std::memset(system, 0, systemLength);
                status = IopReadUser(Process, system, Input, InputLength);
            }
        }
    }
    if (NT_SUCCESS(status) && (header->Method == METHOD_IN_DIRECT || header->Method == METHOD_OUT_DIRECT)
        && OutputLength > 0) {
        PMDL mdl = IoAllocateMdl(Output, OutputLength, FALSE, FALSE, irp);
        if (mdl == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            __try {
                MmProbeAndLockPages(mdl, UserMode, header->Method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
            } __except (EXCEPTION_EXECUTE_HANDLER) {
                status = GetExceptionCode();
            }
        }
    }
    if (!NT_SUCCESS(status)) {
        if (irp->AssociatedIrp.SystemBuffer != nullptr) {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, IOP_POOL_TAG);
        }
        IopReturnQuota(Process, header->QuotaCharged);
        if (irp->MdlAddress != nullptr) {
            IoFreeMdl(irp->MdlAddress); // never locked: the lock is what failed
        }
        IopFreeIrp(irp);
        return status;
    }
    ObReferenceObject(File);
    ObReferenceObject(Process);
    irp->Tail.Overlay.OriginalFileObject = File;
    *Built = irp;
    return STATUS_SUCCESS;
}

} // namespace

__attribute__((visibility("default"))) POBJECT_TYPE* IoFileObjectType = &FileTypePointer;

PDEVICE_OBJECT IopRelatedDevice(PFILE_OBJECT File) { return IoGetAttachedDevice(File->DeviceObject); }

ACCESS_MASK IopMapGenericAccess(ACCESS_MASK Access)
{
    ACCESS_MASK mapped = Access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (Access & GENERIC_READ) {
        mapped |= FILE_GENERIC_READ;
    }
    if (Access & GENERIC_WRITE) {
        mapped |= FILE_GENERIC_WRITE;
    }
    if (Access & GENERIC_EXECUTE) {
        mapped |= FILE_GENERIC_EXECUTE;
    }
    if (Access & GENERIC_ALL) {
        mapped |= FILE_ALL_ACCESS;
    }
    return mapped;
}

NTSTATUS IopOpenFile(PEPROCESS Process, KPROCESSOR_MODE RequestorMode, std::u16string_view Path,
    ACCESS_MASK DesiredAccess, ULONG ShareAccess, BOOLEAN Synchronous, PFILE_OBJECT* File)
{
    PDEVICE_OBJECT device;
    std::u16string remainder;
    NTSTATUS status = IopLookupDevice(Path, &device, &remainder);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (RequestorMode == UserMode && Process != nullptr) {
        status = IopCheckDeviceAccess(device, Process, DesiredAccess);
    }
    if (NT_SUCCESS(status)) {
        status = ClaimOpen(device);
    }
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(device);
        return status;
    }
    PVOID body = HylObjectCreate(*IoFileObjectType, sizeof(IopFile));
    if (body == nullptr) {
        ReleaseOpen(device);
        ObDereferenceObject(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* file = new (body) IopFile{};
    ACCESS_MASK access = IopMapGenericAccess(DesiredAccess);
    file->Process = Process;
    file->FileName = remainder;
    PFILE_OBJECT object = &file->File;
    object->Type = IO_TYPE_FILE;
    object->Size = sizeof(FILE_OBJECT);
    object->DeviceObject = device; // the file owns the reference taken by the look-up
    object->ReadAccess = (access & FILE_READ_DATA) != 0;
    object->WriteAccess = (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    object->DeleteAccess = (access & DELETE) != 0;
    object->SharedRead = (ShareAccess & FILE_SHARE_READ) != 0;
    object->SharedWrite = (ShareAccess & FILE_SHARE_WRITE) != 0;
    object->SharedDelete = (ShareAccess & FILE_SHARE_DELETE) != 0;
    object->Flags = Synchronous ? FO_SYNCHRONOUS_IO : 0;
    object->FileName.Buffer = file->FileName.data();
    object->FileName.Length = static_cast<USHORT>(file->FileName.size() * sizeof(WCHAR));
    object->FileName.MaximumLength = object->FileName.Length;
    status = IopGuardDriverCall("a create request", [&] {
        return SendFilePacket(object, IRP_MJ_CREATE, RequestorMode, access, ShareAccess);
    });
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(object);
        return status;
    }
    file->Created = true;
    *File = object;
    return STATUS_SUCCESS;
}

void IopCloseFile(PFILE_OBJECT File)
{
    IopGuardDriverCall("a cleanup request", [&] {
        return SendFilePacket(File, IRP_MJ_CLEANUP, ExGetPreviousMode(), 0, 0);
    });
    IopDereferenceFile(File);
}

void IopDereferenceFile(PFILE_OBJECT File)
{
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        ObDereferenceObject(File);
    } else {
        Deferred.Add([File] { ObDereferenceObject(File); });
    }
}

// Opens a device from kernel mode; the caller dereferences the file object when done.
HYL_PLATFORM_API NTSTATUS IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName, ACCESS_MASK DesiredAccess,
    PFILE_OBJECT* FileObject, PDEVICE_OBJECT* DeviceObject)
{
    PAGED_CODE();
    PFILE_OBJECT file;
    NTSTATUS status = IopOpenFile(nullptr, KernelMode, IopString(ObjectName), DesiredAccess, 0, TRUE, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The handle such an open makes is closed at once; the reference stays.
    SendFilePacket(file, IRP_MJ_CLEANUP, KernelMode, 0, 0);
    *FileObject = file;
    *DeviceObject = IopRelatedDevice(file);
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS HylIoOpen(PEPROCESS Process, PCWSTR Path, ACCESS_MASK DesiredAccess,
    ULONG ShareAccess, BOOLEAN Synchronous, ULONG64* File)
{
    IopRequestorScope scope(Process, UserMode);
    {
        std::lock_guard lock(Process->Lock);
        if (Process->Exited) {
            return STATUS_PROCESS_IS_TERMINATING;
        }
    }
    PFILE_OBJECT file;
    NTSTATUS status = IopOpenFile(Process, UserMode, Path, DesiredAccess, ShareAccess, Synchronous, &file);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    bool exited;
    {
        std::lock_guard lock(Process->Lock);
        exited = Process->Exited;
        if (!exited) {
            *File = Process->NextFile;
            Process->NextFile += 4;
            Process->Files.emplace(*File, file);
        }
    }
    if (exited) {
        IopCloseFile(file);
        return STATUS_PROCESS_IS_TERMINATING;
    }
    return STATUS_SUCCESS;
}

namespace {

// A request the driver served, by fast I/O or as a packet.
void CountUserControl(PDEVICE_OBJECT Device)
{
    __atomic_add_fetch(&IopDeviceOf(Device)->UserControls, 1, __ATOMIC_RELAXED);
}

BOOLEAN UserDeviceControl(PEPROCESS Process, ULONG64 File, ULONG IoControlCode, PVOID InputBuffer,
    ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength, HYL_IO_COMPLETION* Completion,
    const HYL_IO_CARRIED* Carried)
{
    IopRequestorScope scope(Process, UserMode);
    IopCarriedScope carried(Process, InputBuffer, InputBufferLength, OutputBuffer, OutputBufferLength, Carried);
    PFILE_OBJECT file = ReferenceProcessFile(Process, File);
    if (file == nullptr) {
        Completion->Routine(Completion, STATUS_INVALID_HANDLE, 0);
        return FALSE;
    }
    ULONG access = ACCESS_FROM_CTL_CODE(IoControlCode);
    if (((access & FILE_READ_ACCESS) != 0 && !file->ReadAccess)
        || ((access & FILE_WRITE_ACCESS) != 0 && !file->WriteAccess)) {
        ObDereferenceObject(file);
        Completion->Routine(Completion, STATUS_ACCESS_DENIED, 0);
        return FALSE;
    }
    PDEVICE_OBJECT device = IopRelatedDevice(file);
    IO_STATUS_BLOCK ioStatus = {};
    bool fast = IopGuardDriverCall("a fast I/O routine", [&] {
        return TryFastIoDeviceControl(file, device, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
            OutputBufferLength, &ioStatus);
    });
    if (fast) {
        CountUserControl(device);
        ObDereferenceObject(file);
        Completion->Routine(Completion, ioStatus.Status, ioStatus.Information);
        return FALSE;
    }
    PIRP irp;
    NTSTATUS status = BuildUserDeviceControl(Process, file, device, IoControlCode, InputBuffer, InputBufferLength,
        OutputBuffer, OutputBufferLength, Completion, &irp);
    ObDereferenceObject(file);
    if (!NT_SUCCESS(status)) {
        Completion->Routine(Completion, status, 0);
        return FALSE;
    }
    CountUserControl(device);
    IopSendingScope sending(irp, OutputBuffer, Carried);
    status = IopGuardDriverCall("a device-control request", [&] { return IoCallDriver(device, irp); });
    return status == STATUS_PENDING;
}

} // namespace

// The process's exit waits while the request is inside the driver; once it has exited, its
// handles are gone.
HYL_PLATFORM_API BOOLEAN HylIoDeviceControl(PEPROCESS Process, ULONG64 File, ULONG IoControlCode,
    PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
    HYL_IO_COMPLETION* Completion, const HYL_IO_CARRIED* Carried)
{
    if (!IopEnterProcessCall(Process)) {
        Completion->Routine(Completion, STATUS_INVALID_HANDLE, 0);
        return FALSE;
    }
    BOOLEAN pending = UserDeviceControl(Process, File, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
        OutputBufferLength, Completion, Carried);
    IopLeaveProcessCall(Process);
    return pending;
}

HYL_PLATFORM_API void HylIoClose(PEPROCESS Process, ULONG64 File)
{
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        ObReferenceObject(Process);
        Deferred.Add([Process, File] {
            HylIoClose(Process, File);
            ObDereferenceObject(Process);
        });
        return;
    }
    IopRequestorScope scope(Process, UserMode);
    PFILE_OBJECT file = nullptr;
    {
        std::lock_guard lock(Process->Lock);
        auto found = Process->Files.find(File);
        if (found != Process->Files.end()) {
            file = found->second;
            Process->Files.erase(found);
        }
    }
    if (file != nullptr) {
        IopCloseFile(file);
    }
}
