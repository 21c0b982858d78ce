// The control device from user mode, in this process's kernel: each request does what the
// control API does.
#include "accel_fixture.h"

#include <windows.h>

#include <hyl/accel_control.h>
#include <hyl/kernel_transport.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Drives the control device through CreateFileW and DeviceIoControl, then checks the effect of a
// request either by a further request or by calling the device's interface table directly. SetUp
// has a fixed order: the first device brings up the driver, the in-process transport is installed,
// and then the control path is opened. Tests go through Send, which folds the outcome into one
// Win32 code, and Query, which reads a device's status back. TearDown closes the handle while the
// transport is still installed, and removes the devices before it unloads the driver.
class AccelControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The first device added loads the driver and with it the control device.
        HYL_ACCEL_CONFIG config = {1, 1, 1};
        ASSERT_EQ(Loading.Add(config, &First), STATUS_SUCCESS);
        Transport = HylInProcessTransportCreate((HANDLE)(ULONG_PTR)4343);
        HylWin32SetKernelTransport(Transport);
        Control = CreateFileW(HYL_ACCEL_CONTROL_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
            nullptr);
        ASSERT_NE(Control, INVALID_HANDLE_VALUE);
    }
    void TearDown() override
    {
        CloseHandle(Control);
        HylWin32SetKernelTransport(nullptr);
        HylInProcessTransportDelete(Transport);
        ULONG devices[8];
        ULONG count = 0;
        // The devices are enumerated afresh because a test may have added some or removed First.
        // The loop is bounded by 8 as well as by count, so it stays inside the array whatever
        // count comes back.
        HylAccelEnumerateDevices(devices, 8, &count);
        for (ULONG i = 0; i < count && i < 8; i++) {
            HylAccelSurpriseRemoveDevice(devices[i]);
        }
        // The removals have to settle before the driver is unloaded under them.
        HylPnpWaitIdle();
        Loading.Unload();
    }

    // The Win32 error of a request, ERROR_SUCCESS when it succeeds.
    DWORD Send(ULONG Code, const void* Input, DWORD InputLength, void* Output = nullptr, DWORD OutputLength = 0)
    {
        // DeviceIoControl needs a place for the byte count when it is given no OVERLAPPED, so the
        // count is taken although Send does not report it.
        DWORD returned = 0;
        if (DeviceIoControl(Control, Code, const_cast<void*>(Input), InputLength, Output, OutputLength, &returned,
                nullptr)) {
            return ERROR_SUCCESS;
        }
        return GetLastError();
    }

    HYL_ACCEL_DEVICE_STATUS Query(ULONG Device)
    {
        // Zeroed first, so that after a failed query, which is recorded without ending the test,
        // the caller compares against zeros and not against stack contents.
        HYL_ACCEL_DEVICE_STATUS status = {};
        EXPECT_EQ(Send(IOCTL_HYL_ACCEL_QUERY, &Device, sizeof Device, &status, sizeof status), ERROR_SUCCESS);
        return status;
    }

    ULONG First = 0;
    AccelLoading Loading;
    HYL_KERNEL_TRANSPORT* Transport = nullptr;
    HANDLE Control = INVALID_HANDLE_VALUE;
};

TEST_F(AccelControl, RequestsChangeTheDevices)
{
    HYL_ACCEL_CONFIG config = {4, 2, 2};
    ULONG added = 0;
    ASSERT_EQ(Send(IOCTL_HYL_ACCEL_ADD, &config, sizeof config, &added, sizeof added), ERROR_SUCCESS);
    EXPECT_EQ(added, First + 1);
    HYL_ACCEL_DEVICE_LIST list = {};
    ASSERT_EQ(Send(IOCTL_HYL_ACCEL_ENUMERATE, nullptr, 0, &list, sizeof list), ERROR_SUCCESS);
    ASSERT_EQ(list.Count, 2u);
    // The list holds First at index 0 and the device just added at index 1.
    EXPECT_EQ(list.Devices[1], added);
    HYL_ACCEL_DEVICE_STATUS status = Query(added);
    EXPECT_EQ(status.Config.Compression, 4);
    EXPECT_EQ(status.Config.Symmetric, 2);

    HYL_ACCEL_EVENT_REQUEST suspend = {added, HylAccelEventSuspend};
    ASSERT_EQ(Send(IOCTL_HYL_ACCEL_EVENT, &suspend, sizeof suspend), ERROR_SUCCESS);
    EXPECT_EQ(Query(added).State, HylAccelSuspended);
    HYL_ACCEL_EVENT_REQUEST restart = {added, HylAccelEventRestart};
    ASSERT_EQ(Send(IOCTL_HYL_ACCEL_EVENT, &restart, sizeof restart), ERROR_SUCCESS);
    EXPECT_EQ(Query(added).State, HylAccelRunning);
    HYL_ACCEL_EVENT_REQUEST remove = {First, HylAccelEventRemove};
    ASSERT_EQ(Send(IOCTL_HYL_ACCEL_EVENT, &remove, sizeof remove), ERROR_SUCCESS);
    EXPECT_EQ(Query(First).State, HylAccelRemoved);
    // A removed device still answers a query with its Removed state, but a second remove event
    // finds no such device.
    EXPECT_EQ(Send(IOCTL_HYL_ACCEL_EVENT, &remove, sizeof remove), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(AccelControl, FaultsIdsAndAnswersReachTheEntries)
{
    ACCEL_INTERFACE table{};
    ASSERT_EQ(HylAccelQueryInterface(First, &table), STATUS_SUCCESS);
    ACCEL_SERVICE_HANDLE handle;
    ASSERT_EQ(HylAccelServiceHandle(First, AccelServiceCompression, 0, &handle), STATUS_SUCCESS);

    // Plans ACCEL_STATUS_RETRY for the next two calls of entry 70. The third call below goes
    // through, and the call count reaches 3 because refused calls are counted too.
    HYL_ACCEL_FAULT_REQUEST fault = {First, 70, ACCEL_STATUS_RETRY, 2};
    ASSERT_EQ(Send(IOCTL_HYL_ACCEL_FAULT, &fault, sizeof fault), ERROR_SUCCESS);
    // Gives compression instance 0 the id 6. It is read from info after the third call, the first
    // one that succeeds.
    HYL_ACCEL_INSTANCE_REQUEST id = {First, AccelServiceCompression, 0, 6};
    ASSERT_EQ(Send(IOCTL_HYL_ACCEL_INSTANCE_ID, &id, sizeof id), ERROR_SUCCESS);
    ACCEL_INSTANCE_INFO info;
    EXPECT_EQ(table.CompressionInstanceInfo(handle, &info), ACCEL_STATUS_RETRY);
    EXPECT_EQ(table.CompressionInstanceInfo(handle, &info), ACCEL_STATUS_RETRY);
    EXPECT_EQ(table.CompressionInstanceInfo(handle, &info), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(info.InstanceId, 6u);
    EXPECT_EQ(Query(First).Calls[70], 3u);
    USHORT count;
    table.GetNumInstances(&count);
    // GetNumInstances takes no handle, so its calls are counted under HYL_ACCEL_MACHINE and not
    // under a device. The check is a lower bound, as it does not depend on what was counted
    // before.
    EXPECT_GE(Query(HYL_ACCEL_MACHINE).Calls[8], 1u);

    HYL_ACCEL_BLOCK_REQUEST block = {First, 46, 1};
    ASSERT_EQ(Send(IOCTL_HYL_ACCEL_BLOCK, &block, sizeof block), ERROR_SUCCESS);
    ACCEL_SERVICE_HANDLE symmetric;
    ASSERT_EQ(HylAccelServiceHandle(First, AccelServiceSymmetric, 0, &symmetric), STATUS_SUCCESS);
    // The blocked entry does not return until it is released, so it has to be called from a second
    // thread. Waiting for one held call before reading Held[46] keeps the check from racing with
    // that thread's start.
    std::thread caller([&] { table.CryptoInstanceInfo(symmetric, &info); });
    EXPECT_EQ(HylAccelWaitHeldCalls(First, 46, 1), STATUS_SUCCESS);
    EXPECT_EQ(Query(First).Held[46], 1u);
    // The block is lifted before the join; in the other order the join would wait forever for a
    // call that is still held.
    block.Block = 0;
    ASSERT_EQ(Send(IOCTL_HYL_ACCEL_BLOCK, &block, sizeof block), ERROR_SUCCESS);
    caller.join();

    HYL_ACCEL_ANSWER_REQUEST answer = {First, STATUS_SUCCESS, 704, 7};
    ASSERT_EQ(Send(IOCTL_HYL_ACCEL_ANSWER, &answer, sizeof answer), ERROR_SUCCESS);
    // The table is queried again because the copy filled at the start of the test predates the
    // planned answer.
    ASSERT_EQ(HylAccelQueryInterface(First, &table), STATUS_SUCCESS);
    EXPECT_EQ(table.Version, 7);
}

TEST_F(AccelControl, MalformedRequestsAreRefused)
{
    HYL_ACCEL_EVENT_REQUEST event = {First, 99};
    EXPECT_EQ(Send(IOCTL_HYL_ACCEL_EVENT, &event, sizeof event), (DWORD)ERROR_INVALID_PARAMETER);
    // An input one byte short is refused as an invalid parameter, whereas the short output of the
    // enumerate request below is reported as an insufficient buffer.
    EXPECT_EQ(Send(IOCTL_HYL_ACCEL_EVENT, &event, sizeof event - 1), (DWORD)ERROR_INVALID_PARAMETER);
    HYL_ACCEL_CONFIG config = {1, 0, 0};
    EXPECT_EQ(Send(IOCTL_HYL_ACCEL_ADD, &config, sizeof config), (DWORD)ERROR_INVALID_PARAMETER);
    HYL_ACCEL_DEVICE_LIST list;
    EXPECT_EQ(Send(IOCTL_HYL_ACCEL_ENUMERATE, nullptr, 0, &list, sizeof list - 4), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(Send(HYL_ACCEL_CONTROL_CODE(40), nullptr, 0), (DWORD)ERROR_INVALID_FUNCTION);
    ULONG missing = First + 50;
    HYL_ACCEL_DEVICE_STATUS status;
    EXPECT_EQ(Send(IOCTL_HYL_ACCEL_QUERY, &missing, sizeof missing, &status, sizeof status),
        (DWORD)ERROR_FILE_NOT_FOUND);
}

} // namespace
