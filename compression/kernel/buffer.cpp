// The per-buffer request path: one caller buffer compressed or decompressed on the accelerator
// while the caller waits, its buffers made reachable as windows or whole locked ranges, the
// request's result mapped to a status and the protocol's Information word, and the per-chunk
// CRC-64 values joined into one.
#include "cfhyl.h"

#include <usermode_accessors.h>

namespace {

const ULONG CfLengthInvalid = 0xFFFFFFFFUL;
const ULONG CfWindowSlack = 4096;
const LONGLONG CfDrainedWait = -20000000LL; // 2 s
// The most of a caller's buffer locked at a time to take a staged output in.
const ULONG CfCopyInPiece = 1 << 20;
const ULONG CfGzipExtraSizeOffset = 20;
const ULONG CfGzipExtraMember = 32;

// Information words of the protocol: the class in the top nibble.
const LONG CfInfoInvalid = 0x10000000;
const LONG CfInfoNoInstance = 0x4000000D;


NTSTATUS CfCheckBufferArgs(CfBufferJob* Job)
{
    if (Job->session == NULL) {
        Job->information = CfInfoInvalid;
        return STATUS_INVALID_PARAMETER;
    }
    if (Job->sourceLength == CfLengthInvalid || Job->destinationCapacity == CfLengthInvalid) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (Job->sourceLength == 0 || Job->destinationCapacity == 0 || Job->source == NULL || Job->destination == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Reads Length bytes of the caller's buffer in the requestor's mode: FALSE when they fault.
BOOLEAN CfReadCallerBytes(const CfBufferJob* Job, ULONG Offset, PVOID Bytes, ULONG Length)
{
    if ((ULONG64)Offset + Length > Job->sourceLength) {
        return FALSE;
    }
    __try {
        if (Job->mode == UserMode) {
            ProbeForRead(Job->source + Offset, Length, 1);
        }
        CopyFromMode(Bytes, Job->source + Offset, Length, Job->mode);
    }
    __except (EXCEPTION_EXECUTE_HANDLER) {
        return FALSE;
    }
    return TRUE;
}

// Whole-buffer decompression takes exactly one block of the framing.
BOOLEAN CfCheckWholeInput(const CfBufferJob* Job)
{
    ULONG word = 0;
    switch (Job->session->setup.CfSetupCode) {
    case CF_SETUP_DEFLATE_BLOCKS:
    case CF_SETUP_ZLIB:
        return CfReadCallerBytes(Job, 0, &word, sizeof(word)) && (ULONG64)word + 4 == Job->sourceLength;
    case CF_SETUP_MSZIP:
    case CF_SETUP_GZIP:
    case CF_SETUP_RAW_DEFLATE:
    case CF_SETUP_LZ4_FRAME:
        return TRUE;
    case CF_SETUP_GZIP_EXTRA:
        return CfReadCallerBytes(Job, CfGzipExtraSizeOffset, &word, sizeof(word)) &&
            (ULONG64)word + CfGzipExtraMember == Job->sourceLength;
    default:
        return FALSE;
    }
}

VOID CfCountChunks(CfBufferJob* Job)
{
    ULONG total = Job->direction ? Job->sourceLength : Job->destinationCapacity;
    Job->chunkCount = total / Job->chunkSize;
    Job->remainder = total % Job->chunkSize;
    if (Job->remainder != 0) {
        Job->chunkCount++;
    }
}

// One whole caller range locked for Operation and mapped into system space.
NTSTATUS CfLockWhole(const CfBufferJob* Job, PUCHAR Address, ULONG Length, LOCK_OPERATION Operation, PMDL* Mdl,
    PUCHAR* SystemAddress)
{
    *Mdl = IoAllocateMdl(Address, Length, FALSE, FALSE, NULL);
    if (*Mdl == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    __try {
        MmProbeAndLockPages(*Mdl, Job->mode, Operation);
    }
    __except (EXCEPTION_EXECUTE_HANDLER) {
        IoFreeMdl(*Mdl);
        *Mdl = NULL;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (((*Mdl)->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) != 0) {
        *SystemAddress = (PUCHAR)(*Mdl)->MappedSystemVa;
    } else {
        *SystemAddress = (PUCHAR)MmMapLockedPagesSpecifyCache(*Mdl, KernelMode, MmCached, NULL, FALSE,
            NormalPagePriority | MdlMappingNoExecute);
    }
    return *SystemAddress != NULL ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

VOID CfUnlockWhole(PMDL Mdl)
{
    if (Mdl != NULL) {
        MmUnlockPages(Mdl);
        IoFreeMdl(Mdl);
    }
}

// The source is locked whole; the destination is only probed: the output is staged in the
// driver's memory and taken into the destination once the request has succeeded.
NTSTATUS CfLockWholeBuffers(CfBufferJob* Job)
{
    // The source is only read: a read-only buffer is a valid source.
    NTSTATUS status = CfLockWhole(Job, Job->source, Job->sourceLength, IoReadAccess, &Job->sourceMdl,
        &Job->sourceAddress);
    if (NT_SUCCESS(status) && Job->mode == UserMode) {
        __try {
            ProbeForWrite(Job->destination, Job->destinationCapacity, 1);
        }
        __except (EXCEPTION_EXECUTE_HANDLER) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    return status;
}

// A whole-buffer request's output goes to a staging list, so that the late completions of a
// request that failed or timed out land in the driver's memory, never in the caller's.
BOOLEAN CfStageDestination(CfRequest* Request)
{
    Request->staging = CfStagingListCreate(Request, (ULONG)Request->destinationCapacity);
    if (Request->staging == NULL) {
        return FALSE;
    }
    Request->destinationMdl = Request->staging->mdl;
    Request->destinationAddress = (PUCHAR)Request->staging->head.DataAddress;
    return TRUE;
}

// The staged output of a succeeded whole-buffer request into the caller's destination, a piece
// locked at a time beside the staging list.
NTSTATUS CfCopyInStaged(const CfBufferJob* Job, const CfRequest* Request)
{
    const UCHAR* staged = (const UCHAR*)Request->staging->head.DataAddress;
    for (ULONG at = 0; at < Request->produced;) {
        ULONG length = Request->produced - at < CfCopyInPiece ? Request->produced - at : CfCopyInPiece;
        PMDL mdl = NULL;
        PUCHAR address = NULL;
        NTSTATUS status = CfLockWhole(Job, Job->destination + at, length, IoWriteAccess, &mdl, &address);
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(address, staged + at, length);
        }
        CfUnlockWhole(mdl);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        at += length;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CfRequestCreate(CfBufferJob* Job, BOOLEAN Crc64)
{
    CfSession* session = Job->session;
    CfRequest* request =
        session->lookasideReady ? (CfRequest*)ExAllocateFromLookasideListEx(&session->requestList) : NULL;
    if (request == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(request, sizeof(*request));
    request->processorMode = Job->mode;
    request->callerWaits = 1;
    request->expectedCompletions = (LONG)Job->chunkCount;
    request->compress = Job->direction;
    request->session = session;
    request->frameworkRequest = NULL;
    request->sourceMdl = Job->sourceMdl;
    request->destinationMdl = Job->destinationMdl;
    request->callerSource = Job->source;
    KeInitializeEvent(&request->done, NotificationEvent, FALSE);
    if (!CfRequestClaimGroup(request)) {
        Job->information = CfInfoNoInstance;
        ExFreeToLookasideListEx(&session->requestList, request);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    request->sourceAddress = Job->sourceAddress;
    request->destinationAddress = Job->destinationAddress;
    request->sourceLength = Job->sourceLength;
    request->destinationCapacity = Job->destinationCapacity;
    request->sourceWindowCount = Job->sourceWindowCount;
    request->sourceWindows = Job->sourceWindows;
    request->destinationWindowCount = Job->destinationWindowCount;
    request->destinationWindows = Job->destinationWindows;
    request->windowEntries = Job->windowEntries;
    request->nextDestinationWindow = Job->nextDestinationWindow;
    request->currentDestinationWindow = Job->currentDestinationWindow;
    request->chunkSize = (LONG)Job->chunkSize;
    request->chunked = Job->chunked;
    request->blockMetadata = Job->metadata;
    request->blockMetadataEntries = Job->metadataEntries;
    if (Crc64) {
        // A stream holds any number of blocks: decompressed chunks are joined as they complete,
        // each from the record of its slot.
        ULONG records = Job->direction ? Job->chunkCount : (ULONG)session->setup.params.maxJobs;
        request->crc64Records = CfAllocateZeroed((SIZE_T)records * sizeof(ACCEL_CRC64_RESULTS), CF_CRC_TAG);
        if (request->crc64Records == NULL) {
            CfRequestRelease(request);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        request->crc64RecordCount = records;
    }
    Job->request = request;
    return STATUS_SUCCESS;
}

// The engine's result once the last chunk is in, or -5 when it did not come in time. A stopped
// engine has drained the request, so its finishing is at hand unless a chunk is still late.
INT CfWaitForRequest(CfRequest* Request, INT Result)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = Result == 0 ? CfChunkTimeout(Request) : CfDrainedWait;
    if (KeWaitForSingleObject(&Request->done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
        Result = -5;
    }
    return Result;
}

NTSTATUS CfMapResult(INT Result, const CfRequest* Request, LONG* Information)
{
    // An error word of a finished request says how it failed.
    LONG error = ReadAcquire((LONG volatile*)&Request->error);
    if (Result == CF_ENGINE_NO_WINDOW && Request->windowFailed) {
        // A window that could not be locked or mapped is a shortage of resources.
        *Information = 0x20000000;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (error != 0 && Result != -5) {
        Result = error == CF_ERROR_NO_ROOM ? -3 : -4;
    }
    switch (Result) {
    case 0:
        *Information = (LONG)Request->produced;
        return STATUS_SUCCESS;
    case -1:
        *Information = CfInfoInvalid;
        return STATUS_INVALID_PARAMETER;
    case -2:
        *Information = 0x20000000;
        return STATUS_UNSUCCESSFUL;
    case -3:
        *Information = 0x30000000;
        return STATUS_BUFFER_TOO_SMALL;
    case -4: {
        *Information = 0x40000000 | (error < 0 ? -error : error);
        return STATUS_UNSUCCESSFUL;
    }
    case -5:
        *Information = 0x50000000;
        return STATUS_IO_TIMEOUT;
    case 11:
        *Information = (LONG)0xB0000000;
        return STATUS_UNSUCCESSFUL;
    case 13:
        *Information = (LONG)0xD0000000;
        return STATUS_UNSUCCESSFUL;
    default:
        *Information = CfInfoInvalid;
        return STATUS_UNSUCCESSFUL;
    }
}

// The CRC-64 of the whole uncompressed data: a compression's from the records of its chunks.
ULONG64 CfJoinCrc64(const CfBufferJob* Job, const CfRequest* Request)
{
    HzCrc64Block* model = &Job->session->setup.params.crc64;
    if (!Job->direction) {
        return crc64Finalize(Request->crc64, model);
    }
    const auto* records = (const ACCEL_CRC64_RESULTS*)Request->crc64Records;
    ULONG count = Job->chunkCount;
    if (count == 1) {
        return records[0].CompressedInput;
    }
    ULONG64 crc = 0;
    for (ULONG k = 0; k < count; k++) {
        ULONG length = k + 1 < count || Job->remainder == 0 ? Job->chunkSize : Job->remainder;
        crc = crc64Combine(crc, records[k].CompressedInput, CfMultiplierFor(Job->session, length), model,
            k + 1 == count);
    }
    return crc;
}

VOID CfWriteBackCrc64(const CfBufferJob* Job, CfRequest* Request, NTSTATUS Status, PULONG64 Address)
{
    if (Status == STATUS_SUCCESS && Request->crc64Records != NULL) {
        ULONG64 crc = CfJoinCrc64(Job, Request);
        __try {
            if (Job->mode == UserMode) {
                ProbeForWrite(Address, sizeof(ULONG64), 1);
            }
            WriteULonglongToMode(Address, crc, Job->mode);
        }
        __except (EXCEPTION_EXECUTE_HANDLER) {
            // The data result stands; the CRC-64 is not stored.
        }
    }
}

VOID CfFreeCrc64Records(CfRequest* Request)
{
    if (Request->crc64Records != NULL) {
        CfFreeZeroed(Request->crc64Records, (SIZE_T)Request->crc64RecordCount * sizeof(ACCEL_CRC64_RESULTS),
            CF_CRC_TAG);
        Request->crc64Records = NULL;
    }
}

VOID CfFreeWindows(CfBufferWindow* Windows, ULONG Count, ULONG Entries, ULONG Tag)
{
    if (Windows == NULL) {
        return;
    }
    for (ULONG k = 0; k < Count; k++) {
        CfWindowUnlock(&Windows[k]);
    }
    CfFreeZeroed(Windows, (SIZE_T)Entries * sizeof(CfBufferWindow), Tag);
}

// Everything the buffers took: windows, their arrays and the whole-buffer MDLs.
VOID CfReleaseBuffers(CfBufferJob* Job)
{
    CfFreeWindows(Job->sourceWindows, Job->sourceWindowCount, Job->windowEntries, CF_SOURCE_WINDOWS_TAG);
    CfFreeWindows(Job->destinationWindows, Job->destinationWindowCount, Job->windowEntries, CF_DESTINATION_WINDOWS_TAG);
    CfUnlockWhole(Job->sourceMdl);
    CfUnlockWhole(Job->destinationMdl);
    Job->sourceWindows = NULL;
    Job->destinationWindows = NULL;
    Job->sourceMdl = NULL;
    Job->destinationMdl = NULL;
}

// Both window arrays, of Entries each.
NTSTATUS CfAllocateWindows(CfBufferJob* Job, ULONG Entries)
{
    Job->windowEntries = Entries;
    SIZE_T size = (SIZE_T)Entries * sizeof(CfBufferWindow);
    Job->sourceWindows = (CfBufferWindow*)CfAllocateZeroed(size, CF_SOURCE_WINDOWS_TAG);
    Job->destinationWindows = (CfBufferWindow*)CfAllocateZeroed(size, CF_DESTINATION_WINDOWS_TAG);
    return Job->sourceWindows != NULL && Job->destinationWindows != NULL ? STATUS_SUCCESS
                                                                         : STATUS_INSUFFICIENT_RESOURCES;
}

// Destination windows of a chunk and a page, the last one folded into the one before when
// shorter than a page; at most one per chunk.
VOID CfPlaceDestinationWindows(CfBufferJob* Job)
{
    ULONG n = Job->chunkCount;
    ULONG64 size = (ULONG64)Job->chunkSize + CfWindowSlack;
    ULONG m = 0;
    for (ULONG k = 0; k < n; k++) {
        ULONG64 offset = k * size;
        if (offset + size < Job->destinationCapacity) {
            Job->destinationWindows[m++] = {NULL, Job->destination + offset, NULL, (ULONG)size, (ULONG)offset, 0};
            continue;
        }
        ULONG length = (ULONG)(Job->destinationCapacity - offset);
        if (k > 0 && length < CfWindowSlack) {
            CfBufferWindow& previous = Job->destinationWindows[m - 1];
            previous.length = Job->destinationCapacity - previous.offset;
        } else {
            Job->destinationWindows[m++] = {NULL, Job->destination + offset, NULL, length, (ULONG)offset, 0};
        }
        break;
    }
    Job->destinationWindowCount = m;
    Job->nextDestinationWindow = 1;
}

// A request its caller stops waiting for gives the destination windows back before the caller
// returns, so that nothing of it reaches the caller's buffer afterwards: its error word is set,
// and the output is placed only under the lock of the slot at the completion cursor, so once
// every lock of the group has been taken no placing is under way, nor will be. The late chunks
// write into the driver's own lists.
VOID CfLetGoOfDestination(CfRequest* Request)
{
    LONG maxJobs = (LONG)Request->session->setup.params.maxJobs;
    for (LONG k = 0; k < maxJobs; k++) {
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&Request->firstSlot[k].lock, &lock);
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    for (ULONG k = 0; k < Request->destinationWindowCount; k++) {
        CfWindowUnlock(&Request->destinationWindows[k]);
    }
}

// Runs the request on its engine and reports it; FALSE when the request was left to its
// completions, which release it and the buffers.
BOOLEAN CfRunRequest(CfBufferJob* Job, NTSTATUS* Status, PULONG64 Crc64)
{
    CfRequest* request = Job->request;
    INT result = Job->direction ? CfCompressRequest(request) : CfDecompressRequest(request);
    result = CfWaitForRequest(request, result);
    if (result == -5) {
        // Nothing more is placed: what still completes lands in memory the request holds.
        CfSetRequestError(request, CF_ERROR_TIMED_OUT);
        CfLetGoOfDestination(request);
    }
    *Status = CfMapResult(result, request, &Job->information);
    if (!CfEndCallerWait(request)) {
        InterlockedIncrement(&Job->session->abandonedRequests);
        CfSessionRelease(Job->session);
        return FALSE;
    }
    if (*Status == STATUS_SUCCESS && !Job->chunked) {
        *Status = CfCopyInStaged(Job, request);
        if (*Status != STATUS_SUCCESS) {
            Job->information = 0;
        }
    }
    if (Crc64 != NULL) {
        CfWriteBackCrc64(Job, request, *Status, Crc64);
    }
    CfFreeCrc64Records(request);
    CfSessionRelease(Job->session);
    CfRequestRelease(request);
    return TRUE;
}

} // namespace

ULONG64 CfMultiplierFor(CfSession* Session, ULONG Length)
{
    if (Length == Session->setup.params.hwBufferSize && Session->crc64Multiplier != 0) {
        return Session->crc64Multiplier;
    }
    return crc64CombineMultiplier((int)Length, &Session->setup.params.crc64);
}

NTSTATUS CfBuildWindows(CfBufferJob* Job)
{
    ULONG n = Job->chunkCount;
    ULONG chunk = Job->chunkSize;
    NTSTATUS status = CfAllocateWindows(Job, n);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Job->sourceWindowCount = n;
    for (ULONG k = 0; k < n; k++) {
        CfBufferWindow& window = Job->sourceWindows[k];
        window.offset = k * chunk;
        window.callerAddress = Job->source + window.offset;
        window.length = k + 1 < n ? chunk : Job->sourceLength - window.offset;
    }
    CfPlaceDestinationWindows(Job);
    return STATUS_SUCCESS;
}

NTSTATUS CfBuildDecompressWindows(CfBufferJob* Job)
{
    // The blocks are found as the stream is read: each slot's window is placed over its block.
    ULONG slots = Job->session->setup.params.maxJobs;
    NTSTATUS status = CfAllocateWindows(Job, slots > Job->chunkCount ? slots : Job->chunkCount);
    if (NT_SUCCESS(status)) {
        Job->sourceWindowCount = slots;
        CfPlaceDestinationWindows(Job);
    }
    return status;
}

VOID CfReleaseAbandonedRequest(CfRequest* Request)
{
    CfBufferJob job = {};
    job.windowEntries = Request->windowEntries;
    job.sourceWindows = Request->sourceWindows;
    job.sourceWindowCount = Request->sourceWindowCount;
    job.destinationWindows = Request->destinationWindows;
    job.destinationWindowCount = Request->destinationWindowCount;
    // A whole destination is staged: the request's destination MDL is its staging list's.
    job.sourceMdl = Request->sourceMdl;
    CfReleaseBuffers(&job);
    CfFreeCrc64Records(Request);
    CfSession* session = Request->session;
    CfRequestRelease(Request);
    InterlockedDecrement(&session->abandonedRequests);
}

ULONG CfProcessBuffer(ULONG ProcessorMode, UCHAR Direction, INT SessionIndex, PVOID Source, ULONG SourceLength,
    PVOID Destination, ULONG DestinationCapacity, PIO_STATUS_BLOCK Result, PULONG64 Crc64, HzBlockMetadata* Metadata)
{
    PAGED_CODE();

    CfBufferJob job = {};
    job.direction = Direction != 0;
    job.mode = (KPROCESSOR_MODE)ProcessorMode;
    job.source = (PUCHAR)Source;
    job.sourceLength = SourceLength;
    job.destination = (PUCHAR)Destination;
    job.destinationCapacity = DestinationCapacity;
    job.metadata = Metadata;
    // A kernel client's list is its own memory: its count stands.
    job.metadataEntries = Metadata != NULL ? Metadata->blockCount : 0;
    return CfProcessJob(&job, SessionIndex, Result, Crc64);
}

NTSTATUS CfPrepareJob(CfBufferJob* Job)
{
    NTSTATUS status = CfCheckBufferArgs(Job);
    if (NT_SUCCESS(status)) {
        Job->chunkSize = Job->session->setup.params.hwBufferSize;
        ULONG blockSize =
            Job->metadata != NULL ? CfListGet<UINT32>(Job->metadata, offsetof(HzBlockMetadata, blockSize)) : 0;
        if (Job->metadata != NULL && (LONG)blockSize < (LONG)Job->chunkSize) {
            Job->chunkSize = blockSize;
        }
        // A caller's list names any block size: only one a session may have is taken.
        if (!CfChunkSizeValid(Job->chunkSize)) {
            Job->information = CfInfoInvalid;
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (NT_SUCCESS(status)) {
        Job->chunked = Job->chunkSize != CF_WHOLE_BUFFER;
        if (!Job->chunked) {
            Job->chunkSize = Job->direction ? Job->sourceLength : Job->destinationCapacity;
            if (!Job->direction && !CfCheckWholeInput(Job)) {
                status = STATUS_UNSUCCESSFUL;
            }
        }
    }
    if (NT_SUCCESS(status)) {
        CfCountChunks(Job);
        // Every block needs its entry: the engine never goes past the entries the list has.
        if (Job->metadata != NULL && Job->chunkCount > Job->metadataEntries) {
            Job->information = CfInfoInvalid;
            status = STATUS_INVALID_PARAMETER;
        }
    }
    return status;
}

ULONG CfProcessJob(CfBufferJob* Job, INT SessionIndex, PIO_STATUS_BLOCK Result, PULONG64 Crc64)
{
    PAGED_CODE();

    // A reference keeps the session from teardown until the request is done with it.
    Job->session = SessionIndex >= 0 && SessionIndex < CF_SESSION_COUNT
        ? CfSessionAcquireFor((ULONG)SessionIndex, CfRequestor(Job->mode))
        : NULL;
    BOOLEAN referenced = Job->session != NULL;
    NTSTATUS status = CfPrepareJob(Job);
    if (NT_SUCCESS(status)) {
        if (!Job->chunked) {
            status = CfLockWholeBuffers(Job);
        } else {
            status = Job->direction ? CfBuildWindows(Job) : CfBuildDecompressWindows(Job);
        }
    }
    if (NT_SUCCESS(status)) {
        status = CfRequestCreate(Job, Crc64 != NULL);
    }
    if (NT_SUCCESS(status) && !Job->chunked && !CfStageDestination(Job->request)) {
        CfFreeCrc64Records(Job->request);
        CfRequestRelease(Job->request);
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (NT_SUCCESS(status)) {
        referenced = FALSE;
        if (!CfRunRequest(Job, &status, Crc64)) {
            // The request holds the buffers until its last chunk is in.
            Job->sourceWindows = NULL;
            Job->destinationWindows = NULL;
            Job->sourceMdl = NULL;
            Job->destinationMdl = NULL;
        }
    }
    if (referenced) {
        CfSessionRelease(Job->session);
    }
    CfReleaseBuffers(Job);
    Result->Status = status;
    Result->Information = (ULONG_PTR)(LONG_PTR)Job->information;
    return RtlNtStatusToDosError(status);
}

NTSTATUS CfQueueJob(CfBufferJob* Job, INT SessionIndex, WDFREQUEST Request)
{
    PAGED_CODE();

    Job->session = SessionIndex >= 0 && SessionIndex < CF_SESSION_COUNT
        ? CfSessionAcquireFor((ULONG)SessionIndex, CfRequestor(ExGetPreviousMode()))
        : NULL;
    if (Job->session == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = CfPrepareJob(Job);
    if (NT_SUCCESS(status)) {
        status = CfRequestCreate(Job, FALSE);
    }
    if (!NT_SUCCESS(status)) {
        CfSessionRelease(Job->session);
        return status;
    }
    CfRequest* request = Job->request;
    request->callerWaits = 0;
    request->frameworkRequest = Request;
    CfSession* session = Job->session;
    // Counted before the engine runs: a teardown waits for it after closing the accelerator's
    // sessions, which completes whatever they still hold.
    InterlockedIncrement(&session->abandonedRequests);
    INT result = Job->direction ? CfCompressRequest(request) : CfDecompressRequest(request);
    request->engineResult = result;
    CfEndQueuedRun(request);
    CfSessionRelease(session);
    return STATUS_PENDING;
}

VOID CfEndQueuedRun(CfRequest* Request)
{
    // The finishing and the end of the engine's run each add one: the second completes.
    if (InterlockedIncrement(&Request->waitEnded) != 2) {
        return;
    }
    LONG information = 0;
    NTSTATUS status = CfMapResult(Request->engineResult, Request, &information);
    WDFREQUEST frameworkRequest = Request->frameworkRequest;
    CfSession* session = Request->session;
    CfRequestRelease(Request);
    WdfRequestCompleteWithInformation(frameworkRequest, status, (ULONG_PTR)(LONG_PTR)information);
    InterlockedDecrement(&session->abandonedRequests);
}
