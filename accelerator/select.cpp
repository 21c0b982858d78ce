// Instance selection: the lock-free walks of the instance list, the least-loaded pick,
// acquire/release by load class, validate/end-use, and the accelerator status map.
#include "accellib.h"

namespace {

// A pick takes a load only when it is below this, so a device whose counter has reached 99999 is
// passed over.
constexpr LONG NoLoadYet = 99999;

// Next entry of the instance list as a walker without the mutex sees it.
PLIST_ENTRY NextListed(PLIST_ENTRY Entry)
{
    // Acquire order keeps a walker from reading the next record's fields ahead of the link that
    // leads to it.
    return (PLIST_ENTRY)ReadPointerAcquire((PVOID const volatile*)&Entry->Flink);
}

// Being listed is not enough: a suspended instance stays in the list with Magic 0, so walkers that
// need a usable one must ask here too.
BOOLEAN InstanceLive(PACCEL_INSTANCE_RECORD Instance)
{
    return (ULONG)ReadAcquire((LONG const volatile*)&Instance->Magic) == ACCEL_INSTANCE_MAGIC;
}

// Every service handle the instance has must be a valid kernel address.
BOOLEAN HandlesValid(PACCEL_INSTANCE_RECORD Instance)
{
    ACCEL_SERVICE_HANDLE handles[] = {Instance->CompressionHandle, Instance->SymmetricHandle,
        Instance->AsymmetricHandle};
    for (ACCEL_SERVICE_HANDLE handle : handles) {
        // A null handle only means that the instance lacks that service, so it does not fail the
        // check.
        if (handle != NULL && !MmIsAddressValid(handle)) {
            return FALSE;
        }
    }
    return TRUE;
}

// A caller that finds nothing while a stop drains waits a moment, so a retry can meet the
// restarted device.
VOID PauseWhileDraining()
{
    // KeDelayExecutionThread may not be called at DISPATCH_LEVEL or above; such callers get their
    // null result without a pause.
    if (ReadAcquire(&AcceleratorLibrary.Draining) != 0 && KeGetCurrentIrql() < DISPATCH_LEVEL) {
        LARGE_INTEGER interval;
        // Negative means relative, in units of 100 ns: -20000 is 2 ms from now.
        interval.QuadPart = -2 * 10000LL;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
}

} // namespace

// The lists are empty, not unset, before initialisation: a request that comes first finds no
// instance.
ACCEL_LIBRARY AcceleratorLibrary = {
    .DeviceList = {&AcceleratorLibrary.DeviceList, &AcceleratorLibrary.DeviceList},
    .InstanceList = {&AcceleratorLibrary.InstanceList, &AcceleratorLibrary.InstanceList},
};
ACCEL_INSTANCE_HOOK AcceleratorInstanceAddedHook;

NTSTATUS AcceleratorStatusToNtStatus(INT Status)
{
    // Any status without a case of its own, ACCEL_STATUS_FAIL among them, ends as
    // STATUS_UNSUCCESSFUL.
    switch (Status) {
    case ACCEL_STATUS_SUCCESS:
        return STATUS_SUCCESS;
    case ACCEL_STATUS_RETRY:
        return STATUS_RETRY;
    case ACCEL_STATUS_NO_MEMORY:
        return STATUS_NO_MEMORY;
    case ACCEL_STATUS_INVALID_PARAM:
        return STATUS_INVALID_PARAMETER;
    case ACCEL_STATUS_TIMEOUT:
        // A time-out is a failure: nothing may report a timed-out operation as done.
        return STATUS_IO_TIMEOUT;
    case ACCEL_STATUS_BUFFER_TOO_SMALL:
        return STATUS_BUFFER_TOO_SMALL;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// The counters belong to the device, so all its instances show the same load. An unknown class
// gives null, which callers must check before they count.
LONG volatile* AcceleratorLoadCounter(PACCEL_DEVICE_RECORD Device, ULONG Class)
{
    switch (Class) {
    case AccelLoadSymmetric:
        return &Device->SymmetricInFlight;
    case AccelLoadAsymmetric:
        return &Device->AsymmetricInFlight;
    case AccelLoadCompression:
        return &Device->CompressionInFlight;
    default:
        return NULL;
    }
}

ACCEL_SERVICE_HANDLE AcceleratorServiceHandle(PACCEL_INSTANCE_RECORD Instance, ULONG Class)
{
    switch (Class) {
    case AccelLoadSymmetric:
        return Instance->SymmetricHandle;
    case AccelLoadAsymmetric:
        return Instance->AsymmetricHandle;
    case AccelLoadCompression:
        return Instance->CompressionHandle;
    default:
        return NULL;
    }
}

// Registers a list walker in one of two counters, chosen by the low bit of the epoch. With epoch 6
// it counts in Count[0]; if the epoch has become 7 by the second read, it takes that back and
// counts in Count[1]. The caller must hand the stored epoch to AcceleratorListReaderLeave.
VOID AcceleratorListReaderEnter(PLONG Epoch)
{
    ACCEL_LIST_READERS* readers = &AcceleratorLibrary.Readers;
    for (;;) {
        LONG epoch = ReadAcquire(&readers->Epoch);
        InterlockedIncrement(&readers->Count[epoch & 1]);
        // Counted in the epoch a stop may already have ended: count again in the new one.
        if (ReadAcquire(&readers->Epoch) == epoch) {
            *Epoch = epoch;
            return;
        }
        InterlockedDecrement(&readers->Count[epoch & 1]);
    }
}

// Takes the epoch that the enter call stored, not the current one: the epoch may have moved on
// since, and the wrong counter would drop.
VOID AcceleratorListReaderLeave(LONG Epoch)
{
    InterlockedDecrement(&AcceleratorLibrary.Readers.Count[Epoch & 1]);
}

// Call this only between reader enter and leave. The argument is compared as an address and never
// read, so a stale pointer can be passed. Null gives the first listed record, whether live or not.
PACCEL_INSTANCE_RECORD AcceleratorLookupInstance(PACCEL_INSTANCE_RECORD Instance)
{
    PLIST_ENTRY head = &AcceleratorLibrary.InstanceList;
    for (PLIST_ENTRY entry = NextListed(head); entry != head; entry = NextListed(entry)) {
        PACCEL_INSTANCE_RECORD record = CONTAINING_RECORD(entry, ACCEL_INSTANCE_RECORD, ListEntry);
        if (Instance == NULL || record == Instance) {
            return record;
        }
    }
    return NULL;
}

PACCEL_INSTANCE_RECORD AcceleratorPickLeastLoaded(ACCEL_LOAD_CLASS Class)
{
    PACCEL_INSTANCE_RECORD best = NULL;
    LONG bestLoad = NoLoadYet;
    LONG epoch;
    AcceleratorListReaderEnter(&epoch);
    PLIST_ENTRY head = &AcceleratorLibrary.InstanceList;
    for (PLIST_ENTRY entry = NextListed(head); entry != head; entry = NextListed(entry)) {
        PACCEL_INSTANCE_RECORD record = CONTAINING_RECORD(entry, ACCEL_INSTANCE_RECORD, ListEntry);
        // Only an instance that serves the class qualifies.
        if (record->Exclusive != 0 || !InstanceLive(record) || AcceleratorServiceHandle(record, Class) == NULL) {
            continue;
        }
        // The counter cannot be null here: an unknown class has no service handle either, so the
        // check above has already skipped the record.
        LONG load = ReadAcquire(AcceleratorLoadCounter(record->Device, Class));
        // On equal loads the record nearer the head wins, as only a strictly smaller load replaces
        // it.
        if (load < bestLoad) {
            best = record;
            bestLoad = load;
        }
    }
    if (best != NULL) {
        // Counted before the reader leaves, so the record is covered by one count or the other
        // throughout. The load was read earlier, so two callers at once may pick the same
        // instance.
        InterlockedIncrement(AcceleratorLoadCounter(best->Device, Class));
    }
    AcceleratorListReaderLeave(epoch);
    return best;
}

// Null picks by load; a named instance only has to be listed and live, without regard to Exclusive
// or to whether it serves the class. A non-null result holds one count of the class, to be given
// back through AcceleratorReleaseInstance with the same class.
PACCEL_INSTANCE_RECORD AcceleratorAcquireInstance(PACCEL_INSTANCE_RECORD Instance, ACCEL_LOAD_CLASS Class)
{
    PACCEL_INSTANCE_RECORD record = NULL;
    if (Instance == NULL) {
        record = AcceleratorPickLeastLoaded(Class);
    } else {
        LONG epoch;
        AcceleratorListReaderEnter(&epoch);
        PACCEL_INSTANCE_RECORD listed = AcceleratorLookupInstance(Instance);
        if (listed != NULL && InstanceLive(listed)) {
            LONG volatile* counter = AcceleratorLoadCounter(listed->Device, Class);
            if (counter != NULL) {
                InterlockedIncrement(counter);
                record = listed;
            }
        }
        AcceleratorListReaderLeave(epoch);
    }
    // The class count already holds the record here, so a bad handle has to go through the release
    // and not just a null return.
    if (record != NULL && !HandlesValid(record)) {
        AcceleratorReleaseInstance(record, Class);
        record = NULL;
    }
    if (record == NULL) {
        PauseWhileDraining();
    }
    return record;
}

// Accepts null, so the result of a failed acquire can be passed straight in.
VOID AcceleratorReleaseInstance(PACCEL_INSTANCE_RECORD Instance, ACCEL_LOAD_CLASS Class)
{
    if (Instance == NULL) {
        return;
    }
    LONG volatile* counter = AcceleratorLoadCounter(Instance->Device, Class);
    if (counter != NULL) {
        // The dropped count may have been the last thing keeping the record, so neither the
        // instance nor the counter is touched after this.
        AcceleratorCountDropped(InterlockedDecrement(counter));
    }
}

namespace {

// Generation 0 takes the record of any generation.
PACCEL_INSTANCE_RECORD ReferenceListed(PACCEL_INSTANCE_RECORD Instance, ULONG Generation, BOOLEAN AcceptSuspended)
{
    PACCEL_INSTANCE_RECORD record = NULL;
    LONG epoch;
    AcceleratorListReaderEnter(&epoch);
    PACCEL_INSTANCE_RECORD listed = AcceleratorLookupInstance(Instance);
    // A new record can be made at the address of a freed one; the generation tells them apart
    // where the address cannot.
    if (listed != NULL && (Generation == 0 || listed->Generation == Generation) &&
        (InstanceLive(listed) ||
            (AcceptSuspended && ReadAcquire(&listed->Device->Availability) == AccelAvailabilitySuspended))) {
        // These references count in TotalInFlight, not in a load class, so they do not sway the
        // least-loaded pick.
        InterlockedIncrement(&listed->Device->TotalInFlight);
        record = listed;
    }
    AcceleratorListReaderLeave(epoch);
    if (record != NULL && !HandlesValid(record)) {
        AcceleratorEndInstanceUse(record);
        record = NULL;
    }
    return record;
}

} // namespace

PACCEL_INSTANCE_RECORD AcceleratorReferenceListedInstance(PACCEL_INSTANCE_RECORD Instance, BOOLEAN AcceptSuspended)
{
    return ReferenceListed(Instance, 0, AcceptSuspended);
}

PACCEL_INSTANCE_RECORD AcceleratorValidateInstance(PACCEL_INSTANCE_RECORD Instance)
{
    return ReferenceListed(Instance, 0, FALSE);
}

// Zero would match any generation and null any instance, so both are turned away before the
// lookup.
PACCEL_INSTANCE_RECORD AcceleratorValidateInstanceGeneration(PACCEL_INSTANCE_RECORD Instance, ULONG Generation)
{
    return Instance != NULL && Generation != 0 ? ReferenceListed(Instance, Generation, FALSE) : NULL;
}

// Ends a reference from the validate and reference functions. What AcceleratorAcquireInstance
// returned is counted elsewhere and needs AcceleratorReleaseInstance.
VOID AcceleratorEndInstanceUse(PACCEL_INSTANCE_RECORD Instance)
{
    if (Instance != NULL) {
        AcceleratorCountDropped(InterlockedDecrement(&Instance->Device->TotalInFlight));
    }
}

// The count is given back before the return, so the result is only a hint: the instance may stop
// and be freed at any time, and later use has to validate it again.
PACCEL_INSTANCE_RECORD AcceleratorSelectSymInstance(VOID)
{
    PACCEL_INSTANCE_RECORD instance = AcceleratorAcquireInstance(NULL, AccelLoadSymmetric);
    AcceleratorReleaseInstance(instance, AccelLoadSymmetric);
    return instance;
}

// Succeeds only if the array is filled: with Count 2 and one live instance it stores that record,
// leaves the second entry null and returns ACCEL_STATUS_NO_MEMORY. The records are not held for
// the caller.
INT AcceleratorListInstances(USHORT Count, PACCEL_INSTANCE_RECORD* Instances)
{
    RtlZeroMemory(Instances, Count * sizeof(PACCEL_INSTANCE_RECORD));
    USHORT found = 0;
    LONG epoch;
    AcceleratorListReaderEnter(&epoch);
    PLIST_ENTRY head = &AcceleratorLibrary.InstanceList;
    for (PLIST_ENTRY entry = NextListed(head); entry != head && found < Count; entry = NextListed(entry)) {
        PACCEL_INSTANCE_RECORD record = CONTAINING_RECORD(entry, ACCEL_INSTANCE_RECORD, ListEntry);
        if (InstanceLive(record)) {
            Instances[found++] = record;
        }
    }
    AcceleratorListReaderLeave(epoch);
    return found == Count ? ACCEL_STATUS_SUCCESS : ACCEL_STATUS_NO_MEMORY;
}

INT AcceleratorEnumerateInstances(USHORT Count, PACCEL_INSTANCE_RECORD* Instances)
{
    return AcceleratorListInstances(Count, Instances);
}

// The null result stands for any instance when passed to the acquire and validate functions.
PACCEL_INSTANCE_RECORD GetAcceleratorInstance(VOID)
{
    return NULL;
}
