// The transport from the user-mode device client to a kernel in the same process: each call
// is the kernel's own request path, run in the caller's thread for the client process.
#include "iop.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct InProcessTransport {
    HYL_KERNEL_TRANSPORT Table; // first, so the table's address is the transport's
    PEPROCESS Process;
};

PEPROCESS ProcessOf(HYL_KERNEL_TRANSPORT* Transport) { return reinterpret_cast<InProcessTransport*>(Transport)->Process; }

NTSTATUS Open(HYL_KERNEL_TRANSPORT* Transport, PCWSTR Path, ULONG DesiredAccess, ULONG ShareAccess,
    BOOLEAN Synchronous, ULONG64* File)
{
    return HylIoOpen(ProcessOf(Transport), Path, DesiredAccess, ShareAccess, Synchronous, File);
}

BOOLEAN DeviceControl(HYL_KERNEL_TRANSPORT* Transport, ULONG64 File, ULONG IoControlCode, PVOID InputBuffer,
    ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength, HYL_IO_COMPLETION* Completion)
{
    return HylIoDeviceControl(ProcessOf(Transport), File, IoControlCode, InputBuffer, InputBufferLength, OutputBuffer,
        OutputBufferLength, Completion, nullptr);
}

void Close(HYL_KERNEL_TRANSPORT* Transport, ULONG64 File) { HylIoClose(ProcessOf(Transport), File); }

} // namespace

HYL_PLATFORM_API HYL_KERNEL_TRANSPORT* HylInProcessTransportCreate(HANDLE ProcessId)
{
    int self = (int)syscall(SYS_pidfd_open, getpid(), 0);
    if (self < 0) {
        return nullptr;
    }
    PEPROCESS process = HylProcessCreate(ProcessId, self, geteuid());
    close(self);
    if (process == nullptr) {
        return nullptr;
    }
    return &(new InProcessTransport{{Open, DeviceControl, Close}, process})->Table;
}

HYL_PLATFORM_API void HylInProcessTransportExit(HYL_KERNEL_TRANSPORT* Transport)
{
    HylProcessExit(ProcessOf(Transport));
}

HYL_PLATFORM_API void HylInProcessTransportDelete(HYL_KERNEL_TRANSPORT* Transport)
{
    auto* transport = reinterpret_cast<InProcessTransport*>(Transport);
    HylProcessExit(transport->Process);
    ObDereferenceObject(transport->Process);
    delete transport;
}
