// The parallel default queue and the framework's dispatch of packets into requests.
#include "fx.h"

#include <cstdio>

namespace {

// Kept per thread, because user addresses mean something only in the caller's context, and
// ProbeAndLock depends on that. The pointer is compared and not followed, as the callback may
// already have completed and freed the request.
thread_local FxRequest* CallerContextRequest = nullptr;

// For packets that have no framework request. The status is returned from the parameter, since the
// packet must not be read once it is completed.
NTSTATUS CompleteNow(PIRP Irp, NTSTATUS Status)
{
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

} // namespace

// TRUE while the request's in-caller-context callback runs in this thread.
bool FxInCallerContext(FxRequest* Request) { return CallerContextRequest == Request; }

HYL_PLATFORM_API NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
    PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue)
{
    PAGED_CODE();
    FxDevice* device = FxFromHandle<FxDevice>(Device, FxKind::Device);
    // The size stamp catches a structure that was not initialised or has another layout.
    if (Config == nullptr || Config->Size != sizeof(*Config)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Config->DispatchType != WdfIoQueueDispatchParallel || !Config->DefaultQueue
        || Config->Settings.Parallel.NumberOfPresentedRequests != (ULONG)-1) {
        std::fprintf(stderr, "hyl: WdfIoQueueCreate: only a default parallel queue without a limit is supported\n");
        return STATUS_NOT_IMPLEMENTED;
    }
    if (device->DefaultQueue != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* queue = new FxQueue;
    NTSTATUS status = FxApplyAttributes(queue, QueueAttributes);
    if (!NT_SUCCESS(status)) {
        delete queue;
        return status;
    }
    queue->Device = device;
    // Copied, so the caller's structure may go away after the call.
    queue->Config = *Config;
    device->DefaultQueue = queue;
    if (Queue != nullptr) {
        *Queue = (WDFQUEUE) static_cast<FxObject*>(queue);
    }
    return STATUS_SUCCESS;
}

// Failure means that there is no queue and the request is still the caller's. After success it
// belongs to the driver or is completed already, so the caller must not touch it again.
NTSTATUS FxPresent(FxDevice* Device, FxRequest* Request)
{
    FxQueue* queue = Device->DefaultQueue;
    if (queue == nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Request->Irp);
    auto* handle = (WDFQUEUE) static_cast<FxObject*>(queue);
    auto* request = (WDFREQUEST) static_cast<FxObject*>(Request);
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL control = stack->MajorFunction == IRP_MJ_DEVICE_CONTROL
        ? queue->Config.EvtIoDeviceControl
        : queue->Config.EvtIoInternalDeviceControl;
    if (control != nullptr) {
        control(handle, request, stack->Parameters.DeviceIoControl.OutputBufferLength,
            stack->Parameters.DeviceIoControl.InputBufferLength, stack->Parameters.DeviceIoControl.IoControlCode);
    } else if (queue->Config.EvtIoDefault != nullptr) {
        queue->Config.EvtIoDefault(handle, request);
    } else {
        // Completed here, yet the function still returns success; an error would make FxDispatch
        // complete the request a second time.
        FxCompleteRequest(Request, STATUS_INVALID_DEVICE_REQUEST);
    }
    return STATUS_SUCCESS;
}

// Opens and closes succeed; device-control requests become framework requests, handed to
// the in-caller-context callback or presented to the default queue at once.
NTSTATUS FxDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    FxDevice* device = *static_cast<FxDevice**>(DeviceObject->DeviceExtension);
    UCHAR major = IoGetCurrentIrpStackLocation(Irp)->MajorFunction;
    if (major != IRP_MJ_DEVICE_CONTROL && major != IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        return CompleteNow(Irp, STATUS_SUCCESS);
    }
    FxRequest* request = FxCreateRequest(device, Irp);
    // The packet is not marked pending yet, so it can still be completed and its status returned
    // directly.
    if (request == nullptr) {
        return CompleteNow(Irp, STATUS_INSUFFICIENT_RESOURCES);
    }
    // Has to come before the hand-over: a callback may complete the packet at once, after which it
    // must not be touched. The mark also goes with the STATUS_PENDING returned below, whatever the
    // final status is.
    IoMarkIrpPending(Irp);
    if (device->InCallerContext != nullptr) {
        // Saved because a callback may send another request to a framework device on this thread.
        // If the callback of A sends B, the variable holds B during the inner call and A again
        // after it.
        FxRequest* outer = CallerContextRequest;
        CallerContextRequest = request;
        device->InCallerContext((WDFDEVICE) static_cast<FxObject*>(device), (WDFREQUEST) static_cast<FxObject*>(request));
        CallerContextRequest = outer;
    } else {
        NTSTATUS status = FxPresent(device, request);
        if (!NT_SUCCESS(status)) {
            FxCompleteRequest(request, status);
        }
    }
    return STATUS_PENDING;
}
