// A kernel client of CfHyl, as another driver is one: it finds the control device by name and
// asks it for the session library's function table with an internal device-control request.
#include "api_client.h"

#include <cfprotocol.h>

static DRIVER_UNLOAD CfApiClientUnload;

static VOID CfApiClientUnload(_In_ PDRIVER_OBJECT)
{
}

#define CF_API_CLIENT_EXPORT extern "C" __attribute__((visibility("default")))

// One internal device-control request to \Device\CfHyl whose user buffer is Variable.
CF_API_CLIENT_EXPORT CF_API_CLIENT_REQUEST CfApiClientRequest;
NTSTATUS CfApiClientRequest(ULONG Code, PVOID Variable)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, CF_HYL_DEVICE_NAME);
    PFILE_OBJECT file = NULL;
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK result = {};
    PIRP irp = IoBuildDeviceIoControlRequest(Code, device, NULL, 0, Variable, Variable != NULL ? sizeof(PVOID) : 0,
        TRUE, &done, &result);
    if (irp == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
            status = result.Status;
        }
    }
    ObDereferenceObject(file);
    return status;
}

CF_API_CLIENT_EXPORT const HzApiEntry* CfApiClientTable;
const HzApiEntry* CfApiClientTable;

NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING)
{
    DriverObject->DriverUnload = CfApiClientUnload;
    CfApiClientTable = NULL;
    return CfApiClientRequest(IOCTL_CF_HYL_GET_API_TABLE, (PVOID)&CfApiClientTable);
}
