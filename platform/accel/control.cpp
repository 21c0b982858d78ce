// The simulator's control device: the control API for programs outside the kernel, one
// buffered request per call, open to administrators only.
#include "accelp.h"

#include <hyl/accel_control.h>
#include <hyl/kio.h>

namespace {

// Turns device-control requests on one named control device into calls on the simulator, each
// completed before the dispatch routine returns. AccelDispatchControl compares the target with
// ControlDevice; Control decodes the code, checks record lengths and makes the call, and the
// output length travels back through Information. Input and output share one system buffer, so a
// case that writes a result must be finished with its input first. ControlDevice is set as the
// last step of creation and cleared by deletion.
PDEVICE_OBJECT ControlDevice;

// The fixed-size input of a request, or NULL when the input is not exactly that long.
template <typename Record> const Record* Input(PIRP Irp, PIO_STACK_LOCATION Stack)
{
    // The match is exact, so a longer buffer is refused as well as a shorter one. Callers must
    // test the result before using it.
    if (Stack->Parameters.DeviceIoControl.InputBufferLength != sizeof(Record)) {
        return nullptr;
    }
    return static_cast<const Record*>(Irp->AssociatedIrp.SystemBuffer);
}

NTSTATUS Event(const HYL_ACCEL_EVENT_REQUEST& Request)
{
    switch (Request.Event) {
    case HylAccelEventRemove:
        return HylAccelRemoveDevice(Request.Device);
    case HylAccelEventSurpriseRemove:
        return HylAccelSurpriseRemoveDevice(Request.Device);
    case HylAccelEventCancelRemove:
        return HylAccelCancelRemoveDevice(Request.Device);
    case HylAccelEventSuspend:
        return HylAccelSuspendDevice(Request.Device);
    case HylAccelEventRestart:
        return HylAccelRestartDevice(Request.Device);
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

// Runs one request; Information receives the length of its output.
NTSTATUS Control(PIRP Irp, PIO_STACK_LOCATION Stack, ULONG_PTR* Information)
{
    PVOID buffer = Irp->AssociatedIrp.SystemBuffer;
    ULONG outputLength = Stack->Parameters.DeviceIoControl.OutputBufferLength;
    switch (Stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_HYL_ACCEL_ADD: {
        const auto* config = Input<HYL_ACCEL_CONFIG>(Irp, Stack);
        // Room for the answer is checked before the device is made; otherwise a device could exist
        // whose number the caller never learned.
        if (config == nullptr || outputLength < sizeof(ULONG)) {
            return STATUS_INVALID_PARAMETER;
        }
        HYL_ACCEL_CONFIG copy = *config;
        ULONG device;
        NTSTATUS status = HylAccelAddDevice(&copy, &device);
        if (NT_SUCCESS(status)) {
            *static_cast<PULONG>(buffer) = device;
            *Information = sizeof(ULONG);
        }
        return status;
    }
    case IOCTL_HYL_ACCEL_EVENT: {
        const auto* request = Input<HYL_ACCEL_EVENT_REQUEST>(Irp, Stack);
        return request != nullptr ? Event(*request) : STATUS_INVALID_PARAMETER;
    }
    case IOCTL_HYL_ACCEL_FAULT: {
        const auto* request = Input<HYL_ACCEL_FAULT_REQUEST>(Irp, Stack);
        return request != nullptr ? HylAccelSetFault(request->Device, request->Entry, request->Status, request->Count)
                                  : STATUS_INVALID_PARAMETER;
    }
    case IOCTL_HYL_ACCEL_BLOCK: {
        const auto* request = Input<HYL_ACCEL_BLOCK_REQUEST>(Irp, Stack);
        if (request == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        return request->Block != 0 ? HylAccelBlockEntry(request->Device, request->Entry)
                                   : HylAccelReleaseEntry(request->Device, request->Entry);
    }
    case IOCTL_HYL_ACCEL_INSTANCE_ID: {
        const auto* request = Input<HYL_ACCEL_INSTANCE_REQUEST>(Irp, Stack);
        // The range check must precede the cast: 65536 would become 0 as a USHORT and change the
        // id of instance 0. Type needs no check here, because HylAccelSetInstanceId refuses a type
        // that has no slot.
        if (request == nullptr || request->Index > MAXUSHORT) {
            return STATUS_INVALID_PARAMETER;
        }
        return HylAccelSetInstanceId(request->Device, (ACCEL_SERVICE_TYPE)request->Type, (USHORT)request->Index,
            request->Value);
    }
    case IOCTL_HYL_ACCEL_ANSWER: {
        const auto* request = Input<HYL_ACCEL_ANSWER_REQUEST>(Irp, Stack);
        return request != nullptr
            ? HylAccelSetInterfaceAnswer(request->Device, request->Status, request->Size, request->Version)
            : STATUS_INVALID_PARAMETER;
    }
    case IOCTL_HYL_ACCEL_RING: {
        const auto* request = Input<HYL_ACCEL_RING_REQUEST>(Irp, Stack);
        return request != nullptr ? HylAccelSetRingSize(request->Device, request->Size) : STATUS_INVALID_PARAMETER;
    }
    case IOCTL_HYL_ACCEL_COMPLETION: {
        const auto* request = Input<HYL_ACCEL_COMPLETION_REQUEST>(Irp, Stack);
        return request != nullptr ? HylAccelSetCompletionKnob(request->Device,
                                        (HYL_ACCEL_COMPLETION_KNOB)request->Knob, request->Value, request->Count)
                                  : STATUS_INVALID_PARAMETER;
    }
    case IOCTL_HYL_ACCEL_ENUMERATE: {
        if (outputLength < sizeof(HYL_ACCEL_DEVICE_LIST)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        auto* list = static_cast<HYL_ACCEL_DEVICE_LIST*>(buffer);
        NTSTATUS status = HylAccelEnumerateDevices(list->Devices, HYL_ACCEL_LIST_CAPACITY, &list->Count);
        *Information = sizeof(HYL_ACCEL_DEVICE_LIST);
        // Too small means more devices than HYL_ACCEL_LIST_CAPACITY. Count then holds the full
        // total, so the call succeeds and the caller sees the cut by a Count above the capacity.
        return status == STATUS_BUFFER_TOO_SMALL ? STATUS_SUCCESS : status;
    }
    case IOCTL_HYL_ACCEL_QUERY: {
        const auto* device = Input<ULONG>(Irp, Stack);
        if (device == nullptr || outputLength < sizeof(HYL_ACCEL_DEVICE_STATUS)) {
            return STATUS_INVALID_PARAMETER;
        }
        // HylAccelQueryDevice clears its record before it looks the device up, so the status is
        // gathered in a local and a failed query leaves the system buffer as it was.
        HYL_ACCEL_DEVICE_STATUS status;
        NTSTATUS result = HylAccelQueryDevice(*device, &status);
        if (NT_SUCCESS(result)) {
            std::memcpy(buffer, &status, sizeof status);
            *Information = sizeof status;
        }
        return result;
    }
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// RtlInitUnicodeString keeps the pointer and does not copy, so the result is good only as long as
// Text is and must not be freed.
UNICODE_STRING Constant(const char16_t* Text)
{
    UNICODE_STRING string;
    RtlInitUnicodeString(&string, Text);
    return string;
}

} // namespace

NTSTATUS AccelDispatchControl(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PAGED_CODE();
    ULONG_PTR information = 0;
    // The driver has one device-control routine for all its devices, so requests for a simulated
    // device arrive here too and are turned away.
    NTSTATUS status = DeviceObject == ControlDevice
        ? Control(Irp, IoGetCurrentIrpStackLocation(Irp), &information)
        : STATUS_INVALID_DEVICE_REQUEST;
    // Both fields must be set before completion, after which the IRP may no longer be touched; the
    // status is returned from the local for that reason.
    Irp->IoStatus.Status = status;
    Irp->IoStatus.Information = information;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS AccelCreateControlDevice(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    UNICODE_STRING name = Constant(HYL_ACCEL_CONTROL_DEVICE);
    UNICODE_STRING link = Constant(HYL_ACCEL_CONTROL_LINK);
    UNICODE_STRING sddl = Constant(HYL_ACCEL_CONTROL_SDDL);
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The descriptor goes on before the link exists, so programs cannot reach the device by that
    // name under default access.
    HylIoSetDeviceSddl(device, &sddl);
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    // The I/O manager refuses opens while this flag is set, so it is cleared once the descriptor
    // and the link are in place.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    ControlDevice = device;
    return STATUS_SUCCESS;
}

void AccelDeleteControlDevice()
{
    PAGED_CODE();
    UNICODE_STRING link = Constant(HYL_ACCEL_CONTROL_LINK);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(ControlDevice);
    ControlDevice = nullptr;
}
