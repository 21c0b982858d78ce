// The pre-allocated pool: 16 groups of 511 bounce lists of a 64 KiB chunk, filled once at the
// first adopted instance and lent a group at a time to sessions with small chunks.
#include "cfhyl.h"

CfPreAllocatedPool CfPool;

namespace {

// A fill that stops short lends nothing, so what it made goes at once.
VOID CfPoolFreeBuffers(VOID)
{
    for (CfBufferList*& list : CfPool.buffers) {
        CfBounceListFree(list);
        list = NULL;
    }
    RtlZeroMemory(CfPool.groupTaken, sizeof(CfPool.groupTaken));
}

} // namespace

VOID CfPoolFill(VOID)
{
    PAGED_CODE();

    CfInstance* instance = CfInstancePickLeastLoaded();
    if (instance == NULL) {
        return;
    }
    ULONG metadata = 0;
    INT status = AcceleratorCompressionQuery(instance->instance, 1, &metadata);
    CfInstanceRelease(instance);
    if (status != ACCEL_STATUS_SUCCESS) {
        return;
    }

    ExAcquireFastMutex(&CfPool.mutex);
    if (CfPool.state == CfPoolFilling) {
        RtlZeroMemory(CfPool.buffers, sizeof(CfPool.buffers));
        RtlZeroMemory(CfPool.groupTaken, sizeof(CfPool.groupTaken));
    }
    LONG target = CF_POOL_BUFFERS;
    if (CfPool.allocated - CfPool.lent >= CF_MAX_JOBS || CfPool.allocated + target > CF_POOL_BUFFERS) {
        ExReleaseFastMutex(&CfPool.mutex);
        return;
    }
    for (LONG i = CfPool.allocated; i < CfPool.allocated + target; i++) {
        if (CfPool.buffers[i] != NULL) {
            continue;
        }
        CfPool.buffers[i] = CfBounceListCreate(CF_POOL_BOUNCE_SIZE, metadata);
        if (CfPool.buffers[i] == NULL) {
            CfPoolFreeBuffers();
            ExReleaseFastMutex(&CfPool.mutex);
            return;
        }
    }
    CfPool.allocated = CF_POOL_BUFFERS;
    WriteRelease(&CfPool.state, CfPoolReady);
    ExReleaseFastMutex(&CfPool.mutex);
}

BOOLEAN CfPoolTakeGroup(CfSession* Session)
{
    PAGED_CODE();

    // The mutex exists once the pool is ready; before that there is nothing to lend.
    if (ReadAcquire(&CfPool.state) != CfPoolReady) {
        return FALSE;
    }
    BOOLEAN taken = FALSE;
    ExAcquireFastMutex(&CfPool.mutex);
    LONG group = -1;
    if (CfPool.allocated - CfPool.lent >= CF_MAX_JOBS) {
        for (LONG g = 0; g < CF_POOL_GROUPS && group < 0; g++) {
            if (CfPool.groupTaken[g] == 0) {
                group = g;
            }
        }
    }
    if (group >= 0 && CfPool.allocated >= (group + 1) * CF_MAX_JOBS) {
        CfBufferList** lists = &CfPool.buffers[group * CF_MAX_JOBS];
        taken = TRUE;
        for (LONG j = 0; j < CF_MAX_JOBS; j++) {
            taken = taken && lists[j] != NULL;
        }
        for (LONG j = 0; taken && j < CF_MAX_JOBS; j++) {
            Session->slots[j].bounceList = lists[j];
            Session->slots[j].poolIndex = group * CF_MAX_JOBS + j;
        }
    }
    if (taken) {
        CfPool.lent += CF_MAX_JOBS;
        CfPool.groupTaken[group] = 1;
        Session->poolGroup = group;
    }
    ExReleaseFastMutex(&CfPool.mutex);
    return taken;
}

BOOLEAN CfPoolReturnGroup(CfSession* Session)
{
    PAGED_CODE();

    LONG group = Session->poolGroup;
    if (group < 0 || group >= CF_POOL_GROUPS) {
        return FALSE;
    }
    ExAcquireFastMutex(&CfPool.mutex);
    for (LONG j = 0; j < CF_MAX_JOBS; j++) {
        CfBufferList* list = CfPool.buffers[group * CF_MAX_JOBS + j];
        *(ULONG64*)list->head.PrivateMetadata = CF_FRESH_METADATA;
        CfPool.lent--;
        Session->slots[j].bounceList = NULL;
        Session->slots[j].poolIndex = -1;
    }
    CfPool.groupTaken[group] = 0;
    Session->poolGroup = -1;
    ExReleaseFastMutex(&CfPool.mutex);
    return TRUE;
}

VOID CfPoolFree(VOID)
{
    PAGED_CODE();

    if (ReadAcquire(&CfPool.state) == CfPoolNotStarted) {
        return;
    }
    ExAcquireFastMutex(&CfPool.mutex);
    CfPoolFreeBuffers();
    CfPool.allocated = 0;
    CfPool.lent = 0;
    ExReleaseFastMutex(&CfPool.mutex);
    // A later load of the driver fills a pool of its own.
    WriteRelease(&CfPool.state, CfPoolNotStarted);
}
