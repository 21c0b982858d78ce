// The simulated accelerator as a driver: its devices seen through Plug and Play by a client
// driver, as the accelerator's users see them.
#include "accel_fixture.h"

#include <hyl/accel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// One notification, copied out of the structure passed to the callback because that structure is
// valid only during the call. Link stays empty for target events and File stays null for interface
// events.
struct Heard {
    GUID Event;
    std::u16string Link;  // interface events
    PFILE_OBJECT File;    // target events
};

// A registration's routine: what it heard, and its answer to a query-remove.
struct Listener {
    // Guards Events, which Notify appends to and Guids copies. Code that reads Events directly
    // takes no lock and so has to run after the notifications have been delivered.
    std::mutex Lock;
    std::vector<Heard> Events;
    // Returned for a query-remove alone; a failure status vetoes the removal. It is read during
    // the callback, so a test sets it before asking for the removal.
    NTSTATUS Answer = STATUS_SUCCESS;
    // Filled in by registration. While it is null, TearDown has nothing to unregister for this
    // listener.
    PVOID Entry = nullptr;

    std::vector<GUID> Guids()
    {
        std::lock_guard lock(Lock);
        std::vector<GUID> guids;
        for (const Heard& heard : Events) {
            guids.push_back(heard.Event);
        }
        return guids;
    }
};

DRIVER_NOTIFICATION_CALLBACK_ROUTINE Notify;
// Serves both registration categories. The structures share a leading header, and its event GUID
// decides which full structure to cast to.
NTSTATUS Notify(PVOID Structure, PVOID Context)
{
    auto* listener = static_cast<Listener*>(Context);
    auto* header = static_cast<PPLUGPLAY_NOTIFICATION_HEADER>(Structure);
    Heard heard = {header->Event, {}, nullptr};
    if (header->Event == GUID_DEVICE_INTERFACE_ARRIVAL || header->Event == GUID_DEVICE_INTERFACE_REMOVAL) {
        PUNICODE_STRING link = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(Structure)->SymbolicLinkName;
        // Length counts bytes, so it is divided by the size of a WCHAR: a Length of 80 gives 40
        // characters. The copy relies on the length and not on a terminator.
        heard.Link.assign(link->Buffer, link->Length / sizeof(WCHAR));
    } else if (header->Event == GUID_ACCEL_EVENT_SUSPEND || header->Event == GUID_ACCEL_EVENT_RESTART) {
        heard.File = static_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(Structure)->FileObject;
    } else {
        // What remains is treated as a removal event: query, cancelled or complete.
        heard.File = static_cast<PTARGET_DEVICE_REMOVAL_NOTIFICATION>(Structure)->FileObject;
    }
    std::lock_guard lock(listener->Lock);
    listener->Events.push_back(heard);
    // A listener's refusal applies only to the query; other events are acknowledged with success
    // even when Answer holds a failure.
    return header->Event == GUID_TARGET_DEVICE_QUERY_REMOVE ? listener->Answer : STATUS_SUCCESS;
}

NTSTATUS ClientEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // A driver without an unload routine cannot be unloaded, and TearDown expects the unload to
    // succeed.
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

// Runs each test against the accelerator driver and a separate client driver, in whose name the
// notifications are registered. Devices, listeners and opened files are recorded as tests acquire
// them, so TearDown can undo them in a fixed order even when a test stops early at a failed
// assertion.
class AccelDriver : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(HylIoLoadDriver(u"AccelClient", ClientEntry, &Client), STATUS_SUCCESS); }
    void TearDown() override
    {
        // Registrations go first, so the removals further down no longer reach these listeners.
        for (Listener& listener : Listeners) {
            if (listener.Entry != nullptr) {
                IoUnregisterPlugPlayNotification(listener.Entry);
            }
        }
        // Each successful open left one reference on its file object, which is given back here.
        for (PFILE_OBJECT file : Files) {
            ObDereferenceObject(file);
        }
        // Surprise removal does not ask for consent, so a listener's veto cannot keep a device
        // alive. The result is ignored because a test may have removed the device already.
        for (ULONG device : Added) {
            HylAccelSurpriseRemoveDevice(device);
        }
        // Lets Plug and Play work started by the removals finish before either driver is unloaded.
        HylPnpWaitIdle();
        Loading.Unload();
        EXPECT_EQ(HylIoUnloadDriver(Client), STATUS_SUCCESS);
    }

    ULONG Add(USHORT Compression, USHORT Asymmetric, USHORT Symmetric)
    {
        HYL_ACCEL_CONFIG config = {Compression, Asymmetric, Symmetric};
        ULONG device = 0;
        EXPECT_EQ(Loading.Add(config, &device), STATUS_SUCCESS);
        Added.push_back(device);
        return device;
    }

    // Interfaces that are already present are reported as arrivals too, so devices may be added
    // before this call. It waits until Plug and Play is idle, after which the caller can read the
    // listener's Events directly.
    void WatchInterfaces(Listener& Listener)
    {
        ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                      PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES, (PVOID)&GUID_ACCEL_DEVICE_INTERFACE,
                      Client, Notify, &Listener, &Listener.Entry),
            STATUS_SUCCESS);
        HylPnpWaitIdle();
    }

    // Opens an arrived interface as the accelerator's users do; Top receives the device to call.
    PFILE_OBJECT Open(const std::u16string& Link, PDEVICE_OBJECT* Top)
    {
        std::u16string name = Link;
        // Both lengths are in bytes, two per UTF-16 unit, so a link of 50 characters gives 100.
        // The string points into the local copy, which has to outlive the open call.
        UNICODE_STRING linkName = {(USHORT)(name.size() * 2), (USHORT)(name.size() * 2), name.data()};
        PFILE_OBJECT file = nullptr;
        // The call returns a referenced file object and a device pointer without a reference of
        // its own; the device stays usable as long as the file object is held.
        EXPECT_EQ(IoGetDeviceObjectPointer(&linkName, FILE_READ_DATA | FILE_WRITE_DATA, &file, Top), STATUS_SUCCESS);
        Files.push_back(file);
        return file;
    }

    // Subscribes to the events of the device behind File, so the file has to be opened first.
    void WatchTarget(Listener& Listener, PFILE_OBJECT File)
    {
        ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, File, Client, Notify, &Listener,
                      &Listener.Entry),
            STATUS_SUCCESS);
    }

    // A listener that lives as long as the test.
    Listener& NewListener() { return Listeners.emplace_back(); }

    // The arrived interface of a device: its link names the device's physical device.
    static std::u16string LinkOf(Listener& Interfaces, ULONG Device)
    {
        // The closing # makes the match exact: "#HylAccel1#" is not found in a link that contains
        // "#HylAccel10#".
        std::u16string name = u"#HylAccel";
        for (char c : std::to_string(Device)) {
            name += (char16_t)c;
        }
        name += u"#";
        for (const Heard& heard : Interfaces.Events) {
            if (heard.Event == GUID_DEVICE_INTERFACE_ARRIVAL && heard.Link.find(name) != std::u16string::npos) {
                return heard.Link;
            }
        }
        // A missing arrival fails the test without stopping it, and the caller goes on with an
        // empty link.
        ADD_FAILURE() << "no arrival of device " << Device;
        return {};
    }

    // Arrives, is opened and watched: the file object the device's events are told on.
    PFILE_OBJECT OpenAndWatch(ULONG Device, Listener& Target)
    {
        // This listener stays registered until TearDown, separate from Target, so arrivals do not
        // mix with the target events a test compares.
        Listener& interfaces = NewListener();
        WatchInterfaces(interfaces);
        PDEVICE_OBJECT top;
        PFILE_OBJECT file = Open(LinkOf(interfaces, Device), &top);
        WatchTarget(Target, file);
        return file;
    }

    // Sends the interface query to the top of the device stack and waits for the result. The I/O
    // manager frees a request built this way when it completes, so it must not be touched or freed
    // after the call.
    static NTSTATUS QueryInterface(PDEVICE_OBJECT Top, PACCEL_INTERFACE Interface)
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus = {};
        PIRP irp = IoBuildSynchronousFsdRequest(IRP_MJ_PNP, Top, nullptr, 0, nullptr, &event, &ioStatus);
        // Plug and Play requests start out as not supported, so a stack in which no driver handles
        // the query returns that status instead of a false success.
        irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
        // The next stack location is the one the receiving driver sees as its current one, so the
        // parameters have to go there.
        PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
        stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
        stack->Parameters.QueryInterface.InterfaceType = &GUID_ACCEL_INTERFACE;
        stack->Parameters.QueryInterface.Size = sizeof(ACCEL_INTERFACE);
        stack->Parameters.QueryInterface.Version = ACCEL_INTERFACE_VERSION;
        stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(Interface);
        NTSTATUS status = IoCallDriver(Top, irp);
        // When the request is pending, the returned status is not the outcome; the final one is in
        // ioStatus once the event is signalled. Both are locals, so returning before that would
        // leave the request with dangling pointers.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            status = ioStatus.Status;
        }
        return status;
    }

    static ACCEL_SERVICE_HANDLE Handle(ULONG Device, ACCEL_SERVICE_TYPE Type, USHORT Index)
    {
        ACCEL_SERVICE_HANDLE handle = nullptr;
        EXPECT_EQ(HylAccelServiceHandle(Device, Type, Index, &handle), STATUS_SUCCESS);
        return handle;
    }

    PDRIVER_OBJECT Client = nullptr;
    std::vector<ULONG> Added;
    AccelLoading Loading;
    // A deque keeps its elements in place when it grows at the end, which matters because
    // registrations hold listener addresses and tests hold references. Listener also contains a
    // mutex and cannot be moved, as a growing vector would require.
    std::deque<Listener> Listeners;
    std::vector<PFILE_OBJECT> Files;
};

TEST_F(AccelDriver, RegistrationAfterTwoDevicesReportsBoth)
{
    Add(1, 1, 1);
    Add(0, 2, 2);
    // Lets both arrivals finish before registering, so the two events come from the report of
    // existing interfaces.
    HylPnpWaitIdle();
    Listener& listener = NewListener();
    WatchInterfaces(listener);
    ASSERT_EQ(listener.Events.size(), 2u);
    EXPECT_EQ(listener.Events[0].Event, GUID_DEVICE_INTERFACE_ARRIVAL);
    EXPECT_NE(listener.Events[0].Link, listener.Events[1].Link);
    // The link carries the text of the interface class GUID, the same class the listener
    // registered for.
    EXPECT_NE(listener.Events[0].Link.find(u"{ff53fcfa-270d-4511-a23d-c4e6eb076a8e}"), std::u16string::npos);
}

// The client's road: open the link, query the top of the stack, call the entries.
TEST_F(AccelDriver, InterfaceQueryThroughTheStackAnswersTheTable)
{
    ULONG device = Add(2, 2, 2);
    ASSERT_EQ(HylAccelSetInstanceId(device, AccelServiceCompression, 1, 3), STATUS_SUCCESS);
    Listener& listener = NewListener();
    WatchInterfaces(listener);
    ASSERT_EQ(listener.Events.size(), 1u);
    PDEVICE_OBJECT top;
    PFILE_OBJECT file = Open(LinkOf(listener, device), &top);
    // Returns the lower device with a reference, which is released once the comparisons with it
    // are done.
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(top);
    ASSERT_NE(lower, nullptr);
    // The accelerator's own device lies directly below the top, so a query sent to the top has to
    // pass through another device object first.
    EXPECT_EQ(lower, HylAccelDeviceObject(device));
    EXPECT_EQ(file->DeviceObject, lower);

    ACCEL_INTERFACE table{};
    ASSERT_EQ(QueryInterface(top, &table), STATUS_SUCCESS);
    EXPECT_EQ(table.Size, 704);
    EXPECT_EQ(table.Version, 2);
    USHORT total = 0;
    ASSERT_EQ(table.GetNumInstances(&total), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(total, 6);
    ACCEL_SERVICE_HANDLE handles[2] = {};
    ASSERT_EQ(table.GetInstances(AccelServiceCompression, 2, handles), ACCEL_STATUS_SUCCESS);
    PDEVICE_OBJECT owner = nullptr;
    // The handle leads back to the device object that owns it, here the lower device and not the
    // top of the stack.
    ASSERT_EQ(table.InstanceDeviceObject(handles[1], &owner), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(owner, lower);
    ACCEL_INSTANCE_INFO info;
    ASSERT_EQ(table.CompressionInstanceInfo(handles[1], &info), ACCEL_STATUS_SUCCESS);
    // The second compression handle is index 1, the instance that was given id 3 at the start.
    EXPECT_EQ(info.InstanceId, 3u);
    ObDereferenceObject(lower);

    // What the test plan sets is what the query answers.
    ASSERT_EQ(HylAccelSetInterfaceAnswer(device, STATUS_SUCCESS, 704, 1), STATUS_SUCCESS);
    // The table still holds version 2 from the first query, so reading 1 shows that this query
    // wrote it anew.
    ASSERT_EQ(QueryInterface(top, &table), STATUS_SUCCESS);
    EXPECT_EQ(table.Version, 1);
    ASSERT_EQ(HylAccelSetInterfaceAnswer(device, STATUS_INSUFFICIENT_RESOURCES, 704, 2), STATUS_SUCCESS);
    EXPECT_EQ(QueryInterface(top, &table), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(AccelDriver, VetoedRemovalKeepsTheDeviceAndAnAgreedOneRemovesIt)
{
    ULONG device = Add(1, 1, 1);
    Listener& target = NewListener();
    PFILE_OBJECT file = OpenAndWatch(device, target);
    // Kept so that the handle can be compared after the veto: a refused removal must not renew it.
    ACCEL_SERVICE_HANDLE handle = Handle(device, AccelServiceSymmetric, 0);

    target.Answer = STATUS_UNSUCCESSFUL;
    // The listener's own status comes back to the caller of the removal, which is why the test
    // expects exactly the value it set.
    EXPECT_EQ(HylAccelRemoveDevice(device), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(target.Guids(), (std::vector<GUID>{GUID_TARGET_DEVICE_QUERY_REMOVE, GUID_TARGET_DEVICE_REMOVE_CANCELLED}));
    EXPECT_EQ(target.Events[0].File, file);
    HYL_ACCEL_DEVICE_STATUS status;
    ASSERT_EQ(HylAccelQueryDevice(device, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.State, HylAccelRunning);
    EXPECT_EQ(Handle(device, AccelServiceSymmetric, 0), handle);

    // Registered after the veto, so it hears the existing interface as an arrival and then the
    // removal, with no trace of the refused attempt.
    Listener& interfaces = NewListener();
    WatchInterfaces(interfaces);
    target.Answer = STATUS_SUCCESS;
    ASSERT_EQ(HylAccelRemoveDevice(device), STATUS_SUCCESS);
    HylPnpWaitIdle();
    // The list accumulates over both attempts: the first two events belong to the veto, the last
    // two to the agreed removal.
    EXPECT_EQ(target.Guids(), (std::vector<GUID>{GUID_TARGET_DEVICE_QUERY_REMOVE, GUID_TARGET_DEVICE_REMOVE_CANCELLED,
                                  GUID_TARGET_DEVICE_QUERY_REMOVE, GUID_TARGET_DEVICE_REMOVE_COMPLETE}));
    EXPECT_EQ(interfaces.Guids(), (std::vector<GUID>{GUID_DEVICE_INTERFACE_ARRIVAL, GUID_DEVICE_INTERFACE_REMOVAL}));
    // A removed device still answers a status query, although its device object is gone and a
    // second removal finds no such device.
    ASSERT_EQ(HylAccelQueryDevice(device, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.State, HylAccelRemoved);
    EXPECT_EQ(HylAccelDeviceObject(device), nullptr);
    EXPECT_EQ(HylAccelRemoveDevice(device), STATUS_NO_SUCH_DEVICE);
}

TEST_F(AccelDriver, SurpriseRemovalAndCancelledRemovalTellWhatHappened)
{
    ULONG kept = Add(1, 0, 0);
    ULONG pulled = Add(1, 0, 0);
    Listener& keptTarget = NewListener();
    Listener& pulledTarget = NewListener();
    OpenAndWatch(kept, keptTarget);
    OpenAndWatch(pulled, pulledTarget);
    // The listener agrees by default, so the cancellation it hears comes from the call itself and
    // not from a veto.
    ASSERT_EQ(HylAccelCancelRemoveDevice(kept), STATUS_SUCCESS);
    EXPECT_EQ(keptTarget.Guids(), (std::vector<GUID>{GUID_TARGET_DEVICE_QUERY_REMOVE, GUID_TARGET_DEVICE_REMOVE_CANCELLED}));
    EXPECT_NE(HylAccelDeviceObject(kept), nullptr);
    ASSERT_EQ(HylAccelSurpriseRemoveDevice(pulled), STATUS_SUCCESS);
    // A surprise removal gives no chance to refuse: completion arrives without a query before it.
    EXPECT_EQ(pulledTarget.Guids(), (std::vector<GUID>{GUID_TARGET_DEVICE_REMOVE_COMPLETE}));
    // Still the two events from the cancelled removal, so pulling one device told nothing to the
    // listener of the other.
    EXPECT_EQ(keptTarget.Events.size(), 2u);
}

TEST_F(AccelDriver, SuspendAndRestartAreCustomEventsAndRestartRenewsHandles)
{
    ULONG device = Add(1, 1, 1);
    Listener& target = NewListener();
    PFILE_OBJECT file = OpenAndWatch(device, target);
    ACCEL_INTERFACE table{};
    // This one table is used before, during and after the suspension, so a restart does not
    // require fetching a new one.
    ASSERT_EQ(HylAccelQueryInterface(device, &table), STATUS_SUCCESS);
    ACCEL_SERVICE_HANDLE before = Handle(device, AccelServiceAsymmetric, 0);

    ASSERT_EQ(HylAccelSuspendDevice(device), STATUS_SUCCESS);
    // Starts at a value other than the expected 0, so the check shows that the entry wrote the
    // count.
    USHORT count = 9;
    ASSERT_EQ(table.GetNumInstancesOfType(AccelServiceAsymmetric, &count), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(count, 0);
    ACCEL_INSTANCE_INFO info;
    // Suspension takes the instances out of the count, yet a handle obtained earlier is still
    // recognised; it is the restart that invalidates it.
    EXPECT_EQ(table.CryptoInstanceInfo(before, &info), ACCEL_STATUS_SUCCESS);

    ASSERT_EQ(HylAccelRestartDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(target.Guids(), (std::vector<GUID>{GUID_ACCEL_EVENT_SUSPEND, GUID_ACCEL_EVENT_RESTART}));
    EXPECT_EQ(target.Events[0].File, file);
    EXPECT_EQ(target.Events[1].File, file);
    ACCEL_SERVICE_HANDLE after = Handle(device, AccelServiceAsymmetric, 0);
    // After a restart, users have to fetch their handles again, as the old one is refused from
    // here on.
    EXPECT_NE(after, before);
    EXPECT_EQ(table.CryptoInstanceInfo(before, &info), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(table.CryptoInstanceInfo(after, &info), ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(table.GetNumInstancesOfType(AccelServiceAsymmetric, &count), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(count, 1);
}

// Unloading lets a held call go, removes every device and forgets them.
TEST(AccelUnload, RemovesEveryDeviceAndLetsHeldCallsGo)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(HylIoLoadDriver(u"HylAccel", HylAccelDriverEntry, &driver), STATUS_SUCCESS);
    PDRIVER_OBJECT second;
    // Loading the driver again under another name is refused while the first load is in place.
    EXPECT_EQ(HylIoLoadDriver(u"HylAccel2", HylAccelDriverEntry, &second), STATUS_OBJECT_NAME_COLLISION);
    HYL_ACCEL_CONFIG config = {1, 1, 1};
    ULONG device;
    ASSERT_EQ(HylAccelAddDevice(&config, &device), STATUS_SUCCESS);
    // Overwrites the first device's number, so the calls below use the second device; the first is
    // there to be removed by the unload as well.
    ASSERT_EQ(HylAccelAddDevice(&config, &device), STATUS_SUCCESS);
    ACCEL_INTERFACE table{};
    ASSERT_EQ(HylAccelQueryInterface(device, &table), STATUS_SUCCESS);
    ACCEL_SERVICE_HANDLE handle;
    ASSERT_EQ(HylAccelServiceHandle(device, AccelServiceSymmetric, 0, &handle), STATUS_SUCCESS);
    // Calls to entry 46, the crypto instance query, are held on this device from now on.
    ASSERT_EQ(HylAccelBlockEntry(device, 46), STATUS_SUCCESS);
    // Starts as success, so the failure checked at the end must have come from the held call.
    ACCEL_STATUS result = ACCEL_STATUS_SUCCESS;
    // The call needs its own thread because it does not return until the unload below releases it.
    std::thread caller([&] {
        ACCEL_INSTANCE_INFO info;
        result = table.CryptoInstanceInfo(handle, &info);
    });
    // Makes sure the call is really being held before the unload starts; otherwise the thread
    // might reach the table after the driver is gone.
    ASSERT_EQ(HylAccelWaitHeldCalls(device, 46, 1), STATUS_SUCCESS);
    HylPnpWaitIdle();
    ASSERT_EQ(HylIoUnloadDriver(driver), STATUS_SUCCESS);
    // Joining first makes the thread's write to result visible and complete before it is read.
    caller.join();
    EXPECT_EQ(result, ACCEL_STATUS_FAIL);
    ULONG count = 9;
    // A null array with room for zero is accepted when only the count is wanted.
    ASSERT_EQ(HylAccelEnumerateDevices(nullptr, 0, &count), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(HylAccelDeviceObject(0), nullptr);
}

} // namespace
