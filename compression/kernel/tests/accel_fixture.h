// Simulated accelerator devices with instance records of the access library made by hand, as
// the library lists them, and CfHyl's instance list installed.
#pragma once

#include <gtest/gtest.h>

#include <hyl/accel.h>
#include <hyl/kernel.h>

#include <zlib.h>

#include <deque>
#include <thread>
#include <vector>

#include "cfhyl.h"

// One zlib stream of the data's kind (raw deflate, zlib, gzip by Window), whole.
inline std::vector<UCHAR> Deflate(int Window, const UCHAR* Data, size_t Length, int Level = 6)
{
    z_stream stream = {};
    EXPECT_EQ(deflateInit2(&stream, Level, Z_DEFLATED, Window, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<UCHAR> out(deflateBound(&stream, (uLong)Length));
    stream.next_in = const_cast<UCHAR*>(Data);
    stream.avail_in = (uInt)Length;
    stream.next_out = out.data();
    stream.avail_out = (uInt)out.size();
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// One stream of zlib's kind (raw deflate, zlib or gzip by Window) from the front of Input: the
// bytes it read, or 0 when it does not decode to its end.
inline size_t Inflate(int Window, const UCHAR* Input, size_t Length, std::vector<UCHAR>& Output)
{
    z_stream stream = {};
    if (inflateInit2(&stream, Window) != Z_OK) {
        return 0;
    }
    std::vector<UCHAR> piece(1 << 20);
    stream.next_in = const_cast<UCHAR*>(Input);
    stream.avail_in = (uInt)Length;
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = piece.data();
        stream.avail_out = (uInt)piece.size();
        status = inflate(&stream, Z_NO_FLUSH);
        Output.insert(Output.end(), piece.data(), piece.data() + (piece.size() - stream.avail_out));
    }
    size_t read = status == Z_STREAM_END ? stream.total_in : 0;
    inflateEnd(&stream);
    return read;
}

// A set-up record as the session library sends it.
inline CfSetupBuffer SetupRecord(INT SetupCode, ULONG ChunkSize, ULONG MaxJobs)
{
    CfSetupBuffer setup = {};
    setup.sessionIndex = CF_NO_SESSION;
    setup.CfSetupCode = SetupCode;
    setup.params.level = 1;
    setup.params.hwBufferSize = ChunkSize;
    setup.params.maxJobs = MaxJobs;
    setup.params.crc64.config.polynomial = 0x42F0E1EBA9EA3693ULL;
    return setup;
}

class CfAccelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitializeListHead(&AcceleratorLibrary.InstanceList);
        ExInitializeFastMutex(&AcceleratorLibrary.InstanceListMutex);
        ASSERT_EQ(ExInitializeLookasideListEx(&AcceleratorLibrary.CookieList, NULL, NULL, NonPagedPoolNx, 0,
                      ACCEL_COOKIE_SIZE, ACCEL_COOKIE_TAG, 0),
            STATUS_SUCCESS);
        ASSERT_EQ(CfInstallInstanceHook(), 0);
        // Arrivals find the pool started and empty, as after a fill stopped short: filling it
        // costs 24,528 contiguous blocks, so only the tests of the pool do.
        CfPool.state = CfPoolFilling;
        ExInitializeFastMutex(&CfPool.mutex);
    }

    void TearDown() override
    {
        // Sessions go first, as at unload; records still adopted go as a stop would take them.
        for (ULONG i = 0; i < CF_SESSION_COUNT; i++) {
            if (CfSessionLookup((INT)i) != NULL) {
                CfSessionDestroyIndex(i);
            }
        }
        while (!IsListEmpty(&CfInstances.head)) {
            CfInstance* record = CONTAINING_RECORD(CfInstances.head.Flink, CfInstance, listEntry);
            CfOnInstanceEvent(record->instance, record, AccelInstanceStopping);
        }
        // A new driver load starts with an empty pool and the default setting.
        CfPoolFree();
        RtlZeroMemory(&CfPool, sizeof(CfPool));
        CfPreAllocatedMemorySessions = -1;
        ExDeleteLookasideListEx(&AcceleratorLibrary.CookieList);
        InitializeListHead(&AcceleratorLibrary.InstanceList);
        AcceleratorInstanceAddedHook = {};
        for (ULONG device : Simulated) {
            HylAccelRemoveDevice(device);
        }
    }

    // A simulated device with its record as the library keeps it.
    PACCEL_DEVICE_RECORD NewDevice(USHORT Compression, ULONG* Simulator = nullptr)
    {
        HYL_ACCEL_CONFIG config = {Compression, 1, 1};
        ULONG number = 0;
        EXPECT_EQ(HylAccelAddDevice(&config, &number), STATUS_SUCCESS);
        Simulated.push_back(number);
        ACCEL_DEVICE_RECORD& device = Devices.emplace_back();
        RtlZeroMemory(&device, sizeof(device));
        EXPECT_EQ(HylAccelQueryInterface(number, &device.Interface), STATUS_SUCCESS);
        device.Availability = AccelAvailabilityNormal;
        Numbers.push_back(number);
        if (Simulator != nullptr) {
            *Simulator = number;
        }
        return &device;
    }

    ULONG SimulatorOf(PACCEL_DEVICE_RECORD Device)
    {
        for (size_t i = 0; i < Devices.size(); i++) {
            if (&Devices[i] == Device) {
                return Numbers[i];
            }
        }
        ADD_FAILURE() << "no such device";
        return 0;
    }

    // A live instance at the head of the library's list, on the device's compression
    // instance Index.
    PACCEL_INSTANCE_RECORD NewInstance(PACCEL_DEVICE_RECORD Device, USHORT Index = 0)
    {
        ACCEL_INSTANCE_RECORD& instance = Instances.emplace_back();
        RtlZeroMemory(&instance, sizeof(instance));
        ULONG number = SimulatorOf(Device);
        EXPECT_EQ(HylAccelServiceHandle(number, AccelServiceCompression, Index, &instance.CompressionHandle),
            STATUS_SUCCESS);
        instance.Device = Device;
        instance.Magic = ACCEL_INSTANCE_MAGIC;
        InsertHeadList(&AcceleratorLibrary.InstanceList, &instance.ListEntry);
        return &instance;
    }

    // The library's suspension: the event, then the magic cleared.
    static void Suspend(PACCEL_INSTANCE_RECORD Instance)
    {
        Instance->Device->Availability = AccelAvailabilitySuspended;
        if (Instance->AcceleratorInstanceCallback != NULL) {
            Instance->AcceleratorInstanceCallback(Instance, Instance->AcceleratorInstanceContext,
                AccelInstanceSuspended);
        }
        Instance->Magic = 0;
    }

    // The library's stop: the event while the instance is still listed, then unlinked.
    static void Stop(PACCEL_INSTANCE_RECORD Instance)
    {
        if (Instance->AcceleratorInstanceCallback != NULL) {
            Instance->AcceleratorInstanceCallback(Instance, Instance->AcceleratorInstanceContext,
                AccelInstanceStopping);
        }
        RemoveEntryList(&Instance->ListEntry);
        InitializeListHead(&Instance->ListEntry);
    }

    // The library's start: linked, then the added-instance hook.
    PACCEL_INSTANCE_RECORD Arrive(PACCEL_DEVICE_RECORD Device, USHORT Index = 0)
    {
        PACCEL_INSTANCE_RECORD instance = NewInstance(Device, Index);
        if (AcceleratorInstanceAddedHook.Callback != NULL) {
            AcceleratorInstanceAddedHook.Callback(instance, AcceleratorInstanceAddedHook.Context, AccelInstanceAdded);
        }
        return instance;
    }

    // Returns once no record is listed: a stop unlinks its record before it drains.
    static void WaitUntilNoneListed()
    {
        while (true) {
            ExAcquireFastMutex(&CfInstances.mutex);
            LONG count = CfInstances.count;
            ExReleaseFastMutex(&CfInstances.mutex);
            if (count == 0) {
                return;
            }
            std::this_thread::yield();
        }
    }

    static CfInstance* Adopted(PACCEL_INSTANCE_RECORD Instance)
    {
        for (PLIST_ENTRY entry = CfInstances.head.Flink; entry != &CfInstances.head; entry = entry->Flink) {
            CfInstance* record = CONTAINING_RECORD(entry, CfInstance, listEntry);
            if (record->instance == Instance) {
                return record;
            }
        }
        return nullptr;
    }

    static ULONG64 Calls(ULONG Simulator, ULONG Entry)
    {
        HYL_ACCEL_DEVICE_STATUS status;
        EXPECT_EQ(HylAccelQueryDevice(Simulator, &status), STATUS_SUCCESS);
        return status.Calls[Entry];
    }

    static CfSetupBuffer Setup(INT SetupCode, ULONG ChunkSize, ULONG MaxJobs = 32)
    {
        return SetupRecord(SetupCode, ChunkSize, MaxJobs);
    }

    static HYL_POOL_TAG_USAGE Usage(ULONG Tag)
    {
        HYL_POOL_TAG_USAGE usage = {};
        HylPoolQueryTag(Tag, &usage);
        return usage;
    }

    std::deque<ACCEL_DEVICE_RECORD> Devices;
    std::deque<ACCEL_INSTANCE_RECORD> Instances;
    std::vector<ULONG> Numbers;
    std::vector<ULONG> Simulated;
};
