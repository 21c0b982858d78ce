// The compression request engine: a buffer cut into chunks over the request's slots, each
// mapped and submitted to the accelerator, completed in chunk order into the session's framing,
// and drained when the submission loop stops early.
#include "cfhyl.h"

namespace {

const ULONG CfMaxSubmissions = 500;
// The n-th back-off of a full ring, in microseconds; the last one repeats.
const ULONG CfBackOff[] = {10, 20, 30, 60, 100, 200, 400, 600, 1000, 2000, 4000, 8000, 16000, 32000, 64000};
const LONGLONG CfSlotWait = -50000000LL;  // 5 s
const LONGLONG CfShortWait = -300LL;      // 30 us
const LONGLONG CfDrainStep = -20000LL;    // 2 ms
const ULONG CfEndWaits = 1001;
const ULONG CfDrainSteps = 500;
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

VOID CfDelayMicroseconds(ULONG Microseconds, KPROCESSOR_MODE Mode)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10LL * Microseconds;
    KeDelayExecutionThread(Mode, FALSE, &interval);
}

NTSTATUS CfWaitProgress(CfRequest* Request, KPROCESSOR_MODE Mode, LONGLONG Timeout)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = Timeout;
    return KeWaitForSingleObject(&Request->progress, Mode == UserMode ? UserRequest : Executive, Mode, FALSE, &timeout);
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

// A completed chunk at the completion cursor, with its lock held: framed and placed, or its
// error kept; then counted and its slot released.
VOID CfCompleteSlot(CfRequest* Request, CfRequestSlot* Slot)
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
    InterlockedIncrement(&Request->completions);
    CfSlotRelease(Slot, 1);
}

// Waking rule: with windows, only once enough chunks have completed since the last wake.
VOID CfSignalProgress(CfRequest* Request)
{
    LONG completions = ReadAcquire(&Request->completions);
    if (!CfPipelined(Request)) {
        KeSetEvent(&Request->progress, 0, FALSE);
        return;
    }
    // The submitter changes the window and a drain the expected count while completions run.
    if (completions >= (LONG)Request->signalThreshold ||
        completions > ReadAcquire((LONG const volatile*)&Request->expectedCompletions)) {
        KeSetEvent(&Request->progress, 0, FALSE);
        Request->signalThreshold =
            (ULONG)completions + (ULONG)ReadAcquire((LONG const volatile*)&Request->signalWindow);
    }
}

NTSTATUS CfStatusOfError(LONG Error)
{
    switch (Error) {
    case 0: return STATUS_SUCCESS;
    case ACCEL_STATUS_BUFFER_TOO_SMALL: return STATUS_BUFFER_TOO_SMALL;
    case ACCEL_STATUS_TIMEOUT: return CF_STATUS_ACCELERATOR_TIMEOUT;
    case ACCEL_STATUS_INVALID_PARAM: return STATUS_INVALID_PARAMETER;
    case ACCEL_STATUS_NO_MEMORY: return STATUS_NO_MEMORY;
    case ACCEL_STATUS_RETRY: return STATUS_RETRY;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// Every expected chunk is counted: the waiting caller is woken, a queued request completed.
VOID CfCompleteCompressRequest(CfRequest* Request)
{
    // A stopped request whose last claimed chunk failed is finished by its drain as well.
    if (InterlockedExchange(&Request->finished, 1) != 0) {
        return;
    }
    if (Request->callerWaits) {
        KeSetEvent(&Request->progress, 0, FALSE);
        KeSetEvent(&Request->done, 0, FALSE);
    } else if (Request->frameworkRequest != NULL) {
        WdfRequestCompleteWithInformation(Request->frameworkRequest, CfStatusOfError(ReadAcquire(&Request->error)),
            Request->produced);
    }
}

// Processes the slots from the completion cursor for as long as they are complete. One thread
// at a time does so; a chunk that completes meanwhile makes it look again.
VOID CfProcessCompletions(CfRequest* Request)
{
    for (;;) {
        BOOLEAN finished = FALSE;
        for (;;) {
            CfRequestSlot* slot = &Request->firstSlot[ReadAcquire((LONG const volatile*)&Request->completionCursor)];
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&slot->lock, &lock);
            BOOLEAN ready = slot->busy && slot->completed && slot->request == Request;
            if (ready) {
                CfCompleteSlot(Request, slot);
                finished = ReadAcquire(&Request->completions) ==
                    ReadAcquire((LONG const volatile*)&Request->expectedCompletions);
            }
            KeReleaseInStackQueuedSpinLock(&lock);
            if (!ready || finished) {
                break;
            }
        }
        // The last chunk is counted: nothing touches the request after it is finished.
        if (finished) {
            CfCompleteCompressRequest(Request);
            return;
        }
        CfSignalProgress(Request);
        if (InterlockedDecrement(&Request->completing) == 0) {
            return;
        }
    }
}

// Marks the slot's chunk complete, with a failure before the accelerator had it as status -13,
// and processes the request unless another thread does. A released slot is left alone: its
// request may be gone.
VOID CfChunkDone(CfRequestSlot* Slot, BOOLEAN Failed)
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&Slot->lock, &lock);
    CfRequest* request = Slot->busy ? Slot->request : NULL;
    BOOLEAN process = FALSE;
    if (request != NULL) {
        if (Failed) {
            Slot->results.Status = CF_ERROR_NOT_SUBMITTED;
            Slot->results.Produced = 0;
        }
        Slot->completed = 1;
        // Counted before the lock goes, so the chunk cannot be processed before this thread
        // knows whether it processes.
        process = InterlockedIncrement(&request->completing) == 1;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    if (process) {
        CfProcessCompletions(request);
    }
}

VOID CfFailChunk(CfRequestSlot* Slot, LONG Error)
{
    if (Error != 0) {
        CfSetRequestError(Slot->request, Error);
    }
    CfChunkDone(Slot, TRUE);
}

// Submits the chunk, backing off while the ring is full. Above APC_LEVEL nothing waits: the
// submission is left to the submitter, which goes on from the same back-off step.
VOID CfSubmitWithBackOff(CfRequestSlot* Slot)
{
    CfRequest* request = Slot->request;
    CfAccelSession* session = request->cfInstance->compressSessions[request->session->slotIndex];
    CfBufferList* destination = request->chunked ? Slot->bounceList : Slot->destinationList;
    const ULONG last = sizeof(CfBackOff) / sizeof(CfBackOff[0]) - 1;
    INT status;
    for (;;) {
        if (Slot->submissions > 0) {
            if (KeGetCurrentIrql() > APC_LEVEL) {
                InterlockedIncrement(&request->deferredSubmissions);
                InterlockedExchange(&Slot->deferred, 1);
                return;
            }
            ULONG step = Slot->submissions - 1;
            CfDelayMicroseconds(CfBackOff[step < last ? step : last], KernelMode);
        }
        status = AcceleratorCompressSubmit(request->instance, session, Slot->sourceList, destination,
            &Slot->operation, &Slot->results, Slot);
        if (status == ACCEL_STATUS_SUCCESS) {
            return; // the chunk is the accelerator's now
        }
        Slot->submissions++;
        if (status != ACCEL_STATUS_RETRY || Slot->submissions >= CfMaxSubmissions) {
            break;
        }
    }
    CfFailChunk(Slot, status == ACCEL_STATUS_RETRY ? CF_ERROR_RING_FULL : CF_ERROR_NOT_SUBMITTED);
}

// Unlocks the source windows of chunks before the last completed one and the destination
// windows before the current one.
VOID CfReleaseConsumedWindows(CfRequest* Request, CfChunkLoop* Loop)
{
    if (!CfPipelined(Request)) {
        return;
    }
    LONG completed = ReadAcquire(&Request->completions);
    while ((LONG)Loop->sourceReleased + 1 < completed && Loop->sourceReleased < Request->sourceWindowCount) {
        CfWindowUnlock(&Request->sourceWindows[Loop->sourceReleased++]);
    }
    ULONG current = (ULONG)ReadAcquire((LONG const volatile*)&Request->currentDestinationWindow);
    while (Loop->destinationReleased < current) {
        CfWindowUnlock(&Request->destinationWindows[Loop->destinationReleased++]);
    }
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
    PUCHAR start = Request->destinationAddress;
    if (CfPipelined(Request)) {
        if (CfWindowLock(0, Request->sourceWindows, Loop->mode, IoReadAccess, 0) != 0 ||
            CfWindowLock(0, Request->destinationWindows, Loop->mode, IoWriteAccess, 1) != 0) {
            return FALSE;
        }
        WriteRelease((LONG volatile*)&Request->nextDestinationWindow, 1);
        start = (PUCHAR)Request->destinationWindows[0].systemAddress;
    }
    Request->headerCursor = start;
    Request->outputCursor = start + CfInitialGap(Request->session->setup.CfSetupCode);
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
        if (CfPipelined(Request) && !CfLockNextWindows(Request, Loop)) {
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

// A stopped request: the chunks it claimed are waited for, the slots still held released,
// and the caller's count of expected completions brought to what completed.
VOID CfDrainCompressRequest(CfRequest* Request, CfChunkLoop* Loop)
{
    for (ULONG i = 0; i < CfDrainSteps && ReadAcquire(&Request->completions) < Loop->claimed; i++) {
        CfDelayMicroseconds(2000, KernelMode);
    }
    LONG start = ReadAcquire((LONG const volatile*)&Request->completionCursor);
    for (LONG k = 0; k < Loop->maxJobs; k++) {
        CfRequestSlot* slot = &Request->firstSlot[(start + k) % Loop->maxJobs];
        KLOCK_QUEUE_HANDLE lock;
        KeAcquireInStackQueuedSpinLock(&slot->lock, &lock);
        if (slot->busy) {
            CfSlotRelease(slot, 1);
        }
        KeReleaseInStackQueuedSpinLock(&lock);
    }
    if (Loop->stoppedOnFailure && ReadAcquire(&Request->error) != CF_ERROR_RING_FULL) {
        InterlockedExchange(&Request->error, CF_ERROR_NOT_SUBMITTED);
    }
    InterlockedExchange(&Request->expectedCompletions, ReadAcquire(&Request->completions));
}

} // namespace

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

    if (CfStartOutput(Request, &loop)) {
        CfRunChunkLoop(Request, &loop);
    } else {
        loop.stoppedOnWindow = TRUE;
    }
    CfResumeDeferredSubmissions(Request);
    BOOLEAN stopped = loop.stoppedOnError || loop.stoppedOnFailure || loop.stoppedOnWindow;
    if (stopped) {
        CfDrainCompressRequest(Request, &loop);
        CfCompleteCompressRequest(Request);
    } else if (loop.chunkCount == 0) {
        CfCompleteCompressRequest(Request);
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
    if (!Request->chunked) {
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
    INT status = AcceleratorCompressionSubmitExt(Request->instance, mdl, offset, Length, ACCEL_MAP_FOR_DEVICE,
        slot->sourceList, callback, slot, &slot->sourceList->mappingHandle);
    if (status != ACCEL_STATUS_SUCCESS) {
        CfFailChunk(slot, CF_ERROR_NOT_SUBMITTED);
    }
    // A claimed slot is never reported as no free slot.
    return status == ACCEL_STATUS_RETRY ? CF_ERROR_NOT_SUBMITTED : status;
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

VOID CfResumeDeferredSubmissions(CfRequest* Request)
{
    if (ReadAcquire(&Request->deferredSubmissions) == 0) {
        return;
    }
    LONG maxJobs = CfMaxJobsOf(Request);
    for (LONG k = 0; k < maxJobs; k++) {
        CfRequestSlot* slot = &Request->firstSlot[k];
        if (InterlockedExchange(&slot->deferred, 0) != 0) {
            InterlockedDecrement(&Request->deferredSubmissions);
            CfSubmitWithBackOff(slot);
        }
    }
}

VOID CfCompressCallback(PVOID Tag, ACCEL_STATUS Status, PVOID OperationData, PVOID Results)
{
    CfChunkDone((CfRequestSlot*)Tag, FALSE);
}
