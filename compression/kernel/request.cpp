// Request groups and request slots: what a buffer request holds of its session while its
// chunks are in flight.
#include "cfhyl.h"

BOOLEAN CfRequestClaimGroup(CfRequest* Request)
{
    PAGED_CODE();

    CfInstance* instance = CfInstancePickLeastLoaded();
    if (instance == NULL) {
        return FALSE;
    }
    CfSession* session = Request->session;
    LONG group = -1;
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL; // 1 ms
    for (;;) {
        ExAcquireFastMutex(&session->groupMutex);
        for (LONG g = 0; g < session->groupCount && group < 0; g++) {
            // Released groups are given back without the mutex.
            if (ReadAcquire8((CHAR const volatile*)&session->groupFree[g]) == 1) {
                session->groupFree[g] = 0;
                group = g;
            }
        }
        ExReleaseFastMutex(&session->groupMutex);
        if (group >= 0) {
            break;
        }
        // A teardown waits for this request, and a group held by a request the accelerator never
        // completes comes free only once the teardown has removed the accelerator's sessions.
        if (ReadAcquire(&session->closing) >= CF_SESSION_CLOSING) {
            CfInstanceRelease(instance);
            return FALSE;
        }
        KeDelayExecutionThread((KPROCESSOR_MODE)Request->processorMode, FALSE, &interval);
    }
    LONG maxJobs = (LONG)session->setup.params.maxJobs;
    Request->group = group;
    Request->firstSlot = &session->slots[group * maxJobs];
    for (LONG k = 0; k < maxJobs; k++) {
        Request->firstSlot[k].request = Request;
    }
    Request->cfInstance = instance;
    Request->instance = instance->instance;
    return TRUE;
}

VOID CfRequestRelease(CfRequest* Request)
{
    CfSession* session = Request->session;
    CfBounceListFree(Request->staging);
    Request->staging = NULL;
    WriteRelease8((CHAR volatile*)&session->groupFree[Request->group], 1);
    CfInstanceRelease(Request->cfInstance);
    ExFreeToLookasideListEx(&session->requestList, Request);
}

CfRequestSlot* CfSlotClaimNext(CfRequest* Request)
{
    CfRequestSlot* slot = &Request->firstSlot[Request->submitCursor];
    // Completions look at and free slots under their locks.
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&slot->lock, &lock);
    BOOLEAN busy = slot->busy;
    slot->busy = 1;
    KeReleaseInStackQueuedSpinLock(&lock);
    if (busy) {
        return NULL;
    }
    Request->submitCursor = (Request->submitCursor + 1) % (LONG)Request->session->setup.params.maxJobs;
    return slot;
}

namespace {

VOID CfEndMapping(PACCEL_INSTANCE_RECORD Instance, CfBufferList* List)
{
    if (List->mappingHandle != NULL) {
        AcceleratorCompressionReleaseRequest(Instance, List->mappingHandle);
        List->mappingHandle = NULL;
    }
}

VOID CfResetWindowList(PACCEL_INSTANCE_RECORD Instance, CfBufferList* List)
{
    List->head.NumBuffers = CF_WINDOW_BUFFERS;
    CfEndMapping(Instance, List);
}

} // namespace

VOID CfSlotRelease(CfRequestSlot* Slot)
{
    CfRequest* request = Slot->request;
    PACCEL_INSTANCE_RECORD instance = request->instance;
    CfEndMapping(instance, Slot->sourceList);
    Slot->sourceList->head.NumBuffers = CF_WINDOW_BUFFERS;
    // Either mapping may have been made without the other; a bounce or staging list is the
    // driver's own.
    if (Slot->outputList != NULL && Slot->outputList != Slot->destinationList) {
        *(ULONG64*)Slot->outputList->head.PrivateMetadata = CF_FRESH_METADATA;
    }
    CfResetWindowList(instance, Slot->destinationList);
    if (Slot->busy) {
        Slot->results.Status = 0;
        Slot->results.Produced = 0;
        Slot->results.Consumed = 0;
        Slot->expectedChecksum = 0;
        Slot->expectedSize = 0;
        Slot->stored = 0;
        Slot->completed = 0;
        Slot->submissions = 0;
        Slot->probe = 0;
        Slot->outputList = NULL;
        WriteRelease((LONG volatile*)&request->completionCursor,
            (request->completionCursor + 1) % (LONG)request->session->setup.params.maxJobs);
        WriteRelease8((CHAR volatile*)&Slot->busy, 0);
    }
}

BOOLEAN CfBufferListHasLength(const CfBufferList* List, ULONG Length)
{
    if (List == NULL || List->head.Buffers == NULL || List->head.NumBuffers > CF_WINDOW_BUFFERS) {
        return FALSE;
    }
    ULONG64 total = 0;
    for (ULONG k = 0; k < List->head.NumBuffers; k++) {
        total += List->head.Buffers[k].Length;
    }
    return total == Length;
}
