// Work items: the routine runs later at PASSIVE_LEVEL on another thread, and the driver is
// not unloaded before it has returned.
#include <ntddk.h>

#include <hyl/kio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// Loads a driver, queues a work item whose routine spins until released, and unloads the driver on
// another thread meanwhile. Routine and test share State: the routine fills the plain fields
// before setting Ran, and the test reads them only after seeing Ran. Setting Release then lets the
// routine finish and the unload return.
struct WorkState {
    PDEVICE_OBJECT Device;
    std::atomic<bool> Release;
    std::atomic<bool> Ran;
    std::atomic<bool> Returned;
    std::atomic<bool> Unloaded;
    KIRQL Irql;
    std::thread::id Thread;
    PDEVICE_OBJECT SeenDevice;
} State;

VOID WorkRoutine(PDEVICE_OBJECT DeviceObject, PVOID Context)
{
    State.SeenDevice = DeviceObject;
    State.Irql = KeGetCurrentIrql();
    State.Thread = std::this_thread::get_id();
    State.Ran = true;
    while (!State.Release) {
        std::this_thread::yield();
    }
    // Context is the work item itself, so the routine frees it and the test must not touch it
    // after queuing.
    IoFreeWorkItem((PIO_WORKITEM)Context);
    State.Returned = true;
}

NTSTATUS WorkDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {
        IoDeleteDevice(State.Device);
        State.Unloaded = true;
    };
    return IoCreateDevice(DriverObject, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &State.Device);
}

TEST(IoWorkItem, RunsAtPassiveLevelElsewhereAndHoldsTheDriverUntilItReturns)
{
    PDRIVER_OBJECT driver;
    ASSERT_EQ(HylIoLoadDriver(u"HylWorkItemTest", WorkDriverEntry, &driver), STATUS_SUCCESS);
    PIO_WORKITEM item = IoAllocateWorkItem(State.Device);
    ASSERT_NE(item, nullptr);
    KIRQL old;
    // Queuing at DISPATCH_LEVEL shows that the routine's PASSIVE_LEVEL is not taken over from the
    // queuing thread.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoQueueWorkItem(item, WorkRoutine, DelayedWorkQueue, item);
    KeLowerIrql(old);
    while (!State.Ran) {
        std::this_thread::yield();
    }
    EXPECT_EQ(State.Irql, PASSIVE_LEVEL);
    EXPECT_NE(State.Thread, std::this_thread::get_id());
    EXPECT_EQ(State.SeenDevice, State.Device);

    std::atomic<bool> unloadReturned = false;
    std::thread unloader([&] {
        EXPECT_EQ(HylIoUnloadDriver(driver), STATUS_SUCCESS);
        unloadReturned = true;
    });
    while (!State.Unloaded) {
        std::this_thread::yield();
    }
    // DriverUnload has already run, but the routine still spins; the pause gives an unload that
    // does not wait time to set unloadReturned.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(unloadReturned);
    State.Release = true;
    unloader.join();
    EXPECT_TRUE(State.Returned);
}

} // namespace
