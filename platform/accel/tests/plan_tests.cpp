/*
 * Checks the controls that make a numbered interface entry fail or hold its callers. A test adds
 * devices, plans a fault or blocks an entry, calls it through the interface table, and compares
 * the statuses and call counts with the plan. Held calls run on a second thread, because the
 * caller stays inside the entry until it is released. The order there is block, call, wait until
 * the call is held, act, release, join, and the result is read after the join.
 */
#include "accel_fixture.h"

#include <atomic>
#include <thread>

namespace {

class AccelPlan : public AccelTest {
protected:
    // What entry 79 answers for the device's first asymmetric handle when the call is held
    // across Events.
    template <typename Events> ACCEL_STATUS HeldAcross(ULONG Device, Events Happen)
    {
        // Table and handle are fetched before the block, so the held call keeps the handle it
        // started with, whatever Events does to the device.
        ACCEL_INTERFACE table = Interface(Device);
        ACCEL_SERVICE_HANDLE handle = Handle(Device, AccelServiceAsymmetric, 0);
        EXPECT_EQ(HylAccelBlockEntry(Device, 79), STATUS_SUCCESS);
        ACCEL_STATUS result = ACCEL_STATUS_SUCCESS;
        std::thread caller([&] {
            PDEVICE_OBJECT object;
            result = table.InstanceDeviceObject(handle, &object);
        });
        // Without this wait, Events could run before the thread has entered the entry, and nothing
        // would be held across it.
        EXPECT_EQ(HylAccelWaitHeldCalls(Device, 79, 1), STATUS_SUCCESS);
        Happen();
        EXPECT_EQ(HylAccelReleaseEntry(Device, 79), STATUS_SUCCESS);
        caller.join();
        return result;
    }
};

TEST_F(AccelPlan, FaultAnswersExactlyCountCalls)
{
    ULONG device = Add(1, 1, 1);
    ACCEL_INTERFACE table = Interface(device);
    ACCEL_SERVICE_HANDLE handle = Handle(device, AccelServiceSymmetric, 0);
    ASSERT_EQ(HylAccelSetFault(device, 46, ACCEL_STATUS_RETRY, 3), STATUS_SUCCESS);
    ACCEL_INSTANCE_INFO info;
    for (int call = 0; call < 3; call++) {
        EXPECT_EQ(table.CryptoInstanceInfo(handle, &info), ACCEL_STATUS_RETRY);
    }
    EXPECT_EQ(table.CryptoInstanceInfo(handle, &info), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(table.CryptoInstanceInfo(handle, &info), ACCEL_STATUS_SUCCESS);
    // Three calls answered by the fault and two normal ones; the counter takes in both kinds.
    // Entry 70 is not called and stays at 0.
    EXPECT_EQ(Calls(device, 46), 5u);
    EXPECT_EQ(Calls(device, 70), 0u);
}

TEST_F(AccelPlan, FaultAlwaysLastsUntilCleared)
{
    ULONG device = Add(1, 1, 1);
    ACCEL_INTERFACE table = Interface(device);
    ACCEL_SERVICE_HANDLE handle = Handle(device, AccelServiceCompression, 0);
    ASSERT_EQ(HylAccelSetFault(device, 70, ACCEL_STATUS_BUFFER_TOO_SMALL, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
    ACCEL_INSTANCE_INFO info;
    for (int call = 0; call < 10; call++) {
        EXPECT_EQ(table.CompressionInstanceInfo(handle, &info), ACCEL_STATUS_BUFFER_TOO_SMALL);
    }
    // A count of 0 takes the standing fault off, so the next call succeeds.
    ASSERT_EQ(HylAccelSetFault(device, 70, ACCEL_STATUS_BUFFER_TOO_SMALL, 0), STATUS_SUCCESS);
    EXPECT_EQ(table.CompressionInstanceInfo(handle, &info), ACCEL_STATUS_SUCCESS);
}

// A fault belongs to one device; entries without a handle take the machine's plan.
TEST_F(AccelPlan, PlansAreKeptPerDeviceAndForTheMachine)
{
    ULONG faulty = Add(1, 1, 1);
    ULONG healthy = Add(1, 1, 1);
    // The table comes from the healthy device but is also called with the faulty one's handle: the
    // handle picks the plan, not the table.
    ACCEL_INTERFACE table = Interface(healthy);
    ASSERT_EQ(HylAccelSetFault(faulty, 79, ACCEL_STATUS_TIMEOUT, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
    PDEVICE_OBJECT object;
    EXPECT_EQ(table.InstanceDeviceObject(Handle(faulty, AccelServiceAsymmetric, 0), &object), ACCEL_STATUS_TIMEOUT);
    EXPECT_EQ(table.InstanceDeviceObject(Handle(healthy, AccelServiceAsymmetric, 0), &object), ACCEL_STATUS_SUCCESS);

    // The difference is compared, so earlier calls on the machine's counter do not matter.
    ULONG64 before = Calls(HYL_ACCEL_MACHINE, 10);
    // An arbitrary number that has to come back unchanged.
    ASSERT_EQ(HylAccelSetFault(HYL_ACCEL_MACHINE, 10, -7, 1), STATUS_SUCCESS);
    USHORT count;
    EXPECT_EQ(table.GetNumInstancesOfType(AccelServiceSymmetric, &count), -7);
    EXPECT_EQ(table.GetNumInstancesOfType(AccelServiceSymmetric, &count), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Calls(HYL_ACCEL_MACHINE, 10), before + 2);
    EXPECT_EQ(Calls(faulty, 10), 0u);
}

TEST_F(AccelPlan, BlockedCallHoldsUntilReleased)
{
    ULONG device = Add(0, 1, 0);
    ACCEL_INTERFACE table = Interface(device);
    ACCEL_SERVICE_HANDLE handle = Handle(device, AccelServiceAsymmetric, 0);
    ASSERT_EQ(HylAccelSetFault(device, 46, ACCEL_STATUS_RETRY, 1), STATUS_SUCCESS);
    ASSERT_EQ(HylAccelBlockEntry(device, 46), STATUS_SUCCESS);
    // Atomic because it is read while the thread may still be running; result is a plain variable
    // and is read after the join.
    std::atomic<bool> returned{false};
    ACCEL_STATUS result = ACCEL_STATUS_SUCCESS;
    std::thread caller([&] {
        ACCEL_INSTANCE_INFO info;
        result = table.CryptoInstanceInfo(handle, &info);
        returned = true;
    });
    ASSERT_EQ(HylAccelWaitHeldCalls(device, 46, 1), STATUS_SUCCESS);
    HYL_ACCEL_DEVICE_STATUS status;
    ASSERT_EQ(HylAccelQueryDevice(device, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.Held[46], 1u);
    // The call is already counted while it is held, not when it returns.
    EXPECT_EQ(status.Calls[46], 1u);
    EXPECT_FALSE(returned);
    ASSERT_EQ(HylAccelReleaseEntry(device, 46), STATUS_SUCCESS);
    caller.join();
    EXPECT_TRUE(returned);
    // The fault planned before the hold still answers the held call.
    EXPECT_EQ(result, ACCEL_STATUS_RETRY);
    ASSERT_EQ(HylAccelQueryDevice(device, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.Held[46], 0u);
}

TEST_F(AccelPlan, HeldCallOfARemovedDeviceFails)
{
    ULONG device = Add(0, 1, 0);
    EXPECT_EQ(HeldAcross(device, [&] { ASSERT_EQ(HylAccelRemoveDevice(device), STATUS_SUCCESS); }), ACCEL_STATUS_FAIL);
}

// A restart renews the device's handles: a call held across it names a retired instance.
TEST_F(AccelPlan, HeldCallOfARestartedDeviceRefusesItsOldHandle)
{
    ULONG device = Add(0, 1, 0);
    ACCEL_STATUS result = HeldAcross(device, [&] {
        ASSERT_EQ(HylAccelSuspendDevice(device), STATUS_SUCCESS);
        ASSERT_EQ(HylAccelRestartDevice(device), STATUS_SUCCESS);
    });
    // The old handle is refused although the device runs again; a handle fetched after the restart
    // works.
    EXPECT_EQ(result, ACCEL_STATUS_INVALID_PARAM);
    PDEVICE_OBJECT object;
    EXPECT_EQ(Interface(device).InstanceDeviceObject(Handle(device, AccelServiceAsymmetric, 0), &object),
        ACCEL_STATUS_SUCCESS);
}

TEST_F(AccelPlan, ControlRefusesBadNumbers)
{
    ULONG device = Add(1, 1, 1);
    // Entries are numbered from 0, so the number of entries is the first invalid one.
    EXPECT_EQ(HylAccelSetFault(device, ACCEL_INTERFACE_ENTRIES, ACCEL_STATUS_FAIL, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HylAccelSetFault(device + 1, 0, ACCEL_STATUS_FAIL, 1), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(HylAccelBlockEntry(device + 1, 0), STATUS_NO_SUCH_DEVICE);
    // Entry 46 is not blocked, so no call could become held; the wait is refused at once.
    EXPECT_EQ(HylAccelWaitHeldCalls(device, 46, 1), STATUS_INVALID_DEVICE_STATE);
    ACCEL_SERVICE_HANDLE handle;
    EXPECT_EQ(HylAccelServiceHandle(device, AccelServiceSymmetric, 1, &handle), STATUS_NOT_FOUND);
    EXPECT_EQ(HylAccelServiceHandle(device, (ACCEL_SERVICE_TYPE)3, 0, &handle), STATUS_INVALID_PARAMETER);
}

} // namespace
