// The compression request engine: a buffer cut into chunks over the request's slots, each
// mapped and submitted to the accelerator, completed in chunk order into the session's framing,
// and drained when the submission loop stops early.
#include "cfhyl.h"

namespace {

const LONGLONG CfSlotWait = -50000000LL;  // 5 s
const LONGLONG CfShortWait = -300LL;      // 30 us
const ULONG CfEndWaits = 1001;
const ULONG CfWindowFailureSteps = 10;
const ULONG CfLargestSignalWindow = 5;
// Statuses of a chunk that did not compress into its buffer.
const ACCEL_STATUS CfNotCompressed[] = {-12, -16, -18};

// The submission loop of one request.
struct CfChunkLoop {
    LONG submitted;
    LONG claimed; // slots claimed: submitted, or failed before the accelerator had them
    ULONG remaining;
    ULONG chunkSize;
    LONG chunkCount;
    ULONG offset;
    ULONG sourceReleased;      // source windows unlocked so far
    ULONG destinationReleased; // destination windows unlocked so far
    BOOLEAN stoppedOnError;
    BOOLEAN stoppedOnFailure;
    BOOLEAN stoppedOnWindow;
    KPROCESSOR_MODE mode;
    LONG maxJobs;
};

LONG CfMaxJobsOf(const CfRequest* Request)
{
    return (LONG)Request->session->setup.params.maxJobs;
}

BOOLEAN CfPipelined(const CfRequest* Request)
{
    return Request->sourceWindowCount != 0;
}

BOOLEAN CfStoredFallback(const CfRequest* Request, const CfRequestSlot* Slot, ACCEL_STATUS Status)
{
    if (!Request->chunked) {
        return FALSE;
    }
    for (ACCEL_STATUS status : CfNotCompressed) {
        if (Status == status) {
            return TRUE;
        }
    }
    return Status == ACCEL_STATUS_BUFFER_TOO_SMALL &&
        Slot->results.Consumed < CfChunkLength(Request, Slot->sourceOffset) && Slot->results.Produced > 0;
}

// Unlocks the source windows of completed chunks and the destination windows before the current
// one: a request holds no more of the caller's buffers than its chunks in flight need.
VOID CfReleaseConsumedWindows(CfRequest* Request, CfChunkLoop* Loop)
{
    if (!CfPipelined(Request)) {
        return;
    }
    // A chunk is counted once it is placed, stored blocks read from its window included.
    LONG completed = ReadAcquire(&Request->completions);
    while ((LONG)Loop->sourceReleased < completed && Loop->sourceReleased < Request->sourceWindowCount) {
        CfWindowUnlock(&Request->sourceWindows[Loop->sourceReleased++]);
    }
    CfReleasePlacedWindows(Request, &Loop->destinationReleased);
}

// Locks the next destination window once the chunks in flight may reach it; the completions
// use only windows below the next one to lock. 0 or -1.
INT CfLockDestinationAhead(CfRequest* Request, CfChunkLoop* Loop)
{
    ULONG next = Request->nextDestinationWindow;
    ULONG inFlight = (ULONG)(Loop->submitted - ReadAcquire(&Request->completions));
    ULONG current = (ULONG)ReadAcquire((LONG const volatile*)&Request->currentDestinationWindow);
    if (next >= Request->destinationWindowCount || next > inFlight + current + 1) {
        return 0;
    }
    if (CfWindowLock(next, Request->destinationWindows, Loop->mode, IoWriteAccess, 1) != 0) {
        return -1;
    }
    WriteRelease((LONG volatile*)&Request->nextDestinationWindow, (LONG)(next + 1));
    return 0;
}

// The windows of the next chunk; a failure stops the loop once the chunks submitted are done.
BOOLEAN CfLockNextWindows(CfRequest* Request, CfChunkLoop* Loop)
{
    BOOLEAN locked = TRUE;
    if ((ULONG)Loop->submitted < Request->sourceWindowCount) {
        locked = CfWindowLock((ULONG)Loop->submitted, Request->sourceWindows, Loop->mode, IoReadAccess, 0) == 0;
    }
    if (locked) {
        locked = CfLockDestinationAhead(Request, Loop) == 0;
    }
    for (ULONG i = 0; !locked && i < CfWindowFailureSteps && ReadAcquire(&Request->completions) < Loop->submitted;
         i++) {
        CfDelayMicroseconds(2000, KernelMode);
    }
    return locked;
}

// The first windows, and the cursors at the start of the output.
BOOLEAN CfStartOutput(CfRequest* Request, CfChunkLoop* Loop)
{
    if ((CfPipelined(Request) && CfWindowLock(0, Request->sourceWindows, Loop->mode, IoReadAccess, 0) != 0) ||
        !CfStartDestination(Request)) {
        return FALSE;
    }
    Request->outputCursor = Request->headerCursor + CfInitialGap(Request->session->setup.CfSetupCode);
    return TRUE;
}

VOID CfRunChunkLoop(CfRequest* Request, CfChunkLoop* Loop)
{
    while (Loop->submitted < Loop->chunkCount) {
        ULONG length = Loop->remaining < Loop->chunkSize ? Loop->remaining : Loop->chunkSize;
        if (ReadAcquire(&Request->error) != 0) {
            Loop->stoppedOnError = TRUE;
            return;
        }
        INT built = CfBuildCompressChunk(Request, Loop->offset, length, (ULONG)Loop->submitted);
        if (built == -2) {
            CfReleaseConsumedWindows(Request, Loop);
            if (CfWaitProgress(Request, Loop->mode, CfSlotWait) == STATUS_TIMEOUT) {
                CfSetRequestError(Request, CF_ERROR_NOT_SUBMITTED);
                Loop->stoppedOnError = TRUE;
                Loop->stoppedOnFailure = TRUE;
                return;
            }
            continue;
        }
        Loop->claimed++;
        CfResumeDeferredSubmissions(Request);
        if (built != 0) {
            Loop->stoppedOnFailure = TRUE;
            return;
        }
        Loop->remaining -= length;
        Loop->submitted++;
        if (Loop->submitted < Loop->chunkCount) {
            Loop->offset += length;
        }
        // A completion's error stops the loop as any error does.
        if (ReadAcquire(&Request->error) != 0) {
            Loop->stoppedOnError = TRUE;
            return;
        }
        // Completions that keep up never leave the loop without a free slot: the windows they
        // are done with go here.
        CfReleaseConsumedWindows(Request, Loop);
        if (CfPipelined(Request) && !CfLockNextWindows(Request, Loop)) {
            Request->windowFailed = 1;
            Loop->stoppedOnWindow = TRUE;
            return;
        }
    }
}

// After the last submission: windows go as chunks complete, until all but two have.
VOID CfFollowLastChunks(CfRequest* Request, CfChunkLoop* Loop)
{
    WriteRelease((LONG volatile*)&Request->signalWindow, CfLargestSignalWindow);
    for (ULONG i = 0; i < CfEndWaits && ReadAcquire(&Request->completions) < Loop->chunkCount - 2; i++) {
        CfReleaseConsumedWindows(Request, Loop);
        CfLockDestinationAhead(Request, Loop);
        CfWaitProgress(Request, UserMode, CfShortWait);
    }
}

} // namespace

// A completed chunk at the completion cursor, with its lock held: framed and placed, or its
// error kept; then its slot released and counted.
VOID CfCompleteCompressSlot(CfRequest* Request, CfRequestSlot* Slot)
{
    ACCEL_STATUS status = Slot->results.Status;
    if (ReadAcquire(&Request->error) != 0) {
        // Once the request has failed nothing more is placed.
    } else if (status == ACCEL_STATUS_SUCCESS ||
        (CfStoredFallback(Request, Slot, status) && CfWriteStoredChunk(Request, Slot) == 0)) {
        CfFrameCompressedChunk(Request, Slot);
        CfPlaceCompressedChunk(Request, Slot);
    } else {
        CfSetRequestError(Request, status);
    }
}

INT CfCompressRequest(CfRequest* Request)
{
    PAGED_CODE();

    if (Request == NULL || Request->session == NULL) {
        return -4;
    }
    CfChunkLoop loop = {};
    loop.maxJobs = CfMaxJobsOf(Request);
    loop.remaining = (ULONG)Request->sourceLength;
    loop.chunkSize = Request->chunked ? (ULONG)Request->chunkSize : loop.remaining;
    loop.chunkCount = Request->expectedCompletions;
    loop.mode = (KPROCESSOR_MODE)Request->processorMode;
    Request->signalWindow = loop.maxJobs <= 5 ? (ULONG)loop.maxJobs / 2 : CfLargestSignalWindow;
    Request->signalThreshold = Request->signalWindow;
    KeInitializeEvent(&Request->progress, SynchronizationEvent, FALSE);
    // The chunks are known from the start.
    WriteRelease(&Request->walkEnded, 1);

    if (CfStartOutput(Request, &loop)) {
        CfRunChunkLoop(Request, &loop);
    } else {
        Request->windowFailed = 1;
        loop.stoppedOnWindow = TRUE;
    }
    CfResumeDeferredSubmissions(Request);
    BOOLEAN stopped = loop.stoppedOnError || loop.stoppedOnFailure || loop.stoppedOnWindow;
    if (stopped) {
        CfDrainRequest(Request, loop.claimed, loop.stoppedOnFailure);
    } else if (loop.chunkCount == 0) {
        CfProcessRequest(Request);
    } else if (CfPipelined(Request)) {
        CfFollowLastChunks(Request, &loop);
    }
    LONG error = ReadAcquire(&Request->error);
    if (error == 0) {
        return stopped ? CF_ENGINE_NO_WINDOW : 0;
    }
    return error == CF_ERROR_RING_FULL ? -5 : -4;
}

INT CfBuildCompressChunk(CfRequest* Request, ULONG Offset, ULONG Length, ULONG Index)
{
    CfRequestSlot* slot = CfSlotClaimNext(Request);
    if (slot == NULL) {
        return -2;
    }
    slot->chunkIndex = Index;
    slot->sourceOffset = Offset;
    slot->sourceList->head.TotalLength = Length;
    RtlZeroMemory(&slot->operation, sizeof(slot->operation));
    slot->operation.FlushFinal = 1;
    slot->operation.InputFinal = 1;
    slot->operation.NewStream = 1;
    slot->outputList = Request->chunked ? slot->bounceList : slot->destinationList;
    if (Request->chunked) {
        CfBounceListOffer(slot->bounceList, slot->bounceList->dataLength);
    } else {
        ULONG headerRoom = 0;
        ULONG trailerRoom = 0;
        CfWholeBufferRooms(Request, &headerRoom, &trailerRoom);
        if (headerRoom + trailerRoom >= Request->destinationCapacity) {
            CfFailChunk(slot, 0);
            return CF_ERROR_NO_ROOM;
        }
        slot->headerSize = headerRoom;
        slot->destinationList->head.TotalLength = (ULONG)(Request->destinationCapacity - headerRoom - trailerRoom);
    }
    if (Request->crc64Records != NULL) {
        slot->operation.Crc64Request = 1;
        slot->operation.Crc64Uncompressed = 1;
        slot->operation.Crc64 = (PACCEL_CRC64_RESULTS)Request->crc64Records + Index;
    }
    PMDL mdl = Request->sourceMdl;
    ULONG64 offset = Offset;
    if (CfPipelined(Request)) {
        mdl = Request->sourceWindows[Index].mdl;
        offset = Offset - Request->sourceWindows[Index].offset;
    }
    ACCEL_CALLBACK callback = Request->chunked ? (ACCEL_CALLBACK)CfSubmitCompressChunk
                                               : (ACCEL_CALLBACK)CfMapCompressDestination;
    return CfMapChunkSource(slot, mdl, offset, Length, callback);
}

VOID CfMapCompressDestination(PVOID BufferList, PVOID MappingHandle, ACCEL_STATUS Status, PVOID Context)
{
    auto* slot = (CfRequestSlot*)Context;
    CfRequest* request = slot->request;
    INT status = Status;
    if (status == ACCEL_STATUS_SUCCESS &&
        !CfBufferListHasLength(slot->sourceList, CfChunkLength(request, slot->sourceOffset))) {
        status = ACCEL_STATUS_FAIL;
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        status = AcceleratorCompressionSubmitExt(request->instance, request->destinationMdl, slot->headerSize,
            slot->destinationList->head.TotalLength, ACCEL_MAP_FOR_DEVICE, slot->destinationList,
            (ACCEL_CALLBACK)CfSubmitCompressChunk, slot, &slot->destinationList->mappingHandle);
    }
    if (status != ACCEL_STATUS_SUCCESS) {
        CfFailChunk(slot, CF_ERROR_NOT_SUBMITTED);
    }
}

VOID CfSubmitCompressChunk(PVOID BufferList, PVOID MappingHandle, ACCEL_STATUS Status, PVOID Context)
{
    auto* slot = (CfRequestSlot*)Context;
    if (Status != ACCEL_STATUS_SUCCESS ||
        !CfBufferListHasLength(slot->sourceList, CfChunkLength(slot->request, slot->sourceOffset))) {
        CfFailChunk(slot, CF_ERROR_NOT_SUBMITTED);
        return;
    }
    slot->submissions = 0;
    CfSubmitWithBackOff(slot);
}

VOID CfCompressCallback(PVOID Tag, ACCEL_STATUS Status, PVOID OperationData, PVOID Results)
{
    CfChunkDone((CfRequestSlot*)Tag, FALSE);
}
