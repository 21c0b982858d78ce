// Requests: parameters, buffers and MDLs by transfer method, locked user buffers, completion.
#include "fx.h"

#include <hyl/shares.h>

#include <mutex>
#include <unordered_set>

namespace {

// Live requests, so that a request completed twice stops the machine instead of corrupting it;
// never destroyed, as completions may run on other threads while the process exits. Kept in
// shares by address, so requests served at once seldom wait for one lock.
#define LIVE_SHARE_BITS 6
// The alignment keeps two shares out of the same 64-byte block, so threads using different locks
// do not contend for one cache line.
struct alignas(64) LiveShare {
    std::mutex Lock;
    std::unordered_set<FxObject*> Requests;
};
// 6 bits give 64 shares.
LiveShare* const Live = new LiveShare[1 << LIVE_SHARE_BITS];

// Insertion, lookup and removal all pick their share here; a different choice in one of them would
// search the wrong set under the wrong lock.
LiveShare& ShareOf(FxObject* Object) { return Live[HylShareOf(Object, LIVE_SHARE_BITS)]; }

// Searches by address before anything is read through the pointer, so a stale handle is noticed
// without touching freed memory. The lock covers the lookup alone; the result stays valid only
// until the request is completed.
FxRequest* LiveRequest(WDFREQUEST Handle)
{
    auto* object = static_cast<FxObject*>((PVOID)Handle);
    LiveShare& share = ShareOf(object);
    std::lock_guard lock(share.Lock);
    if (share.Requests.count(object) == 0) {
        FxViolation("request %p is not a live request (completed already?)", (void*)Handle);
    }
    return static_cast<FxRequest*>(object);
}

PIO_STACK_LOCATION StackOf(FxRequest* Request) { return IoGetCurrentIrpStackLocation(Request->Irp); }
// The transfer method is the lowest two bits of the control code: a code ending in binary 11 is
// METHOD_NEITHER.
ULONG MethodOf(FxRequest* Request) { return METHOD_FROM_CTL_CODE(StackOf(Request)->Parameters.DeviceIoControl.IoControlCode); }

// A request of METHOD_NEITHER has user addresses the framework does not hand out, unless it
// comes from kernel mode.
bool RawUserBuffers(FxRequest* Request)
{
    return MethodOf(Request) == METHOD_NEITHER && Request->Irp->RequestorMode != KernelMode;
}

// Shared last step of both buffer retrievals. An empty buffer fails even when the minimum is 0,
// and 8 bytes fail against a minimum of 16. The outputs are written on success only, and the
// length is optional.
NTSTATUS Checked(PVOID Buffer, size_t Length, size_t Minimum, PVOID* OutBuffer, size_t* OutLength)
{
    if (Buffer == nullptr || Length == 0 || Length < Minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *OutBuffer = Buffer;
    if (OutLength != nullptr) {
        *OutLength = Length;
    }
    return STATUS_SUCCESS;
}

// An MDL over the request's system buffer, kept until completion.
NTSTATUS SystemBufferMdl(FxRequest* Request, ULONG Length, PMDL* Cached, PMDL* Mdl)
{
    PVOID system = Request->Irp->AssociatedIrp.SystemBuffer;
    if (system == nullptr || Length == 0) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Built at the first call and returned again by later ones. Input and output have a cache
    // each, because with METHOD_BUFFERED they cover the same buffer with different lengths.
    if (*Cached == nullptr) {
        *Cached = IoAllocateMdl(system, Length, FALSE, FALSE, nullptr);
        if (*Cached == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // The system buffer is non-paged, so the MDL is filled in without locking pages; that is
        // why FreeSystemBufferMdl frees it without an unlock.
        MmBuildMdlForNonPagedPool(*Cached);
    }
    *Mdl = *Cached;
    return STATUS_SUCCESS;
}

// Locks a user buffer and maps it into system space. It works only inside the in-caller-context
// callback of this very request, where the user addresses belong to the current process. Each
// failure undoes the steps taken so far.
NTSTATUS ProbeAndLock(WDFREQUEST Handle, PVOID Buffer, size_t Length, LOCK_OPERATION Operation, WDFMEMORY* Memory)
{
    FxRequest* request = LiveRequest(Handle);
    // The length limit keeps the cast to ULONG below exact and leaves room for a page of rounding.
    if (!FxInCallerContext(request) || Length > MAXULONG - PAGE_SIZE) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PMDL mdl = IoAllocateMdl(Buffer, (ULONG)Length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        // Reports a bad address by raising an exception, not by a status, hence the handler.
        // RequestorMode decides whether the addresses are checked as user addresses.
        MmProbeAndLockPages(mdl, request->Irp->RequestorMode, Operation);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    if (!NT_SUCCESS(status)) {
        // No pages are locked at this point, so the MDL is only freed; after a failed mapping
        // below they have to be unlocked first.
        IoFreeMdl(mdl);
        return status;
    }
    // The system address stays usable in other threads and processes after the callback has
    // returned.
    PVOID mapped = MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority | MdlMappingNoExecute);
    if (mapped == nullptr) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* memory = new FxMemory;
    memory->Buffer = mapped;
    memory->Length = Length;
    memory->Mdl = mdl;
    // The request owns the memory object from here. FxCompleteRequest unlocks and deletes it, so
    // neither the handle nor its buffer may be used after completion.
    request->Memories.push_back(memory);
    *Memory = (WDFMEMORY) static_cast<FxObject*>(memory);
    return STATUS_SUCCESS;
}

// Null when the driver never asked for this MDL.
void FreeSystemBufferMdl(PMDL Mdl)
{
    if (Mdl != nullptr) {
        IoFreeMdl(Mdl);
    }
}

} // namespace

// Returns null when the request attributes are refused; FxDispatch then completes the packet
// itself.
FxRequest* FxCreateRequest(FxDevice* Device, PIRP Irp)
{
    auto* request = new FxRequest;
    if (Device->HasRequestAttributes && !NT_SUCCESS(FxApplyAttributes(request, &Device->RequestAttributes))) {
        delete request;
        return nullptr;
    }
    request->Device = Device;
    request->Irp = Irp;
    // Registered last, so that a request found in the set already has its device and packet.
    LiveShare& share = ShareOf(request);
    std::lock_guard lock(share.Lock);
    share.Requests.insert(request);
    return request;
}

// Unlocks what the request locked (writing user buffers back), frees its MDLs and completes
// the packet; the request handle is gone afterwards.
void FxCompleteRequest(FxRequest* Request, NTSTATUS Status)
{
    {
        // Removed before anything is freed, so that a second completion is caught by LiveRequest.
        // The block releases the lock before the callbacks below run: they may use another request
        // of the same share, and the mutex is not recursive.
        LiveShare& share = ShareOf(Request);
        std::lock_guard lock(share.Lock);
        share.Requests.erase(Request);
    }
    for (FxMemory* memory : Request->Memories) {
        // The MDL is reached through the memory object, so that object is deleted last.
        MmUnlockPages(memory->Mdl);
        IoFreeMdl(memory->Mdl);
        FxDeleteObject(memory);
    }
    FreeSystemBufferMdl(Request->InputMdl);
    FreeSystemBufferMdl(Request->OutputMdl);
    // Kept aside because FxDeleteObject frees the request. Only the status is written here; the
    // information value set earlier by the driver stands.
    PIRP irp = Request->Irp;
    irp->IoStatus.Status = Status;
    FxDeleteObject(Request);
    // Comes last, as the packet may be gone once this call is made.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

HYL_PLATFORM_API void WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters)
{
    PIO_STACK_LOCATION stack = StackOf(LiveRequest(Request));
    WDF_REQUEST_PARAMETERS_INIT(Parameters);
    // The cast works because the framework's request types carry the values of the IRP major
    // function codes.
    Parameters->Type = (WDF_REQUEST_TYPE)stack->MajorFunction;
    Parameters->MinorFunction = stack->MinorFunction;
    Parameters->Parameters.DeviceIoControl.OutputBufferLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    Parameters->Parameters.DeviceIoControl.InputBufferLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    Parameters->Parameters.DeviceIoControl.IoControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
    Parameters->Parameters.DeviceIoControl.Type3InputBuffer = stack->Parameters.DeviceIoControl.Type3InputBuffer;
}

HYL_PLATFORM_API NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength,
    PVOID* Buffer, size_t* Length)
{
    FxRequest* request = LiveRequest(Request);
    PIO_STACK_LOCATION stack = StackOf(request);
    ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
    if (RawUserBuffers(request)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Both the buffered and the direct methods carry their input in the system buffer.
    // Type3InputBuffer is reached only by kernel-mode requests, since RawUserBuffers has turned
    // the others away.
    PVOID buffer = MethodOf(request) == METHOD_NEITHER ? stack->Parameters.DeviceIoControl.Type3InputBuffer
                                                       : request->Irp->AssociatedIrp.SystemBuffer;
    return Checked(buffer, length, MinimumRequiredLength, Buffer, Length);
}

HYL_PLATFORM_API NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
    PVOID* Buffer, size_t* Length)
{
    FxRequest* request = LiveRequest(Request);
    ULONG length = StackOf(request)->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer;
    switch (MethodOf(request)) {
    case METHOD_BUFFERED:
        buffer = request->Irp->AssociatedIrp.SystemBuffer;
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // A direct request without output has no MDL, which is reported like a buffer of length 0.
        if (request->Irp->MdlAddress == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        buffer = MmGetSystemAddressForMdlSafe(request->Irp->MdlAddress, NormalPagePriority | MdlMappingNoExecute);
        if (buffer == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        break;
    // The method has two bits, so only METHOD_NEITHER is left here.
    default:
        if (RawUserBuffers(request)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
        buffer = request->Irp->UserBuffer;
        break;
    }
    return Checked(buffer, length, MinimumRequiredSize, Buffer, Length);
}

HYL_PLATFORM_API NTSTATUS WdfRequestRetrieveInputWdmMdl(WDFREQUEST Request, PMDL* Mdl)
{
    FxRequest* request = LiveRequest(Request);
    // Refused for kernel-mode requests too, unlike in WdfRequestRetrieveInputBuffer: there is no
    // system buffer to describe.
    if (MethodOf(request) == METHOD_NEITHER) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return SystemBufferMdl(request, StackOf(request)->Parameters.DeviceIoControl.InputBufferLength, &request->InputMdl,
        Mdl);
}

HYL_PLATFORM_API NTSTATUS WdfRequestRetrieveOutputWdmMdl(WDFREQUEST Request, PMDL* Mdl)
{
    FxRequest* request = LiveRequest(Request);
    switch (MethodOf(request)) {
    case METHOD_BUFFERED:
        return SystemBufferMdl(request, StackOf(request)->Parameters.DeviceIoControl.OutputBufferLength,
            &request->OutputMdl, Mdl);
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        // This MDL belongs to the packet, so it is not put into OutputMdl, which FxCompleteRequest
        // would free.
        if (request->Irp->MdlAddress == nullptr) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        *Mdl = request->Irp->MdlAddress;
        return STATUS_SUCCESS;
    default:
        return STATUS_INVALID_DEVICE_REQUEST;
    }
}

HYL_PLATFORM_API NTSTATUS WdfRequestProbeAndLockUserBufferForRead(WDFREQUEST Request, PVOID Buffer, size_t Length,
    WDFMEMORY* MemoryObject)
{
    // Read access is from the driver's side: the driver reads what the user supplied.
    return ProbeAndLock(Request, Buffer, Length, IoReadAccess, MemoryObject);
}

HYL_PLATFORM_API NTSTATUS WdfRequestProbeAndLockUserBufferForWrite(WDFREQUEST Request, PVOID Buffer, size_t Length,
    WDFMEMORY* MemoryObject)
{
    // Write access makes the lock fail on user pages that are read-only.
    return ProbeAndLock(Request, Buffer, Length, IoWriteAccess, MemoryObject);
}

// Gives the system-space mapping made by ProbeAndLock, not the user's address. BufferSize may be
// null.
HYL_PLATFORM_API PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize)
{
    FxMemory* memory = FxFromHandle<FxMemory>(Memory, FxKind::Memory);
    if (BufferSize != nullptr) {
        *BufferSize = memory->Length;
    }
    return memory->Buffer;
}

HYL_PLATFORM_API void WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information)
{
    LiveRequest(Request)->Irp->IoStatus.Information = Information;
}

HYL_PLATFORM_API void WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status)
{
    FxCompleteRequest(LiveRequest(Request), Status);
}

HYL_PLATFORM_API void WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    FxRequest* request = LiveRequest(Request);
    // Has to be stored before completion, which frees the request and gives the packet away.
    request->Irp->IoStatus.Information = Information;
    FxCompleteRequest(request, Status);
}

HYL_PLATFORM_API PIRP WdfRequestWdmGetIrp(WDFREQUEST Request) { return LiveRequest(Request)->Irp; }
