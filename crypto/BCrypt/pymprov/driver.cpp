// PYMProv driver entry: the framework driver, the control device \Device\PymProvUser with its
// link, context and parallel queue, the driver parameters, the control codes and unload.
#include <ntddk.h>
#include <wdf.h>

#include <accellib.h>
#include <pymprotocol.h>
#include <pymtrace.h>

#include "algreg.h"
#include "capture.h"
#include "dh.h"
#include "dsa.h"
#include "ecdhcurve.h"
#include "ecdhfixed.h"
#include "ecdsacurve.h"
#include "ecdsafixed.h"
#include "fronts.h"
#include "handletable.h"
#include "pymprov.h"
#include "rsa.h"
#include "selftest.h"
#include "swprov.h"

// Brings the driver up, routes its control codes and takes it down again. DriverEntry creates the
// framework driver and a control device, then sets up the handle tables, the algorithm families
// and the accelerator library, and only then lets requests in. Requests arrive on a parallel queue
// at EvtIoDeviceControl, which hands crypto requests to ProcessCngRequest and answers self-tests
// and statistics itself. The lookaside lists and counters live in the device context, reached
// through the global PymDeviceExtension. Unload and the failure paths undo the set-up by hand,
// while the clean-up callback ends the accelerator library and tracing.
extern "C" DRIVER_INITIALIZE DriverEntry;
static EVT_WDF_DRIVER_UNLOAD EvtDriverUnload;
static EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDriverContextCleanup;
static EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;

// The framework allocates this context with the device and zeroes it, so the statistics start at
// 0.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(PYM_PROV_DEVEXT, PymGetDeviceExtension)

static const WCHAR PymDeviceName[] = u"\\Device\\PymProvUser";
static const WCHAR PymLinkName[] = u"\\DosDevices\\PymProvUser";
// System all access; administrators read, write and execute; everyone read and write;
// restricted code read.
static const WCHAR PymDeviceSddl[] = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";

// Reduces the system version to the codes that DriverEntry compares. Major version 10 gives the
// Windows 10 code, every 6.x gives the Windows 8 code, and anything older gives 0.
static ULONG WindowsVersionCode(VOID)
{
    RTL_OSVERSIONINFOW version = {};
    // RtlGetVersion uses this size to tell which structure it was given, so it must be set before
    // the call.
    version.dwOSVersionInfoSize = sizeof(version);
    RtlGetVersion(&version);
    if (version.dwMajorVersion > 6) {
        return PYM_WINDOWS_10_VERSION_CODE;
    }
    return version.dwMajorVersion == 6 ? PYM_WINDOWS_8_VERSION_CODE : 0;
}

static NTSTATUS CreateDefaultQueue(_In_ WDFDEVICE Device)
{
    PAGED_CODE();

    WDF_IO_QUEUE_CONFIG queueConfig;
    // A parallel queue delivers requests without waiting for earlier ones, so the handlers can run
    // at the same time and must guard shared state themselves.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.EvtIoDeviceControl = EvtIoDeviceControl;
    WDFQUEUE queue;
    // The queue handle is not kept: the queue is a child of the device and is deleted with it.
    return WdfIoQueueCreate(Device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &queue);
}

static VOID DeleteLookasideLists(VOID)
{
    // The pointer is set only after both lists exist, so a non-NULL value means that both need
    // deleting. Clearing it makes a second call do nothing.
    if (PymDeviceExtension != NULL) {
        ExDeleteLookasideListEx(&PymDeviceExtension->ScratchList);
        ExDeleteLookasideListEx(&PymDeviceExtension->SmallList);
        PymDeviceExtension = NULL;
    }
}

// Builds the control device; on failure the device-initialisation object is freed while no
// device exists, and the lookaside lists once they are initialised.
static NTSTATUS CreateControlDevice(_In_ WDFDRIVER Driver, _Inout_ PWDFDEVICE_INIT DeviceInit, _Out_ WDFDEVICE* Device)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Driver);

    WdfDeviceInitSetExclusive(DeviceInit, FALSE);
    // This callback runs in the thread of the requesting process, before the request is queued; on
    // the queue, the caller's address space can no longer be counted on.
    WdfDeviceInitSetIoInCallerContextCallback(DeviceInit, EvtIoInCallerContext);
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    CaptureInitializeRequestAttributes(&requestAttributes);
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, PYM_PROV_DEVEXT);
    WDFDEVICE device;
    // On success the framework takes over DeviceInit, so everything set through it must come
    // before this call, and only the failure path frees it.
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(DeviceInit);
        return status;
    }

    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, PymLinkName);
    status = WdfDeviceCreateSymbolicLink(device, &linkName);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PPYM_PROV_DEVEXT extension = PymGetDeviceExtension(device);
    status = ExInitializeLookasideListEx(&extension->ScratchList, NULL, NULL, NonPagedPoolNx, 0,
        PYM_SCRATCH_BLOCK_SIZE, PYM_SCRATCH_TAG, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = ExInitializeLookasideListEx(&extension->SmallList, NULL, NULL, NonPagedPoolNx, 0,
        PYM_SMALL_BLOCK_SIZE, PYM_SMALL_TAG, 0);
    if (!NT_SUCCESS(status)) {
        // The global is not set yet, so DeleteLookasideLists would do nothing here; the first list
        // has to be deleted directly.
        ExDeleteLookasideListEx(&extension->ScratchList);
        return status;
    }
    PymDeviceExtension = extension;

    status = CreateDefaultQueue(device);
    if (!NT_SUCCESS(status)) {
        DeleteLookasideLists();
        return status;
    }
    *Device = device;
    return STATUS_SUCCESS;
}

// Once the framework driver exists, a failed entry ends in its clean-up callback, which
// releases what the driver as a whole holds.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    TraceProviderStart(&PymTraceProvider);
    // Both mutexes are set up before anything that can fail or run a callback, so no later code
    // can meet them uninitialised.
    ExInitializeFastMutex(&PymSoftwareHandleMutex);
    ExInitializeFastMutex(&PymTwinMutex);

    WDF_DRIVER_CONFIG config;
    // A control device is not created by Plug and Play, so there is no device-add callback; the
    // flag below tells the framework so, and the unload callback is then required.
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    config.DriverInitFlags |= WdfDriverInitNonPnpDriver;
    config.EvtDriverUnload = EvtDriverUnload;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = EvtDriverContextCleanup;

    WDFDRIVER driver;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        // Without a framework driver object the clean-up callback will not run, so tracing is
        // stopped here. Later failures leave that to the callback.
        TraceProviderStop(&PymTraceProvider);
        return status;
    }

    DECLARE_CONST_UNICODE_STRING(sddl, PymDeviceSddl);
    PWDFDEVICE_INIT deviceInit = WdfControlDeviceInitAllocate(driver, &sddl);
    if (deviceInit == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    DECLARE_CONST_UNICODE_STRING(deviceName, PymDeviceName);
    status = WdfDeviceInitAssignName(deviceInit, &deviceName);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(deviceInit);
        return status;
    }
    WDFDEVICE device;
    // CreateControlDevice disposes of deviceInit in success and failure alike, so it must not be
    // freed again here.
    status = CreateControlDevice(driver, deviceInit, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PYM_PROV_CONFIG configuration = {};
    ReadDriverParameters(&configuration);

    status = HandleTablesInitialize();
    if (!NT_SUCCESS(status)) {
        DeleteLookasideLists();
        return status;
    }

    // Set after the parameters are read, so the running system's version replaces whatever that
    // field held. The registry receives the completed configuration before the first family
    // registers.
    configuration.WindowsVersion = WindowsVersionCode();
    InitAlgorithmRegistry(&configuration);
    RsaRegister();
    DsaRegister();
    EcdsaFixedRegister();
    EcdhFixedRegister();
    // The curve families are registered from Windows 10 on. The failure path below and
    // EvtDriverUnload repeat this test and must agree with it.
    if (configuration.WindowsVersion >= PYM_WINDOWS_10_VERSION_CODE) {
        EcdhCurveRegister();
        EcdsaCurveRegister();
    }
    DhRegister();

    // Accelerator devices are looked for from here on; they are released at clean-up.
    status = AcceleratorLibraryInitialize(DriverObject);
    if (!NT_SUCCESS(status)) {
        // Undoes the set-up in the order EvtDriverUnload uses, handle tables before families. A
        // family added above must be removed in both places.
        HandleTablesShutdown();
        DsaUnregister();
        EcdsaFixedUnregister();
        RsaUnregister();
        EcdhFixedUnregister();
        DhUnregister();
        if (configuration.WindowsVersion >= PYM_WINDOWS_10_VERSION_CODE) {
            EcdhCurveUnregister();
            EcdsaCurveUnregister();
        }
        DeleteLookasideLists();
        return status;
    }

    // Requests reach the dispatcher only from here on, once everything they use is set up.
    WdfControlFinishInitializing(device);
    return STATUS_SUCCESS;
}

// Runs only after a successful DriverEntry. The lookaside lists go last, after the handle tables,
// the families and the software providers.
static VOID EvtDriverUnload(WDFDRIVER Driver)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Driver);

    HandleTablesShutdown();
    DsaUnregister();
    EcdsaFixedUnregister();
    RsaUnregister();
    EcdhFixedUnregister();
    DhUnregister();
    if (PymDriverConfig.WindowsVersion >= PYM_WINDOWS_10_VERSION_CODE) {
        EcdhCurveUnregister();
        EcdsaCurveUnregister();
    }
    CloseSoftwareProviders();

    UNICODE_STRING linkName;
    RtlInitUnicodeString(&linkName, PymLinkName);
    IoDeleteSymbolicLink(&linkName);

    DeleteLookasideLists();
}

// Runs after the unload callback, and after a failed entry.
static VOID EvtDriverContextCleanup(WDFOBJECT Driver)
{
    PAGED_CODE();
    AcceleratorLibraryShutdown(WdfDriverWdmGetDriverObject((WDFDRIVER)Driver));
    TraceProviderStop(&PymTraceProvider);
}

// Information is the number of bytes copied back to the caller for a buffered code. It has to be
// in place before WdfRequestComplete, after which neither the request nor its IRP may be touched.
static VOID CompleteControlRequest(_In_ WDFREQUEST Request, _In_ NTSTATUS Status, _In_ ULONG_PTR Information)
{
    PIRP irp = WdfRequestWdmGetIrp(Request);
    irp->IoStatus.Status = Status;
    irp->IoStatus.Information = Information;
    WdfRequestComplete(Request, Status);
}

static VOID EvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
    size_t InputBufferLength, ULONG IoControlCode)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Queue);
    UNREFERENCED_PARAMETER(InputBufferLength);

    NTSTATUS status;
    ULONG_PTR information = 0;
    PIRP irp = WdfRequestWdmGetIrp(Request);

    switch (IoControlCode) {
    case IOCTL_PYM_CNG_REQUEST:
        // ProcessCngRequest takes over the request and its completion; going on to the common
        // completion below would complete it twice.
        ProcessCngRequest(Request);
        return;

    case IOCTL_PYM_SELF_TEST_AES:
    case IOCTL_PYM_SELF_TEST_RSA_1:
    case IOCTL_PYM_SELF_TEST_RSA_2:
    case IOCTL_PYM_SELF_TEST_RSA_KEYGEN:
    case IOCTL_PYM_BENCHMARK_RSA:
    case IOCTL_PYM_SELF_TEST_RSA_SIGN:
        // No input is read, and only the record is written, whatever the output's length.
        if (OutputBufferLength < sizeof(PYM_SELF_TEST_RESULT)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        // The request completes with success whatever the test found; the outcome is carried in
        // the record.
        SelfTestRun(IoControlCode, (PPYM_SELF_TEST_RESULT)irp->AssociatedIrp.SystemBuffer);
        information = sizeof(PYM_SELF_TEST_RESULT);
        status = STATUS_SUCCESS;
        break;

    case IOCTL_PYM_GET_STATISTICS:
        if (OutputBufferLength < sizeof(PymDeviceExtension->Statistics)) {
            status = STATUS_BUFFER_TOO_SMALL;
            break;
        }
        // The counters are copied without a lock, so a copy taken while a reset runs can hold
        // cleared and uncleared values side by side.
        RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, PymDeviceExtension->Statistics,
            sizeof(PymDeviceExtension->Statistics));
        information = sizeof(PymDeviceExtension->Statistics);
        status = STATUS_SUCCESS;
        break;

    case IOCTL_PYM_RESET_STATISTICS:
        for (ULONG i = 0; i < PYM_STATISTICS_COUNTERS; i++) {
            // Each counter is cleared by an interlocked exchange, but the array as a whole is not:
            // requests running beside the loop can raise a counter again before it ends.
            InterlockedExchange((LONG volatile*)&PymDeviceExtension->Statistics[i], 0);
        }
        status = STATUS_SUCCESS;
        break;

    default:
        // An unknown code completes with no bytes returned, as information is still 0.
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    CompleteControlRequest(Request, status, information);
}
