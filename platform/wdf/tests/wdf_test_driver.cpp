// The framework test driver, written as a framework driver is.
#include <wdf.h>

#include <mutex>

#include "wdf_test_driver.h"

// Creates a control device through WdfTestDriverEntry and answers the test control codes so that a
// reply shows which path of the framework carried it. A request may end in the fast I/O routine;
// otherwise the in-caller-context callback locks user buffers where needed and enqueues it, and
// the parallel default queue runs the device control callbacks, which complete it. Other callbacks
// add to a locked event list or count clean-ups for the tests to read. Entry reads the options and
// resets the shared records, so options must be set before the load.
WDF_TEST_OPTIONS WdfTestOptions;
const int WdfTestTable = 42;

namespace {

typedef struct _TEST_DEVICE_CONTEXT {
    LONG Requests;
} TEST_DEVICE_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_DEVICE_CONTEXT, TestGetDeviceContext)

typedef struct _TEST_REQUEST_CONTEXT {
    // Both handles are set in the caller's context for IOCTL_WDF_NEITHER alone and read later by
    // Neither; the request context carries them from one callback to the other.
    WDFMEMORY Input;
    WDFMEMORY Output;
} TEST_REQUEST_CONTEXT;
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_REQUEST_CONTEXT, TestGetRequestContext)

EVT_WDF_DRIVER_UNLOAD TestEvtDriverUnload;
EVT_WDF_OBJECT_CONTEXT_CLEANUP TestEvtDriverCleanup;
EVT_WDF_OBJECT_CONTEXT_CLEANUP TestEvtDeviceCleanup;
EVT_WDF_OBJECT_CONTEXT_CLEANUP TestEvtQueueCleanup;
EVT_WDF_OBJECT_CONTEXT_CLEANUP TestEvtRequestCleanup;
EVT_WDF_IO_IN_CALLER_CONTEXT TestEvtIoInCallerContext;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TestEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL TestEvtIoInternalDeviceControl;

std::mutex EventsLock;
std::vector<std::string> Events;
LONG RequestCleanups;
WDFDEVICE ControlDevice;
// The driver object keeps a pointer to this table, so it has static storage and is not on the
// entry routine's stack.
FAST_IO_DISPATCH FastIo;
KEVENT RendezvousDone;
LONG RendezvousCount;

void Record(const char* Event)
{
    std::lock_guard lock(EventsLock);
    Events.push_back(Event);
}

void TestEvtDriverUnload(WDFDRIVER Driver) { Record("EvtDriverUnload"); }
void TestEvtDriverCleanup(WDFOBJECT Object) { Record("DriverCleanup"); }
void TestEvtDeviceCleanup(WDFOBJECT Object) { Record("DeviceCleanup"); }
void TestEvtQueueCleanup(WDFOBJECT Object) { Record("QueueCleanup"); }
void TestEvtRequestCleanup(WDFOBJECT Object) { InterlockedIncrement(&RequestCleanups); }

// TRUE ends the request here with the status block as its result; FALSE makes the I/O manager send
// a packet, which reaches the queue. An output length of 24 is answered here, one of 4096 is
// declined.
BOOLEAN TestFastIoDeviceControl(PFILE_OBJECT FileObject, BOOLEAN Wait, PVOID InputBuffer, ULONG InputBufferLength,
    PVOID OutputBuffer, ULONG OutputBufferLength, ULONG IoControlCode, PIO_STATUS_BLOCK IoStatus,
    PDEVICE_OBJECT DeviceObject)
{
    if (IoControlCode != IOCTL_WDF_FAST || OutputBufferLength != 24 || !Wait) {
        return FALSE;
    }
    IoStatus->Status = STATUS_SUCCESS;
    IoStatus->Information = 24;
    return TRUE;
}

// The neither-method request's buffers are locked here, in the requesting thread.
void TestEvtIoInCallerContext(WDFDEVICE Device, WDFREQUEST Request)
{
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);
    if (parameters.Parameters.DeviceIoControl.IoControlCode == IOCTL_WDF_NEITHER) {
        TEST_REQUEST_CONTEXT* context = TestGetRequestContext(Request);
        size_t outputLength = parameters.Parameters.DeviceIoControl.OutputBufferLength;
        NTSTATUS status = WdfRequestProbeAndLockUserBufferForRead(Request,
            parameters.Parameters.DeviceIoControl.Type3InputBuffer,
            parameters.Parameters.DeviceIoControl.InputBufferLength, &context->Input);
        if (NT_SUCCESS(status)) {
            // A zero output length is locked as one byte; if that succeeds, Neither later judges
            // the real length and answers STATUS_BUFFER_TOO_SMALL.
            status = WdfRequestProbeAndLockUserBufferForWrite(Request, WdfRequestWdmGetIrp(Request)->UserBuffer,
                outputLength > 0 ? outputLength : 1, &context->Output);
        }
        if (!NT_SUCCESS(status)) {
            // Whatever the lock's status was, the caller sees STATUS_INVALID_PARAMETER. Completion
            // ends the request, so the return must keep it from being enqueued.
            WdfRequestCompleteWithInformation(Request, STATUS_INVALID_PARAMETER, 0);
            return;
        }
    }
    // On success the queue has the request and may already have completed it; on failure it is
    // still this callback's, and left uncompleted it would keep the caller waiting.
    NTSTATUS status = WdfDeviceEnqueueRequest(Device, Request);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
    }
}

void Neither(WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength)
{
    TEST_REQUEST_CONTEXT* context = TestGetRequestContext(Request);
    auto* input = (PUCHAR)WdfMemoryGetBuffer(context->Input, NULL);
    auto* output = (PUCHAR)WdfMemoryGetBuffer(context->Output, NULL);
    // The word written below takes bytes 4 to 7, so the input needs at least 8, and the output
    // must hold the whole reversed input.
    if (InputBufferLength < 8 || OutputBufferLength < InputBufferLength) {
        WdfRequestCompleteWithInformation(Request, STATUS_BUFFER_TOO_SMALL, 0);
        return;
    }
    // Reversing from a copy stays right even if the two buffers overlap. With the nine bytes 1 to
    // 9, output[0] takes copy[8], which is 9, and output[8] takes copy[0], which is 1.
    std::vector<UCHAR> copy(input, input + InputBufferLength);
    for (size_t i = 0; i < InputBufferLength; ++i) {
        output[i] = copy[InputBufferLength - 1 - i];
    }
    ULONG word = 0x600DF00D;
    std::memcpy(input + 4, &word, sizeof(word));
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, InputBufferLength);
}

// Exactly one caller sees the count reach WDF_RENDEZVOUS and sets the event. As a notification
// event it stays set, which releases all the waiters and lets later callers straight through until
// the next load resets it.
void Rendezvous(WDFREQUEST Request)
{
    if (InterlockedIncrement(&RendezvousCount) == WDF_RENDEZVOUS) {
        KeSetEvent(&RendezvousDone, IO_NO_INCREMENT, FALSE);
    }
    LARGE_INTEGER timeout;
    // Negative means relative to now, in units of 100 ns: 10,000,000 units are one second, and
    // times 30 that is 30 seconds.
    timeout.QuadPart = -10LL * 1000 * 1000 * 30; // a guard against a hang, not a measure
    NTSTATUS status = KeWaitForSingleObject(&RendezvousDone, Executive, KernelMode, FALSE, &timeout);
    // A wait that runs out returns STATUS_TIMEOUT, which NT_SUCCESS would accept, so the status is
    // compared with STATUS_SUCCESS itself.
    WdfRequestComplete(Request, status == STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_IO_TIMEOUT);
}

// Cases that break leave status and information to the shared completion at the end; cases that
// return have given the request to a helper that completes it. A new case must do one or the
// other, not both.
void TestEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
    ULONG IoControlCode)
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    switch (IoControlCode) {
    case IOCTL_WDF_BUFFERED: {
        PVOID in;
        PVOID out;
        size_t inLength;
        size_t outLength;
        status = WdfRequestRetrieveInputBuffer(Request, 4, &in, &inLength);
        if (NT_SUCCESS(status)) {
            status = WdfRequestRetrieveOutputBuffer(Request, 4, &out, &outLength);
        }
        if (NT_SUCCESS(status)) {
            for (size_t i = 0; i < inLength && i < outLength; ++i) {
                ((PUCHAR)out)[i] = ((PUCHAR)in)[i] ^ 0xFF;
            }
            information = inLength;
        }
        break;
    }
    case IOCTL_WDF_OUT_DIRECT: {
        PMDL in;
        PMDL out;
        status = WdfRequestRetrieveInputWdmMdl(Request, &in);
        if (NT_SUCCESS(status)) {
            status = WdfRequestRetrieveOutputWdmMdl(Request, &out);
        }
        if (NT_SUCCESS(status)) {
            // The shorter MDL bounds the copy: 5000 bytes in and 6000 out copy and report 5000.
            ULONG length = MmGetMdlByteCount(in) < MmGetMdlByteCount(out) ? MmGetMdlByteCount(in) : MmGetMdlByteCount(out);
            std::memcpy(MmGetSystemAddressForMdlSafe(out, NormalPagePriority),
                MmGetSystemAddressForMdlSafe(in, NormalPagePriority), length);
            information = length;
        }
        break;
    }
    case IOCTL_WDF_NEITHER:
        Neither(Request, OutputBufferLength, InputBufferLength);
        return;
    case IOCTL_WDF_FAST:
        information = 1;
        break;
    case IOCTL_WDF_CONTEXTS: {
        PVOID out;
        status = WdfRequestRetrieveOutputBuffer(Request, sizeof(ULONG), &out, NULL);
        if (NT_SUCCESS(status)) {
            // The count lives in the device's context and so runs on across requests. Using the
            // value the increment returns gives concurrent requests different numbers.
            ULONG count = (ULONG)InterlockedIncrement(&TestGetDeviceContext(ControlDevice)->Requests);
            std::memcpy(out, &count, sizeof(count));
            information = TestGetRequestContext(Request) != NULL ? sizeof(ULONG) : 0;
        }
        break;
    }
    case IOCTL_WDF_RENDEZVOUS:
        Rendezvous(Request);
        return;
    case IOCTL_WDF_COMPLETE_TWICE:
        // The break leads on to the shared completion, which completes the request again; the
        // death test expects the framework to stop the machine there.
        WdfRequestComplete(Request, STATUS_SUCCESS);
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    WdfRequestCompleteWithInformation(Request, status, information);
}

void TestEvtIoInternalDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
    size_t InputBufferLength, ULONG IoControlCode)
{
    PIRP irp = WdfRequestWdmGetIrp(Request);
    NTSTATUS status = STATUS_NOINTERFACE;
    // The pointer is stored straight at the packet's user buffer: the kernel caller passes an
    // output length of 0, so there is no output buffer to retrieve. A null user buffer leaves
    // STATUS_NOINTERFACE.
    if (IoControlCode == IOCTL_WDF_INTERNAL_TABLE && irp->UserBuffer != NULL) {
        *(const int**)irp->UserBuffer = &WdfTestTable;
        status = STATUS_SUCCESS;
    }
    WdfRequestComplete(Request, status);
}

// Takes over DeviceInit: a successful create consumes it and a failed one frees it here, so the
// caller must not free it after this call.
NTSTATUS CreateControlDevice(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    DECLARE_CONST_UNICODE_STRING(link, u"\\DosDevices\\HylWdfTest");
    WdfDeviceInitSetExclusive(DeviceInit, FALSE);
    WdfDeviceInitSetIoInCallerContextCallback(DeviceInit, TestEvtIoInCallerContext);
    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&requestAttributes, TEST_REQUEST_CONTEXT);
    requestAttributes.EvtCleanupCallback = TestEvtRequestCleanup;
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_DEVICE_CONTEXT);
    attributes.EvtCleanupCallback = TestEvtDeviceCleanup;
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(DeviceInit);
        return status;
    }
    ControlDevice = device;
    status = WdfDeviceCreateSymbolicLink(device, &link);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.EvtIoDeviceControl = TestEvtIoDeviceControl;
    config.EvtIoInternalDeviceControl = TestEvtIoInternalDeviceControl;
    WDF_OBJECT_ATTRIBUTES queueAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    queueAttributes.EvtCleanupCallback = TestEvtQueueCleanup;
    status = WdfIoQueueCreate(device, &config, &queueAttributes, WDF_NO_HANDLE);
    if (NT_SUCCESS(status) && !WdfTestOptions.SkipFinishInitializing) {
        // Until this call the device cannot be opened, so it comes last, when the link and the
        // queue are ready for a client.
        WdfControlFinishInitializing(device);
    }
    return status;
}

} // namespace

NTSTATUS WdfTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    DECLARE_CONST_UNICODE_STRING(sddl, u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)");
    DECLARE_CONST_UNICODE_STRING(name, u"\\Device\\HylWdfTest");
    // These globals outlive a loaded driver, and tests load it again in the same process, so they
    // are reset before the first event is recorded.
    Events.clear();
    RequestCleanups = 0;
    RendezvousCount = 0;
    KeInitializeEvent(&RendezvousDone, NotificationEvent, FALSE);
    FastIo = {};
    FastIo.SizeOfFastIoDispatch = sizeof(FastIo);
    FastIo.FastIoDeviceControl = TestFastIoDeviceControl;
    DriverObject->FastIoDispatch = &FastIo;

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, WDF_NO_EVENT_CALLBACK);
    config.DriverInitFlags = WdfDriverInitNonPnpDriver;
    config.EvtDriverUnload = TestEvtDriverUnload;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = TestEvtDriverCleanup;
    WDFDRIVER driver;
    NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, &driver);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Record(WdfDriverWdmGetDriverObject(driver) == DriverObject ? "DriverCreated" : "WrongDriverObject");
    PWDFDEVICE_INIT init = WdfControlDeviceInitAllocate(driver, &sddl);
    if (init == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = WdfDeviceInitAssignName(init, &name);
    if (!NT_SUCCESS(status)) {
        WdfDeviceInitFree(init);
        return status;
    }
    status = CreateControlDevice(driver, init);
    if (NT_SUCCESS(status) && WdfTestOptions.FailAfterDevice) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

std::vector<std::string> WdfTestEvents()
{
    // The list is copied under the lock, so the reader can walk it while callbacks add more.
    std::lock_guard lock(EventsLock);
    return Events;
}

LONG WdfTestRequestCleanups() { return __atomic_load_n(&RequestCleanups, __ATOMIC_ACQUIRE); }

void WdfTestFinishInitializing() { WdfControlFinishInitializing(ControlDevice); }
