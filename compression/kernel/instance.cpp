// Accelerator instance tracking: one CfInstance per adopted compression instance, linked into
// the instance list, picked by load for requests, drained and freed when its instance stops.
#include "cfhyl.h"
#include "cftrace.h"

DEFINE_TRACE_MESSAGE_GUID(CfTraceProvider, 0x0c394113, 0x20d5, 0x41c9, 0xa1, 0x6f, 0xcc, 0xd6, 0x76, 0x7e, 0x93, 0x7e);

// Trace messages of this file.
enum {
    CfTraceNotAdopted = 10, // instance, information status, id word
    CfTraceAdopted = 11,    // instance, instances now linked
    CfTraceLetGo = 12,      // instance, event
};

CfInstanceList CfInstances;

// A count no record reaches; a record at or above it is never picked.
static const LONG CfNoLoadYet = 99999;

// With the instance-list mutex held: every accelerator session on the instance goes, also one
// of a slot emptied while the instance drained.
static VOID CfCloseSessionsOnInstance(CfInstance* Record)
{
    for (ULONG i = 0; i < CF_SESSION_COUNT; i++) {
        CfSlotCloseOnInstance(i, Record);
    }
}

// With the instance-list mutex held: every session open on the listed instances is opened on
// the new one too; FALSE, with none left open on it, when one cannot be.
static BOOLEAN CfOpenSessionsOnInstance(CfInstance* Record)
{
    for (INT i = 0; i < CF_SESSION_COUNT; i++) {
        CfSession* session = CfSessionLookup(i);
        if (session != NULL && session->instancesOpen && CfSessionOpenOnInstance(session, Record) != 0) {
            CfCloseSessionsOnInstance(Record);
            return FALSE;
        }
    }
    return TRUE;
}

INT CfInstallInstanceHook(VOID)
{
    PAGED_CODE();

    InitializeListHead(&CfInstances.head);
    CfInstances.count = 0;
    ExInitializeFastMutex(&CfInstances.mutex);
    WriteRelease(&CfInstances.ready, 1);
    return AcceleratorSetInstanceCallback(NULL, CfOnInstanceAdded, NULL);
}

VOID CfOnInstanceAdded(PACCEL_INSTANCE_RECORD Instance, PVOID Context, ACCEL_INSTANCE_EVENT Event)
{
    PAGED_CODE();

    if (Event != AccelInstanceAdded) {
        return;
    }
    PACCEL_INSTANCE_INFO info = (PACCEL_INSTANCE_INFO)CfAllocateZeroed(sizeof(ACCEL_INSTANCE_INFO), CF_INFO_TAG);
    if (info == NULL) {
        return;
    }

    CfInstance* record = NULL;
    INT status = AcceleratorCompressionInstanceInfo(Instance, info);
    // An instance with a non-zero id is set aside for another user.
    if (status != ACCEL_STATUS_SUCCESS || info->InstanceId != 0) {
        TraceMessageId(CfTraceNotAdopted, Instance, status, info->InstanceId);
        goto Exit;
    }
    record = (CfInstance*)CfAllocateZeroed(sizeof(CfInstance), CF_INSTANCE_TAG);
    if (record == NULL) {
        goto Exit;
    }
    record->instance = Instance;
    // Without its event callback the record would outlive its instance.
    if (AcceleratorSetInstanceCallback(Instance, CfOnInstanceEvent, record) != 0) {
        TraceMessageId(CfTraceNotAdopted, Instance, status, info->InstanceId);
        CfFreeZeroed(record, sizeof(CfInstance), CF_INSTANCE_TAG);
        goto Exit;
    }

    // Session creation holds the same mutex, so no session misses the new instance.
    ExAcquireFastMutex(&CfInstances.mutex);
    if (!CfOpenSessionsOnInstance(record)) {
        ExReleaseFastMutex(&CfInstances.mutex);
        TraceMessageId(CfTraceNotAdopted, Instance, status, info->InstanceId);
        AcceleratorSetInstanceCallback(Instance, NULL, NULL);
        CfFreeZeroed(record, sizeof(CfInstance), CF_INSTANCE_TAG);
        goto Exit;
    }
    InsertHeadList(&CfInstances.head, &record->listEntry);
    CfInstances.count++;
    TraceMessageId(CfTraceAdopted, Instance, CfInstances.count);
    ExReleaseFastMutex(&CfInstances.mutex);

    // The first adopted instance fills the pool, once in the driver's life.
    if (InterlockedCompareExchange(&CfPool.state, CfPoolFilling, CfPoolNotStarted) == CfPoolNotStarted) {
        ExInitializeFastMutex(&CfPool.mutex);
        CfPoolFill();
    }

Exit:
    CfFreeZeroed(info, sizeof(ACCEL_INSTANCE_INFO), CF_INFO_TAG);
}

VOID CfOnInstanceEvent(PACCEL_INSTANCE_RECORD Instance, PVOID Context, ACCEL_INSTANCE_EVENT Event)
{
    PAGED_CODE();

    CfInstance* record = (CfInstance*)Context;
    if (record == NULL) {
        return;
    }
    // The pick reads the mark and the links under the mutex, so they change under it.
    ExAcquireFastMutex(&CfInstances.mutex);
    BOOLEAN linked = record->instance == Instance && record->listEntry.Flink != NULL;
    if (linked) {
        record->goingAway = 1;
        // A suspended instance stays listed, marked, until it is stopped.
        if (Event == AccelInstanceStopping) {
            RemoveEntryList(&record->listEntry);
            record->listEntry.Flink = NULL;
            record->listEntry.Blink = NULL;
            CfInstances.count--;
        }
    }
    ExReleaseFastMutex(&CfInstances.mutex);
    if (!linked) {
        return;
    }
    TraceMessageId(CfTraceLetGo, Instance, Event);
    if (Event != AccelInstanceStopping) {
        return;
    }

    // Requests that picked the record before it was unlinked finish first.
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL; // 1 ms
    do {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    } while (ReadAcquire(&record->requestsInFlight) > 0);

    ExAcquireFastMutex(&CfInstances.mutex);
    CfCloseSessionsOnInstance(record);
    ExReleaseFastMutex(&CfInstances.mutex);
    CfFreeZeroed(record, sizeof(CfInstance), CF_INSTANCE_TAG);
}

CfInstance* CfInstancePickLeastLoaded(VOID)
{
    PAGED_CODE();

    // Without a control device the queue never set the list up: there is no instance.
    if (!ReadAcquire(&CfInstances.ready)) {
        return NULL;
    }
    CfInstance* best = NULL;
    LONG bestLoad = CfNoLoadYet;
    ExAcquireFastMutex(&CfInstances.mutex);
    for (PLIST_ENTRY entry = CfInstances.head.Flink; entry != &CfInstances.head; entry = entry->Flink) {
        CfInstance* record = CONTAINING_RECORD(entry, CfInstance, listEntry);
        if (record->goingAway) {
            continue;
        }
        LONG load = ReadAcquire(&record->requestsInFlight);
        if (load < bestLoad) {
            best = record;
            bestLoad = load;
            if (load == 0) {
                break;
            }
        }
    }
    // Raised before the mutex is released, so a drain cannot free the record in between.
    if (best != NULL) {
        InterlockedIncrement(&best->requestsInFlight);
    }
    ExReleaseFastMutex(&CfInstances.mutex);
    return best;
}

VOID CfInstanceRelease(CfInstance* Instance)
{
    InterlockedDecrement(&Instance->requestsInFlight);
}
