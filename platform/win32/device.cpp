// The user-mode device client: opening \\.\NAME, DeviceIoControl (synchronous and
// overlapped), GetOverlappedResult. It reaches the kernel only through the transport table.
#include <windows.h>

#include <hyl/kernel_socket.h>
#include <hyl/win32_handle.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "private.h"

namespace {

// Carries device opens and control requests from Win32 handles to a kernel transport, and brings
// the results back as last errors, OVERLAPPED records and signals. Opening wraps the transport's
// file in a reference-counted object behind a handle. A control request then takes one of two
// paths: overlapped, where a heap request outlives the call and frees itself on completion, or
// waited, where a request on the stack blocks the caller until its completion routine has run.
// GetOverlappedResult later reads the status that the overlapped path left in the record.
std::atomic<HYL_KERNEL_TRANSPORT*> CurrentTransport{HylKernelSocketTransport()}; // the machine's kernel host

// An open device; waitable: signalled when a request without an event ends.
struct DeviceFile {
    HylWin32Object Head;
    HYL_KERNEL_TRANSPORT* Transport;
    ULONG64 File;
    bool Overlapped;
};

// Runs when the last reference goes, so the transport's file stays open while a call or a pending
// request still refers to the device.
void DestroyDeviceFile(HylWin32Object* Object)
{
    auto* device = reinterpret_cast<DeviceFile*>(Object);
    device->Transport->Close(device->Transport, device->File);
    delete device;
}

const HylWin32ObjectType DeviceFileType = {"File", DestroyDeviceFile, true};

BOOL FailWithStatus(NTSTATUS Status)
{
    SetLastError(RtlNtStatusToDosError(Status));
    return FALSE;
}

// The event an OVERLAPPED names (the low bit of hEvent is a flag), referenced, or NULL for
// none; FALSE with ERROR_INVALID_HANDLE when the handle names nothing one can wait on.
bool ReferenceEvent(LPOVERLAPPED Overlapped, HylWin32Object** Event)
{
    *Event = nullptr;
    HANDLE handle = (HANDLE)((ULONG_PTR)Overlapped->hEvent & ~(ULONG_PTR)1);
    if (handle == nullptr) {
        return true;
    }
    HylWin32Object* event = HylWin32HandleReference(handle, nullptr);
    if (event == nullptr || !event->Type->Waitable) {
        // A handle of the wrong kind was still referenced by the lookup, so that reference is
        // given back before refusing.
        if (event != nullptr) {
            HylWin32ObjectRelease(event);
        }
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    *Event = event;
    return true;
}

// An overlapped request: its record and signal are told the end, then it frees itself.
struct OverlappedRequest {
    HYL_IO_COMPLETION Completion;
    LPOVERLAPPED Overlapped;
    HylWin32Object* Signal; // the event, or the device itself
};

void CompleteOverlapped(HYL_IO_COMPLETION* Completion, NTSTATUS Status, ULONG_PTR Information)
{
    // The cast back from the completion needs Completion to stay the first member of the request;
    // the same holds for WaitedRequest.
    auto* request = reinterpret_cast<OverlappedRequest*>(Completion);
    __atomic_store_n(&request->Overlapped->InternalHigh, Information, __ATOMIC_RELAXED);
    // The status goes in last and with release order, so a thread that sees it also sees
    // InternalHigh. From here on the caller may reuse its record, so only the request's own fields
    // are used below. Going through ULONG keeps a failure status from being sign-extended:
    // 0xC000000D fills only the low 32 bits.
    __atomic_store_n(&request->Overlapped->Internal, (ULONG_PTR)(ULONG)Status, __ATOMIC_RELEASE);
    // Signalled after the record is final, so a woken waiter finds the result there. The reference
    // taken when the request was sent keeps the object alive until this is done.
    HylWin32Signal(request->Signal);
    HylWin32ObjectRelease(request->Signal);
    delete request;
}

// A request the caller waits for in place.
struct WaitedRequest {
    HYL_IO_COMPLETION Completion;
    std::mutex Lock;
    std::condition_variable Done;
    bool Completed = false;
    NTSTATUS Status = STATUS_PENDING;
    ULONG_PTR Information = 0;
};

void CompleteWaited(HYL_IO_COMPLETION* Completion, NTSTATUS Status, ULONG_PTR Information)
{
    auto* request = reinterpret_cast<WaitedRequest*>(Completion);
    // The lock is held across notify_all because the request lives on the waiter's stack: the
    // waiter cannot return and destroy Done before the lock is released.
    std::lock_guard lock(request->Lock);
    request->Status = Status;
    request->Information = Information;
    request->Completed = true;
    request->Done.notify_all();
}

BOOL DeviceIoControlOverlapped(DeviceFile* Device, DWORD Code, LPVOID In, DWORD InLength, LPVOID Out, DWORD OutLength,
    LPDWORD BytesReturned, LPOVERLAPPED Overlapped)
{
    HylWin32Object* signal;
    if (!ReferenceEvent(Overlapped, &signal)) {
        return FALSE;
    }
    // Without an event the device itself is signalled. It gets its own reference, so completion
    // can release either kind of object in the same way.
    if (signal == nullptr) {
        signal = &Device->Head;
        HylWin32ObjectReference(signal);
    }
    // The signal is cleared and the record marked pending before the request is sent. Completion
    // may run on another thread before DeviceControl returns, and doing this later would wipe out
    // its result.
    HylWin32Unsignal(signal);
    Overlapped->InternalHigh = 0;
    __atomic_store_n(&Overlapped->Internal, (ULONG_PTR)STATUS_PENDING, __ATOMIC_RELEASE);
    auto* request = new OverlappedRequest{{CompleteOverlapped}, Overlapped, signal};
    // The request may already be deleted when this returns, so it must not be touched afterwards;
    // the outcome is read from the caller's record instead.
    BOOLEAN pended = Device->Transport->DeviceControl(Device->Transport, Device->File, Code, In, InLength, Out,
        OutLength, &request->Completion);
    // A pended request reports ERROR_IO_PENDING even if it has ended by now; the caller then
    // learns the result through GetOverlappedResult.
    NTSTATUS status = pended ? STATUS_PENDING : (NTSTATUS)__atomic_load_n(&Overlapped->Internal, __ATOMIC_ACQUIRE);
    if (status == STATUS_PENDING) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
    }
    if (BytesReturned != nullptr) {
        *BytesReturned = (DWORD)Overlapped->InternalHigh;
    }
    return NT_SUCCESS(status) ? TRUE : FailWithStatus(status);
}

// Serves devices opened without FILE_FLAG_OVERLAPPED, and calls without an OVERLAPPED on any
// device. The return value of DeviceControl is not needed, as the wait on Completed covers both an
// immediate and a later end.
BOOL DeviceIoControlWaited(DeviceFile* Device, DWORD Code, LPVOID In, DWORD InLength, LPVOID Out, DWORD OutLength,
    LPDWORD BytesReturned, LPOVERLAPPED Overlapped)
{
    HylWin32Object* event = nullptr;
    if (Overlapped != nullptr && !ReferenceEvent(Overlapped, &event)) {
        return FALSE;
    }
    if (event != nullptr) {
        HylWin32Unsignal(event);
    }
    WaitedRequest request;
    request.Completion.Routine = CompleteWaited;
    Device->Transport->DeviceControl(Device->Transport, Device->File, Code, In, InLength, Out, OutLength,
        &request.Completion);
    {
        std::unique_lock lock(request.Lock);
        // The predicate handles a completion that ran before the wait began, as well as spurious
        // wakeups.
        request.Done.wait(lock, [&] { return request.Completed; });
    }
    if (Overlapped != nullptr) {
        Overlapped->Internal = (ULONG_PTR)(ULONG)request.Status;
        Overlapped->InternalHigh = request.Information;
    }
    if (event != nullptr) {
        // Comes after the record is filled, so a thread waiting on the event reads finished
        // values.
        HylWin32Signal(event);
        HylWin32ObjectRelease(event);
    }
    if (BytesReturned != nullptr) {
        *BytesReturned = (DWORD)request.Information;
    }
    return NT_SUCCESS(request.Status) ? TRUE : FailWithStatus(request.Status);
}

} // namespace

// Affects later opens only: each open device keeps the transport it was opened with. After a null
// transport, opening a device fails with ERROR_FILE_NOT_FOUND.
HYL_PLATFORM_API void HylWin32SetKernelTransport(HYL_KERNEL_TRANSPORT* Transport) { CurrentTransport = Transport; }

// CreateFile of \\.\NAME: the device NAME of the kernel, through the transport.
HANDLE Win32OpenDevice(std::u16string_view Name, DWORD DesiredAccess, DWORD ShareMode, DWORD FlagsAndAttributes)
{
    HYL_KERNEL_TRANSPORT* transport = CurrentTransport;
    if (transport == nullptr) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string path = u"\\??\\" + std::u16string(Name);
    bool overlapped = (FlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    ULONG64 file;
    NTSTATUS status = transport->Open(transport, path.c_str(), DesiredAccess, ShareMode, !overlapped, &file);
    if (!NT_SUCCESS(status)) {
        FailWithStatus(status);
        return INVALID_HANDLE_VALUE;
    }
    auto* device = new DeviceFile{{}, transport, file, overlapped};
    // Manual reset and unsignalled at first: a wait that succeeds on the device leaves its signal
    // set until the next overlapped request without an event clears it.
    HylWin32ObjectInitialize(&device->Head, &DeviceFileType, true, false);
    HANDLE handle = HylWin32HandleCreate(&device->Head);
    if (handle == nullptr) {
        // Releasing the object also closes the transport's file through DestroyDeviceFile, so no
        // separate close is needed.
        HylWin32ObjectRelease(&device->Head);
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return handle;
}

HYL_PLATFORM_API BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
    LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped)
{
    auto* device = reinterpret_cast<DeviceFile*>(HylWin32HandleReference(hDevice, &DeviceFileType));
    if (device == nullptr) {
        return FALSE;
    }
    BOOL result = device->Overlapped && lpOverlapped != nullptr
        ? DeviceIoControlOverlapped(device, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
              lpBytesReturned, lpOverlapped)
        : DeviceIoControlWaited(device, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
              lpBytesReturned, lpOverlapped);
    // Releasing may run the destroy routine, which could change the last error, so the result's
    // error is saved and put back.
    DWORD error = GetLastError();
    HylWin32ObjectRelease(&device->Head);
    SetLastError(error);
    return result;
}

HYL_PLATFORM_API BOOL GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped,
    LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    if ((NTSTATUS)__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
        if (!bWait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // Masks the flag bit just as ReferenceEvent does, so both sides use the same handle.
        HANDLE event = (HANDLE)((ULONG_PTR)lpOverlapped->hEvent & ~(ULONG_PTR)1);
        if (WaitForSingleObject(event != nullptr ? event : hFile, INFINITE) != WAIT_OBJECT_0) {
            return FALSE;
        }
    }
    // Pairs with the release store in CompleteOverlapped: once the final status is seen,
    // InternalHigh holds its count.
    NTSTATUS status = (NTSTATUS)__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE);
    if (lpNumberOfBytesTransferred != nullptr) {
        *lpNumberOfBytesTransferred = (DWORD)lpOverlapped->InternalHigh;
    }
    return NT_SUCCESS(status) ? TRUE : FailWithStatus(status);
}
