// The driver framework from user mode: the framework test driver in this process's kernel.
#include <windows.h>

#include <hyl/kio.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "wdf_test_driver.h"

namespace {

// Runs the framework test driver in this process and drives it through the Win32 calls a client
// would use, and in one test through a kernel caller's packet. The fixture gives each test a new
// in-process kernel transport; the test then loads the driver, opens its device and compares
// results, last errors and the callbacks the driver recorded. The driver's options are global, so
// a test sets them before loading and TearDown clears them for the next.
class Framework : public ::testing::Test {
protected:
    void SetUp() override
    {
        Transport = HylInProcessTransportCreate((HANDLE)(ULONG_PTR)3131);
        HylWin32SetKernelTransport(Transport);
    }
    // The Win32 layer lets go of the transport before it is deleted, so it is not left with a dead
    // pointer; the driver is unloaded after that. Driver is null when a test kept none loaded, and
    // the unload is then skipped.
    void TearDown() override
    {
        HylWin32SetKernelTransport(nullptr);
        HylInProcessTransportDelete(Transport);
        if (Driver != nullptr) {
            EXPECT_EQ(HylIoUnloadDriver(Driver), STATUS_SUCCESS);
        }
        WdfTestOptions = {};
    }
    void Load() { ASSERT_EQ(HylIoLoadDriver(u"HylWdfTest", WdfTestDriverEntry, &Driver), STATUS_SUCCESS); }
    static HANDLE Open(DWORD Flags = 0)
    {
        return CreateFileW(u"\\\\.\\HylWdfTest", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            nullptr, OPEN_EXISTING, Flags, nullptr);
    }

    HYL_KERNEL_TRANSPORT* Transport = nullptr;
    PDRIVER_OBJECT Driver = nullptr;
};

// 0 xor 0xFF is 0xFF and 3 xor 0xFF is 0xFC. A 3-byte input and then an absent output miss the
// driver's 4-byte minimum, which the client sees as ERROR_INSUFFICIENT_BUFFER.
TEST_F(Framework, BufferedRequestThroughTheQueueWithMinimumLengths)
{
    Load();
    HANDLE device = Open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::array<UCHAR, 4> in = {0, 1, 2, 3};
    std::array<UCHAR, 4> out = {};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_WDF_BUFFERED, in.data(), 4, out.data(), 4, &bytes, nullptr));
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(out, (std::array<UCHAR, 4>{0xFF, 0xFE, 0xFD, 0xFC}));
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_WDF_BUFFERED, in.data(), 3, out.data(), 4, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_WDF_BUFFERED, in.data(), 4, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(device);
}

TEST_F(Framework, DirectRequestGivesMdlsOfInputAndOutput)
{
    Load();
    HANDLE device = Open();
    std::vector<UCHAR> in(5000);
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = (UCHAR)(i * 7);
    }
    std::vector<UCHAR> out(6000, 0);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_WDF_OUT_DIRECT, in.data(), (DWORD)in.size(), out.data(),
        (DWORD)out.size(), &bytes, nullptr));
    EXPECT_EQ(bytes, in.size());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    // The shorter input sets the copied length, so byte 5000 of the output, the first past it,
    // must still be zero.
    EXPECT_EQ(out[5000], 0);
    CloseHandle(device);
}

TEST_F(Framework, NeitherRequestIsLockedInTheCallersContext)
{
    Load();
    HANDLE device = Open(FILE_FLAG_OVERLAPPED);
    std::vector<UCHAR> in = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::vector<UCHAR> out(9, 0);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    BOOL done = DeviceIoControl(device, IOCTL_WDF_NEITHER, in.data(), 9, out.data(), 9, &bytes, &overlapped);
    // The request may finish at once or pend; both are accepted, and GetOverlappedResult then
    // waits for the final byte count.
    ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 9u);
    EXPECT_EQ(out, (std::vector<UCHAR>{9, 8, 7, 6, 5, 4, 3, 2, 1}));
    // The input was locked for reading: the word the driver wrote into its copy is not written back.
    EXPECT_EQ(in, (std::vector<UCHAR>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    // A bad user buffer fails the lock, and the request completes as the driver says.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_WDF_NEITHER, (PVOID)0x10, 9, out.data(), 9, &bytes, &overlapped));
    // The failure may come back at once or through the overlapped result; either way the last
    // error holds it for the check below.
    if (GetLastError() == ERROR_IO_PENDING) {
        EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
    }
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    CloseHandle(overlapped.hEvent);
    CloseHandle(device);
}

TEST_F(Framework, FastIoAnswersFirstAndTheQueueTakesWhatItDeclines)
{
    Load();
    HANDLE device = Open(FILE_FLAG_OVERLAPPED);
    UCHAR in[1] = {0};
    UCHAR out[4096];
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    // Fast I/O finishes within the call, so a pending result is not accepted here, unlike for the
    // 4096 bytes below, which go through the queue.
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_WDF_FAST, in, 1, out, 24, &bytes, &overlapped));
    EXPECT_EQ(bytes, 24u);
    BOOL done = DeviceIoControl(device, IOCTL_WDF_FAST, in, 1, out, 4096, &bytes, &overlapped);
    ASSERT_TRUE(done || GetLastError() == ERROR_IO_PENDING);
    ASSERT_TRUE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 1u);
    CloseHandle(overlapped.hEvent);
    CloseHandle(device);
}

// The count runs 1, 2, 3 because it lives with the device, while each request has a context of its
// own that is cleaned up with it; hence three clean-ups.
TEST_F(Framework, DeviceAndRequestContexts)
{
    Load();
    HANDLE device = Open();
    ULONG count = 0;
    DWORD bytes = 0;
    for (ULONG expected = 1; expected <= 3; ++expected) {
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_WDF_CONTEXTS, nullptr, 0, &count, sizeof(count), &bytes, nullptr));
        EXPECT_EQ(bytes, sizeof(ULONG));
        EXPECT_EQ(count, expected);
    }
    EXPECT_EQ(WdfTestRequestCleanups(), 3);
    CloseHandle(device);
}

// No call can succeed until all eight are inside the callback. A queue that ran them one at a time
// would leave the first waiting until its 30-second guard failed it.
TEST_F(Framework, QueueCallbacksRunConcurrently)
{
    Load();
    HANDLE device = Open();
    std::vector<std::thread> threads;
    // Each thread writes a bool of its own; a packed vector of bool would put them in shared bytes
    // and make the writes race.
    std::array<bool, WDF_RENDEZVOUS> succeeded = {};
    for (int t = 0; t < WDF_RENDEZVOUS; ++t) {
        threads.emplace_back([device, t, &succeeded] {
            UCHAR buffer[1] = {};
            DWORD bytes = 0;
            succeeded[t] = DeviceIoControl(device, IOCTL_WDF_RENDEZVOUS, buffer, 1, buffer, 1, &bytes, nullptr);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(succeeded, (std::array<bool, WDF_RENDEZVOUS>{true, true, true, true, true, true, true, true}));
    CloseHandle(device);
}

TEST_F(Framework, KernelCallerGetsTheTableThroughAnInternalRequest)
{
    Load();
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\HylWdfTest");
    PFILE_OBJECT file;
    PDEVICE_OBJECT target;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &target), STATUS_SUCCESS);
    // CTL_CODE keeps the function number from bit 2 up, so adding 4 turns function 0x906 into
    // 0x907, which the driver does not know, with the method unchanged.
    for (ULONG code : {IOCTL_WDF_INTERNAL_TABLE, IOCTL_WDF_INTERNAL_TABLE + 4}) {
        const int* table = nullptr;
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK ioStatus = {};
        PIRP irp = IoBuildDeviceIoControlRequest(code, target, nullptr, 0, &table, 0, TRUE, &event, &ioStatus);
        ASSERT_NE(irp, nullptr);
        // The next stack location is what the target will see as its current one, so the file
        // object must be set before IoCallDriver.
        IoGetNextIrpStackLocation(irp)->FileObject = file;
        // The event, status block and table pointer are locals of this pass, so it must not end
        // while the packet is still pending.
        if (IoCallDriver(target, irp) == STATUS_PENDING) {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
        if (code == IOCTL_WDF_INTERNAL_TABLE) {
            EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
            EXPECT_EQ(table, &WdfTestTable);
        } else {
            EXPECT_EQ(ioStatus.Status, STATUS_NOINTERFACE);
            EXPECT_EQ(table, nullptr);
        }
    }
    // IoGetDeviceObjectPointer returned a reference on the file object; it is given back before
    // TearDown unloads the driver.
    ObDereferenceObject(file);
}

TEST_F(Framework, DeviceOpensOnlyAfterItsInitialisationIsFinished)
{
    WdfTestOptions.SkipFinishInitializing = true;
    Load();
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // A client opens while the driver finishes, as one may while a driver loads; a device that
    // never opens fails the test instead of holding it up.
    HANDLE device = INVALID_HANDLE_VALUE;
    // The thread writes device and the test reads it only after the join, so no lock is needed.
    std::thread opener([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((device = Open()) == INVALID_HANDLE_VALUE && std::chrono::steady_clock::now() < deadline) {
        }
    });
    WdfTestFinishInitializing();
    opener.join();
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
}

TEST_F(Framework, UnloadRunsTheDriversCallbacksInOrder)
{
    Load();
    HANDLE device = Open();
    CloseHandle(device);
    EXPECT_EQ(HylIoUnloadDriver(Driver), STATUS_SUCCESS);
    // Keeps TearDown from unloading the driver a second time.
    Driver = nullptr;
    EXPECT_EQ(WdfTestEvents(),
        (std::vector<std::string>{"DriverCreated", "EvtDriverUnload", "QueueCleanup", "DeviceCleanup", "DriverCleanup"}));
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(Framework, FailedEntryLeavesNothingBehind)
{
    WdfTestOptions.FailAfterDevice = true;
    PDRIVER_OBJECT driver = nullptr;
    EXPECT_EQ(HylIoLoadDriver(u"HylWdfTest", WdfTestDriverEntry, &driver), STATUS_UNSUCCESSFUL);
    // EvtDriverUnload is absent, as a driver whose entry failed is not asked to unload, yet its
    // queue, device and driver objects are still cleaned up.
    EXPECT_EQ(WdfTestEvents(), (std::vector<std::string>{"DriverCreated", "QueueCleanup", "DeviceCleanup", "DriverCleanup"}));
    // FailAfterDevice must be cleared first, or the next load would fail as well.
    WdfTestOptions = {};
    Load(); // the names are free again
}

using FrameworkDeathTest = Framework;

TEST_F(FrameworkDeathTest, RequestCompletedTwiceStopsTheMachine)
{
    // The threadsafe style runs the test afresh in a new process instead of only forking this one,
    // which may have other threads. The child repeats the load and dies; the driver loaded here is
    // left for TearDown.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Load();
    EXPECT_DEATH(
        {
            HANDLE device = Open();
            DWORD bytes = 0;
            DeviceIoControl(device, IOCTL_WDF_COMPLETE_TWICE, nullptr, 0, nullptr, 0, &bytes, nullptr);
        },
        "DRIVER_VIOLATION");
}

} // namespace
