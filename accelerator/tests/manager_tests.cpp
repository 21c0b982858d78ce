// Device and instance manager against the simulated accelerator in this process's kernel.
#include <accellib.h>

#include <hyl/accel.h>
#include <hyl/kernel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// What the host's hooks were told, in order.
struct HookCall {
    // Only compared with other pointers by the tests, since the record may be freed by the time
    // the log is read.
    PACCEL_INSTANCE_RECORD Instance;
    ACCEL_INSTANCE_EVENT Event;
};
// Guards HookCalls once the driver is loaded, as the hooks append to it from the notification
// thread.
std::mutex HookLock;
std::vector<HookCall> HookCalls;
// Set: the added hook installs the instance callback with this context.
PVOID CallbackContext;
// Run by the added hook once, on the notification thread, after the first instance started.
void (*OnFirstAdded)();

// Hears the stops and suspends of an instance, and logs them in the same list as the added hook so
// that the order across both can be checked.
VOID InstanceCallback(PACCEL_INSTANCE_RECORD Instance, PVOID Context, ACCEL_INSTANCE_EVENT Event)
{
    EXPECT_EQ(Context, CallbackContext);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    std::lock_guard lock(HookLock);
    HookCalls.push_back({Instance, Event});
}

// Runs for each instance that has started. It must install the callback here, or the later stop
// and suspend events of that instance would not reach HookCalls.
VOID AddedHook(PACCEL_INSTANCE_RECORD Instance, PVOID Context, ACCEL_INSTANCE_EVENT Event)
{
    EXPECT_EQ(Context, &HookCalls);
    EXPECT_EQ(Instance->Magic, ACCEL_INSTANCE_MAGIC);
    Instance->AcceleratorInstanceCallback = InstanceCallback;
    Instance->AcceleratorInstanceContext = CallbackContext;
    {
        std::lock_guard lock(HookLock);
        HookCalls.push_back({Instance, Event});
    }
    // The lock was let go at the end of the block above, so the function run here may take it. The
    // pointer is cleared first, which makes it run once.
    if (OnFirstAdded != nullptr) {
        auto run = OnFirstAdded;
        OnFirstAdded = nullptr;
        run();
    }
}

NTSTATUS LibraryDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    // Unloading the driver runs the library's shutdown, so every test that loads the driver also
    // goes through that path.
    DriverObject->DriverUnload = [](PDRIVER_OBJECT Driver) { AcceleratorLibraryShutdown(Driver); };
    return AcceleratorLibraryInitialize(DriverObject);
}

// SetUp expects no blocks under these tags and Unload expects none again, so a leak is reported in
// the test that caused it.
constexpr ULONG Tags[] = {ACCEL_DEVICE_TAG, ACCEL_NAME_TAG, ACCEL_INSTANCE_TAG, ACCEL_COOKIE_TAG};

ULONG64 BlocksInUse(ULONG Tag)
{
    HYL_POOL_TAG_USAGE usage;
    HylPoolQueryTag(Tag, &usage);
    return usage.BlocksInUse;
}

// The records of one of the library's lists, in list order.
template <typename Record>
std::vector<Record*> Records(PLIST_ENTRY Head)
{
    // A plain walk without a reader count: the caller has to make sure that no notification is
    // changing the list, as a rule by HylPnpWaitIdle first.
    std::vector<Record*> records;
    for (PLIST_ENTRY entry = Head->Flink; entry != Head; entry = entry->Flink) {
        records.push_back(CONTAINING_RECORD(entry, Record, ListEntry));
    }
    return records;
}

std::vector<PACCEL_INSTANCE_RECORD> Listed()
{
    return Records<ACCEL_INSTANCE_RECORD>(&AcceleratorLibrary.InstanceList);
}

std::vector<PACCEL_DEVICE_RECORD> Running()
{
    return Records<ACCEL_DEVICE_RECORD>(&AcceleratorLibrary.DeviceList);
}

// Each test gets a clean pool, a recording hook and a shortened clock, then loads the driver and
// adds devices in the order it needs. TearDown unloads the driver while the remaining devices are
// still present, and removes the devices afterwards.
class AccelLibManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Drains of 200 x 50 ms and restart waits of 5 x 1 s pass in a moment.
        Scale = HylKernelGetTimeScale();
        // At 500 the 10 s of drain polls take about 20 ms and the 5 s of restart waits about 10
        // ms.
        HylKernelSetTimeScale(500);
        HookCalls.clear();
        // Any address that lasts for the whole test would do; the callback only checks that it
        // gets the same one back.
        CallbackContext = &Scale;
        OnFirstAdded = nullptr;
        // Set before any Load, as devices already present start their instances while the driver
        // loads.
        AcceleratorInstanceAddedHook = {AddedHook, &HookCalls};
        for (ULONG tag : Tags) {
            ASSERT_EQ(BlocksInUse(tag), 0u) << std::hex << tag;
        }
    }

    void TearDown() override
    {
        Unload();
        // The list also has devices that a test removed itself, so the status is not checked.
        for (ULONG device : Devices) {
            HylAccelRemoveDevice(device);
        }
        HylPnpWaitIdle();
        AcceleratorInstanceAddedHook = {};
        HylKernelSetTimeScale(Scale);
    }

    void Load()
    {
        ASSERT_EQ(HylIoLoadDriver(u"AccelLibTest", LibraryDriverEntry, &Driver), STATUS_SUCCESS);
        // Devices already present may still be starting when the load returns, so the lists are
        // read only after this wait.
        HylPnpWaitIdle();
    }

    void Unload()
    {
        // Driver is cleared after the first unload, so a test may unload by itself and TearDown's
        // call then does nothing.
        if (Driver != nullptr) {
            HylPnpWaitIdle();
            EXPECT_EQ(HylIoUnloadDriver(Driver), STATUS_SUCCESS);
            Driver = nullptr;
            for (ULONG tag : Tags) {
                EXPECT_EQ(BlocksInUse(tag), 0u) << std::hex << tag;
            }
        }
    }

    // The counts go in the order compression, asymmetric, symmetric. With the driver loaded, the
    // device's instances are started or refused by the time this returns.
    ULONG Add(USHORT Compression, USHORT Asymmetric, USHORT Symmetric)
    {
        HYL_ACCEL_CONFIG config = {Compression, Asymmetric, Symmetric};
        ULONG device = 0;
        EXPECT_EQ(HylAccelAddDevice(&config, &device), STATUS_SUCCESS);
        Devices.push_back(device);
        HylPnpWaitIdle();
        return device;
    }

    // Asks the simulator for the handle, so that the library's records are checked against a
    // second source.
    ACCEL_SERVICE_HANDLE Handle(ULONG Device, ACCEL_SERVICE_TYPE Type, USHORT Index)
    {
        ACCEL_SERVICE_HANDLE handle = nullptr;
        EXPECT_EQ(HylAccelServiceHandle(Device, Type, Index, &handle), STATUS_SUCCESS);
        return handle;
    }

    std::vector<HookCall> Calls()
    {
        // The caller gets a copy made under the lock, which later events cannot change.
        std::lock_guard lock(HookLock);
        return HookCalls;
    }

    ULONG Scale = 1;
    PDRIVER_OBJECT Driver = nullptr;
    std::vector<ULONG> Devices;
};

// The number of records is the largest of the three service counts: 4, 2 and 2 give four records,
// and those of index 2 and 3 have only a compression handle.
TEST_F(AccelLibManager, DeviceWithEveryServiceGivesOneRecordPerIndex)
{
    Load();
    ULONG device = Add(4, 2, 2);
    // Set after the instances have started, so it comes too late to count: Exclusive is expected
    // to be 0 for index 3 as well.
    HylAccelSetInstanceId(device, AccelServiceCompression, 3, 9);
    std::vector<PACCEL_INSTANCE_RECORD> records = Listed();
    ASSERT_EQ(records.size(), 4u);
    ASSERT_EQ(Running().size(), 1u);
    PACCEL_DEVICE_RECORD record = Running()[0];
    EXPECT_EQ(record->State, AccelDeviceRunning);
    EXPECT_EQ(record->Availability, AccelAvailabilityNormal);
    EXPECT_EQ(record->InstanceCount, 4u);
    EXPECT_EQ(record->Interface.Size, ACCEL_INTERFACE_SIZE);
    for (USHORT i = 0; i < 4; i++) {
        PACCEL_INSTANCE_RECORD instance = records[3 - i]; // newest first
        SCOPED_TRACE(i);
        EXPECT_EQ(record->Instances[i], instance);
        EXPECT_EQ(instance->Magic, ACCEL_INSTANCE_MAGIC);
        EXPECT_EQ(instance->Device, record);
        EXPECT_EQ(instance->CompressionHandle, Handle(device, AccelServiceCompression, i));
        EXPECT_EQ(instance->AsymmetricHandle, i < 2 ? Handle(device, AccelServiceAsymmetric, i) : nullptr);
        EXPECT_EQ(instance->SymmetricHandle, i < 2 ? Handle(device, AccelServiceSymmetric, i) : nullptr);
        EXPECT_EQ(instance->Exclusive, 0u);
    }
    std::vector<HookCall> calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    for (USHORT i = 0; i < 4; i++) {
        EXPECT_EQ(calls[i].Instance, record->Instances[i]);
        EXPECT_EQ(calls[i].Event, AccelInstanceAdded);
    }
    // Asymmetric work reaches an instance that has the asymmetric handle.
    EXPECT_EQ(AcceleratorPickLeastLoaded(AccelLoadAsymmetric), record->Instances[1]);
    // The walk meets index 3 and 2 first, which have no asymmetric handle, then takes 1; index 0
    // has the same load and does not replace it. The pick counted one asymmetric use, given back
    // here so that the stop at unload does not wait for it.
    AcceleratorReleaseInstance(record->Instances[1], AccelLoadAsymmetric);
}

TEST_F(AccelLibManager, ExclusionWordComesFromTheInstanceInformation)
{
    ULONG device = Add(1, 0, 2);
    // Has to come before Load, because the information is read when the instance starts.
    HylAccelSetInstanceId(device, AccelServiceCompression, 0, 5);
    Load();
    std::vector<PACCEL_INSTANCE_RECORD> records = Listed();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]->Exclusive, 5u); // index 0: the compression instance's information
    // Index 1 has no compression handle, so its information comes from the symmetric service,
    // where no id was set.
    EXPECT_EQ(records[0]->Exclusive, 0u);
    EXPECT_EQ(AcceleratorPickLeastLoaded(AccelLoadSymmetric), records[0]);
    AcceleratorReleaseInstance(records[0], AccelLoadSymmetric);
}

TEST_F(AccelLibManager, DevicesPresentAtLoadAndArrivingLaterKeepTheirOwnInstances)
{
    ULONG first = Add(2, 1, 0);
    Load();
    ULONG second = Add(0, 3, 0);
    ASSERT_EQ(Running().size(), 2u);
    // New devices go in at the head of the list, so the one added last is the first entry.
    PACCEL_DEVICE_RECORD newer = Running()[0];
    PACCEL_DEVICE_RECORD older = Running()[1];
    EXPECT_EQ(older->InstanceCount, 2u);
    EXPECT_EQ(newer->InstanceCount, 3u);
    EXPECT_EQ(older->Instances[0]->CompressionHandle, Handle(first, AccelServiceCompression, 0));
    EXPECT_EQ(newer->Instances[2]->AsymmetricHandle, Handle(second, AccelServiceAsymmetric, 2));
    EXPECT_EQ(Listed().size(), 5u);
    // The newer device has no compression service: none of its records may name the older's.
    for (ULONG i = 0; i < newer->InstanceCount; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(newer->Instances[i]->CompressionHandle, nullptr);
        EXPECT_EQ(newer->Instances[i]->AsymmetricHandle, Handle(second, AccelServiceAsymmetric, (USHORT)i));
    }
}

TEST_F(AccelLibManager, UnusableDevicesAreReleased)
{
    // One way for a device to be unfit: its service counts, or the status, size or version with
    // which it answers the interface query.
    struct Case {
        const char* Name;
        HYL_ACCEL_CONFIG Config;
        NTSTATUS AnswerStatus;
        USHORT Size;
        USHORT Version;
    };
    const Case cases[] = {
        {"no instances", {0, 0, 0}, STATUS_SUCCESS, ACCEL_INTERFACE_SIZE, ACCEL_INTERFACE_VERSION},
        {"wrong size", {1, 1, 1}, STATUS_SUCCESS, ACCEL_INTERFACE_SIZE - 8, ACCEL_INTERFACE_VERSION},
        {"wrong version", {1, 1, 1}, STATUS_SUCCESS, ACCEL_INTERFACE_SIZE, 1},
        {"query refused", {1, 1, 1}, STATUS_NOT_SUPPORTED, ACCEL_INTERFACE_SIZE, ACCEL_INTERFACE_VERSION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ULONG device = 0;
        ASSERT_EQ(HylAccelAddDevice(&c.Config, &device), STATUS_SUCCESS);
        // Kept for TearDown, in case a failed assertion leaves the loop before the removal below.
        Devices.push_back(device);
        // The answer has to be in place before Load, which is when the library queries the device.
        HylAccelSetInterfaceAnswer(device, c.AnswerStatus, c.Size, c.Version);
        Load();
        EXPECT_TRUE(Listed().empty());
        EXPECT_TRUE(Running().empty());
        // Checked while the driver is still loaded: a refused device must give its memory back at
        // once and not only at shutdown.
        EXPECT_EQ(BlocksInUse(ACCEL_DEVICE_TAG), 0u);
        EXPECT_EQ(BlocksInUse(ACCEL_NAME_TAG), 0u);
        EXPECT_EQ(BlocksInUse(ACCEL_INSTANCE_TAG), 0u);
        Unload();
        // Otherwise the next case's Load would find this device too.
        HylAccelRemoveDevice(device);
        HylPnpWaitIdle();
    }
}

TEST_F(AccelLibManager, StartFailingPartWayStopsTheInstancesItStarted)
{
    // Index 0 reads its information on the compression handle, index 1 on the symmetric one.
    static ULONG device;
    // The variable is static so that the lambda below can use it without a capture; only a lambda
    // without captures converts to the plain pointer OnFirstAdded.
    device = Add(1, 0, 2);
    // Setting the fault from the hook lets index 0 start undisturbed and makes the start of index
    // 1 fail.
    OnFirstAdded = [] { HylAccelSetFault(device, 46, ACCEL_STATUS_FAIL, 1); };
    Load();
    EXPECT_TRUE(Listed().empty());
    EXPECT_TRUE(Running().empty());
    EXPECT_EQ(BlocksInUse(ACCEL_INSTANCE_TAG), 0u);
    EXPECT_EQ(BlocksInUse(ACCEL_DEVICE_TAG), 0u);
    std::vector<HookCall> calls = Calls();
    // Index 1 never got as far as the added hook, so the log has only the start of index 0 and its
    // stop.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].Event, AccelInstanceAdded);
    EXPECT_EQ(calls[1].Instance, calls[0].Instance);
    EXPECT_EQ(calls[1].Event, AccelInstanceStopping);
}

TEST_F(AccelLibManager, RemovalStopsEveryInstanceAndFreesTheDevice)
{
    Load();
    ULONG kept = Add(1, 1, 1);
    ULONG removed = Add(2, 0, 0);
    // The kept device was added first and so stands second in the list.
    PACCEL_DEVICE_RECORD keptRecord = Running()[1];
    ASSERT_EQ(HylAccelRemoveDevice(removed), STATUS_SUCCESS);
    HylPnpWaitIdle();
    EXPECT_EQ(Running(), std::vector<PACCEL_DEVICE_RECORD>{keptRecord});
    ASSERT_EQ(Listed().size(), 1u);
    EXPECT_EQ(Listed()[0]->CompressionHandle, Handle(kept, AccelServiceCompression, 0));
    EXPECT_EQ(BlocksInUse(ACCEL_DEVICE_TAG), 1u);
    std::vector<HookCall> calls = Calls();
    // Three starts, one for the kept device and two for the removed one, then the two stops. The
    // kept instance must not be among the stops, which would make it six.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].Event, AccelInstanceStopping);
    EXPECT_EQ(calls[4].Event, AccelInstanceStopping);
}

TEST_F(AccelLibManager, SuspendKeepsInstancesListedButDeadAndRefusesQueryRemove)
{
    Load();
    ULONG device = Add(2, 2, 2);
    PACCEL_DEVICE_RECORD record = Running()[0];
    // Unlike a removal, a suspend leaves the device and instance records where they are and only
    // marks them.
    ASSERT_EQ(HylAccelSuspendDevice(device), STATUS_SUCCESS);
    HylPnpWaitIdle();
    EXPECT_EQ(record->State, AccelDeviceStopping);
    EXPECT_EQ(record->Availability, AccelAvailabilitySuspended);
    ASSERT_EQ(Listed().size(), 2u);
    for (PACCEL_INSTANCE_RECORD instance : Listed()) {
        EXPECT_EQ(instance->Magic, 0u);
    }
    // Both instances are listed but have Magic 0, so neither naming one nor leaving the choice
    // open finds an instance to run on.
    EXPECT_EQ(AcceleratorModExp(record->Instances[0], nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(AcceleratorModExp(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    std::vector<HookCall> calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].Event, AccelInstanceSuspended);
    EXPECT_EQ(calls[3].Event, AccelInstanceSuspended);

    // A second suspend changes nothing; a removal is vetoed.
    ASSERT_EQ(HylAccelSuspendDevice(device), STATUS_SUCCESS);
    HylPnpWaitIdle();
    // Still two starts and two suspends: the instances are not told again.
    EXPECT_EQ(Calls().size(), 4u);
    EXPECT_EQ(HylAccelRemoveDevice(device), STATUS_UNSUCCESSFUL);
    HylPnpWaitIdle();
    EXPECT_EQ(Listed().size(), 2u);
    EXPECT_EQ(Running().size(), 1u);

    // The device is pulled out anyway: everything is stopped and freed.
    ASSERT_EQ(HylAccelSurpriseRemoveDevice(device), STATUS_SUCCESS);
    HylPnpWaitIdle();
    EXPECT_TRUE(Listed().empty());
    EXPECT_TRUE(Running().empty());
    EXPECT_EQ(BlocksInUse(ACCEL_DEVICE_TAG), 0u);
    EXPECT_EQ(BlocksInUse(ACCEL_INSTANCE_TAG), 0u);
    // The four earlier events and one more for each of the two instances. Having been suspended
    // does not spare them the stop.
    EXPECT_EQ(Calls().size(), 6u);
}

TEST_F(AccelLibManager, RemovalGivenUpAfterTheQueryOpensTheDeviceAgain)
{
    Load();
    ULONG device = Add(1, 1, 1);
    PACCEL_DEVICE_RECORD record = Running()[0];
    ASSERT_EQ(HylAccelCancelRemoveDevice(device), STATUS_SUCCESS);
    HylPnpWaitIdle();
    // The device record itself is kept and used again; only its instances were stopped and started
    // anew.
    EXPECT_EQ(Running(), std::vector<PACCEL_DEVICE_RECORD>{record});
    EXPECT_EQ(record->State, AccelDeviceRunning);
    // The device is open again, without which the started instance could not be relied on to hear
    // a later removal.
    EXPECT_NE(record->FileObject, nullptr);
    ASSERT_EQ(Listed().size(), 1u);
    EXPECT_EQ(Listed()[0]->AsymmetricHandle, Handle(device, AccelServiceAsymmetric, 0));
    std::vector<HookCall> calls = Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].Event, AccelInstanceStopping);
    EXPECT_EQ(calls[2].Event, AccelInstanceAdded);

    // The device registered anew still hears its removal.
    ASSERT_EQ(HylAccelRemoveDevice(device), STATUS_SUCCESS);
    HylPnpWaitIdle();
    EXPECT_TRUE(Running().empty());
    // Freed by the removal itself, with the driver still loaded.
    EXPECT_EQ(BlocksInUse(ACCEL_DEVICE_TAG), 0u);
}

TEST_F(AccelLibManager, RestartAfterSuspendStartsNewInstances)
{
    Load();
    ULONG device = Add(1, 1, 1);
    PACCEL_DEVICE_RECORD record = Running()[0];
    // The device refuses a restart while it runs normally, and nothing changes.
    ASSERT_EQ(HylAccelRestartDevice(device), STATUS_INVALID_DEVICE_STATE);
    HylPnpWaitIdle();
    // Only the first start is in the log, so the refused restart touched no instance.
    EXPECT_EQ(Calls().size(), 1u);

    // There is no wait between the two requests. Whatever the timing, the log must show suspended,
    // stopping and added in that order.
    ASSERT_EQ(HylAccelSuspendDevice(device), STATUS_SUCCESS);
    ASSERT_EQ(HylAccelRestartDevice(device), STATUS_SUCCESS);
    HylPnpWaitIdle();
    EXPECT_EQ(Running(), std::vector<PACCEL_DEVICE_RECORD>{record});
    EXPECT_EQ(record->State, AccelDeviceRunning);
    // Resumed and not Normal: the availability keeps showing that the device has been through a
    // suspend.
    EXPECT_EQ(record->Availability, AccelAvailabilityResumed);
    // The suspended instance was still listed until the restart stopped it, so a size of 2 would
    // mean that the old record stayed behind.
    ASSERT_EQ(Listed().size(), 1u);
    PACCEL_INSTANCE_RECORD instance = Listed()[0];
    EXPECT_EQ(instance->Magic, ACCEL_INSTANCE_MAGIC);
    EXPECT_EQ(instance->AsymmetricHandle, Handle(device, AccelServiceAsymmetric, 0));
    std::vector<HookCall> calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[1].Event, AccelInstanceSuspended);
    EXPECT_EQ(calls[2].Event, AccelInstanceStopping);
    EXPECT_EQ(calls[3].Event, AccelInstanceAdded);
    EXPECT_EQ(calls[3].Instance, instance);
}

TEST_F(AccelLibManager, RemovalWaitsForABlockedCallAndFreesNothingUnderIt)
{
    // At the fixture's 500 the drain would be over in about 20 ms, perhaps before the checks below
    // have run.
    HylKernelSetTimeScale(20); // the drain waits half a second for the call
    Load();
    ULONG device = Add(1, 1, 0);
    // Entry 39 is the one that AcceleratorModExp calls, so the call below stays inside the
    // accelerator until the entry is released.
    ASSERT_EQ(HylAccelBlockEntry(device, 39), STATUS_SUCCESS);
    // 99 marks a result not yet written; the test only needs to see that the call came back,
    // whatever its status.
    std::atomic<INT> result = 99;
    std::thread caller([&] { result = AcceleratorModExp(nullptr, nullptr, nullptr, nullptr, nullptr); });
    // The removal may start only once the call is inside, or there would be nothing for the drain
    // to wait for.
    ASSERT_EQ(HylAccelWaitHeldCalls(device, 39, 1), STATUS_SUCCESS);

    std::atomic<bool> removed = false;
    // The removal blocks until the drain ends, so it needs a thread of its own while this one
    // looks on and later releases the call.
    std::thread remover([&] {
        HylAccelRemoveDevice(device);
        HylPnpWaitIdle();
        removed = true;
    });
    // The stop has unlinked the instance and waits for the call.
    PACCEL_INSTANCE_RECORD live[1];
    // The result is 0 as long as one live instance fills the array; the first other value shows
    // that the stop has taken the instance out of reach.
    while (AcceleratorListInstances(1, live) == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(AcceleratorModExp(nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_FALSE(removed);
    EXPECT_EQ(BlocksInUse(ACCEL_INSTANCE_TAG), 2u); // the record and the device's array
    // Must come before the joins: the caller cannot return until the entry is released.
    ASSERT_EQ(HylAccelReleaseEntry(device, 39), STATUS_SUCCESS);
    caller.join();
    remover.join();
    EXPECT_NE(result, 99);
    EXPECT_EQ(BlocksInUse(ACCEL_INSTANCE_TAG), 0u);
    EXPECT_EQ(BlocksInUse(ACCEL_DEVICE_TAG), 0u);
}

TEST_F(AccelLibManager, CallOutlastingTheDrainKeepsItsRecordsUntilItEnds)
{
    Load();
    ULONG device = Add(0, 1, 0);
    ASSERT_EQ(HylAccelBlockEntry(device, 39), STATUS_SUCCESS);
    std::atomic<INT> result = 99;
    std::thread caller([&] { result = AcceleratorModExp(nullptr, nullptr, nullptr, nullptr, nullptr); });
    ASSERT_EQ(HylAccelWaitHeldCalls(device, 39, 1), STATUS_SUCCESS);
    // The drain gives up after its polls; the removal ends with the call still held.
    HylAccelRemoveDevice(device);
    HylPnpWaitIdle();
    EXPECT_TRUE(Listed().empty());
    EXPECT_TRUE(Running().empty());
    // The test above saw two blocks during the drain, the record and the device's array. With the
    // drain over only the record is left, kept for the call.
    EXPECT_EQ(BlocksInUse(ACCEL_INSTANCE_TAG), 1u);
    EXPECT_EQ(BlocksInUse(ACCEL_DEVICE_TAG), 1u);
    // The call ends on records that are still there; the driver's unload frees them.
    ASSERT_EQ(HylAccelReleaseEntry(device, 39), STATUS_SUCCESS);
    caller.join();
    EXPECT_NE(result, 99);
}

TEST_F(AccelLibManager, ParkedRecordsGoWhenTheirLastCountDrops)
{
    Load();
    ULONG device = Add(0, 1, 0);
    ASSERT_EQ(HylAccelBlockEntry(device, 39), STATUS_SUCCESS);
    std::thread caller([] { AcceleratorModExp(nullptr, nullptr, nullptr, nullptr, nullptr); });
    ASSERT_EQ(HylAccelWaitHeldCalls(device, 39, 1), STATUS_SUCCESS);
    HylAccelRemoveDevice(device);
    HylPnpWaitIdle();
    ASSERT_EQ(BlocksInUse(ACCEL_INSTANCE_TAG), 1u);
    ASSERT_EQ(BlocksInUse(ACCEL_DEVICE_TAG), 1u);
    // No notification comes after the call: its own release frees what it held.
    ASSERT_EQ(HylAccelReleaseEntry(device, 39), STATUS_SUCCESS);
    caller.join();
    // The records may go a little after the call returns, so this polls for up to 500 x 10 ms,
    // which is 5 s, before the checks below decide.
    for (int wait = 0; wait < 500 && (BlocksInUse(ACCEL_INSTANCE_TAG) != 0 || BlocksInUse(ACCEL_DEVICE_TAG) != 0);
         wait++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(BlocksInUse(ACCEL_INSTANCE_TAG), 0u);
    EXPECT_EQ(BlocksInUse(ACCEL_DEVICE_TAG), 0u);
    // With the driver still loaded, this shows that nothing is left for the shutdown to free.
    EXPECT_EQ(AcceleratorLibrary.Retired, 0);
}

TEST_F(AccelLibManager, RecordOfAGoneInstanceIsNotTakenForOneMadeAtItsAddress)
{
    Load();
    ULONG first = Add(0, 0, 1);
    PACCEL_INSTANCE_RECORD old = AcceleratorSelectSymInstance();
    ASSERT_NE(old, nullptr);
    // Read before the removal, because the record may be freed by it. After that, old serves only
    // as an address.
    ULONG generation = old->Generation;
    EXPECT_NE(generation, 0u);
    HylAccelRemoveDevice(first);
    HylPnpWaitIdle();
    Add(0, 0, 1);
    PACCEL_INSTANCE_RECORD now = AcceleratorSelectSymInstance();
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now->Generation, generation);
    // Whether the pool hands out the same address again is up to the allocator, so this part is
    // checked only when it does.
    if (now == old) {
        // The address alone names the new record.
        PACCEL_INSTANCE_RECORD byAddress = AcceleratorValidateInstance(old);
        EXPECT_EQ(byAddress, now);
        AcceleratorEndInstanceUse(byAddress);
    }
    // Null in both cases: at another address old is no longer listed, and at the same one the
    // generation differs.
    EXPECT_EQ(AcceleratorValidateInstanceGeneration(old, generation), nullptr);
    PACCEL_INSTANCE_RECORD held = AcceleratorValidateInstanceGeneration(now, now->Generation);
    EXPECT_EQ(held, now);
    // Each successful validate holds a count on the device, which the unload's drain would
    // otherwise wait for.
    AcceleratorEndInstanceUse(held);
}

TEST_F(AccelLibManager, ShutdownWithTwoDevicesLeavesNothing)
{
    Load();
    Add(1, 1, 1);
    Add(4, 2, 2);
    ASSERT_EQ(Running().size(), 2u);
    Unload();
    // The list heads are part of the static AcceleratorLibrary, so they can still be read with the
    // driver unloaded.
    EXPECT_TRUE(IsListEmpty(&AcceleratorLibrary.DeviceList));
    EXPECT_TRUE(IsListEmpty(&AcceleratorLibrary.InstanceList));
    std::vector<HookCall> calls = Calls();
    // One instance from the first device and max(4, 2, 2) = 4 from the second make five stops.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const HookCall& c) { return c.Event == AccelInstanceStopping; }), 5);
}

TEST_F(AccelLibManager, WrappersPassTheSimulatedAcceleratorsStatusUnchanged)
{
    Load();
    ULONG device = Add(1, 1, 1);
    PACCEL_DEVICE_RECORD record = Running()[0];
    // Reads how many calls the simulator has seen on one entry, so the test can tell a passed-on
    // status from one made up by the wrapper.
    auto calls = [device](ULONG Entry) {
        HYL_ACCEL_DEVICE_STATUS status;
        EXPECT_EQ(HylAccelQueryDevice(device, &status), STATUS_SUCCESS);
        return status.Calls[Entry];
    };
    for (ACCEL_STATUS answer : {ACCEL_STATUS_RETRY, ACCEL_STATUS_TIMEOUT, ACCEL_STATUS_BUFFER_TOO_SMALL}) {
        // The cast gives both entries the same type, without which the list's type could not be
        // deduced.
        for (PACCEL_INSTANCE_RECORD named : {record->Instances[0], (PACCEL_INSTANCE_RECORD)nullptr}) {
            ULONG64 before = calls(39);
            ASSERT_EQ(HylAccelSetFault(device, 39, answer, 1), STATUS_SUCCESS);
            EXPECT_EQ(AcceleratorModExp(named, nullptr, nullptr, nullptr, nullptr), answer);
            // Exactly one call, for ACCEL_STATUS_RETRY too: the wrapper hands that status back and
            // leaves the retry to its caller.
            EXPECT_EQ(calls(39), before + 1);
            ASSERT_EQ(HylAccelSetFault(device, 2, answer, 1), STATUS_SUCCESS);
            ULONG size = 0;
            EXPECT_EQ(AcceleratorSymGetSessionSize(named, nullptr, &size), answer);
        }
    }
    // Every call above failed, so a wrapper that skipped its release on an error would leave a
    // count above zero here.
    EXPECT_EQ(record->TotalInFlight, 0);
    EXPECT_EQ(record->AsymmetricInFlight, 0);
    EXPECT_EQ(record->SymmetricInFlight, 0);
    EXPECT_EQ(record->CompressionInFlight, 0);
}

TEST_F(AccelLibManager, CallersDuringArrivalsAndRemovalsNeverReachFreedRecords)
{
    Load();
    std::atomic<bool> done = false;
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; t++) {
        callers.emplace_back([&] {
            while (!done) {
                // A kept instance may be stopped and freed between these calls.
                PACCEL_INSTANCE_RECORD kept = AcceleratorSelectSymInstance();
                ULONG size = 0;
                // No status is checked in this loop, as there may be no instance at the moment. A
                // null kept is fine and leaves the choice to the library.
                AcceleratorSymGetSessionSize(kept, nullptr, &size);
                AcceleratorSymPerformOp(kept, nullptr, nullptr, nullptr, nullptr, nullptr);
                AcceleratorRsaEncrypt(nullptr, nullptr, nullptr, nullptr, nullptr);
                PACCEL_INSTANCE_RECORD live[2];
                AcceleratorListInstances(2, live);
            }
        });
    }
    // Each round starts and stops two instances while the callers run, so their calls can fall
    // before, during and after a drain.
    for (int round = 0; round < 6; round++) {
        ULONG device = Add(2, 2, 2);
        EXPECT_EQ(HylAccelRemoveDevice(device), STATUS_SUCCESS);
        HylPnpWaitIdle();
    }
    // Set after the last removal, so the callers are busy through every round, and joined before
    // the lists are read.
    done = true;
    for (std::thread& caller : callers) {
        caller.join();
    }
    // Records a drain gave up on under this load go at unload, which the fixture checks.
    EXPECT_TRUE(Listed().empty());
}

} // namespace
