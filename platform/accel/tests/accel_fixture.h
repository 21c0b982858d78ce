// Devices added by a test and removed when it ends, and the interface they answer.
#pragma once

#include <hyl/accel.h>

#include <gtest/gtest.h>

#include <vector>

class AccelTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (ULONG device : Added) {
            HylAccelRemoveDevice(device);
        }
    }

    ULONG Add(USHORT Compression, USHORT Asymmetric, USHORT Symmetric)
    {
        HYL_ACCEL_CONFIG config = {Compression, Asymmetric, Symmetric};
        ULONG device = 0;
        EXPECT_EQ(HylAccelAddDevice(&config, &device), STATUS_SUCCESS);
        Added.push_back(device);
        return device;
    }

    ACCEL_SERVICE_HANDLE Handle(ULONG Device, ACCEL_SERVICE_TYPE Type, USHORT Index)
    {
        ACCEL_SERVICE_HANDLE handle = nullptr;
        EXPECT_EQ(HylAccelServiceHandle(Device, Type, Index, &handle), STATUS_SUCCESS);
        return handle;
    }

    ACCEL_INTERFACE Interface(ULONG Device)
    {
        ACCEL_INTERFACE table{};
        EXPECT_EQ(HylAccelQueryInterface(Device, &table), STATUS_SUCCESS);
        return table;
    }

    ULONG64 Calls(ULONG Device, ULONG Entry)
    {
        HYL_ACCEL_DEVICE_STATUS status;
        EXPECT_EQ(HylAccelQueryDevice(Device, &status), STATUS_SUCCESS);
        return status.Calls[Entry];
    }

    std::vector<ULONG> Added;
};
