// Plug and Play notifications: device interfaces of physical devices, their arrival and removal,
// and the removal and custom events of a target device, delivered one after another on the
// PnP manager's system thread at PASSIVE_LEVEL.
#include <hyl/pnp.h>

#include "iop.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <vector>

namespace {

// Shared by the registration list and by queued notifications, so an unregistered entry stays in
// memory until the last event naming it is gone. Its raw address is the handle the driver gets.
struct Registration {
    IO_NOTIFICATION_EVENT_CATEGORY Category;
    GUID InterfaceClass;
    PFILE_OBJECT File;
    PDEVICE_OBJECT Target; // the bottom of the file's stack, referenced
    PDRIVER_OBJECT Driver; // referenced
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE Callback;
    PVOID Context;
    // Set under Lock by unregistration; events queued earlier still hold the entry, and this flag
    // keeps them from calling it.
    bool Dropped;
    ULONG Calls; // deliveries running now
};
using RegistrationPtr = std::shared_ptr<Registration>;

// A registered interface, known by its device's name so that no device pointer outlives it.
struct DeviceInterface {
    std::u16string DeviceName;
    GUID Class;
    // Empty when the registrar gave none; otherwise appended to both Link and Target after a
    // backslash.
    std::u16string Reference;
    std::u16string Link;   // \??\... as the registrar receives it
    std::u16string Target; // what the link opens
    // Follows the symbolic link: set once the link was created, cleared once it was deleted.
    bool Enabled;
};

enum class NotificationKind { InterfaceChange, TargetChange };

// One event for the receivers chosen when it was queued.
struct Notification {
    NotificationKind Kind;
    // A snapshot in registration order; a registration added later does not receive this event.
    std::vector<RegistrationPtr> Receivers;
    GUID Event;
    GUID InterfaceClass;      // interface change
    std::u16string Link;      // interface change
    std::vector<UCHAR> Custom; // target change: a custom event as reported, empty for removal events
    // Set for query-remove only: a receiver's failure then ends the delivery and becomes Status.
    bool Vetoable;
    // Set under Lock after delivery; ReportAndWait sleeps until it is true and then reads Status.
    bool Done;
    NTSTATUS Status;
};
using NotificationPtr = std::shared_ptr<Notification>;

// A physical device as management queries see it.
struct DeviceEntity {
    // Used only as a key to compare, never dereferenced through this entry.
    PDEVICE_OBJECT Device;
    std::u16string Id;
    std::u16string Status;
};

// Lock guards everything here but WorkerStarted, which synchronizes itself.
// IoSetDeviceInterfaceState takes IopLock while holding Lock, so code that holds IopLock must not
// take Lock.
struct PnpManager {
    std::mutex Lock;
    std::vector<DeviceEntity> Entities;
    // Serves several conditions: a queued event, a finished event, a registration with no running
    // calls, and idleness. Signals therefore use notify_all, since notify_one could wake a waiter
    // for another condition.
    std::condition_variable Changed;
    std::list<RegistrationPtr> Registrations;
    std::vector<DeviceInterface> Interfaces;
    std::deque<NotificationPtr> Queue;
    // True while an event already taken off Queue is being delivered, when an empty Queue alone
    // does not mean idle.
    bool Busy;
    std::once_flag WorkerStarted;
};

// Never destroyed: the PnP thread may still wait on it while the process ends.
PnpManager& Pnp()
{
    // The parentheses value-initialize the object, so Busy starts as false. Initialization of a
    // local static is thread-safe, so the first callers may race.
    static auto* manager = new PnpManager();
    return *manager;
}

// True only on the thread running PnpThread. Code that would wait for that thread tests it first,
// because a notification routine may call back into these functions.
thread_local bool OnPnpThread;

bool IsStandardTargetEvent(const GUID& Event)
{
    return Event == GUID_TARGET_DEVICE_QUERY_REMOVE || Event == GUID_TARGET_DEVICE_REMOVE_CANCELLED
        || Event == GUID_TARGET_DEVICE_REMOVE_COMPLETE;
}

// Calls a receiver unless its registration was dropped; a dropped one answers success.
NTSTATUS CallReceiver(Registration& Receiver, PVOID Structure)
{
    PnpManager& pnp = Pnp();
    {
        // The test of Dropped and the count in Calls share one hold of Lock. Unregistration thus
        // either sees the call counted and waits, or has set Dropped first and the call is
        // skipped.
        std::lock_guard lock(pnp.Lock);
        if (Receiver.Dropped) {
            return STATUS_SUCCESS;
        }
        Receiver.Calls++;
    }
    // Runs without Lock, so the routine may itself register, unregister or report; Lock is not
    // recursive.
    NTSTATUS status = IopGuardDriverCall("a Plug and Play notification routine",
        [&] { return Receiver.Callback(Structure, Receiver.Context); });
    {
        std::lock_guard lock(pnp.Lock);
        Receiver.Calls--;
    }
    // Wakes an unregistration that waits for Calls to reach zero.
    pnp.Changed.notify_all();
    return status;
}

void DeliverInterfaceChange(Notification& Event)
{
    std::u16string link = Event.Link;
    // UNICODE_STRING lengths count bytes: a link of 10 characters gives 20, with no terminator
    // included.
    USHORT length = static_cast<USHORT>(link.size() * sizeof(WCHAR));
    UNICODE_STRING name = {length, length, link.data()};
    for (const RegistrationPtr& receiver : Event.Receivers) {
        // Built anew for each receiver, but both it and the link text are locals here, so a
        // receiver must copy what it wants to keep.
        DEVICE_INTERFACE_CHANGE_NOTIFICATION change = {
            1, sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION), Event.Event, Event.InterfaceClass, &name};
        // The status is ignored, as an interface change cannot be refused.
        CallReceiver(*receiver, &change);
    }
}

// Custom is taken by value, so each receiver gets its own copy with its own file object, and what
// one writes there does not reach the next.
NTSTATUS CallTarget(Registration& Receiver, const GUID& Event, std::vector<UCHAR> Custom)
{
    // Empty data marks a removal event. A custom event cannot be empty, because
    // IoReportTargetDeviceChange demands at least the fixed header.
    if (Custom.empty()) {
        TARGET_DEVICE_REMOVAL_NOTIFICATION removal = {1, sizeof(TARGET_DEVICE_REMOVAL_NOTIFICATION), Event, Receiver.File};
        return CallReceiver(Receiver, &removal);
    }
    reinterpret_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(Custom.data())->FileObject = Receiver.File;
    return CallReceiver(Receiver, Custom.data());
}

// Tells each receiver in turn; a failed query-remove stops there and is cancelled for all told.
void DeliverTargetChange(Notification& Event)
{
    Event.Status = STATUS_SUCCESS;
    for (size_t told = 0; told < Event.Receivers.size(); told++) {
        NTSTATUS status = CallTarget(*Event.Receivers[told], Event.Event, Event.Custom);
        // For events that are not vetoable a failure is ignored and the remaining receivers are
        // still told.
        if (Event.Vetoable && !NT_SUCCESS(status)) {
            Event.Status = status;
            // Goes backwards from the receiver that failed, which is cancelled too. With receivers
            // A, B and C and a failure in B, told is 1, i takes the values 1 and 0, and B then A
            // are cancelled; C heard nothing. Decrementing inside the test lets the unsigned index
            // stop at zero.
            for (size_t i = told + 1; i-- > 0;) {
                CallTarget(*Event.Receivers[i], GUID_TARGET_DEVICE_REMOVE_CANCELLED, {});
            }
            return;
        }
    }
}

void Deliver(Notification& Event)
{
    if (Event.Kind == NotificationKind::InterfaceChange) {
        DeliverInterfaceChange(Event);
    } else {
        DeliverTargetChange(Event);
    }
}

KSTART_ROUTINE PnpThread;
// Takes one event at a time for the life of the process, which is what keeps deliveries in queue
// order.
void PnpThread(PVOID Context)
{
    OnPnpThread = true;
    PnpManager& pnp = Pnp();
    std::unique_lock lock(pnp.Lock);
    for (;;) {
        pnp.Changed.wait(lock, [&] { return !pnp.Queue.empty(); });
        NotificationPtr event = pnp.Queue.front();
        pnp.Queue.pop_front();
        // Set in the same hold of Lock as the pop, so HylPnpWaitIdle cannot find the queue empty
        // and Busy false while this event is still undelivered.
        pnp.Busy = true;
        // Delivery takes Lock again in CallReceiver and runs driver code, so it must be free here.
        lock.unlock();
        Deliver(*event);
        lock.lock();
        // Status was written before Lock was taken again, so a waiter that sees Done also sees the
        // final Status.
        event->Done = true;
        pnp.Busy = false;
        pnp.Changed.notify_all();
    }
}

void StartPnpThread()
{
    // Concurrent first callers block until the thread has been created. Each function that queues
    // events calls this beforehand, or its events would have no one to deliver them.
    std::call_once(Pnp().WorkerStarted, [] {
        HANDLE thread;
        NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, PnpThread, nullptr);
        if (!NT_SUCCESS(status)) {
            HylBugCheck("PNP_DETECTED_FATAL_ERROR", 0xCA, "the PnP manager's thread cannot start (0x%08X)",
                (unsigned)status);
        }
        // Closes only the handle; the thread runs on.
        ZwClose(thread);
    });
}

// Queues an event (Lock held); the caller waits for it when it must.
NotificationPtr Queue(Notification Event)
{
    // Shared between the queue and the caller, who may still read Done and Status after the thread
    // has popped and released the event.
    auto event = std::make_shared<Notification>(std::move(Event));
    Pnp().Queue.push_back(event);
    Pnp().Changed.notify_all();
    return event;
}

// Delivers a target event to the device's registrations and waits until all were told.
NTSTATUS ReportAndWait(PDEVICE_OBJECT PhysicalDeviceObject, const GUID& Event, std::vector<UCHAR> Custom, bool Vetoable)
{
    StartPnpThread();
    PnpManager& pnp = Pnp();
    std::unique_lock lock(pnp.Lock);
    Notification event = {};
    event.Kind = NotificationKind::TargetChange;
    event.Event = Event;
    event.Custom = std::move(Custom);
    event.Vetoable = Vetoable;
    // Matches on the bottom device of the file's stack, which registration stored in Target. With
    // no match the event still takes its turn in the queue and ends as success.
    for (const RegistrationPtr& registration : pnp.Registrations) {
        if (registration->Category == EventCategoryTargetDeviceChange && registration->Target == PhysicalDeviceObject) {
            event.Receivers.push_back(registration);
        }
    }
    // The PnP thread would wait for itself here, so a report made from a notification routine is
    // delivered at once, nested in the running delivery and ahead of queued events. Lock is
    // released first because CallReceiver takes it.
    if (OnPnpThread) {
        lock.unlock();
        Deliver(event);
        return event.Status;
    }
    NotificationPtr queued = Queue(std::move(event));
    // The wait releases Lock, which the PnP thread needs to take the event and to mark it done.
    pnp.Changed.wait(lock, [&] { return queued->Done; });
    return queued->Status;
}

// Queues an interface event to the registrations for its class (Lock held).
void QueueInterfaceChange(const DeviceInterface& Interface, const GUID& Event)
{
    Notification event = {};
    event.Kind = NotificationKind::InterfaceChange;
    event.Event = Event;
    event.InterfaceClass = Interface.Class;
    event.Link = Interface.Link;
    for (const RegistrationPtr& registration : Pnp().Registrations) {
        if (registration->Category == EventCategoryDeviceInterfaceChange
            && registration->InterfaceClass == Interface.Class) {
            event.Receivers.push_back(registration);
        }
    }
    // The returned event is not kept: nobody waits for interface changes. Queuing under the
    // caller's hold of Lock keeps events in the order of the state changes.
    Queue(std::move(event));
}

std::u16string GuidText(const GUID& Guid)
{
    // The text takes 38 characters: 32 hexadecimal digits, 4 hyphens and 2 braces. With the
    // terminator that is 39, which fits.
    char text[40];
    std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", Guid.Data1, Guid.Data2,
        Guid.Data3, Guid.Data4[0], Guid.Data4[1], Guid.Data4[2], Guid.Data4[3], Guid.Data4[4], Guid.Data4[5],
        Guid.Data4[6], Guid.Data4[7]);
    return std::u16string(text, text + std::strlen(text));
}

// A string the caller frees with RtlFreeUnicodeString.
NTSTATUS AllocateString(const std::u16string& Text, PUNICODE_STRING String)
{
    // Includes the terminator, which Length leaves out: 5 characters give 12 bytes, a Length of 10
    // and a MaximumLength of 12.
    SIZE_T bytes = (Text.size() + 1) * sizeof(WCHAR);
    auto* buffer = static_cast<PWSTR>(std::malloc(bytes));
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(buffer, Text.c_str(), bytes);
    String->Buffer = buffer;
    String->Length = static_cast<USHORT>(bytes - sizeof(WCHAR));
    String->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Follows AttachedTo down to the device attached to nothing, under one hold of IopLock. A device
// that stands alone is its own bottom. No reference is added for the caller.
PDEVICE_OBJECT BottomOfStack(PDEVICE_OBJECT Device)
{
    std::lock_guard lock(IopLock);
    while (Device->DeviceObjectExtension->AttachedTo != nullptr) {
        Device = Device->DeviceObjectExtension->AttachedTo;
    }
    return Device;
}

} // namespace

// Registers for interface arrivals and removals of a class, or for the events of the device a
// file was opened on; reports run on the PnP manager's thread.
HYL_PLATFORM_API NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
    ULONG EventCategoryFlags, PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context, PVOID* NotificationEntry)
{
    PAGED_CODE();
    if (EventCategory != EventCategoryDeviceInterfaceChange && EventCategory != EventCategoryTargetDeviceChange) {
        std::fprintf(stderr, "hyl: %s: event category %d is not implemented\n", __func__, (int)EventCategory);
        return STATUS_NOT_IMPLEMENTED;
    }
    if (EventCategoryData == nullptr || DriverObject == nullptr || CallbackRoutine == nullptr
        || NotificationEntry == nullptr
        || (EventCategoryFlags & ~(ULONG)PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Value-initialized: Dropped is false, Calls is zero and Target stays null for an interface
    // registration, which unregistration relies on.
    auto registration = std::make_shared<Registration>();
    registration->Category = EventCategory;
    registration->Driver = DriverObject;
    registration->Callback = CallbackRoutine;
    registration->Context = Context;
    // The category decides what EventCategoryData points to: a class GUID, copied here, or a file
    // object.
    if (EventCategory == EventCategoryDeviceInterfaceChange) {
        registration->InterfaceClass = *static_cast<const GUID*>(EventCategoryData);
    } else {
        registration->File = static_cast<PFILE_OBJECT>(EventCategoryData);
        // Reports name the physical device, while the file may have been opened on a device
        // stacked above it; the bottom of the stack makes the two comparable.
        registration->Target = BottomOfStack(registration->File->DeviceObject);
        ObReferenceObject(registration->Target);
    }
    // Held until unregistration, like the reference on Target, so neither object goes away while a
    // report could use it.
    ObReferenceObject(DriverObject);
    StartPnpThread();
    PnpManager& pnp = Pnp();
    // Held to the end, so the PnP thread cannot take an event for this registration before
    // NotificationEntry has been written.
    std::lock_guard lock(pnp.Lock);
    pnp.Registrations.push_back(registration);
    if (EventCategory == EventCategoryDeviceInterfaceChange
        && (EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) != 0) {
        // Done in the same hold of Lock that added the registration. An interface enabled before
        // it is found here, and one enabled after it is reported as a change, so none is missed or
        // announced twice.
        for (const DeviceInterface& existing : pnp.Interfaces) {
            if (existing.Enabled && existing.Class == registration->InterfaceClass) {
                // Addressed to the new registration alone; earlier ones are not told of the
                // arrival again.
                Queue(Notification{
                    NotificationKind::InterfaceChange, {registration}, GUID_DEVICE_INTERFACE_ARRIVAL, existing.Class, existing.Link});
            }
        }
    }
    *NotificationEntry = registration.get();
    return STATUS_SUCCESS;
}

// Drops a registration, waiting for a report to it in progress on another thread.
HYL_PLATFORM_API NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry)
{
    PAGED_CODE();
    PnpManager& pnp = Pnp();
    RegistrationPtr registration;
    {
        std::unique_lock lock(pnp.Lock);
        for (auto it = pnp.Registrations.begin(); it != pnp.Registrations.end(); ++it) {
            // The handle is only compared, not dereferenced, until it is found, so an unknown one
            // or one already removed yields STATUS_INVALID_PARAMETER.
            if (it->get() == NotificationEntry) {
                // Keeps the entry alive past the erase, for the wait and the releases below.
                registration = *it;
                pnp.Registrations.erase(it);
                break;
            }
        }
        if (registration == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        registration->Dropped = true;
        // On the PnP thread the running call may be the very routine that is unregistering itself,
        // and waiting for it to return would never end.
        if (!OnPnpThread) {
            pnp.Changed.wait(lock, [&] { return registration->Calls == 0; });
        }
    }
    if (registration->Target != nullptr) {
        ObDereferenceObject(registration->Target);
    }
    ObDereferenceObject(registration->Driver);
    return STATUS_SUCCESS;
}

// Registers an interface of a class on a named physical device; the link name is made from the
// device's name, the class and the reference string.
HYL_PLATFORM_API NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
    PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    PAGED_CODE();
    if (PhysicalDeviceObject == nullptr || InterfaceClassGuid == nullptr || SymbolicLinkName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::u16string deviceName;
    {
        std::lock_guard lock(IopLock);
        // Copied under IopLock, which is released before Lock is taken, so the two are not nested
        // in the opposite order to IoSetDeviceInterfaceState.
        deviceName = IopDeviceOf(PhysicalDeviceObject)->Name;
    }
    // The interface is identified and its link built by the device's name, so an unnamed device
    // cannot have one.
    if (deviceName.empty()) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string reference = IopString(ReferenceString);
    PnpManager& pnp = Pnp();
    std::lock_guard lock(pnp.Lock);
    for (const DeviceInterface& known : pnp.Interfaces) {
        // Registering the same device, class and reference again, in whatever letter case, returns
        // the existing link and leaves its enabled state alone.
        if (IopCanonicalName(known.DeviceName) == IopCanonicalName(deviceName) && known.Class == *InterfaceClassGuid
            && IopCanonicalName(known.Reference) == IopCanonicalName(reference)) {
            return AllocateString(known.Link, SymbolicLinkName);
        }
    }
    DeviceInterface added = {};
    added.DeviceName = deviceName;
    added.Class = *InterfaceClassGuid;
    added.Reference = reference;
    added.Link = u"\\??\\ROOT#HYL#" + deviceName.substr(deviceName.rfind(u'\\') + 1) + u"#" + GuidText(added.Class);
    added.Target = deviceName;
    if (!reference.empty()) {
        added.Link += u"\\" + reference;
        added.Target += u"\\" + reference;
    }
    // Allocated before the interface is stored, so a failure leaves nothing registered. A new
    // interface starts disabled, with no link in the namespace.
    NTSTATUS status = AllocateString(added.Link, SymbolicLinkName);
    if (NT_SUCCESS(status)) {
        pnp.Interfaces.push_back(added);
    }
    return status;
}

// Enables (link created, arrival reported) or disables (link removed, removal reported) an interface.
HYL_PLATFORM_API NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    PAGED_CODE();
    std::u16string link = IopCanonicalName(IopString(SymbolicLinkName));
    StartPnpThread();
    PnpManager& pnp = Pnp();
    std::lock_guard lock(pnp.Lock);
    for (DeviceInterface& known : pnp.Interfaces) {
        if (IopCanonicalName(known.Link) != link) {
            continue;
        }
        // Nothing changes and no event is queued: enabling twice gives STATUS_OBJECT_NAME_EXISTS,
        // an informational code that passes NT_SUCCESS, and disabling twice gives plain success.
        if (known.Enabled == (Enable != FALSE)) {
            return Enable ? STATUS_OBJECT_NAME_EXISTS : STATUS_SUCCESS;
        }
        USHORT linkLength = static_cast<USHORT>(known.Link.size() * sizeof(WCHAR));
        UNICODE_STRING linkName = {linkLength, linkLength, known.Link.data()};
        NTSTATUS status;
        if (Enable) {
            USHORT targetLength = static_cast<USHORT>(known.Target.size() * sizeof(WCHAR));
            UNICODE_STRING target = {targetLength, targetLength, known.Target.data()};
            status = IoCreateSymbolicLink(&linkName, &target);
        } else {
            status = IoDeleteSymbolicLink(&linkName);
        }
        // Leaves Enabled as it was and reports nothing, so the flag keeps matching the link.
        if (!NT_SUCCESS(status)) {
            return status;
        }
        known.Enabled = Enable != FALSE;
        // Queued after the namespace was changed, so the link exists before its arrival can be
        // delivered.
        QueueInterfaceChange(known, Enable ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL);
        return STATUS_SUCCESS;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// Reports a device's custom event synchronously; the removal events are the PnP manager's own.
HYL_PLATFORM_API NTSTATUS IoReportTargetDeviceChange(PDEVICE_OBJECT PhysicalDeviceObject, PVOID NotificationStructure)
{
    PAGED_CODE();
    auto* custom = static_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(NotificationStructure);
    if (PhysicalDeviceObject == nullptr || custom == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (IsStandardTargetEvent(custom->Event)) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The fixed part must be present, since CallTarget writes the file object into the copy and
    // reads empty data as a removal event.
    if (custom->Size < offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer)) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* bytes = static_cast<PUCHAR>(NotificationStructure);
    // Works on a copy, so the caller's structure keeps its own FileObject. Receivers' failures are
    // not passed back.
    ReportAndWait(PhysicalDeviceObject, custom->Event, std::vector<UCHAR>(bytes, bytes + custom->Size), false);
    return STATUS_SUCCESS;
}

// Returns the status of the first receiver that refused, after those told have received the
// cancellation, or success when none did.
HYL_PLATFORM_API NTSTATUS HylPnpQueryRemoveDevice(PDEVICE_OBJECT PhysicalDeviceObject)
{
    return ReportAndWait(PhysicalDeviceObject, GUID_TARGET_DEVICE_QUERY_REMOVE, {}, true);
}

// Blocks until every current registration on the device has been told; what they answer has no
// effect.
HYL_PLATFORM_API void HylPnpCancelRemoveDevice(PDEVICE_OBJECT PhysicalDeviceObject)
{
    ReportAndWait(PhysicalDeviceObject, GUID_TARGET_DEVICE_REMOVE_CANCELLED, {}, false);
}

// Only tells the receivers: registrations and their references remain until each driver
// unregisters.
HYL_PLATFORM_API void HylPnpRemoveDeviceComplete(PDEVICE_OBJECT PhysicalDeviceObject)
{
    ReportAndWait(PhysicalDeviceObject, GUID_TARGET_DEVICE_REMOVE_COMPLETE, {}, false);
}

HYL_PLATFORM_API void HylPnpWaitIdle(void)
{
    // Busy is true throughout a delivery, so a notification routine waiting here would wait for
    // its own return.
    if (OnPnpThread) {
        return;
    }
    PnpManager& pnp = Pnp();
    std::unique_lock lock(pnp.Lock);
    pnp.Changed.wait(lock, [&] { return pnp.Queue.empty() && !pnp.Busy; });
}

HYL_PLATFORM_API NTSTATUS HylPnpSetDeviceEntity(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR DeviceId, PCWSTR Status)
{
    if (PhysicalDeviceObject == nullptr || (DeviceId != nullptr && Status == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    PnpManager& pnp = Pnp();
    std::lock_guard lock(pnp.Lock);
    auto entity = std::find_if(pnp.Entities.begin(), pnp.Entities.end(),
        [&](const DeviceEntity& E) { return E.Device == PhysicalDeviceObject; });
    // A null id means remove, and Status may then be null too. Removing a device that was not
    // entered is also a success.
    if (DeviceId == nullptr) {
        if (entity != pnp.Entities.end()) {
            pnp.Entities.erase(entity);
        }
    } else if (entity != pnp.Entities.end()) {
        entity->Id = DeviceId;
        entity->Status = Status;
    } else {
        pnp.Entities.push_back({PhysicalDeviceObject, DeviceId, Status});
    }
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API void HylPnpEnumerateEntities(HYL_PNP_ENTITY_CALLBACK* Callback, PVOID Context)
{
    std::vector<DeviceEntity> entities;
    {
        PnpManager& pnp = Pnp();
        std::lock_guard lock(pnp.Lock);
        // A copy lets the callback run without Lock, so it may call HylPnpSetDeviceEntity. The
        // strings it receives belong to this copy and end with this call.
        entities = pnp.Entities;
    }
    for (const DeviceEntity& entity : entities) {
        Callback(entity.Id.c_str(), entity.Status.c_str(), Context);
    }
}
