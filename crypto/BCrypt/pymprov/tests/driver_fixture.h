// PYMProv loaded into this process's kernel by its own entry, opened from user mode as one or
// two processes.
#pragma once

#include <windows.h>

#include <hyl/kernel.h>
#include <hyl/kio.h>

#include <pymprotocol.h>

#include "machine_folder.h"

// The tests link the driver's entry into their own program, so its plain C name can be handed to
// HylIoLoadDriver.
extern "C" DRIVER_INITIALIZE DriverEntry;

// Ids of the simulated callers. The upper 32 bits of a handle are the id of the process that holds
// it, so the two must differ.
constexpr ULONG ProcessA = 4100;
constexpr ULONG ProcessB = 4200;

class Driver : public MachineFolderTest {
protected:
    void SetUp() override
    {
        MachineFolderTest::SetUp();
        // The device path opens only while the driver is loaded, so Open comes after this. A
        // failed load ends SetUp here and leaves DeviceA invalid, which TearDown skips.
        ASSERT_EQ(HylIoLoadDriver(u"pymprovuser", DriverEntry, &driver_), STATUS_SUCCESS);
        DeviceA = Open(ProcessA, &transportA_);
    }

    void TearDown() override
    {
        for (HANDLE device : {DeviceA, DeviceB}) {
            if (device != INVALID_HANDLE_VALUE) {
                CloseHandle(device);
            }
        }
        // Open leaves its last transport set as the current one, so it is unset before the
        // transports are deleted.
        HylWin32SetKernelTransport(nullptr);
        for (HYL_KERNEL_TRANSPORT* transport : {transportA_, transportB_}) {
            if (transport != nullptr) {
                HylInProcessTransportDelete(transport);
            }
        }
        EXPECT_EQ(HylIoUnloadDriver(driver_), STATUS_SUCCESS);
        MachineFolderTest::TearDown();
    }

    // Opens the control device as the given process.
    static HANDLE Open(ULONG ProcessId, HYL_KERNEL_TRANSPORT** Transport)
    {
        *Transport = HylInProcessTransportCreate((HANDLE)(ULONG_PTR)ProcessId);
        // CreateFileW reaches the driver through this transport, which makes the open count as
        // ProcessId's. The device keeps that process even after another transport is set.
        HylWin32SetKernelTransport(*Transport);
        HANDLE device = CreateFileW(PYM_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(device, INVALID_HANDLE_VALUE);
        return device;
    }

    void OpenProcessB() { DeviceB = Open(ProcessB, &transportB_); }
    // DeviceA is marked invalid so that TearDown does not close it twice; transportA_ stays set,
    // because TearDown still has to delete it.
    void ExitProcessA()
    {
        CloseHandle(DeviceA);
        DeviceA = INVALID_HANDLE_VALUE;
        HylInProcessTransportExit(transportA_);
    }

    // Sends one control request; the DWORD result is the Win32 error, 0 for success.
    static DWORD Control(HANDLE Device, ULONG Code, void* Input, ULONG InputLength, void* Output, ULONG OutputLength,
        DWORD* Bytes)
    {
        *Bytes = 0xFFFF;
        // The count starts at 0xFFFF, so a 0 that a test reads was written by the call. The error
        // is read at once, before another call can replace it.
        return DeviceIoControl(Device, Code, Input, InputLength, Output, OutputLength, Bytes, nullptr)
            ? 0
            : GetLastError();
    }

    HANDLE DeviceA = INVALID_HANDLE_VALUE;
    HANDLE DeviceB = INVALID_HANDLE_VALUE;

private:
    PDRIVER_OBJECT driver_ = nullptr;
    HYL_KERNEL_TRANSPORT* transportA_ = nullptr;
    HYL_KERNEL_TRANSPORT* transportB_ = nullptr;
};
