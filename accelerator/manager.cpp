// Device and instance manager: accelerator devices as their interface arrives, one instance
// record per service instance, and the drain of requests in flight before records go on
// removal, suspend, restart and unload.
#include "accellib.h"
#include "acceltrace.h"

// Brings accelerator devices into service and takes them out again as Plug and Play reports them.
// AcceleratorPnpNotification receives both kinds of notification: an interface arrival makes a
// device record, opens it, fetches its interface and starts its instances; a target event stops,
// suspends, restarts or removes that record. The notification lock serialises this work and guards
// the record lists and Released. Requests run beside it, so a stopped instance is freed at once
// only when its device's counts read zero, and is otherwise parked for a later reclaim.
// AcceleratorLibraryInitialize must run first; AcceleratorLibraryShutdown removes whatever is
// left.
DEFINE_TRACE_MESSAGE_GUID(AcceleratorTraceProvider, 0x9ffb4392, 0xd342, 0x4c1c, 0x83, 0x15, 0x40, 0x2f, 0x37, 0x5c, 0xda, 0x40);

namespace {

enum {
    TRACE_INTERFACE_REMOVAL = 10,
    TRACE_ARRIVAL_FAILED = 11,
    TRACE_STOP_STATE = 12,
    TRACE_SUSPEND_STATE = 13,
    TRACE_INSTANCE_NOT_LISTED = 14,
    TRACE_DRAIN_GAVE_UP = 15,
    TRACE_REOPEN_FAILED = 16,
    TRACE_INSTANCE_INFO_FAILED = 17,
    TRACE_RECLAIM_NOT_QUEUED = 18,
};

// Negative because KeDelayExecutionThread takes a negative interval as relative to now: Pause(50)
// gives 50 * -10000 = -500000 units of 100 ns, which is 50 ms.
constexpr LONGLONG Milliseconds = -10000LL; // relative 100 ns units
// With DrainPollMilliseconds this bounds one drain at 200 * 50 ms = 10 seconds.
constexpr ULONG DrainPolls = 200;
constexpr LONG DrainPollMilliseconds = 50;
constexpr LONG SuspendPauseMilliseconds = 50;
constexpr ULONG RestartTries = 5;
constexpr LONG RestartPauseMilliseconds = 1000;

// Registrations and records a notification let go of; they are dropped and freed once the
// notification lock is released, so that a callback waiting for the lock can finish first.
constexpr ULONG MaxDropped = 4;
// Filled under the notification lock and emptied by UnlockNotifications. A cancelled removal whose
// re-open fails at the interface query drops two registrations, the old one and the new one, so
// four slots leave room.
struct ReleaseSet {
    PVOID Registrations[MaxDropped];
    ULONG RegistrationCount;
    LIST_ENTRY Records;
};
ReleaseSet Released;

// Blocks the calling thread, so it needs an IRQL of APC_LEVEL or below; UnlinkInstance calls it
// while holding a fast mutex, which is still within that limit.
VOID Pause(LONG Count)
{
    LARGE_INTEGER interval;
    interval.QuadPart = Count * Milliseconds;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// True when none of the four counters is above zero. The counters belong to the device, not to an
// instance, so a request on one instance keeps the whole device busy.
BOOLEAN DeviceIdle(PACCEL_DEVICE_RECORD Device)
{
    return ReadAcquire(&Device->CompressionInFlight) <= 0 && ReadAcquire(&Device->TotalInFlight) <= 0
        && ReadAcquire(&Device->AsymmetricInFlight) <= 0 && ReadAcquire(&Device->SymmetricInFlight) <= 0;
}

// Compares addresses and reads only the entries of the list, so Entry may point to memory that is
// already freed. The caller holds whatever lock guards Head.
BOOLEAN InList(PLIST_ENTRY Head, PLIST_ENTRY Entry)
{
    for (PLIST_ENTRY entry = Head->Flink; entry != Head; entry = entry->Flink) {
        if (entry == Entry) {
            return TRUE;
        }
    }
    return FALSE;
}

// A device record the library still holds: the context of a notification may name one that a
// notification before it has let go of.
BOOLEAN KnownRecord(PACCEL_DEVICE_RECORD Device)
{
    // Taking the address of LibraryEntry does not read Device, which is why a stale context can be
    // tested here before anything looks inside it.
    return Device != NULL && InList(&AcceleratorLibrary.Records, &Device->LibraryEntry);
}

// Moves the registration to Released and clears the field, so a second call for the same field
// does nothing. It does not unregister here, because that waits for running callbacks and those
// may be waiting for the notification lock the caller holds.
VOID DropRegistration(PVOID* Registration)
{
    if (*Registration == NULL) {
        return;
    }
    // A full set stops the system: going on would write past the array or lose a registration that
    // still names a record about to be freed.
    if (Released.RegistrationCount == MaxDropped) {
        RtlFailFast(FAST_FAIL_INVALID_ARG);
    }
    Released.Registrations[Released.RegistrationCount++] = *Registration;
    *Registration = NULL;
}

// IoGetDeviceObjectPointer references only the file object, and that reference is what keeps the
// device object pointer valid. Both fields are therefore cleared together; a repeated call finds
// NULL and does nothing.
VOID ReleaseFileObject(PACCEL_DEVICE_RECORD Device)
{
    if (Device->FileObject != NULL) {
        ObDereferenceObject(Device->FileObject);
    }
    Device->FileObject = NULL;
    Device->DeviceObject = NULL;
}

// The record leaves the library's records: its registration is dropped, its name freed, and
// the record itself freed after the notification lock is released.
VOID ReleaseDevice(PACCEL_DEVICE_RECORD Device)
{
    DropRegistration(&Device->TargetNotification);
    ReleaseFileObject(Device);
    if (Device->SymbolicLinkName.Buffer != NULL) {
        ExFreePoolWithTag(Device->SymbolicLinkName.Buffer, ACCEL_NAME_TAG);
        Device->SymbolicLinkName.Buffer = NULL;
    }
    // LibraryEntry is reused as the link in Released.Records. From here KnownRecord answers FALSE
    // for the device, so a late notification that names it is turned away.
    RemoveEntryList(&Device->LibraryEntry);
    InsertTailList(&Released.Records, &Device->LibraryEntry);
}

VOID FreeInstance(PACCEL_INSTANCE_RECORD Instance)
{
    RtlZeroMemory(Instance, sizeof(*Instance));
    ExFreePoolWithTag(Instance, ACCEL_INSTANCE_TAG);
}

VOID FreeDevice(PACCEL_DEVICE_RECORD Device)
{
    RtlZeroMemory(Device, sizeof(*Device));
    ExFreePoolWithTag(Device, ACCEL_DEVICE_TAG);
}

// The caller holds the notification lock, which guards both retired lists. The count is
// interlocked because AcceleratorCountDropped reads it without that lock.
VOID Retire(PLIST_ENTRY Head, PLIST_ENTRY Entry)
{
    InsertTailList(Head, Entry);
    InterlockedIncrement(&AcceleratorLibrary.Retired);
}

// Frees the stopped instances and devices that requests no longer count, or all of them when
// the driver unloads.
VOID ReclaimRetired(BOOLEAN Unloading)
{
    // Instances go before devices: testing an instance reads its Device, so the device record has
    // to outlive every retired instance that points to it.
    PLIST_ENTRY head = &AcceleratorLibrary.RetiredInstances;
    for (PLIST_ENTRY entry = head->Flink; entry != head;) {
        PACCEL_INSTANCE_RECORD instance = CONTAINING_RECORD(entry, ACCEL_INSTANCE_RECORD, ListEntry);
        // Step on before the record may be freed, since the link to the next entry lies inside it.
        entry = entry->Flink;
        if (Unloading || DeviceIdle(instance->Device)) {
            RemoveEntryList(&instance->ListEntry);
            InterlockedDecrement(&AcceleratorLibrary.Retired);
            FreeInstance(instance);
        }
    }
    head = &AcceleratorLibrary.RetiredDevices;
    for (PLIST_ENTRY entry = head->Flink; entry != head;) {
        PACCEL_DEVICE_RECORD device = CONTAINING_RECORD(entry, ACCEL_DEVICE_RECORD, LibraryEntry);
        entry = entry->Flink;
        BOOLEAN referenced = FALSE;
        PLIST_ENTRY instances = &AcceleratorLibrary.RetiredInstances;
        for (PLIST_ENTRY i = instances->Flink; i != instances; i = i->Flink) {
            // A device stays while any retired instance still names it, even when its own counts
            // are zero, because the next reclaim reads the counts through that instance.
            referenced |= CONTAINING_RECORD(i, ACCEL_INSTANCE_RECORD, ListEntry)->Device == device;
        }
        if (!referenced && (Unloading || DeviceIdle(device))) {
            RemoveEntryList(&device->LibraryEntry);
            InterlockedDecrement(&AcceleratorLibrary.Retired);
            FreeDevice(device);
        }
    }
}

VOID LockNotifications()
{
    // The event is a synchronization event, so a satisfied wait resets it and lets one thread
    // through. It is not recursive: a thread that already holds the lock and waits again never
    // returns. Unlike a fast mutex it leaves the IRQL as it was.
    KeWaitForSingleObject(&AcceleratorLibrary.NotificationLock, Executive, KernelMode, FALSE, NULL);
}

// Ends a notification: drops the registrations it let go of (waiting for their callbacks), then
// frees its released records, keeping those that requests still count.
VOID UnlockNotifications()
{
    PVOID registrations[MaxDropped];
    ULONG count = Released.RegistrationCount;
    // Released is emptied into locals while the lock is still held, because the next notification
    // starts filling it as soon as the event is set.
    RtlCopyMemory(registrations, Released.Registrations, sizeof(registrations));
    Released.RegistrationCount = 0;
    LIST_ENTRY records;
    InitializeListHead(&records);
    while (!IsListEmpty(&Released.Records)) {
        InsertTailList(&records, RemoveHeadList(&Released.Records));
    }
    KeSetEvent(&AcceleratorLibrary.NotificationLock, IO_NO_INCREMENT, FALSE);

    for (ULONG i = 0; i < count; i++) {
        // Done without the lock: the call waits for callbacks of this registration that are under
        // way, and such a callback may itself be waiting in LockNotifications.
        IoUnregisterPlugPlayNotification(registrations[i]);
    }
    if (IsListEmpty(&records)) {
        return;
    }
    // The records are freed only after the registrations are gone. Until then a waiting callback
    // could still carry a record's address, and a new record made at that address would be
    // mistaken for the old one.
    LockNotifications();
    while (!IsListEmpty(&records)) {
        // Each record goes through the retired list even when it is idle; the reclaim that follows
        // frees the idle ones at once and leaves the rest for a later run.
        Retire(&AcceleratorLibrary.RetiredDevices, RemoveHeadList(&records));
    }
    ReclaimRetired(FALSE);
    KeSetEvent(&AcceleratorLibrary.NotificationLock, IO_NO_INCREMENT, FALSE);
}

// The work item of a count that went down to 0: retired records it no longer holds go now.
VOID ReclaimWork(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    UNREFERENCED_PARAMETER(DeviceObject);
    // A count that drops from here on queues the next run.
    InterlockedExchange(&AcceleratorLibrary.ReclaimPending, 0);
    LockNotifications();
    ReclaimRetired(FALSE);
    KeSetEvent(&AcceleratorLibrary.NotificationLock, IO_NO_INCREMENT, FALSE);
    IoFreeWorkItem((PIO_WORKITEM)Context);
    // Comes last because AcceleratorLibraryShutdown waits for this count to reach zero before it
    // deletes the library device and the cookie list.
    InterlockedDecrement(&AcceleratorLibrary.ReclaimsQueued);
}

// ---- The instance list: changed under its mutex, published for walkers without it ----

VOID LinkInstance(PACCEL_INSTANCE_RECORD Instance)
{
    PLIST_ENTRY head = &AcceleratorLibrary.InstanceList;
    ExAcquireFastMutex(&AcceleratorLibrary.InstanceListMutex);
    PLIST_ENTRY first = head->Flink;
    if (first->Blink != head) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    // The record's own links are complete before the release write to head->Flink makes it
    // visible, so a walker that reaches it without the mutex finds a valid way onward.
    Instance->ListEntry.Flink = first;
    Instance->ListEntry.Blink = head;
    first->Blink = &Instance->ListEntry;
    WritePointerRelease((PVOID volatile*)&head->Flink, &Instance->ListEntry);
    ExReleaseFastMutex(&AcceleratorLibrary.InstanceListMutex);
}

BOOLEAN InstanceListed(PACCEL_INSTANCE_RECORD Instance)
{
    ExAcquireFastMutex(&AcceleratorLibrary.InstanceListMutex);
    BOOLEAN listed = InList(&AcceleratorLibrary.InstanceList, &Instance->ListEntry);
    ExReleaseFastMutex(&AcceleratorLibrary.InstanceListMutex);
    return listed;
}

// Unlinks the instance and waits until no walker can still stand on it.
VOID UnlinkInstance(PACCEL_INSTANCE_RECORD Instance)
{
    ExAcquireFastMutex(&AcceleratorLibrary.InstanceListMutex);
    PLIST_ENTRY flink = Instance->ListEntry.Flink;
    PLIST_ENTRY blink = Instance->ListEntry.Blink;
    if (flink->Blink != &Instance->ListEntry || blink->Flink != &Instance->ListEntry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    flink->Blink = blink;
    // Takes the record out of the forward chain but leaves its own Flink untouched, so a walker
    // already standing on it can still go on to the next entry.
    WritePointerRelease((PVOID volatile*)&blink->Flink, flink);
    InterlockedExchange((LONG volatile*)&Instance->Magic, 0);

    ACCEL_LIST_READERS* readers = &AcceleratorLibrary.Readers;
    // Ends the current epoch and waits for the walkers counted under its low bit. Ending epoch 6
    // makes the epoch 7 and waits for Count[0]; walkers that enter under epoch 7 use Count[1] and
    // do not prolong the wait. The mutex stays held, so one epoch is ended at a time.
    LONG ended = InterlockedIncrement(&readers->Epoch) - 1;
    while (ReadAcquire(&readers->Count[ended & 1]) != 0) {
        Pause(1);
    }
    // Cleared only after the wait, since a walker that saw NULL here would lose its way. The entry
    // is then free to be used for the retired list.
    Instance->ListEntry.Flink = NULL;
    Instance->ListEntry.Blink = NULL;
    ExReleaseFastMutex(&AcceleratorLibrary.InstanceListMutex);
}

// ---- Instances of one device ----

// Stops every instance of the device's array: told, unlisted, drained and freed; an instance
// that requests still count after the drain is kept until they are done.
VOID StopDeviceInstances(PACCEL_DEVICE_RECORD Device)
{
    for (ULONG i = 0; i < Device->InstanceCount; i++) {
        PACCEL_INSTANCE_RECORD instance = Device->Instances[i];
        if (instance == NULL) {
            continue;
        }
        if (!InstanceListed(instance)) {
            TraceMessageId(TRACE_INSTANCE_NOT_LISTED, i);
            continue;
        }
        // The host is told while the instance is still listed and not yet freed, so it can stop
        // using the pointer before the record goes.
        if (instance->AcceleratorInstanceCallback != NULL) {
            instance->AcceleratorInstanceCallback(instance, instance->AcceleratorInstanceContext, AccelInstanceStopping);
        }
        // Unlinking comes before the drain, so that the list no longer hands out this instance and
        // the requests already counted can run down.
        UnlinkInstance(instance);

        WriteRelease(&AcceleratorLibrary.Draining, 1);
        // The counts cover the whole device, so requests on a sibling instance that is still
        // listed also hold up this loop. It ends after 200 polls even if the device never goes
        // idle.
        for (ULONG poll = 0; poll < DrainPolls && !DeviceIdle(Device); poll++) {
            Pause(DrainPollMilliseconds);
        }
        WriteRelease(&AcceleratorLibrary.Draining, 0);
        Pause(DrainPollMilliseconds);

        // The counts are read again after the extra pause, and this reading, not the loop's,
        // decides between freeing and retiring.
        if (DeviceIdle(Device)) {
            FreeInstance(instance);
        } else {
            TraceMessageId(TRACE_DRAIN_GAVE_UP, i);
            Retire(&AcceleratorLibrary.RetiredInstances, &instance->ListEntry);
        }
        Device->Instances[i] = NULL;
    }
    // Slots may remain NULL, and a device without instances has no array at all; calling this a
    // second time therefore does nothing.
    if (Device->Instances != NULL) {
        ExFreePoolWithTag(Device->Instances, ACCEL_INSTANCE_TAG);
    }
    Device->Instances = NULL;
    Device->InstanceCount = 0;
}

BOOLEAN DeviceListed(PACCEL_DEVICE_RECORD Device)
{
    // A NULL Flink means not listed. This relies on the zeroed allocation of a new record and on
    // UnlistDevice clearing the links, which RemoveEntryList does not do.
    return Device->ListEntry.Flink != NULL;
}

VOID ListDevice(PACCEL_DEVICE_RECORD Device)
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&AcceleratorLibrary.DeviceListLock, &lock);
    InsertHeadList(&AcceleratorLibrary.DeviceList, &Device->ListEntry);
    KeReleaseInStackQueuedSpinLock(&lock);
}

VOID UnlistDevice(PACCEL_DEVICE_RECORD Device)
{
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&AcceleratorLibrary.DeviceListLock, &lock);
    RemoveEntryList(&Device->ListEntry);
    KeReleaseInStackQueuedSpinLock(&lock);
    Device->ListEntry.Flink = NULL;
    Device->ListEntry.Blink = NULL;
}

PACCEL_DEVICE_RECORD FirstListedDevice()
{
    PACCEL_DEVICE_RECORD device = NULL;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&AcceleratorLibrary.DeviceListLock, &lock);
    if (!IsListEmpty(&AcceleratorLibrary.DeviceList)) {
        device = CONTAINING_RECORD(AcceleratorLibrary.DeviceList.Flink, ACCEL_DEVICE_RECORD, ListEntry);
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return device;
}

// The service handles of a device by type: compression, asymmetric, symmetric.
struct InstanceHandles {
    USHORT Count[3];
    PACCEL_SERVICE_HANDLE Handles[3];
};
// The position in this array is the Type index used for Count and Handles, and StartInstance
// passes 0, 1 and 2 as literals; a change of order here must be made there too.
constexpr ACCEL_SERVICE_TYPE CountedTypes[3] = {AccelServiceCompression, AccelServiceAsymmetric, AccelServiceSymmetric};

// Handle Index of a type when it belongs to the device: every device reports the instances of
// all accelerator devices, so the same index of another type may be another device's.
ACCEL_SERVICE_HANDLE OwnHandleAt(
    PACCEL_DEVICE_RECORD Device, PDEVICE_OBJECT Lower, const InstanceHandles& Handles, ULONG Type, ULONG Index)
{
    // The types can have different counts. With counts of 4, 6 and 6, index 5 has no compression
    // handle but may have the other two.
    if (Index >= Handles.Count[Type]) {
        return NULL;
    }
    ACCEL_SERVICE_HANDLE handle = Handles.Handles[Type][Index];
    PDEVICE_OBJECT owner = NULL;
    // The device is matched by the object this library opened or by the one below it in the stack.
    // Lower may be NULL; a NULL owner is refused first, so the two never match as NULL.
    if (Device->Interface.InstanceDeviceObject(handle, &owner) != ACCEL_STATUS_SUCCESS || owner == NULL
        || (owner != Device->DeviceObject && owner != Lower)) {
        return NULL;
    }
    return handle;
}

// Creates, lists and announces the instance of index Index; FALSE when its information cannot
// be read, which ends the walk.
BOOLEAN StartInstance(PACCEL_DEVICE_RECORD Device, PDEVICE_OBJECT Lower, const InstanceHandles& Handles, ULONG Index)
{
    ACCEL_SERVICE_HANDLE compression = OwnHandleAt(Device, Lower, Handles, 0, Index);
    ACCEL_SERVICE_HANDLE asymmetric = OwnHandleAt(Device, Lower, Handles, 1, Index);
    ACCEL_SERVICE_HANDLE symmetric = OwnHandleAt(Device, Lower, Handles, 2, Index);
    ACCEL_INSTANCE_INFO info;
    RtlZeroMemory(&info, sizeof(info));
    ACCEL_STATUS status;
    // One information query is enough for the record. Compression is asked first, then symmetric,
    // then asymmetric; the caller passes only indexes at which the device was found to own the
    // widest type's handle.
    if (compression != NULL) {
        status = Device->Interface.CompressionInstanceInfo(compression, &info);
    } else {
        status = Device->Interface.CryptoInstanceInfo(symmetric != NULL ? symmetric : asymmetric, &info);
    }
    if (status != ACCEL_STATUS_SUCCESS) {
        TraceMessageId(TRACE_INSTANCE_INFO_FAILED, Index, status);
        return FALSE;
    }

    PACCEL_INSTANCE_RECORD instance =
        (PACCEL_INSTANCE_RECORD)ExAllocatePoolZero(NonPagedPoolNx, sizeof(ACCEL_INSTANCE_RECORD), ACCEL_INSTANCE_TAG);
    // Lack of memory for one record skips that instance and lets the walk go on. The start as a
    // whole still fails if no instance was made.
    if (instance == NULL) {
        return TRUE;
    }
    instance->CompressionHandle = compression;
    instance->AsymmetricHandle = asymmetric;
    instance->SymmetricHandle = symmetric;
    instance->Device = Device;
    instance->Exclusive = info.InstanceId;
    // Zero is never given out: when the counter wraps from 0xFFFFFFFF to 0, the loop goes round
    // once more and takes 1.
    do {
        instance->Generation = (ULONG)InterlockedIncrement(&AcceleratorLibrary.Generation);
    } while (instance->Generation == 0);
    // Slots are filled without gaps and are not the service index: owned indexes 2 and 5 land in
    // slots 0 and 1. The array has one slot for each index walked, so it cannot overflow.
    Device->Instances[Device->InstanceCount++] = instance;
    // Set before the record is linked, so that whoever finds it in the list finds it live.
    instance->Magic = ACCEL_INSTANCE_MAGIC;
    LinkInstance(instance);

    // Called after linking, so the host can already look the instance up. During a notification
    // the notification lock is held here, so a hook that waits for another notification to finish
    // would hang.
    ACCEL_INSTANCE_HOOK hook = AcceleratorInstanceAddedHook;
    if (hook.Callback != NULL) {
        hook.Callback(instance, hook.Context, AccelInstanceAdded);
    }
    return TRUE;
}

// ---- Notifications ----

VOID DeviceArrival(PDEVICE_INTERFACE_CHANGE_NOTIFICATION Notification)
{
    PCUNICODE_STRING name = Notification->SymbolicLinkName;
    PACCEL_DEVICE_RECORD device =
        (PACCEL_DEVICE_RECORD)ExAllocatePoolZero(NonPagedPoolNx, sizeof(ACCEL_DEVICE_RECORD), ACCEL_DEVICE_TAG);
    if (device == NULL) {
        TraceMessageId(TRACE_ARRIVAL_FAILED, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // Room for the name and a terminating zero, which the zeroed pool supplies: a Length of 100
    // bytes takes 102. The copy is needed because the notification's string is valid only during
    // the callback, while the name is used again when the device is re-opened.
    device->SymbolicLinkName.Buffer =
        (PWSTR)ExAllocatePoolZero(NonPagedPoolNx, name->Length + sizeof(WCHAR), ACCEL_NAME_TAG);
    if (device->SymbolicLinkName.Buffer == NULL) {
        // The record is not in the library's list yet and has no registration, so it is freed
        // directly rather than through ReleaseDevice.
        FreeDevice(device);
        TraceMessageId(TRACE_ARRIVAL_FAILED, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    RtlCopyMemory(device->SymbolicLinkName.Buffer, name->Buffer, name->Length);
    device->SymbolicLinkName.Length = name->Length;
    device->SymbolicLinkName.MaximumLength = name->Length + sizeof(WCHAR);
    // Entered before the device is opened, because ReleaseDevice on the failure path below takes
    // the record out of this list.
    InsertTailList(&AcceleratorLibrary.Records, &device->LibraryEntry);

    NTSTATUS status = AcceleratorOpenDevice(device);
    if (NT_SUCCESS(status)) {
        status = AcceleratorStartInstances(device);
    }
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_ARRIVAL_FAILED, status);
        ReleaseDevice(device);
    }
}

BOOLEAN TargetUsable(PACCEL_DEVICE_RECORD Device)
{
    // KnownRecord must come first: the fields after it may be read only once the record is known
    // to be held.
    return KnownRecord(Device) && Device->SymbolicLinkName.Buffer != NULL && Device->TargetNotification != NULL;
}

NTSTATUS QueryRemove(PACCEL_DEVICE_RECORD Device)
{
    if (!TargetUsable(Device)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A suspended device keeps its suspended instances: it is not removed under them.
    if (Device->Availability == AccelAvailabilitySuspended) {
        return STATUS_UNSUCCESSFUL;
    }
    // The file object is given up because an open handle would block the removal. The registration
    // stays, so that the completion or the cancellation of this removal still reaches the record.
    if (Device->DeviceObject != NULL && Device->Instances != NULL) {
        AcceleratorStopInstances(Device);
        ReleaseFileObject(Device);
    }
    return STATUS_SUCCESS;
}

// The device goes for good: its instances stopped, the record released.
VOID RemoveDevice(PACCEL_DEVICE_RECORD Device)
{
    if (Device->Instances != NULL || DeviceListed(Device)) {
        AcceleratorStopInstances(Device);
        // AcceleratorStopInstances returns early for a device that is not in the device list; this
        // call covers instances such a device still has, and does nothing when they are already
        // gone.
        StopDeviceInstances(Device);
    }
    InterlockedExchange(&Device->State, AccelDeviceRemoved);
    ReleaseDevice(Device);
}

NTSTATUS RemoveComplete(PACCEL_DEVICE_RECORD Device)
{
    if (!TargetUsable(Device)) {
        return STATUS_INVALID_PARAMETER;
    }
    RemoveDevice(Device);
    return STATUS_SUCCESS;
}

// A removal given up after this library stopped the device re-opens it: the device stays, so
// its instances serve again.
NTSTATUS RemoveCancelled(PACCEL_DEVICE_RECORD Device)
{
    // A device still in the device list was never stopped by the query, so there is nothing to
    // bring back. A suspended one is left for its restart event.
    if (!TargetUsable(Device) || Device->State == AccelDeviceRemoved
        || Device->Availability == AccelAvailabilitySuspended || DeviceListed(Device)) {
        return STATUS_SUCCESS;
    }
    // The old registration is bound to the old file object. Both go before AcceleratorOpenDevice
    // writes new ones into the same fields.
    DropRegistration(&Device->TargetNotification);
    ReleaseFileObject(Device);
    NTSTATUS status = AcceleratorOpenDevice(Device);
    if (!NT_SUCCESS(status)) {
        // Without a registration nothing reaches the record again.
        TraceMessageId(TRACE_REOPEN_FAILED, status);
        ReleaseDevice(Device);
        return STATUS_SUCCESS;
    }
    status = AcceleratorStartInstances(Device);
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_REOPEN_FAILED, status);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Suspend(PACCEL_DEVICE_RECORD Device)
{
    if (!TargetUsable(Device)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A device that is not running is left alone, so a repeated suspend event does not announce
    // the instances again.
    if (Device->State == AccelDeviceRunning) {
        InterlockedExchange(&Device->Availability, AccelAvailabilitySuspended);
        AcceleratorSuspendInstances(Device);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Restart(PACCEL_DEVICE_RECORD Device)
{
    if (!TargetUsable(Device)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Device->Availability != AccelAvailabilitySuspended) {
        return STATUS_SUCCESS;
    }
    // The result is not checked: after the wait runs out the restart is tried anyway, and
    // AcceleratorStartInstances decides whether it succeeds.
    AcceleratorWaitInstances(Device);
    AcceleratorStopInstances(Device);
    // On failure the device stays suspended, so another restart event runs through the same steps
    // again.
    if (NT_SUCCESS(AcceleratorStartInstances(Device))) {
        InterlockedExchange(&Device->Availability, AccelAvailabilityResumed);
    }
    return STATUS_SUCCESS;
}

NTSTATUS TargetEvent(const GUID& Event, PACCEL_DEVICE_RECORD Device)
{
    if (IsEqualGUID(Event, GUID_TARGET_DEVICE_QUERY_REMOVE)) {
        return QueryRemove(Device);
    }
    if (IsEqualGUID(Event, GUID_TARGET_DEVICE_REMOVE_COMPLETE)) {
        return RemoveComplete(Device);
    }
    if (IsEqualGUID(Event, GUID_TARGET_DEVICE_REMOVE_CANCELLED)) {
        return RemoveCancelled(Device);
    }
    if (IsEqualGUID(Event, GUID_ACCEL_EVENT_SUSPEND)) {
        return Suspend(Device);
    }
    if (IsEqualGUID(Event, GUID_ACCEL_EVENT_RESTART)) {
        return Restart(Device);
    }
    return STATUS_SUCCESS;
}

} // namespace

VOID AcceleratorCountDropped(LONG Left)
{
    PDEVICE_OBJECT libraryDevice = AcceleratorLibrary.LibraryDevice;
    // The exchange stands last so that ReclaimPending is claimed only when there is work to queue.
    // While it is 1, further drops add no second work item.
    if (Left != 0 || ReadAcquire(&AcceleratorLibrary.Retired) == 0 || libraryDevice == NULL ||
        InterlockedCompareExchange(&AcceleratorLibrary.ReclaimPending, 1, 0) != 0) {
        return;
    }
    PIO_WORKITEM item = IoAllocateWorkItem(libraryDevice);
    if (item == NULL) {
        // The records wait for the next count to drop, a notification or the unload.
        InterlockedExchange(&AcceleratorLibrary.ReclaimPending, 0);
        TraceMessageId(TRACE_RECLAIM_NOT_QUEUED);
        return;
    }
    // Counted before queueing; otherwise a shutdown could read zero while the item is about to
    // run.
    InterlockedIncrement(&AcceleratorLibrary.ReclaimsQueued);
    IoQueueWorkItem(item, ReclaimWork, DelayedWorkQueue, item);
}

NTSTATUS AcceleratorPnpNotification(PVOID NotificationStructure, PVOID Context)
{
    PAGED_CODE();
    const PLUGPLAY_NOTIFICATION_HEADER* header = (const PLUGPLAY_NOTIFICATION_HEADER*)NotificationStructure;
    NTSTATUS status = STATUS_SUCCESS;
    LockNotifications();
    // The registration made at initialization carries the library device as its context, and those
    // made for a device carry its record. This comparison alone decides how Context is cast.
    if (Context == AcceleratorLibrary.LibraryDevice) {
        if (IsEqualGUID(header->Event, GUID_DEVICE_INTERFACE_ARRIVAL)) {
            DeviceArrival((PDEVICE_INTERFACE_CHANGE_NOTIFICATION)NotificationStructure);
        } else if (IsEqualGUID(header->Event, GUID_DEVICE_INTERFACE_REMOVAL)) {
            // Only traced, because the records are taken down by the target device events of their
            // own registrations.
            TraceMessageId(TRACE_INTERFACE_REMOVAL);
        }
    } else {
        status = TargetEvent(header->Event, (PACCEL_DEVICE_RECORD)Context);
    }
    UnlockNotifications();
    return status;
}

NTSTATUS AcceleratorOpenDevice(PACCEL_DEVICE_RECORD Device)
{
    PAGED_CODE();
    NTSTATUS status = IoGetDeviceObjectPointer(&Device->SymbolicLinkName, FILE_READ_DATA | FILE_WRITE_DATA,
        &Device->FileObject, &Device->DeviceObject);
    if (status == STATUS_SUCCESS) {
        status = IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, Device->FileObject,
            Device->DeviceObject->DriverObject, AcceleratorPnpNotification, Device, &Device->TargetNotification);
        if (NT_SUCCESS(status)) {
            status = AcceleratorQueryInterface(Device);
            if (!NT_SUCCESS(status)) {
                // The registration is put aside, not unregistered, as this normally runs under the
                // notification lock. The failure path below then lets go of the file object.
                DropRegistration(&Device->TargetNotification);
            }
        }
    } else if (NT_SUCCESS(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (NT_SUCCESS(status)) {
        InterlockedExchange(&Device->State, AccelDeviceOpened);
        InterlockedExchange(&Device->Availability, AccelAvailabilityNormal);
    } else {
        ReleaseFileObject(Device);
        InterlockedExchange(&Device->State, AccelDeviceRemoved);
        InterlockedExchange(&Device->Availability, AccelAvailabilityResumed);
    }
    return status;
}

NTSTATUS AcceleratorQueryInterface(PACCEL_DEVICE_RECORD Device)
{
    PAGED_CODE();
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(Device->DeviceObject);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    NTSTATUS status;
    PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, top, NULL, 0, NULL, &event, &ioStatus);
    if (irp == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
        // Plug and Play requests must start with this status, so that a stack in which no driver
        // handles the query reports failure and not success.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
        stack->Parameters.QueryInterface.InterfaceType = &GUID_ACCEL_INTERFACE;
        stack->Parameters.QueryInterface.Size = ACCEL_INTERFACE_SIZE;
        stack->Parameters.QueryInterface.Version = ACCEL_INTERFACE_VERSION;
        stack->Parameters.QueryInterface.Interface = (PINTERFACE)&Device->Interface;
        stack->Parameters.QueryInterface.InterfaceSpecificData = NULL;
        status = IoCallDriver(top, irp);
        if (status == STATUS_PENDING) {
            // The event and the status block live on this stack, so the function may not return
            // before the request has completed.
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            status = ioStatus.Status;
        }
        // A driver may succeed and still fill in another layout. The entries are called through
        // fixed offsets, so both size and version have to match.
        if (NT_SUCCESS(status)
            && (Device->Interface.Size != ACCEL_INTERFACE_SIZE || Device->Interface.Version != ACCEL_INTERFACE_VERSION)) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    ObDereferenceObject(top);
    return status;
}

NTSTATUS AcceleratorStartInstances(PACCEL_DEVICE_RECORD Device)
{
    PAGED_CODE();
    InstanceHandles handles = {};
    ULONG widest = 0;
    for (ULONG type = 0; type < 3; type++) {
        if (Device->Interface.GetNumInstancesOfType(CountedTypes[type], &handles.Count[type]) != ACCEL_STATUS_SUCCESS) {
            // A type that cannot be counted is treated as absent, and the device can still start
            // with the remaining types.
            handles.Count[type] = 0;
        }
        // The comparison is strict, so on a tie the lower type index stays: counts of 4, 6 and 6
        // select type 1 and walk 6 indexes.
        if (handles.Count[type] > handles.Count[widest]) {
            widest = type;
        }
    }
    ULONG walked = handles.Count[widest];
    if (walked == 0) {
        return STATUS_NO_MEMORY;
    }

    NTSTATUS status = STATUS_SUCCESS;
    PDEVICE_OBJECT lower = NULL;
    // Handle arrays in the order symmetric, asymmetric, compression.
    for (LONG type = 2; type >= 0 && NT_SUCCESS(status); type--) {
        if (handles.Count[type] == 0) {
            continue;
        }
        handles.Handles[type] = (PACCEL_SERVICE_HANDLE)ExAllocatePoolZero(NonPagedPoolNx,
            handles.Count[type] * sizeof(ACCEL_SERVICE_HANDLE), ACCEL_INSTANCE_TAG);
        if (handles.Handles[type] == NULL) {
            status = STATUS_NO_MEMORY;
            break;
        }
        ACCEL_STATUS answer =
            Device->Interface.GetInstances(CountedTypes[type], handles.Count[type], handles.Handles[type]);
        if (answer != ACCEL_STATUS_SUCCESS) {
            status = AcceleratorStatusToNtStatus(answer);
        }
    }
    if (NT_SUCCESS(status)) {
        // Overwrites the pointer without freeing it, so the earlier instances must have been
        // stopped first, as removal, query and restart do.
        Device->Instances = (PACCEL_INSTANCE_RECORD*)ExAllocatePoolZero(NonPagedPoolNx,
            walked * sizeof(PACCEL_INSTANCE_RECORD), ACCEL_INSTANCE_TAG);
        Device->InstanceCount = 0;
        if (Device->Instances == NULL) {
            status = STATUS_NO_MEMORY;
        }
    }
    if (NT_SUCCESS(status)) {
        lower = IoGetLowerDeviceObject(Device->DeviceObject);
        for (ULONG i = 0; i < walked; i++) {
            // Counts include other devices' instances, so the handle of the widest type decides
            // whether an index belongs to this device.
            if (OwnHandleAt(Device, lower, handles, widest, i) == NULL) {
                continue;
            }
            if (!StartInstance(Device, lower, handles, i)) {
                status = STATUS_NO_MEMORY;
                break;
            }
        }
        // When each index belongs to another device, or no record could be allocated, the start
        // counts as failed although no single step reported an error.
        if (NT_SUCCESS(status) && Device->InstanceCount == 0) {
            status = STATUS_NO_MEMORY;
        }
        if (NT_SUCCESS(status)) {
            // State and device list change only after the whole walk has succeeded, so a listed
            // device has at least one instance.
            InterlockedExchange(&Device->State, AccelDeviceRunning);
            ListDevice(Device);
        } else {
            // Nothing of a failed start stays listed.
            StopDeviceInstances(Device);
        }
    }
    if (lower != NULL) {
        ObDereferenceObject(lower);
    }
    // The arrays were needed only for the walk, as the handles themselves are stored in the
    // instance records. Entries never allocated are still NULL.
    for (ULONG type = 0; type < 3; type++) {
        if (handles.Handles[type] != NULL) {
            ExFreePoolWithTag(handles.Handles[type], ACCEL_INSTANCE_TAG);
        }
    }
    return status;
}

NTSTATUS AcceleratorStopInstances(PACCEL_DEVICE_RECORD Device)
{
    PAGED_CODE();
    LONG old = InterlockedExchange(&Device->State, AccelDeviceStopping);
    if (old != AccelDeviceRunning && old != AccelDeviceStopping) {
        TraceMessageId(TRACE_STOP_STATE, old);
    }
    // The state is changed even for a device that is not listed, but the instances are then left
    // alone. This makes a second stop harmless, as when removal follows a query that already
    // stopped the device.
    if (!DeviceListed(Device)) {
        return STATUS_SUCCESS;
    }
    UnlistDevice(Device);
    StopDeviceInstances(Device);
    return STATUS_SUCCESS;
}

// Leaves the instances linked and in the device's array, and neither drains nor frees them; only
// their Magic is cleared. The restart frees them through AcceleratorStopInstances.
INT AcceleratorSuspendInstances(PACCEL_DEVICE_RECORD Device)
{
    PAGED_CODE();
    LONG old = InterlockedExchange(&Device->State, AccelDeviceStopping);
    if (old != AccelDeviceRunning) {
        TraceMessageId(TRACE_SUSPEND_STATE, old);
    }
    for (ULONG i = 0; i < Device->InstanceCount; i++) {
        PACCEL_INSTANCE_RECORD instance = Device->Instances[i];
        if (instance == NULL || !InstanceListed(instance)) {
            continue;
        }
        if (instance->AcceleratorInstanceCallback != NULL) {
            instance->AcceleratorInstanceCallback(instance, instance->AcceleratorInstanceContext, AccelInstanceSuspended);
        }
        // The host gets 50 ms after its callback before the instance stops being live. The pauses
        // add up: four instances take 200 ms.
        Pause(SuspendPauseMilliseconds);
        InterlockedExchange((LONG volatile*)&instance->Magic, 0);
    }
    return ACCEL_STATUS_SUCCESS;
}

// Counts the listed instances of all devices, because each device reports the instances of all of
// them. Suspended ones are still linked and so are counted. It then asks up to five times, a
// second apart, until the reported total is at least that number.
INT AcceleratorWaitInstances(PACCEL_DEVICE_RECORD Device)
{
    PAGED_CODE();
    ULONG listed = 0;
    LONG epoch;
    AcceleratorListReaderEnter(&epoch);
    PLIST_ENTRY head = &AcceleratorLibrary.InstanceList;
    for (PLIST_ENTRY entry = (PLIST_ENTRY)ReadPointerAcquire((PVOID const volatile*)&head->Flink); entry != head;
         entry = (PLIST_ENTRY)ReadPointerAcquire((PVOID const volatile*)&entry->Flink)) {
        listed++;
    }
    AcceleratorListReaderLeave(epoch);

    for (ULONG attempt = 0; attempt < RestartTries; attempt++) {
        USHORT total = 0;
        if (Device->Interface.GetNumInstances(&total) == ACCEL_STATUS_SUCCESS && total >= listed) {
            return ACCEL_STATUS_SUCCESS;
        }
        Pause(RestartPauseMilliseconds);
    }
    return ACCEL_STATUS_NO_MEMORY;
}

// The lists, the locks and the library device must be ready before the registration, which can
// call back at once for devices already present.
NTSTATUS AcceleratorLibraryInitialize(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    PDEVICE_OBJECT device;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, NULL, FILE_DEVICE_UNKNOWN, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    InitializeListHead(&AcceleratorLibrary.DeviceList);
    KeInitializeSpinLock(&AcceleratorLibrary.DeviceListLock);
    InitializeListHead(&AcceleratorLibrary.InstanceList);
    ExInitializeFastMutex(&AcceleratorLibrary.InstanceListMutex);
    InitializeListHead(&AcceleratorLibrary.Records);
    InitializeListHead(&AcceleratorLibrary.RetiredInstances);
    InitializeListHead(&AcceleratorLibrary.RetiredDevices);
    InitializeListHead(&Released.Records);
    // Created signalled, which means the notification lock starts out free.
    KeInitializeEvent(&AcceleratorLibrary.NotificationLock, SynchronizationEvent, TRUE);
    status = ExInitializeLookasideListEx(&AcceleratorLibrary.CookieList, NULL, NULL, NonPagedPoolNx, 0,
        ACCEL_COOKIE_SIZE, ACCEL_COOKIE_TAG, 0);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    TraceProviderStart(&AcceleratorTraceProvider);
    AcceleratorLibrary.LibraryDevice = device;

    // Devices already present are reported from here on, possibly before the call returns.
    status = IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
        PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, (PVOID)&GUID_ACCEL_DEVICE_INTERFACE, DriverObject,
        AcceleratorPnpNotification, device, &AcceleratorLibrary.InterfaceNotification);
    if (!NT_SUCCESS(status)) {
        // Shutdown also serves as the clean-up here: it skips the missing interface registration
        // and undoes the remaining steps.
        AcceleratorLibraryShutdown(DriverObject);
    }
    return status;
}

VOID AcceleratorLibraryShutdown(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(DriverObject);
    // Goes first, so that no new device arrives while the existing ones are being removed.
    if (AcceleratorLibrary.InterfaceNotification != NULL) {
        IoUnregisterPlugPlayNotification(AcceleratorLibrary.InterfaceNotification);
        AcceleratorLibrary.InterfaceNotification = NULL;
    }
    // NULL means that initialization did not get this far or that shutdown has already run; the
    // lists may then be uninitialized and are not touched.
    if (AcceleratorLibrary.LibraryDevice == NULL) {
        return;
    }
    TARGET_DEVICE_REMOVAL_NOTIFICATION notification = {};
    notification.Version = 1;
    notification.Size = sizeof(notification);
    // Plays a query and a completed removal to each running device on this thread. A suspended
    // device refuses the query, but the completion does not test for suspension and removes it.
    // The head of the list is read afresh each time because the removal unlists the device.
    for (PACCEL_DEVICE_RECORD device = FirstListedDevice(); device != NULL; device = FirstListedDevice()) {
        notification.Event = GUID_TARGET_DEVICE_QUERY_REMOVE;
        AcceleratorPnpNotification(&notification, device);
        notification.Event = GUID_TARGET_DEVICE_REMOVE_COMPLETE;
        AcceleratorPnpNotification(&notification, device);
    }
    // Devices held but not running (stopped by a query, or whose restart failed) go too.
    for (;;) {
        LockNotifications();
        if (IsListEmpty(&AcceleratorLibrary.Records)) {
            // Leaves the loop with the notification lock still held; the final reclaim below needs
            // it, and the UnlockNotifications after that releases it.
            break;
        }
        RemoveDevice(CONTAINING_RECORD(AcceleratorLibrary.Records.Flink, ACCEL_DEVICE_RECORD, LibraryEntry));
        // Unlocking after each record empties Released, so any number of devices fits within its
        // four slots.
        UnlockNotifications();
    }
    ReclaimRetired(TRUE);
    UnlockNotifications();
    // Waits without the notification lock, since a queued ReclaimWork has to take that lock before
    // it can finish and lower the count.
    while (ReadAcquire(&AcceleratorLibrary.ReclaimsQueued) != 0) {
        Pause(1);
    }

    IoDeleteDevice(AcceleratorLibrary.LibraryDevice);
    AcceleratorLibrary.LibraryDevice = NULL;
    ExDeleteLookasideListEx(&AcceleratorLibrary.CookieList);
    TraceProviderStop(&AcceleratorTraceProvider);
}
