// The front end of the control device: its default queue, the fast-I/O device-control
// routine and the queue's handlers, and the teardown of every session at unload. Only the
// driver-information query is served yet: the fast path declines every request and the
// queue refuses every other code.
#include "cfhyl.h"
#include "cftrace.h"

DEFINE_TRACE_MESSAGE_GUID(CfTraceProvider, 0x6483b467, 0xd222, 0x4db9, 0x99, 0x8d, 0xc3, 0x1f, 0xa1, 0x92, 0x54, 0x39);

// Trace messages of this file.
enum {
    CfTraceQueueCreate = 10, // status of the queue creation
    CfTraceHookInstall = 11, // result of the instance hook's installation
    CfTraceRefused = 12,     // control code, internal (1) or not (0)
    CfTraceTeardown = 13,    // slot, status of a teardown that reported an error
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
    CfReadRegistryParameters();
    int hook = CfInstallInstanceHook();
    TraceMessageId(CfTraceHookInstall, hook);
    return status;
}

BOOLEAN CfFastIoDeviceControl(_In_ PFILE_OBJECT FileObject, _In_ BOOLEAN Wait, _In_opt_ PVOID InputBuffer,
    _In_ ULONG InputBufferLength, _Out_opt_ PVOID OutputBuffer, _In_ ULONG OutputBufferLength, _In_ ULONG IoControlCode,
    _Out_ PIO_STATUS_BLOCK IoStatus, _In_ PDEVICE_OBJECT DeviceObject)
{
    // Every request goes to the queue.
    return FALSE;
}

VOID CfEvtIoDeviceControl(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t OutputBufferLength,
    _In_ size_t InputBufferLength, _In_ ULONG IoControlCode)
{
    PAGED_CODE();

    PVOID input = NULL;
    if (CfHylCodeIndex(IoControlCode) < CF_SESSION_COUNT && CfHylCodeFunction(IoControlCode) == IOCTL_CF_HYL_SETUP &&
        !NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, sizeof(CfSetupBuffer), &input, NULL))) {
        WdfRequestComplete(Request, CfHandleDriverInfoQuery(Request));
        return;
    }
    TraceMessageId(CfTraceRefused, IoControlCode, 0);
    WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
}

static NTSTATUS CfHandleDriverInfoQuery(_In_ WDFREQUEST Request)
{
    PAGED_CODE();

    PVOID input = NULL;
    CfDriverInfo* info = NULL;
    if (!NT_SUCCESS(WdfRequestRetrieveInputBuffer(Request, CF_DRIVER_INFO_QUERY_MIN_INPUT, &input, NULL)) ||
        !NT_SUCCESS(WdfRequestRetrieveOutputBuffer(Request, sizeof(CfDriverInfo), (PVOID*)&info, NULL))) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    INT result = CfFillDriverInfo(info);
    NTSTATUS status = CfAccelStatusToNtStatus(result);
    info->driverStatus = result == CF_INFO_NO_INSTANCE ? HZ_NO_ACCEL_INSTANCES : 0;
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

VOID CfEvtIoInternalDeviceControl(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t OutputBufferLength,
    _In_ size_t InputBufferLength, _In_ ULONG IoControlCode)
{
    PAGED_CODE();

    TraceMessageId(CfTraceRefused, IoControlCode, 1);
    WdfRequestComplete(Request, STATUS_INVALID_DEVICE_REQUEST);
}
