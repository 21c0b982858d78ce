// What the compression and decompression engines share: completions processed in chunk order
// by one thread at a time, the waking rule, the submission's back-off on a full ring, the drain
// of a stopped request and its finishing once every expected chunk is counted.
#include "cfhyl.h"

namespace {

const ULONG CfMaxSubmissions = 500;
const LONGLONG CfChunkWait = -50000000LL; // 5 s
// Each further piece of this size that a request covers adds one more CfChunkWait.
const ULONG64 CfChunkWaitPiece = 32ULL << 20;
// The n-th back-off of a full ring, in microseconds; the last one repeats.
const ULONG CfBackOff[] = {10, 20, 30, 60, 100, 200, 400, 600, 1000, 2000, 4000, 8000, 16000, 32000, 64000};
const ULONG CfDrainSteps = 500;
// Both the finishing and the caller's end of waiting have happened.
const LONG CfBothEnded = 2;

BOOLEAN CfPipelined(const CfRequest* Request)
{
    return Request->sourceWindowCount != 0;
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

// Every expected chunk is counted: the waiting caller is woken, or the request released when
// its caller has stopped waiting; a queued request is completed once its engine has returned.
VOID CfFinishRequest(CfRequest* Request)
{
    if (InterlockedExchange(&Request->finished, 1) != 0) {
        return;
    }
    if (Request->callerWaits) {
        if (InterlockedIncrement(&Request->waitEnded) == CfBothEnded) {
            CfReleaseAbandonedRequest(Request);
            return;
        }
        KeSetEvent(&Request->progress, 0, FALSE);
        KeSetEvent(&Request->done, 0, FALSE);
    } else if (Request->frameworkRequest != NULL) {
        CfEndQueuedRun(Request);
    }
}

BOOLEAN CfAllCounted(CfRequest* Request)
{
    return ReadAcquire(&Request->walkEnded) != 0 &&
        ReadAcquire(&Request->completions) == ReadAcquire((LONG const volatile*)&Request->expectedCompletions);
}

// Processes the slots from the completion cursor for as long as they are complete. One thread
// at a time does so; a chunk that completes meanwhile makes it look again.
VOID CfProcessCompletions(CfRequest* Request)
{
    for (;;) {
        for (;;) {
            CfRequestSlot* slot = &Request->firstSlot[ReadAcquire((LONG const volatile*)&Request->completionCursor)];
            KLOCK_QUEUE_HANDLE lock;
            KeAcquireInStackQueuedSpinLock(&slot->lock, &lock);
            BOOLEAN ready = slot->busy && slot->completed && slot->request == Request;
            if (ready) {
                if (Request->compress) {
                    CfCompleteCompressSlot(Request, slot);
                } else {
                    CfCompleteDecompressSlot(Request, slot);
                }
                // Counted once its slot and windows are given back: the submitter unlocks
                // windows and a drain waits by this count.
                CfSlotRelease(slot);
                InterlockedIncrement(&Request->completions);
            }
            KeReleaseInStackQueuedSpinLock(&lock);
            if (!ready) {
                break;
            }
        }
        // Nothing touches the request after it is finished.
        if (CfAllCounted(Request)) {
            CfFinishRequest(Request);
            return;
        }
        CfSignalProgress(Request);
        if (InterlockedDecrement(&Request->completing) == 0) {
            return;
        }
    }
}

} // namespace

VOID CfDelayMicroseconds(ULONG Microseconds, KPROCESSOR_MODE Mode)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -10LL * Microseconds;
    KeDelayExecutionThread(Mode, FALSE, &interval);
}

LONGLONG CfChunkTimeout(const CfRequest* Request)
{
    ULONG64 covered = Request->compress ? Request->sourceLength : Request->destinationCapacity;
    ULONG64 pieces = (covered + CfChunkWaitPiece - 1) / CfChunkWaitPiece;
    return (LONGLONG)(pieces > 1 ? pieces : 1) * CfChunkWait;
}

NTSTATUS CfWaitProgress(CfRequest* Request, KPROCESSOR_MODE Mode, LONGLONG Timeout)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = Timeout;
    return KeWaitForSingleObject(&Request->progress, Mode == UserMode ? UserRequest : Executive, Mode, FALSE, &timeout);
}

VOID CfProcessRequest(CfRequest* Request)
{
    if (InterlockedIncrement(&Request->completing) == 1) {
        CfProcessCompletions(Request);
    }
}

VOID CfEndWalk(CfRequest* Request)
{
    WriteRelease(&Request->walkEnded, 1);
    CfProcessRequest(Request);
}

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

VOID CfSubmitWithBackOff(CfRequestSlot* Slot)
{
    CfRequest* request = Slot->request;
    LONG index = request->session->slotIndex;
    BOOLEAN compress = request->compress;
    CfAccelSession* session =
        compress ? request->cfInstance->compressSessions[index] : request->cfInstance->decompressSessions[index];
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
        status = (compress ? AcceleratorCompressSubmit : AcceleratorDecompressSubmit)(request->instance, session,
            Slot->sourceList, Slot->outputList, &Slot->operation, &Slot->results, Slot);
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

INT CfMapChunkSource(CfRequestSlot* Slot, PMDL Mdl, ULONG64 Offset, ULONG Length, ACCEL_CALLBACK Callback)
{
    INT status = AcceleratorCompressionSubmitExt(Slot->request->instance, Mdl, Offset, Length, ACCEL_MAP_FOR_DEVICE,
        Slot->sourceList, Callback, Slot, &Slot->sourceList->mappingHandle);
    if (status != ACCEL_STATUS_SUCCESS) {
        CfFailChunk(Slot, CF_ERROR_NOT_SUBMITTED);
    }
    // A claimed slot is never reported as no free slot.
    return status == ACCEL_STATUS_RETRY ? CF_ERROR_NOT_SUBMITTED : status;
}

VOID CfResumeDeferredSubmissions(CfRequest* Request)
{
    if (ReadAcquire(&Request->deferredSubmissions) == 0) {
        return;
    }
    LONG maxJobs = (LONG)Request->session->setup.params.maxJobs;
    for (LONG k = 0; k < maxJobs; k++) {
        CfRequestSlot* slot = &Request->firstSlot[k];
        if (InterlockedExchange(&slot->deferred, 0) != 0) {
            InterlockedDecrement(&Request->deferredSubmissions);
            CfSubmitWithBackOff(slot);
        }
    }
}

VOID CfDrainRequest(CfRequest* Request, LONG Claimed, BOOLEAN Failed)
{
    // Every claimed chunk then completes: it failed, or the accelerator has it.
    CfResumeDeferredSubmissions(Request);
    for (ULONG i = 0; i < CfDrainSteps && ReadAcquire(&Request->completions) < Claimed; i++) {
        CfDelayMicroseconds(2000, KernelMode);
    }
    if (Failed && ReadAcquire(&Request->error) != CF_ERROR_RING_FULL) {
        InterlockedExchange(&Request->error, CF_ERROR_NOT_SUBMITTED);
    }
    // A chunk still on the accelerator keeps its slot and the request: its late completion
    // writes what the request holds, and the caller's wait ends as a time-out.
    InterlockedExchange(&Request->expectedCompletions, Claimed);
    CfEndWalk(Request);
}

BOOLEAN CfEndCallerWait(CfRequest* Request)
{
    if (InterlockedIncrement(&Request->waitEnded) != CfBothEnded) {
        return FALSE;
    }
    // Finished: the finishing sets the done event as the last thing it does with the request.
    KeWaitForSingleObject(&Request->done, Executive, KernelMode, FALSE, NULL);
    return TRUE;
}
