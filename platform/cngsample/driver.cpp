// PymBCryptSample.sys: the sample driver. Its exclusive control device \Device\PymBCryptSample
// (administrators only) runs one test of a TestParameters record per request over kernel-mode
// CNG, on system threads it waits for before the request completes.
#include <ntddk.h>

#include <hyl/kio.h>

#include "sample.h"

namespace {

// Takes a test record in through a device control request, copies it to pool, checks it and hands
// it with KernelBackend to the shared tests, which get their threads from SampleRunThreads and
// their clock from SampleNow. The result goes back through the same system buffer, and
// SampleComplete ends the request. No state is kept between requests. DriverEntry makes the device
// and then its link; SampleUnload removes them in the opposite order.
DRIVER_UNLOAD SampleUnload;
DRIVER_DISPATCH SampleDispatchFile;
DRIVER_DISPATCH SampleDispatchDeviceControl;

// A protected DACL with full access for Local System and the built-in Administrators group, and
// none for others. It is an array because RTL_CONSTANT_STRING takes the length from sizeof.
const WCHAR SampleSddl[] = u"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Nanoseconds from the performance counter. The product needs 128 bits: at 10 MHz, ticks times
// 1000000000 would pass the 64-bit range after about 922 seconds.
LONGLONG SampleNow()
{
    LARGE_INTEGER frequency;
    LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
    return (LONGLONG)((__int128)now.QuadPart * 1000000000 / frequency.QuadPart);
}

// One thread's arguments. The thread reads them through a pointer, so the array must outlive the
// waits in SampleRunThreads.
struct SAMPLE_THREAD_START {
    SAMPLE_THREAD_BODY* Body;
    PVOID Context;
    ULONG Index;
};


VOID SampleThreadMain(PVOID Context)
{
    auto* start = static_cast<SAMPLE_THREAD_START*>(Context);
    start->Body(start->Context, start->Index);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// Count system threads, each waited for; the affinity mask does not bind kernel threads here.
NTSTATUS SampleRunThreads(ULONG Count, ULONG64 AffinityMask, SAMPLE_THREAD_BODY* Body, PVOID Context)
{
    PAGED_CODE();
    auto* starts = static_cast<SAMPLE_THREAD_START*>(
        ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SAMPLE_THREAD_START) * Count, 'TSyP'));
    auto* threads = static_cast<PVOID*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(PVOID) * Count, 'TSyP'));
    // Both allocations are tested together: if either failed, the loop below is skipped and the
    // other is still freed at the end.
    NTSTATUS status = starts != nullptr && threads != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    ULONG started = 0;
    // started counts the threads with a referenced object in threads[], as a break skips the
    // increment. If the third of four creations fails, it stays 2 and the waits cover indexes 0
    // and 1.
    for (; NT_SUCCESS(status) && started < Count; started++) {
        starts[started] = {Body, Context, started};
        HANDLE handle;
        status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SampleThreadMain,
            &starts[started]);
        if (!NT_SUCCESS(status)) {
            break;
        }
        // The wait takes an object pointer, not a handle. This reference keeps the thread object
        // valid after ZwClose, even if the thread has already ended.
        status = ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &threads[started], nullptr);
        ZwClose(handle);
        if (!NT_SUCCESS(status)) {
            break;
        }
    }
    // A thread that could not start leaves its share undone; the test reports the status.
    for (ULONG i = 0; i < started; i++) {
        // No timeout: the thread uses its entry in starts and the caller's Context, both of which
        // may go away once this function returns.
        KeWaitForSingleObject(threads[i], Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(threads[i]);
    }
    if (threads != nullptr) {
        ExFreePoolWithTag(threads, 'TSyP');
    }
    if (starts != nullptr) {
        ExFreePoolWithTag(starts, 'TSyP');
    }
    return status;
}

const SAMPLE_BACKEND KernelBackend = {SampleRunThreads, SampleNow, SAMPLE_PYM_PROVIDER};

// Returns its own Status argument, since the IRP may be gone once IoCompleteRequest has run.
NTSTATUS SampleComplete(PIRP Irp, NTSTATUS Status, ULONG_PTR Information)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = Information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS SampleDispatchFile(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return SampleComplete(Irp, STATUS_SUCCESS, 0);
}

NTSTATUS SampleDispatchDeviceControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    if (code != IOCTL_SAMPLE_RUN_TEST && code != IOCTL_SAMPLE_INTEROP_TEST) {
        return SampleComplete(Irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    // The input must match exactly, while a larger output buffer is accepted and still gets only
    // sizeof(TestResult) bytes.
    if (stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(TestParameters)) {
        return SampleComplete(Irp, STATUS_INVALID_PARAMETER, 0);
    }
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof(TestResult)) {
        return SampleComplete(Irp, STATUS_BUFFER_TOO_SMALL, 0);
    }
    // The system buffer carries the record in and the result out: the record is read first.
    auto* parameters = static_cast<TestParameters*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TestParameters), 'PSyP'));
    auto* result = static_cast<TestResult*>(ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(TestResult), 'RSyP'));
    NTSTATUS status = parameters != nullptr && result != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        // Checked after the copy, so the test runs on the very bytes that were checked. Names must
        // be known to be terminated and the thread count bounded before a test uses them.
        RtlCopyMemory(parameters, Irp->AssociatedIrp.SystemBuffer, sizeof(TestParameters));
        status = SampleCheckParameters(parameters);
    }
    if (NT_SUCCESS(status)) {
        status = code == IOCTL_SAMPLE_RUN_TEST ? SampleRunTest(&KernelBackend, parameters, result)
                                               : SampleRunInterop(&KernelBackend, parameters, result);
    }
    // Stays 0 on failure, so no result bytes are returned. A failed interoperability comparison is
    // not such a failure: it succeeds as a request and tells its outcome in the result.
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(Irp->AssociatedIrp.SystemBuffer, result, sizeof(TestResult));
        information = sizeof(TestResult);
    }
    if (result != nullptr) {
        ExFreePoolWithTag(result, 'RSyP');
    }
    if (parameters != nullptr) {
        ExFreePoolWithTag(parameters, 'PSyP');
    }
    return SampleComplete(Irp, status, information);
}

VOID SampleUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    UNICODE_STRING link = RTL_CONSTANT_STRING(PYMBCRYPTSAMPLE_LINK);
    IoDeleteSymbolicLink(&link);
    if (DriverObject->DeviceObject != nullptr) {
        IoDeleteDevice(DriverObject->DeviceObject);
    }
}

} // namespace

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();
    DriverObject->MajorFunction[IRP_MJ_CREATE] = SampleDispatchFile;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = SampleDispatchFile;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = SampleDispatchFile;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = SampleDispatchDeviceControl;
    DriverObject->DriverUnload = SampleUnload;
    UNICODE_STRING name = RTL_CONSTANT_STRING(PYMBCRYPTSAMPLE_DEVICE);
    UNICODE_STRING link = RTL_CONSTANT_STRING(PYMBCRYPTSAMPLE_LINK);
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, TRUE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A failing DriverEntry gets no unload call, so the device has to be deleted here.
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    UNICODE_STRING sddl = RTL_CONSTANT_STRING(SampleSddl);
    // Applied before DO_DEVICE_INITIALIZING is cleared, so that the device is not opened for
    // callers ahead of its descriptor.
    HylIoSetDeviceSddl(device, &sddl);
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}
