// The seam between the user-mode device client and the kernel. The client (CreateFileW,
// DeviceIoControl, CloseHandle) speaks only this table; a kernel in the same process or a
// kernel host behind a socket implements it, so everything above it is shared.
#pragma once

#include <winnt.h>

// Told once when a request ends: its final status and information.
typedef struct _HYL_IO_COMPLETION HYL_IO_COMPLETION;
struct _HYL_IO_COMPLETION {
    void (*Routine)(HYL_IO_COMPLETION* Completion, NTSTATUS Status, ULONG_PTR Information);
};

typedef struct _HYL_KERNEL_TRANSPORT HYL_KERNEL_TRANSPORT;
struct _HYL_KERNEL_TRANSPORT {
    // Opens an object path of the kernel's namespace (\??\NAME for \\.\NAME) for the calling
    // process; on success *File names the open file in later calls.
    NTSTATUS (*Open)(HYL_KERNEL_TRANSPORT* Transport, PCWSTR Path, ULONG DesiredAccess, ULONG ShareAccess,
        BOOLEAN Synchronous, ULONG64* File);
    // Sends one device-control request with the caller's own buffer addresses. Completion runs
    // exactly once, possibly before the call returns; TRUE when the driver pended the request.
    BOOLEAN (*DeviceControl)(HYL_KERNEL_TRANSPORT* Transport, ULONG64 File, ULONG IoControlCode,
        PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
        HYL_IO_COMPLETION* Completion);
    // The last handle to the file is gone.
    void (*Close)(HYL_KERNEL_TRANSPORT* Transport, ULONG64 File);
};

// The kernel that device opens of this process reach from now on; opens made before keep
// theirs. NULL: no kernel, so every device open fails as for a missing driver. Until set, the
// machine's kernel host (HylKernelSocketTransport).
HYL_PLATFORM_API void HylWin32SetKernelTransport(HYL_KERNEL_TRANSPORT* Transport);
