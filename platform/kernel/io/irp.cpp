// I/O request packets: allocation, IoCallDriver, completion up the stack and the I/O manager's
// final part (buffered copy-back, MDL unlock, telling the caller), and packets built for
// kernel callers.
#include "iop.h"

#include <cstdio>

namespace {

#define IRP_POOL_TAG 0x20707249 // 'Irp '
// Equals none of the METHOD_ codes. A zeroed Method would read as METHOD_BUFFERED, which is 0, so
// a packet whose builder sets no method needs this value to be left out of the copy-back.
#define NO_BUFFERS MAXULONG

constexpr SIZE_T IrpOffset = sizeof(IopIrpHeader);
// The packet sits this far into its pool block, so a multiple of 16 leaves it as aligned as the
// block itself.
static_assert(IrpOffset % 16 == 0);

// Kept per thread, so a packet completed on another thread doesn't match and its output takes the
// checked write.
thread_local PIRP SendingIrp; // the user packet this thread sends down, its probed output and the
thread_local PVOID SendingOutput; // client's room for that output
thread_local const HYL_IO_CARRIED* SendingCarried;

// Unlocking comes first because IoFreeMdl stops the machine on a locked MDL, and because unlocking
// is what writes a driver's changes back to a user range.
void FreeMdls(PIRP Irp)
{
    PMDL mdl = Irp->MdlAddress;
    while (mdl != nullptr) {
        PMDL next = mdl->Next;
        if ((mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
            MmUnlockPages(mdl);
        }
        IoFreeMdl(mdl);
        mdl = next;
    }
    Irp->MdlAddress = nullptr;
}

// Buffered output goes to the caller's buffer unless the request failed outright; completed inside
// its sending, to the client's room for it where it gave one.
void CopyBackSystemBuffer(PIRP Irp, IopIrpHeader* Header)
{
    PVOID system = Irp->AssociatedIrp.SystemBuffer;
    if (system == nullptr) {
        return;
    }
    // NT_ERROR covers only codes from 0xC0000000 up, so a warning such as STATUS_BUFFER_OVERFLOW
    // (0x80000005) still delivers its partial output.
    if (Header->Method == METHOD_BUFFERED && !NT_ERROR(Irp->IoStatus.Status) && Irp->UserBuffer != nullptr) {
        // The driver chooses Information, so it is capped by the caller's buffer: 64 reported for
        // a 16-byte buffer copies 16, 8 reported copies 8.
        SIZE_T length = Irp->IoStatus.Information < Header->OutputBufferLength ? Irp->IoStatus.Information
                                                                                : Header->OutputBufferLength;
        // Both the packet and the buffer must match, since the earlier writability check covers
        // just that pair.
        bool probed = Irp == SendingIrp && Irp->UserBuffer == SendingOutput;
        if (Header->Kind == IopIrpKind::Kernel) {
            std::memcpy(Irp->UserBuffer, system, length);
        } else if (probed && SendingCarried != nullptr && SendingCarried->Room != nullptr) {
            // Reads later in this request must not be served the bytes from before the output.
            IopDropCarried(Header->Process, Irp->UserBuffer, length);
            std::memcpy(SendingCarried->Room, system, length);
            *SendingCarried->Returned = (ULONG)length;
        } else if (!NT_SUCCESS((probed ? IopWriteCheckedUser : IopWriteUser)(Header->Process, Irp->UserBuffer,
                       system, length))) {
            // The request keeps the status its driver gave; the lost output is only logged.
            HylLogUserLine(Header->Process->UserId, "hyl: I/O completion: output buffer %p of process %p is out of reach",
                Irp->UserBuffer, Header->Process->ProcessId);
        }
    }
    ExFreePoolWithTag(system, IOP_POOL_TAG);
    Irp->AssociatedIrp.SystemBuffer = nullptr;
    if (Header->Kind == IopIrpKind::User) {
        IopReturnQuota(Header->Process, Header->QuotaCharged);
    }
}

// The I/O manager's end of a request: buffers back to the caller, the caller told, packet freed.
void FinishIrp(PIRP Irp)
{
    IopIrpHeader* header = IopIrpHeaderOf(Irp);
    // Both steps must precede the telling below: once told, the caller may read or reuse its
    // buffers.
    CopyBackSystemBuffer(Irp, header);
    FreeMdls(Irp);
    if (header->Kind == IopIrpKind::User) {
        header->Completion->Routine(header->Completion, Irp->IoStatus.Status, Irp->IoStatus.Information);
    } else {
        // Filled before the event is set, because IopCallDriverAndWait reads the status block as
        // soon as it wakes.
        if (Irp->UserIosb != nullptr) {
            *Irp->UserIosb = Irp->IoStatus;
        }
        if (Irp->UserEvent != nullptr) {
            KeSetEvent(Irp->UserEvent, IO_NO_INCREMENT, FALSE);
        }
    }
    // Both pointers live in the packet's block, so they are taken out before it is freed. The
    // packet's references on them are dropped last.
    PFILE_OBJECT file = Irp->Tail.Overlay.OriginalFileObject;
    PEPROCESS process = header->Process;
    IopFreeIrp(Irp);
    if (file != nullptr) {
        IopDereferenceFile(file);
    }
    if (process != nullptr) {
        ObDereferenceObject(process);
    }
}

// Copies a kernel caller's input into a new system buffer of at least Size bytes.
bool AllocateSystemBuffer(PIRP Irp, PVOID Input, ULONG InputLength, ULONG Size)
{
    // No buffer is a success too: SystemBuffer stays NULL and the copy-back returns at once.
    if (Size == 0) {
        return true;
    }
    PVOID system = ExAllocatePoolWithTag(NonPagedPoolNx, Size, IOP_POOL_TAG);
    if (system == nullptr) {
        return false;
    }
    if (InputLength > 0) {
        std::memcpy(system, Input, InputLength);
    }
    // Size must not be below InputLength, or this length wraps. With 8 bytes of input and a Size
    // of 32, the last 24 are zeroed, so output the driver reports but never wrote holds no old
    // pool contents.
    std::memset(static_cast<PUCHAR>(system) + InputLength, 0, Size - InputLength);
    Irp->AssociatedIrp.SystemBuffer = system;
    return true;
}

} // namespace

// The previous values are saved so that sends can nest: a packet sent from inside a driver's
// dispatch on this thread hands the outer one its state back when its scope ends.
IopSendingScope::IopSendingScope(PIRP Irp, PVOID Output, const HYL_IO_CARRIED* Carried)
    : SavedIrp(SendingIrp), SavedOutput(SendingOutput), SavedCarried(SendingCarried)
{
    SendingIrp = Irp;
    SendingOutput = Output;
    SendingCarried = Carried;
}

IopSendingScope::~IopSendingScope()
{
    SendingIrp = SavedIrp;
    SendingOutput = SavedOutput;
    SendingCarried = SavedCarried;
}

// One zeroed block holds the header, the IRP and its stack locations. The packet starts one past
// its top location: with StackSize 2, CurrentLocation is 3, two IoCallDriver calls bring it to 2
// and then 1, and a third stops the machine.
PIRP IopAllocateIrp(CCHAR StackSize, IopIrpKind Kind)
{
    SIZE_T size = IrpOffset + sizeof(IRP) + StackSize * sizeof(IO_STACK_LOCATION);
    auto* block = static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPoolNx, size, IRP_POOL_TAG));
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, 0, size);
    auto* header = reinterpret_cast<IopIrpHeader*>(block);
    header->Kind = Kind;
    header->Method = NO_BUFFERS;
    auto* irp = reinterpret_cast<PIRP>(block + IrpOffset);
    irp->Type = IO_TYPE_IRP;
    // Counts the IRP and its locations but not the header in front.
    irp->Size = static_cast<USHORT>(sizeof(IRP) + StackSize * sizeof(IO_STACK_LOCATION));
    irp->StackCount = StackSize;
    irp->CurrentLocation = static_cast<CHAR>(StackSize + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + StackSize;
    InitializeListHead(&irp->ThreadListEntry);
    return irp;
}

// The pool block begins at the header, so that address is freed, not the packet's.
void IopFreeIrp(PIRP Irp) { ExFreePoolWithTag(IopIrpHeaderOf(Irp), IRP_POOL_TAG); }

// For Kernel packets only, as FinishIrp neither fills the status block nor sets the event of a
// User one. The packet may already be freed when IoCallDriver returns, so the final status is read
// from IoStatus.
NTSTATUS IopCallDriverAndWait(PDEVICE_OBJECT Device, PIRP Irp, KEVENT* Event, IO_STATUS_BLOCK* IoStatus)
{
    KeInitializeEvent(Event, NotificationEvent, FALSE);
    Irp->UserEvent = Event;
    Irp->UserIosb = IoStatus;
    NTSTATUS status = IoCallDriver(Device, Irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(Event, Executive, KernelMode, FALSE, nullptr);
        status = IoStatus->Status;
    }
    return status;
}

// Hands the packet to the driver of DeviceObject at the next stack location.
HYL_PLATFORM_API NTSTATUS IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    HylAssertIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
    // Location 1 is the lowest, so there is nothing beneath it to hand to another driver.
    if (Irp->CurrentLocation <= 1) {
        HylBugCheck("NO_MORE_IRP_STACK_LOCATIONS", 0x35, "packet %p has no stack location left for device %p",
            (void*)Irp, (void*)DeviceObject);
    }
    Irp->CurrentLocation--;
    Irp->Tail.Overlay.CurrentStackLocation--;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    stack->DeviceObject = DeviceObject;
    // The sender must have filled in this location's MajorFunction beforehand, through
    // IoGetNextIrpStackLocation. After the call the packet may be gone.
    return DeviceObject->DriverObject->MajorFunction[stack->MajorFunction](DeviceObject, Irp);
}

// Completes the packet at its current location and every location above it.
HYL_PLATFORM_API void IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    HylAssertIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
    // Above StackCount no driver holds the packet: it has either finished its walk up or was never
    // sent.
    if (Irp->CurrentLocation > Irp->StackCount) {
        HylBugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", 0x44, "packet %p completed twice", (void*)Irp);
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        HylBugCheck("MULTIPLE_IRP_COMPLETE_REQUESTS", 0x44, "packet %p completed with STATUS_PENDING", (void*)Irp);
    }
    while (Irp->CurrentLocation <= Irp->StackCount) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
        // Moved up before the routine runs, so the routine sees its own driver's location as the
        // current one, and a later completion resumes from there.
        Irp->CurrentLocation++;
        Irp->Tail.Overlay.CurrentStackLocation++;
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        UCHAR control = stack->Control;
        NTSTATUS status = Irp->IoStatus.Status;
        // A cancelled packet can meet the third condition whatever its status.
        bool invoke = routine != nullptr
            && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS) != 0)
                || (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR) != 0)
                || (Irp->Cancel && (control & SL_INVOKE_ON_CANCEL) != 0));
        // Cleared so that a packet sent down again doesn't inherit this routine or its control
        // flags; what is needed from it was copied out above.
        std::memset(stack, 0, sizeof(*stack));
        if (invoke) {
            // The routine belongs to the sender, one location up. Above the top location that is
            // the packet's creator, which has no device here.
            PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                : nullptr;
            // The routine has taken the packet back and may have freed it, so it is not touched
            // again here. Its owner completes it again to continue the walk.
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED) {
                return;
            }
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            IoMarkIrpPending(Irp);
        }
    }
    FinishIrp(Irp);
}

// A device-control packet from kernel mode with kernel buffers, freed by the I/O manager once
// completed.
HYL_PLATFORM_API PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
    PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
    BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = IopAllocateIrp(DeviceObject->StackSize, IopIrpKind::Kernel);
    if (irp == nullptr) {
        return nullptr;
    }
    IopIrpHeader* header = IopIrpHeaderOf(irp);
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->UserBuffer = OutputBuffer;
    // Filled in one location ahead, the one IoCallDriver steps down to for the first driver.
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    // The method is the low two bits of the code: 0x222006 gives 2, METHOD_OUT_DIRECT.
    header->Method = METHOD_FROM_CTL_CODE(IoControlCode);
    header->OutputBufferLength = OutputBufferLength;
    bool built = true;
    switch (header->Method) {
    case METHOD_BUFFERED:
        // Input and output share one buffer, sized for the larger: 8 bytes in and 32 out take 32.
        built = AllocateSystemBuffer(irp, InputBuffer, InputBufferLength,
            InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength);
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // Holds the input alone, as the output range is reached through the MDL.
        built = AllocateSystemBuffer(irp, InputBuffer, InputBufferLength, InputBufferLength);
        if (built && OutputBufferLength > 0) {
            // Passing the packet links the MDL to it, so FreeMdls finds it at completion as well
            // as in the failure path below.
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            built = mdl != nullptr;
            if (built) {
                MmProbeAndLockPages(mdl, KernelMode,
                    header->Method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
            }
        }
        break;
    default:
        // The driver gets the caller's own pointers, with UserBuffer as the output, and nothing is
        // copied at completion.
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        break;
    }
    // Undone by hand rather than through FinishIrp, which would set the caller's event for a
    // request that was never sent.
    if (!built) {
        if (irp->AssociatedIrp.SystemBuffer != nullptr) {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, IOP_POOL_TAG);
        }
        FreeMdls(irp);
        IopFreeIrp(irp);
        return nullptr;
    }
    return irp;
}

// A packet without buffers for IRP_MJ_PNP; other functions are not built on this platform.
HYL_PLATFORM_API PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject,
    PVOID Buffer, ULONG Length, PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    if (MajorFunction != IRP_MJ_PNP) {
        std::fprintf(stderr, "hyl: IoBuildSynchronousFsdRequest: function 0x%x is not supported\n", MajorFunction);
        return nullptr;
    }
    PIRP irp = IopAllocateIrp(DeviceObject->StackSize, IopIrpKind::Kernel);
    if (irp == nullptr) {
        return nullptr;
    }
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    // Method stays NO_BUFFERS, so completion just reports the status, sets the event and frees the
    // packet.
    IoGetNextIrpStackLocation(irp)->MajorFunction = static_cast<UCHAR>(MajorFunction);
    return irp;
}
