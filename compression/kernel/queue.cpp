// The front end of the control device: its default queue, the fast-I/O device-control
// routine that serves the data codes in the caller's thread, the queue's handlers for set-up,
// tear-down, the information query and the data codes the fast path declined, the internal
// code that hands kernel clients the session library's table, and the teardown of every
// session at unload.
#include "cfhyl.h"
#include "cftrace.h"

#include <usermode_accessors.h>

DEFINE_TRACE_MESSAGE_GUID(CfTraceProvider, 0x6483b467, 0xd222, 0x4db9, 0x99, 0x8d, 0xc3, 0x1f, 0xa1, 0x92, 0x54, 0x39);

// Trace messages of this file.
enum {
    CfTraceQueueCreate = 10, // status of the queue creation
    CfTraceHookInstall = 11, // result of the instance hook's installation
    CfTraceRefused = 12,     // control code, internal (1) or not (0)
    CfTraceTeardown = 13,    // slot, status of a teardown that reported an error
    CfTraceProcessNotify = 14, // status of the process-exit routine's registration
};

EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL CfEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL CfEvtIoInternalDeviceControl;

// The SETUP whose input cannot hold a set-up record: the algorithms, versions and status.
static NTSTATUS CfHandleDriverInfoQuery(_In_ WDFREQUEST Request);

NTSTATUS CfQueueInitialize(_In_opt_ WDFDEVICE Device)
{
    PAGED_CODE();

    if (Device == NULL) {
        return STATUS_UNSUCCESSFUL;
    }

    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.AllowZeroLengthRequests = FALSE;
    config.Settings.Parallel.NumberOfPresentedRequests = 0xFFFFFFFF;
    config.EvtIoDeviceControl = CfEvtIoDeviceControl;
    config.EvtIoInternalDeviceControl = CfEvtIoInternalDeviceControl;

    WDFQUEUE queue = NULL;
    NTSTATUS status = WdfIoQueueCreate(Device, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    TraceMessageId(CfTraceQueueCreate, status);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // Neither result changes the queue's: the service runs with the defaults and without
    // instances when they fail.
    CfSessionTableInitialize();
    TraceMessageId(CfTraceProcessNotify, PsSetCreateProcessNotifyRoutine(CfOnProcessNotify, FALSE));
    CfReadRegistryParameters();
    int hook = CfInstallInstanceHook();
    TraceMessageId(CfTraceHookInstall, hook);
    return status;
}

namespace {

const LONG CfInfoInvalid = CF_ERROR_BAD_PARAMETER;
const LONG CfInfoFailed = CF_ERROR_FAILED;
const ULONG CfNoSlot = 0xFFFF;
// The smallest destination the queue's data path takes.
const ULONG CfQueueMinimumOutput = 4096;

BOOLEAN CfAnswer(PIO_STATUS_BLOCK IoStatus, NTSTATUS Status, LONG Information)
{
    IoStatus->Status = Status;
    IoStatus->Information = (ULONG_PTR)(LONG_PTR)Information;
    return TRUE;
}

// Reads a caller's record or word in its mode; FALSE when it faults or leaves the user range.
BOOLEAN CfReadCaller(KPROCESSOR_MODE Mode, const void* Address, PVOID Value, ULONG Length)
{
    __try {
        if (Mode == UserMode) {
            ProbeForRead(Address, Length, 1);
        }
        CopyFromMode(Value, Address, Length, Mode);
    }
    __except (EXCEPTION_EXECUTE_HANDLER) {
        return FALSE;
    }
    return TRUE;
}

// The descriptor's data address present and the length word behind it non-zero.
BOOLEAN CfReadLengthWord(KPROCESSOR_MODE Mode, const CfBufferDescriptor* Descriptor, PULONG Length)
{
    return Descriptor->dataAddress != 0 && Descriptor->lengthAddress != 0 &&
        CfReadCaller(Mode, (const void*)Descriptor->lengthAddress, Length, sizeof(*Length)) && *Length != 0;
}

// Compress, decompress and their CRC-64 forms: the output is the descriptor.
BOOLEAN CfFastBuffer(UCHAR Direction, ULONG Index, PVOID Input, ULONG InputLength, PVOID Output,
    PIO_STATUS_BLOCK IoStatus)
{
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    CfBufferDescriptor descriptor;
    ULONG capacity = 0;
    if (Output == NULL || !CfReadCaller(mode, Output, &descriptor, sizeof(descriptor)) ||
        !CfReadLengthWord(mode, &descriptor, &capacity)) {
        return CfAnswer(IoStatus, STATUS_INVALID_PARAMETER, CfInfoInvalid);
    }
    CfProcessBuffer(mode, Direction, (INT)Index, Input, InputLength, (PVOID)descriptor.dataAddress, capacity,
        IoStatus, (PULONG64)descriptor.extraAddress, NULL);
    return TRUE;
}

// The metadata code: the input is the descriptor of the source, the output the destination.
// The list is locked for as many entries as the source can need, at most its own count.
BOOLEAN CfFastMetaBuffer(ULONG Index, PVOID Input, PVOID Output, ULONG OutputLength, PIO_STATUS_BLOCK IoStatus)
{
    KPROCESSOR_MODE mode = ExGetPreviousMode();
    CfBufferDescriptor descriptor;
    HzBlockMetadata header;
    ULONG sourceLength = 0;
    if (!CfReadCaller(mode, Input, &descriptor, sizeof(descriptor)) || descriptor.extraAddress == 0 ||
        !CfReadCaller(mode, (const void*)descriptor.extraAddress, &header, sizeof(header)) ||
        (LONG64)header.blockCount < 1 || (ULONG64)header.blockCount + 2 > MAXULONG / sizeof(HzBlockMetadataEntry) ||
        !CfReadLengthWord(mode, &descriptor, &sourceLength)) {
        return CfAnswer(IoStatus, STATUS_INVALID_PARAMETER, CfInfoInvalid);
    }
    // Every block holds at least one byte of the source.
    ULONG64 entries = header.blockCount < sourceLength ? header.blockCount : sourceLength;
    ULONG length = (ULONG)((entries + 2) * sizeof(HzBlockMetadataEntry));
    PVOID address = (PVOID)descriptor.extraAddress;
    PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, NULL);
    HzBlockMetadata* list = NULL;
    if (mdl != NULL) {
        __try {
            MmProbeAndLockPages(mdl, mode, IoModifyAccess);
        }
        __except (EXCEPTION_EXECUTE_HANDLER) {
            IoFreeMdl(mdl);
            mdl = NULL;
        }
    }
    if (mdl != NULL) {
        list = (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0
            ? (HzBlockMetadata*)mdl->MappedSystemVa
            : (HzBlockMetadata*)MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE,
                  NormalPagePriority | MdlMappingNoExecute);
    }
    if (list != NULL) {
        CfBufferJob job = {};
        job.direction = 1;
        job.mode = mode;
        job.source = (PUCHAR)descriptor.dataAddress;
        job.sourceLength = sourceLength;
        job.destination = (PUCHAR)Output;
        job.destinationCapacity = OutputLength;
        job.metadata = list;
        job.metadataEntries = entries;
        CfProcessJob(&job, (INT)Index, IoStatus, NULL);
    } else {
        CfAnswer(IoStatus, STATUS_INSUFFICIENT_RESOURCES, CfInfoFailed);
    }
    if (mdl != NULL) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
    }
    return TRUE;
}

// The set-up record of SETUP and TEARDOWN: exactly one record in, from the framework's copy.
NTSTATUS CfRetrieveSetupRecord(WDFREQUEST Request, size_t InputBufferLength, CfSetupBuffer** Setup)
{
    size_t length = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, sizeof(CfSetupBuffer), (PVOID*)Setup, &length);
    if (!NT_SUCCESS(status)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    return length == sizeof(CfSetupBuffer) && InputBufferLength == sizeof(CfSetupBuffer) ? STATUS_SUCCESS
                                                                                          : STATUS_INVALID_BUFFER_SIZE;
}

ULONG CfSetupFailureWord(INT Result)
{
    switch (Result) {
    case CF_SESSION_TABLE_FULL: return CF_ERROR_FAILED;
    case CF_SESSION_NOT_OFFERED: return CF_ERROR_HW_ABSENT;
    case CF_SESSION_NO_INSTANCE: return CF_ERROR_NO_INSTANCE;
    default: return CF_ERROR_BAD_PARAMETER;
    }
}

// A new session for the record; its index or the failure word goes into the output.
NTSTATUS CfHandleSetup(CfSetupBuffer* Setup, PULONG Answer, WDFREQUEST Request)
{
    PAGED_CODE();

    Setup->sessionIndex = (INT)CfNoSlot;
    INT result = -1;
    if (Setup->params.maxJobs >= 1 && Setup->params.maxJobs <= CF_MAX_JOBS &&
        (ULONG)Setup->CfSetupCode <= CF_SETUP_CODE_LAST) {
        result = CfSessionCreateFor(Setup, CfRequestor(ExGetPreviousMode()));
    }
    ULONG index = (ULONG)Setup->sessionIndex;
    WdfRequestSetInformation(Request, sizeof(ULONG));
    if (result == 0) {
        *Answer = index;
        return STATUS_SUCCESS;
    }
    *Answer = CfSetupFailureWord(result);
    // A failed build leaves its record in the slot it claimed, whatever the result.
    if (index != CfNoSlot) {
        CfSessionDiscard(index);
    }
    return CfResultToNtStatus(result);
}

NTSTATUS CfHandleSetupRequest(WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength)
{
    PAGED_CODE();

    CfSetupBuffer* setup = NULL;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, sizeof(CfSetupBuffer), (PVOID*)&setup, NULL))) {
        return CfHandleDriverInfoQuery(Request);
    }
    NTSTATUS status = CfRetrieveSetupRecord(Request, InputBufferLength, &setup);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PVOID output = NULL;
    size_t length = 0;
    if (!NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), &output, &length))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (length != sizeof(ULONG)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    // The output is the caller's buffer mapped where the caller put it, at any alignment.
    ULONG answer = 0;
    status = CfHandleSetup(setup, &answer, Request);
    RtlCopyMemory(output, &answer, sizeof(answer));
    return status;
}

// Ends a session the requestor set up, once the requests in it have drained.
NTSTATUS CfHandleTeardown(WDFREQUEST Request, size_t InputBufferLength, ULONG Index)
{
    PAGED_CODE();

    CfSetupBuffer* setup = NULL;
    NTSTATUS status = CfRetrieveSetupRecord(Request, InputBufferLength, &setup);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HANDLE requestor = CfRequestor(ExGetPreviousMode());
    CfSession* session = (ULONG)setup->sessionIndex == Index ? CfSessionAcquireFor(Index, requestor) : NULL;
    if (session == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    CfSessionRelease(session);
    // The destruction's own result is not reported.
    CfSessionDestroyFor(Index, requestor);
    return STATUS_SUCCESS;
}

// Compress and decompress with the output as the destination itself; no CRC-64. STATUS_PENDING
// when the engine has the request.
NTSTATUS CfQueueBuffer(WDFREQUEST Request, UCHAR Direction, ULONG Index)
{
    PAGED_CODE();

    CfBufferJob job = {};
    job.direction = Direction;
    // The framework's buffers are system addresses.
    job.mode = KernelMode;
    size_t inputLength = 0;
    size_t outputLength = 0;
    NTSTATUS status = WdfRequestRetrieveInputBuffer(Request, 1, (PVOID*)&job.source, &inputLength);
    if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveOutputBuffer(Request, CfQueueMinimumOutput, (PVOID*)&job.destination,
            &outputLength);
    }
    if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveInputWdmMdl(Request, &job.sourceMdl);
    }
    if (NT_SUCCESS(status)) {
        status = WdfRequestRetrieveOutputWdmMdl(Request, &job.destinationMdl);
    }
    if (!NT_SUCCESS(status)) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (inputLength >= MAXULONG || outputLength >= MAXULONG) {
        return STATUS_BUFFER_OVERFLOW;
    }
    job.sourceLength = (ULONG)inputLength;
    job.destinationCapacity = (ULONG)outputLength;
    job.sourceAddress = job.source;
    job.destinationAddress = job.destination;
    status = CfQueueJob(&job, (INT)Index, Request);
    if (status != STATUS_PENDING) {
        WdfRequestSetInformation(Request, (ULONG_PTR)(LONG_PTR)job.information);
    }
    return status;
}

} // namespace

BOOLEAN CfFastIoDeviceControl(_In_ PFILE_OBJECT FileObject, _In_ BOOLEAN Wait, _In_opt_ PVOID InputBuffer,
    _In_ ULONG InputBufferLength, _Out_opt_ PVOID OutputBuffer, _In_ ULONG OutputBufferLength, _In_ ULONG IoControlCode,
    _Out_ PIO_STATUS_BLOCK IoStatus, _In_ PDEVICE_OBJECT DeviceObject)
{
    PAGED_CODE();

    ULONG index = CfHylCodeIndex(IoControlCode);
    if (InputBuffer == NULL || !Wait || index >= CF_SESSION_COUNT) {
        return FALSE;
    }
    switch (CfHylCodeFunction(IoControlCode)) {
    case IOCTL_CF_HYL_COMPRESS_BUFFER:
    case IOCTL_CF_HYL_COMPRESS_CRC64_BUFFER:
        return OutputBufferLength == sizeof(CfBufferDescriptor) &&
            CfFastBuffer(1, index, InputBuffer, InputBufferLength, OutputBuffer, IoStatus);
    case IOCTL_CF_HYL_DECOMPRESS_BUFFER:
    case IOCTL_CF_HYL_DECOMPRESS_CRC64_BUFFER:
        return OutputBufferLength == sizeof(CfBufferDescriptor) &&
            CfFastBuffer(0, index, InputBuffer, InputBufferLength, OutputBuffer, IoStatus);
    case IOCTL_CF_HYL_COMPRESS_META_BUFFER:
        return CfFastMetaBuffer(index, InputBuffer, OutputBuffer, OutputBufferLength, IoStatus);
    default:
        return FALSE;
    }
}

VOID CfEvtIoDeviceControl(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t OutputBufferLength,
    _In_ size_t InputBufferLength, _In_ ULONG IoControlCode)
{
    PAGED_CODE();

    ULONG index = CfHylCodeIndex(IoControlCode);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    switch (index < CF_SESSION_COUNT ? CfHylCodeFunction(IoControlCode) : 0) {
    case IOCTL_CF_HYL_SETUP:
        status = CfHandleSetupRequest(Request, OutputBufferLength, InputBufferLength);
        break;
    case IOCTL_CF_HYL_TEARDOWN:
        status = CfHandleTeardown(Request, InputBufferLength, index);
        break;
    case IOCTL_CF_HYL_COMPRESS_BUFFER:
        status = CfQueueBuffer(Request, 1, index);
        break;
    case IOCTL_CF_HYL_DECOMPRESS_BUFFER:
        status = CfQueueBuffer(Request, 0, index);
        break;
    case IOCTL_CF_HYL_COMPRESS_CRC64_BUFFER:
    case IOCTL_CF_HYL_DECOMPRESS_CRC64_BUFFER:
    case IOCTL_CF_HYL_COMPRESS_META_BUFFER:
        status = STATUS_UNSUCCESSFUL;
        break;
    default:
        TraceMessageId(CfTraceRefused, IoControlCode, 0);
        break;
    }
    // A queued data request is completed by its engine's end.
    if (status != STATUS_PENDING) {
        WdfRequestComplete(Request, status);
    }
}

static NTSTATUS CfHandleDriverInfoQuery(_In_ WDFREQUEST Request)
{
    PAGED_CODE();

    PVOID input = NULL;
    PVOID output = NULL;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, CF_DRIVER_INFO_QUERY_MIN_INPUT, &input, NULL)) ||
        !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, sizeof(CfDriverInfo), &output, NULL))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Filled in an aligned record and copied: the output lies where the caller put it, and what
    // the reply does not set stays as the caller left it.
    CfDriverInfo info;
    RtlCopyMemory(&info, output, sizeof(info));
    INT result = CfFillDriverInfo(&info);
    NTSTATUS status = CfAccelStatusToNtStatus(result);
    info.driverStatus = result == CF_INFO_NO_INSTANCE ? HZ_NO_ACCEL_INSTANCES : 0;
    RtlCopyMemory(output, &info, sizeof(info));
    WdfRequestSetInformation(Request, sizeof(CfDriverInfo));
    return status;
}

VOID CfTeardownAllSessions(VOID)
{
    PAGED_CODE();

    for (ULONG i = 0; i < CF_SESSION_COUNT; i++) {
        if (CfSessionLookup((INT)i) == NULL) {
            continue;
        }
        INT result = CfSessionDestroyIndex(i);
        if (result != 0) {
            TraceMessageId(CfTraceTeardown, i, CfAccelStatusToNtStatus(result));
        }
    }
}

VOID CfOnProcessNotify(_In_ HANDLE ParentId, _In_ HANDLE ProcessId, _In_ BOOLEAN Create)
{
    PAGED_CODE();

    // Nobody else reaches the sessions of the process, and its id may pass to another.
    if (Create || ProcessId == NULL) {
        return;
    }
    for (ULONG i = 0; i < CF_SESSION_COUNT; i++) {
        if (CfSessionLookup((INT)i) != NULL) {
            CfSessionDestroyFor(i, ProcessId);
        }
    }
}

VOID CfEvtIoInternalDeviceControl(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t OutputBufferLength,
    _In_ size_t InputBufferLength, _In_ ULONG IoControlCode)
{
    PAGED_CODE();

    // The user buffer is a kernel client's variable of pointer size.
    PIRP irp = WdfRequestWdmGetIrp(Request);
    NTSTATUS status = STATUS_SUCCESS;
    if (irp == NULL || irp->UserBuffer == NULL) {
        status = STATUS_UNSUCCESSFUL;
    } else if (IoControlCode != IOCTL_CF_HYL_GET_API_TABLE) {
        TraceMessageId(CfTraceRefused, IoControlCode, 1);
        status = STATUS_NOINTERFACE;
    } else {
        *(const HzApiEntry**)irp->UserBuffer = hzApiTable;
    }
    WdfRequestCompleteWithInformation(Request, status, 0);
}
