// Capture of crypto requests in the requesting thread, and their dispatch and completion.
#pragma once

#include <ntddk.h>
#include <wdf.h>

EVT_WDF_IO_IN_CALLER_CONTEXT EvtIoInCallerContext;

// The attributes every request of the control device gets: the capture's context and its
// clean-up, which frees the kernel copies on every path.
VOID CaptureInitializeRequestAttributes(_Out_ PWDF_OBJECT_ATTRIBUTES Attributes);

// Dispatches a captured IOCTL_PYM_CNG_REQUEST and completes it.
_IRQL_requires_(PASSIVE_LEVEL) VOID ProcessCngRequest(_In_ WDFREQUEST Request);
