// Capture of crypto requests: both buffers are locked in the requesting thread, the request
// and its padding record are copied into kernel memory, and only the copies are checked.
#include "capture.h"

#include <pymprotocol.h>

#include "dispatch.h"
#include "pymprov.h"

typedef struct _PYM_REQUEST_CONTEXT {
    PYM_CAPTURED_REQUEST Captured;
    PUCHAR Input; // system mapping of the caller's request, where its Status is written
} PYM_REQUEST_CONTEXT, *PPYM_REQUEST_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PYM_REQUEST_CONTEXT, PymGetRequestContext)

static EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtRequestContextCleanup;

// The copy may hold a key blob, a property value or a plaintext: it is wiped whole.
static VOID EvtRequestContextCleanup(WDFOBJECT Request)
{
    PPYM_REQUEST_CONTEXT context = PymGetRequestContext(Request);
    PoolWipeAndFree(context->Captured.Copy);
    PoolFree(context->Captured.Padding);
}

VOID CaptureInitializeRequestAttributes(PWDF_OBJECT_ATTRIBUTES Attributes)
{
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(Attributes, PYM_REQUEST_CONTEXT);
    Attributes->EvtCleanupCallback = EvtRequestContextCleanup;
}

// Locks a user buffer into the request and maps it; the framework unlocks it at completion.
static NTSTATUS LockUserBuffer(_In_ WDFREQUEST Request, _In_ PVOID Address, _In_ size_t Length, _In_ BOOLEAN Write,
    _Out_ PUCHAR* Mapping)
{
    WDFMEMORY memory;
    NTSTATUS status = Write ? WdfRequestProbeAndLockUserBufferForWrite(Request, Address, Length, &memory)
                            : WdfRequestProbeAndLockUserBufferForRead(Request, Address, Length, &memory);
    if (NT_SUCCESS(status)) {
        *Mapping = (PUCHAR)WdfMemoryGetBuffer(memory, NULL);
    }
    return status;
}

// Copies the padding record the request names; one that cannot be locked counts as absent,
// one larger than the user-mode provider builds is refused instead of copied.
static VOID CapturePaddingRecord(_In_ WDFREQUEST Request, _Inout_ PPYM_CAPTURED_REQUEST Captured)
{
    ULONG64 address;
    ULONG length;
    if (!DispatchPaddingRecord(Captured->Copy, Captured->CopyLength, &address, &length)) {
        return;
    }
    if (length > PYM_MAX_PADDING_INFO_BYTES) {
        Captured->PaddingStatus = STATUS_INVALID_PARAMETER;
        return;
    }
    PUCHAR mapping;
    if (!NT_SUCCESS(LockUserBuffer(Request, (PVOID)address, length, FALSE, &mapping))) {
        return;
    }
    Captured->Padding = (PUCHAR)PoolAllocateZeroed(length, NonPagedPoolNx);
    if (Captured->Padding == NULL) {
        Captured->PaddingStatus = STATUS_INSUFFICIENT_RESOURCES;
        return;
    }
    RtlCopyMemory(Captured->Padding, mapping, length);
    Captured->PaddingLength = length;
}

static ULONG Bounded(_In_ ULONG Length, _In_ ULONG Bound)
{
    return Length < Bound ? Length : Bound;
}

static NTSTATUS CaptureCngRequest(_In_ WDFREQUEST Request, _Inout_ PPYM_REQUEST_CONTEXT Context)
{
    PIRP irp = WdfRequestWdmGetIrp(Request);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PPYM_CAPTURED_REQUEST captured = &Context->Captured;
    ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;

    if (inputLength < FIELD_OFFSET(PYM_REQUEST_HEADER, Handle)) {
        return STATUS_INVALID_PARAMETER;
    }
    // No more of the caller's memory is locked than a request can use: the largest request the
    // kernel copies, and the largest reply an operation writes. A larger buffer is not refused;
    // the operation sees only its bounded part.
    NTSTATUS status = LockUserBuffer(Request, stack->Parameters.DeviceIoControl.Type3InputBuffer,
        Bounded(inputLength, PYM_MAX_REQUEST_BYTES), TRUE, &Context->Input);
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (irp->UserBuffer != NULL) {
        ULONG outputBound = Bounded(outputLength, PYM_MAX_REPLY_BYTES);
        // An output of length 0 is locked as one byte and counts as present.
        status = LockUserBuffer(Request, irp->UserBuffer, outputBound != 0 ? outputBound : 1, TRUE, &captured->Output);
        if (!NT_SUCCESS(status)) {
            return STATUS_INVALID_PARAMETER;
        }
        captured->OutputLength = outputBound;
    }

    // Size is read once; the copy's header carries that value whatever the caller does later.
    ULONG size;
    RtlCopyMemory(&size, Context->Input + FIELD_OFFSET(PYM_REQUEST_HEADER, Size), sizeof(size));
    ULONG copyLength = FIELD_OFFSET(PYM_REQUEST_HEADER, Handle);
    if (size <= inputLength && size <= PYM_MAX_REQUEST_BYTES && size > copyLength) {
        copyLength = size;
    }
    captured->Copy = (PUCHAR)PoolAllocateZeroed(copyLength, NonPagedPoolNx);
    if (captured->Copy == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlCopyMemory(captured->Copy, Context->Input, copyLength);
    ((PPYM_REQUEST_HEADER)captured->Copy)->Size = size;
    captured->CopyLength = copyLength;
    captured->Size = size;
    captured->InputLength = inputLength;
    captured->ProcessId = (ULONG)(ULONG_PTR)PsGetCurrentProcessId();

    CapturePaddingRecord(Request, captured);
    return STATUS_SUCCESS;
}

VOID EvtIoInCallerContext(WDFDEVICE Device, WDFREQUEST Request)
{
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);

    NTSTATUS status;
    if (parameters.Type == WdfRequestTypeDeviceControl &&
        parameters.Parameters.DeviceIoControl.IoControlCode == IOCTL_PYM_CNG_REQUEST) {
        status = CaptureCngRequest(Request, PymGetRequestContext(Request));
        if (!NT_SUCCESS(status)) {
            WdfRequestComplete(Request, status);
            return;
        }
    }
    status = WdfDeviceEnqueueRequest(Device, Request);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
    }
}

VOID ProcessCngRequest(WDFREQUEST Request)
{
    PAGED_CODE();

    PPYM_REQUEST_CONTEXT context = PymGetRequestContext(Request);
    ULONG_PTR bytesReturned;
    NTSTATUS status = DispatchCngRequest(&context->Captured, &bytesReturned);
    RtlCopyMemory(context->Input + FIELD_OFFSET(PYM_REQUEST_HEADER, Status), &status, sizeof(status));
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, bytesReturned);
}
