// The test driver: a plain dispatch-routine driver over the I/O manager.
#include <ntddk.h>
#include <usermode_accessors.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "test_driver.h"

namespace {

// Implements a driver whose control codes each try one way of moving data or finishing a request:
// buffered, direct, raw user addresses, queued, blocked inside dispatch, or fast I/O.
// TestDriverEntry resets the shared state, fills the dispatch tables and creates two devices.
// Requests finish through Complete, except fast calls and those parked in PendingIrps, which wait
// for TestDriverReleasePending or a reread request. TestDriverReleaseInside wakes the blocked
// ones, and callers watch progress through the counters in State.
TEST_DRIVER_STATE State;
// Guards PendingIrps and ReleaseInside, and is the mutex that InsideReleased waits with.
std::mutex PendingLock;
std::vector<PIRP> PendingIrps;
std::condition_variable InsideReleased;
// Stays true once set, so later IOCTL_TEST_INSIDE requests do not block until TestDriverEntry
// resets it.
bool ReleaseInside = false;
// The driver object keeps a pointer to this table, so it needs static storage.
FAST_IO_DISPATCH FastIo;

UNICODE_STRING TestName = RTL_CONSTANT_STRING(u"\\Device\\HylIoTest");
UNICODE_STRING TestLink = RTL_CONSTANT_STRING(u"\\DosDevices\\HylIoTest");
UNICODE_STRING ExclusiveName = RTL_CONSTANT_STRING(u"\\Device\\HylIoExclusive");
UNICODE_STRING ExclusiveLink = RTL_CONSTANT_STRING(u"\\DosDevices\\HylIoExclusive");

NTSTATUS Complete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the parameter, since the IRP may no longer exist after completion.
    return Status;
}

void PlusOne(PUCHAR Buffer, ULONG Length)
{
    for (ULONG i = 0; i < Length; ++i) {
        // The cast makes 0xFF wrap to 0.
        Buffer[i] = (UCHAR)(Buffer[i] + 1);
    }
}

// Writes Seed plus their offset into the bytes of the first and last pages of a locked range.
ULONG FillEndPages(PMDL Mdl, UCHAR Seed)
{
    auto* out = (PUCHAR)MmGetSystemAddressForMdlSafe(Mdl, NormalPagePriority);
    ULONG length = MmGetMdlByteCount(Mdl);
    // Offset of the last page's start within the range; the virtual addresses serve for arithmetic
    // only. With 4096-byte pages, a range starting 0x100 into a page and 0x2000 long ends at
    // 0x20FF, so last is 0x2000 - 0x100 = 0x1F00.
    ULONG last = (ULONG)((PUCHAR)PAGE_ALIGN((PUCHAR)MmGetMdlVirtualAddress(Mdl) + length - 1)
        - (PUCHAR)MmGetMdlVirtualAddress(Mdl));
    ULONG written = 0;
    for (ULONG i = 0; i < length; ++i) {
        // In that example the first 0xF00 and last 0x100 bytes are written, 4096 in all. If the
        // range lies in one page, last can wrap to a huge value, but the first test then covers
        // every byte.
        if (i < PAGE_SIZE - MmGetMdlByteOffset(Mdl) || i >= last) {
            out[i] = (UCHAR)(Seed + i);
            ++written;
        }
    }
    return written;
}

NTSTATUS DispatchFile(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    // Asserts that the IRQL is low enough to touch pageable memory.
    PAGED_CODE();
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
    case IRP_MJ_CREATE: {
        InterlockedIncrement(&State.Creates);
        PUNICODE_STRING name = &IoGetCurrentIrpStackLocation(Irp)->FileObject->FileName;
        // Takes at most 31 characters so the terminator lands at index 31 or below; a 40-character
        // name is cut short.
        size_t length = name->Length / sizeof(WCHAR) < 31 ? name->Length / sizeof(WCHAR) : 31;
        std::memcpy(State.FileName, name->Buffer, length * sizeof(WCHAR));
        State.FileName[length] = 0;
        break;
    }
    case IRP_MJ_CLEANUP:
        InterlockedIncrement(&State.Cleanups);
        break;
    // TestDriverEntry routes only create, cleanup and close here, so what remains is a close.
    default:
        InterlockedIncrement(&State.Closes);
        break;
    }
    return Complete(Irp, STATUS_SUCCESS, 0);
}

// Fills the user buffer a record names; every user address is reached through the accessors.
NTSTATUS FillRecordBuffer(PIO_STACK_LOCATION Stack)
{
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        TEST_RECORD record;
        PVOID input = Stack->Parameters.DeviceIoControl.Type3InputBuffer;
        // The probes and copies raise an exception on a bad address, which the handler turns into
        // the request's status.
        ProbeForRead(input, sizeof(record), 1);
        // The record is copied once and only the copy is used, so the address and length that are
        // probed are the ones written to, even if user memory changes meanwhile.
        CopyFromUser(&record, input, sizeof(record));
        PVOID target = (PVOID)record.Address;
        ProbeForWrite(target, record.Length, 1);
        std::vector<UCHAR> fill(record.Length, record.Pattern);
        CopyToUser(target, fill.data(), fill.size());
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

// Locks one range for modify access in the caller's mode; NULL when the probe faults.
PMDL LockUser(PVOID Address, ULONG Length)
{
    PMDL mdl = IoAllocateMdl(Address, Length, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        return NULL;
    }
    __try {
        // Reports failure by raising, not by a return value. Nothing is locked in that case, so
        // the handler frees the MDL without unlocking it. On success the caller must unlock and
        // then free.
        MmProbeAndLockPages(mdl, UserMode, IoModifyAccess);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        IoFreeMdl(mdl);
        mdl = NULL;
    }
    return mdl;
}

NTSTATUS OverlapRequest(PIO_STACK_LOCATION Stack)
{
    auto* request = (PUCHAR)Stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PMDL whole = LockUser(request, TEST_OVERLAP_SIZE);
    // Covers the tail of the same buffer, so its pages are locked a second time; each lock needs
    // its own unlock.
    PMDL reply = LockUser(request + TEST_OVERLAP_REPLY, TEST_OVERLAP_SIZE - TEST_OVERLAP_REPLY);
    NTSTATUS status = whole != NULL && reply != NULL ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    if (NT_SUCCESS(status)) {
        auto* wholeView = (PUCHAR)MmGetSystemAddressForMdlSafe(whole, NormalPagePriority | MdlMappingNoExecute);
        auto* replyView = (PUCHAR)MmGetSystemAddressForMdlSafe(reply, NormalPagePriority | MdlMappingNoExecute);
        ULONG word = 0x5A5A5A5A;
        // Writes near the start through the first mapping, while the loop fills the tail through
        // the second, so the caller sees both sets of writes in one buffer.
        std::memcpy(wholeView + 4, &word, sizeof(word));
        for (ULONG i = 0; i < TEST_OVERLAP_SIZE - TEST_OVERLAP_REPLY; ++i) {
            replyView[i] = (UCHAR)(0xC0 ^ i);
        }
    }
    // Runs on failure too, when perhaps only one of the two ranges was locked.
    for (PMDL mdl : {whole, reply}) {
        if (mdl != NULL) {
            MmUnlockPages(mdl);
            IoFreeMdl(mdl);
        }
    }
    return status;
}

NTSTATUS DescribePages(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PVOID input = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    PMDL mdl = IoAllocateMdl(input, stack->Parameters.DeviceIoControl.InputBufferLength, FALSE, FALSE, NULL);
    if (mdl == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        MmProbeAndLockPages(mdl, UserMode, IoReadAccess);
        PVOID system = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority);
        // Collected while the pages are still locked: the number of pages spanned, whether the
        // first frame number matches the page of the system mapping, and the offset into the first
        // page. Two bytes starting at offset 4095 would span two pages.
        ULONG64 answer[3] = {ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(mdl), MmGetMdlByteCount(mdl)),
            (MmGetMdlPfnArray(mdl)[0] << PAGE_SHIFT) == (ULONG_PTR)PAGE_ALIGN(system), MmGetMdlByteOffset(mdl)};
        // Must come before the output is written, because that write can fault and the handler's
        // path only frees the MDL.
        MmUnlockPages(mdl);
        ProbeForWrite(Irp->UserBuffer, sizeof(answer), 1);
        CopyToUser(Irp->UserBuffer, answer, sizeof(answer));
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    IoFreeMdl(mdl);
    return status;
}

// The requests pended so far, taken off the queue.
std::vector<PIRP> TakePending()
{
    std::vector<PIRP> irps;
    std::lock_guard lock(PendingLock);
    // Swapping empties the queue under the lock, so each request has one taker and completion can
    // run without the lock held.
    irps.swap(PendingIrps);
    State.Pending = 0;
    return irps;
}

// Completes them in reverse order of arrival.
void CompletePending(const std::vector<PIRP>& Irps)
{
    for (auto irp = Irps.rbegin(); irp != Irps.rend(); ++irp) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(*irp);
        ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
        if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_TEST_PENDING_DIRECT) {
            // The first input byte is the seed, and the number of bytes written becomes the
            // reported length in place of the input length.
            length = FillEndPages((*irp)->MdlAddress, ((PUCHAR)(*irp)->AssociatedIrp.SystemBuffer)[0]);
        } else {
            PlusOne((PUCHAR)(*irp)->AssociatedIrp.SystemBuffer, length);
        }
        // Comes last for each request, since its stack location and buffers must not be used after
        // completion.
        Complete(*irp, STATUS_SUCCESS, length);
    }
}

NTSTATUS Reread(PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    auto* input = (PUCHAR)stack->Parameters.DeviceIoControl.Type3InputBuffer;
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    if (length == 0 || stack->Parameters.DeviceIoControl.OutputBufferLength < length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Finishes the queued requests before any input is read, so the bytes fetched below show user
    // memory as it stands after those completions.
    CompletePending(TakePending());
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        // Changes the first byte in user memory and then reads the whole input again: a first byte
        // of 5 comes back as 6 in the output.
        WriteUCharToUser(input, (UCHAR)(ReadUCharFromUser(input) + 1));
        std::vector<UCHAR> again(length);
        CopyFromUser(again.data(), input, length);
        CopyToUser(Irp->UserBuffer, again.data(), length);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    return status;
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* system = (PUCHAR)Irp->AssociatedIrp.SystemBuffer;
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_TEST_BUFFERED:
    case IOCTL_TEST_FAST:
    case IOCTL_TEST_WRITE_ACCESS:
        if (outLength < inLength) {
            return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        // Buffered requests share one system buffer for input and output, so changing it in place
        // produces the reply.
        PlusOne(system, inLength);
        return Complete(Irp, STATUS_SUCCESS, inLength);
    case IOCTL_TEST_FAIL_WITH_INFO:
        std::memset(system, 0xEE, outLength);
        // Pairs an error status with a nonzero Information, after filling the output buffer, so
        // that both come back on a failed request.
        return Complete(Irp, STATUS_INVALID_PARAMETER, 0x10000000);
    case IOCTL_TEST_OUT_DIRECT: {
        if (inLength < 1 || Irp->MdlAddress == NULL) {
            return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        auto* out = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
        for (ULONG i = 0; i < MmGetMdlByteCount(Irp->MdlAddress); ++i) {
            out[i] = (UCHAR)(system[0] + i);
        }
        return Complete(Irp, STATUS_SUCCESS, MmGetMdlByteCount(Irp->MdlAddress));
    }
    case IOCTL_TEST_COPY_DIRECT: {
        // A direct request with no output has no MDL, so that is tested before the length is read
        // from it.
        if (Irp->MdlAddress == NULL || MmGetMdlByteCount(Irp->MdlAddress) < inLength) {
            return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        std::memcpy(MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority), system, inLength);
        return Complete(Irp, STATUS_SUCCESS, inLength);
    }
    case IOCTL_TEST_IN_DIRECT: {
        // The sum travels back in Information, so bytes 1, 2 and 3 report 6. It is taken before
        // the buffer is overwritten with 0xEE.
        ULONG_PTR sum = 0;
        if (Irp->MdlAddress != NULL) {
            auto* data = (PUCHAR)MmGetSystemAddressForMdlSafe(Irp->MdlAddress, NormalPagePriority);
            for (ULONG i = 0; i < MmGetMdlByteCount(Irp->MdlAddress); ++i) {
                sum += data[i];
            }
            std::memset(data, 0xEE, MmGetMdlByteCount(Irp->MdlAddress));
        }
        return Complete(Irp, STATUS_SUCCESS, sum);
    }
    case IOCTL_TEST_NEITHER_RECORD:
        return Complete(Irp, FillRecordBuffer(stack), 0);
    case IOCTL_TEST_OVERLAP:
        return Complete(Irp, OverlapRequest(stack), 0);
    case IOCTL_TEST_PAGES:
        return Complete(Irp, DescribePages(Irp), 0);
    case IOCTL_TEST_REREAD: {
        NTSTATUS status = Reread(Irp);
        return Complete(Irp, status, NT_SUCCESS(status) ? inLength : 0);
    }
    case IOCTL_TEST_PENDING_DIRECT:
        // Checked before queuing because CompletePending later uses the first input byte and the
        // MDL without testing them.
        if (inLength < 1 || Irp->MdlAddress == NULL) {
            return Complete(Irp, STATUS_INVALID_PARAMETER, 0);
        }
        [[fallthrough]];
    case IOCTL_TEST_PENDING: {
        // Held until the routine returns, so TakePending cannot hand the request out for
        // completion before it is marked pending and counted. The IRP must not be touched after
        // that.
        std::lock_guard lock(PendingLock);
        IoMarkIrpPending(Irp);
        PendingIrps.push_back(Irp);
        InterlockedIncrement(&State.Pending);
        return STATUS_PENDING;
    }
    case IOCTL_TEST_INSIDE: {
        std::unique_lock lock(PendingLock);
        InterlockedIncrement(&State.Inside);
        // Waiting releases the lock, so several requests can be blocked at once and the releaser
        // can get in. The predicate covers spurious wakeups and a release that came earlier.
        InsideReleased.wait(lock, [] { return ReleaseInside; });
        InterlockedDecrement(&State.Inside);
        // Completion should not run with the lock held.
        lock.unlock();
        return Complete(Irp, STATUS_SUCCESS, 0);
    }
    case IOCTL_TEST_IDENTITY: {
        if (outLength < sizeof(TEST_IDENTITY)) {
            return Complete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
        }
        // Sets the thread's previous mode beside the mode recorded in the IRP, so the caller can
        // compare them.
        TEST_IDENTITY identity = {(ULONG64)PsGetCurrentProcessId(), (ULONG)ExGetPreviousMode(),
            (ULONG)Irp->RequestorMode};
        std::memcpy(system, &identity, sizeof(identity));
        return Complete(Irp, STATUS_SUCCESS, sizeof(identity));
    }
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

// Internal requests from kernel callers: the output buffer gets the input plus one.
NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    PlusOne((PUCHAR)Irp->AssociatedIrp.SystemBuffer, inLength);
    return Complete(Irp, STATUS_SUCCESS, inLength);
}

BOOLEAN FastIoDeviceControl(PFILE_OBJECT FileObject, BOOLEAN Wait, PVOID InputBuffer, ULONG InputBufferLength,
    PVOID OutputBuffer, ULONG OutputBufferLength, ULONG IoControlCode, PIO_STATUS_BLOCK IoStatus,
    PDEVICE_OBJECT DeviceObject)
{
    // FALSE makes the I/O manager send an IRP instead, so IOCTL_TEST_FAST with any length but 8
    // ends up in DispatchDeviceControl and is not counted as a fast call.
    if (IoControlCode != IOCTL_TEST_FAST || InputBufferLength != 8 || !Wait) {
        return FALSE;
    }
    InterlockedIncrement(&State.FastCalls);
    __try {
        // Fast I/O passes the caller's own addresses, so they are reached through the accessors
        // inside the guarded block.
        UCHAR first = ReadUCharFromUser((const UCHAR*)InputBuffer);
        std::vector<UCHAR> fill(OutputBufferLength, first);
        ProbeForWrite(OutputBuffer, OutputBufferLength, 1);
        CopyToUser(OutputBuffer, fill.data(), fill.size());
        IoStatus->Status = STATUS_SUCCESS;
        IoStatus->Information = 8;
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        IoStatus->Status = GetExceptionCode();
        IoStatus->Information = 0;
    }
    // TRUE even after a fault, because the request is finished and its status is in IoStatus;
    // FALSE would run it again as an IRP.
    return TRUE;
}

void Unload(PDRIVER_OBJECT DriverObject)
{
    InterlockedIncrement(&State.Unloads);
    // TestDriverEntry also calls this after a partial setup, when a link may not exist, so the
    // results are ignored.
    IoDeleteSymbolicLink(&TestLink);
    IoDeleteSymbolicLink(&ExclusiveLink);
    // IoDeleteDevice takes the device off the driver's list, so the head moves on until it is
    // NULL.
    while (DriverObject->DeviceObject != NULL) {
        IoDeleteDevice(DriverObject->DeviceObject);
    }
}

NTSTATUS CreateDevice(PDRIVER_OBJECT DriverObject, PUNICODE_STRING Name, PUNICODE_STRING Link, BOOLEAN Exclusive)
{
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, Name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, Exclusive,
        &device);
    if (NT_SUCCESS(status)) {
        // If the link fails, the device stays on the driver's list and Unload deletes it.
        status = IoCreateSymbolicLink(Link, Name);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

} // namespace

NTSTATUS TestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // These globals outlive an unload, so each load starts by clearing the earlier counts and the
    // release flag.
    State = {};
    ReleaseInside = false;
    DriverObject->MajorFunction[IRP_MJ_CREATE] = DispatchFile;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchFile;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchFile;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    DriverObject->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    DriverObject->DriverUnload = Unload;
    FastIo = {};
    // The size tells the I/O manager how much of the table is present.
    FastIo.SizeOfFastIoDispatch = sizeof(FastIo);
    FastIo.FastIoDeviceControl = FastIoDeviceControl;
    DriverObject->FastIoDispatch = &FastIo;
    NTSTATUS status = CreateDevice(DriverObject, &TestName, &TestLink, FALSE);
    if (NT_SUCCESS(status)) {
        status = CreateDevice(DriverObject, &ExclusiveName, &ExclusiveLink, TRUE);
    }
    if (!NT_SUCCESS(status)) {
        // The unload routine is not called for a driver whose entry fails, so whatever was created
        // is removed here.
        Unload(DriverObject);
    }
    return status;
}

// Points at the live counters, not a snapshot, so values can change between reads.
const TEST_DRIVER_STATE* TestDriverState() { return &State; }

void TestDriverReleaseInside()
{
    // Setting the flag under the lock prevents a lost wakeup for a request that has tested it but
    // is not yet asleep.
    std::lock_guard lock(PendingLock);
    ReleaseInside = true;
    InsideReleased.notify_all();
}

void TestDriverReleasePending()
{
    // Taken before the IRQL is raised, because blocking on a mutex is not allowed at
    // DISPATCH_LEVEL.
    std::vector<PIRP> irps = TakePending();
    std::thread completer([&irps] {
        KIRQL old;
        // Completes the requests at raised IRQL on a thread that did not issue them, as a driver's
        // deferred routine might.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        CompletePending(irps);
        KeLowerIrql(old);
    });
    // The thread borrows irps by reference, so it must end before this function returns; by then
    // all the taken requests are complete.
    completer.join();
}
