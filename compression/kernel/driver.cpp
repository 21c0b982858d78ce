// Driver entry and the control device: the fast-I/O table, the framework driver, the control
// device with its security descriptor, name and link, the accelerator access library, and the
// order in which they go again at unload.
#include "cfhyl.h"
#include "cftrace.h"

DEFINE_TRACE_MESSAGE_GUID(CfTraceProvider, 0x43e70d06, 0x24b1, 0x48e7, 0x8b, 0x6c, 0xdf, 0x55, 0x58, 0xf7, 0x56, 0x3a);

// Trace messages of this file.
enum {
    CfTraceStartup = 10,         // version, flavour
    CfTraceControlDevice = 11,   // status of the control-device creation
    CfTraceLibrary = 12,         // status of the library initialisation
    CfTraceUnload = 13,
    CfTraceCleanup = 14,
    CfTraceNoDriver = 15,        // a callback without its object
};

static const char CfDriverVersion[] = "2.1.0.30";
static const char CfBuildFlavour[] = "Release";

EVT_WDF_DRIVER_UNLOAD CfEvtDriverUnload;
EVT_WDF_OBJECT_CONTEXT_CLEANUP CfEvtDriverContextCleanup;

// Zeroes and frees the driver object's fast-I/O table, when it has one.
static VOID CfFreeFastIoDispatch(_Inout_ PDRIVER_OBJECT DriverObject)
{
    PFAST_IO_DISPATCH fastIo = DriverObject->FastIoDispatch;
    if (fastIo != NULL) {
        DriverObject->FastIoDispatch = NULL;
        RtlZeroMemory(fastIo, sizeof(FAST_IO_DISPATCH));
        ExFreePoolWithTag(fastIo, CF_FAST_IO_TAG);
    }
}

NTSTATUS CfControlDeviceCreate(_In_opt_ PWDFDEVICE_INIT DeviceInit)
{
    PAGED_CODE();

    if (DeviceInit == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    WDFDEVICE device = NULL;
    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, CF_HYL_LINK_NAME);

    WdfDeviceInitSetExclusive(DeviceInit, FALSE);
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = WdfDeviceCreateSymbolicLink(device, &linkName);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    status = CfQueueInitialize(device);
    if (!NT_SUCCESS(status)) {
        goto Exit;
    }
    WdfControlFinishInitializing(device);

Exit:
    // A successful device creation consumed the record.
    if (DeviceInit != NULL) {
        WdfDeviceInitFree(DeviceInit);
    }
    return status;
}

extern "C" NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath)
{
    PAGED_CODE();

    if (DriverObject == NULL || RegistryPath == NULL) {
        return STATUS_INVALID_PARAMETER;
    }

    // Fast I/O goes in before the framework takes over the driver object.
    PFAST_IO_DISPATCH fastIo =
        (PFAST_IO_DISPATCH)ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(FAST_IO_DISPATCH), CF_FAST_IO_TAG);
    if (fastIo == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(fastIo, sizeof(FAST_IO_DISPATCH));
    fastIo->SizeOfFastIoDispatch = sizeof(FAST_IO_DISPATCH);
    fastIo->FastIoDeviceControl = CfFastIoDeviceControl;
    DriverObject->FastIoDispatch = fastIo;

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    config.EvtDriverUnload = CfEvtDriverUnload;
    config.DriverInitFlags = WdfDriverInitNonPnpDriver;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = CfEvtDriverContextCleanup;
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    attributes.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;

    WDFDRIVER driver = NULL;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        CfFreeFastIoDispatch(DriverObject);
        return status;
    }

    TraceProviderStart(&CfTraceProvider);
    TraceMessageId(CfTraceStartup, CfDriverVersion, CfBuildFlavour);

    UNICODE_STRING sddl;
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&sddl, CF_HYL_DEVICE_SDDL);
    RtlInitUnicodeString(&deviceName, CF_HYL_DEVICE_NAME);

    PWDFDEVICE_INIT deviceInit = WdfControlDeviceInitAllocate(driver, &sddl);
    if (deviceInit == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = WdfDeviceInitAssignName(deviceInit, &deviceName);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(deviceInit);
        goto Exit;
    }

    // The load goes on without a usable control device; the library still serves the hook.
    status = CfControlDeviceCreate(deviceInit);
    TraceMessageId(CfTraceControlDevice, status);

    // Last: the library's own device must be the newest, and the instance hook installed by
    // the queue initialisation must already be there when present devices are reported.
    status = AcceleratorLibraryInitialize(DriverObject);
    TraceMessageId(CfTraceLibrary, status);

Exit:
    // A failed load gets no unload callback; the framework's clean-up follows.
    if (!NT_SUCCESS(status)) {
        PsSetCreateProcessNotifyRoutine(CfOnProcessNotify, TRUE);
        CfFreeFastIoDispatch(DriverObject);
    }
    return status;
}

VOID CfEvtDriverUnload(_In_ WDFDRIVER Driver)
{
    PAGED_CODE();

    if (Driver == NULL) {
        TraceMessageId(CfTraceNoDriver);
        return;
    }
    TraceMessageId(CfTraceUnload);
    CfFreeFastIoDispatch(WdfDriverWdmGetDriverObject(Driver));
    // No process exit destroys a session beside the teardown, which the pool's free follows.
    PsSetCreateProcessNotifyRoutine(CfOnProcessNotify, TRUE);
    // The sessions go while their instances still exist; the library lets those go later.
    CfTeardownAllSessions();
    CfPoolFree();
}

VOID CfEvtDriverContextCleanup(_In_ WDFOBJECT DriverObject)
{
    PAGED_CODE();

    if (DriverObject == NULL) {
        TraceMessageId(CfTraceNoDriver);
        return;
    }
    TraceMessageId(CfTraceCleanup);
    AcceleratorLibraryShutdown(WdfDriverWdmGetDriverObject((WDFDRIVER)DriverObject));
    // No later arrival reaches the instance list this driver no longer keeps.
    AcceleratorSetInstanceCallback(NULL, NULL, NULL);
    TraceProviderStop(&CfTraceProvider);
}
