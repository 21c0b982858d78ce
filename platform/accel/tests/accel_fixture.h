// Devices added by a test and removed when it ends, the interface they answer, and numbers as
// the entries take them.
#pragma once

#include <hyl/accel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

typedef std::vector<UCHAR> Bytes;

inline Bytes FromHex(const std::string& Text)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < Text.size(); i += 2) {
        bytes.push_back((UCHAR)std::stoul(Text.substr(i, 2), nullptr, 16));
    }
    return bytes;
}

inline ACCEL_FLAT_BUFFER Flat(Bytes& Data)
{
    return ACCEL_FLAT_BUFFER{(ULONG)Data.size(), Data.data()};
}

// The simulator as a test found it: the first device added loads \Driver\HylAccel, and the test
// whose device loaded it unloads it at its end, so that the next test may load it again.
class AccelLoading {
public:
    NTSTATUS Add(const HYL_ACCEL_CONFIG& Config, PULONG Device)
    {
        bool before = HylAccelDriverObject() != nullptr;
        NTSTATUS status = HylAccelAddDevice(&Config, Device);
        Loaded = Loaded || (!before && HylAccelDriverObject() != nullptr);
        return status;
    }

    // The devices still present go with the driver.
    void Unload()
    {
        if (Loaded) {
            HylPnpWaitIdle();
            EXPECT_EQ(HylIoUnloadDriver(HylAccelDriverObject()), STATUS_SUCCESS);
            Loaded = false;
        }
    }

private:
    bool Loaded = false;
};

class AccelTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        for (ULONG device : Added) {
            HylAccelRemoveDevice(device);
        }
        Loading.Unload();
    }

    ULONG Add(USHORT Compression, USHORT Asymmetric, USHORT Symmetric)
    {
        HYL_ACCEL_CONFIG config = {Compression, Asymmetric, Symmetric};
        ULONG device = 0;
        EXPECT_EQ(Loading.Add(config, &device), STATUS_SUCCESS);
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
    AccelLoading Loading;
};
