// The modular arithmetic's surroundings for tests: the access library started over one simulated
// device with one asymmetric instance, the driver's RNG handle open with a fixed seed, and the
// scratch list. The device and library are shared by every test of a suite.
#pragma once

#include <accellib.h>
#include <bcrypt.h>

#include <hyl/accel.h>
#include <hyl/cng_control.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include "mathtest.h"
#include "swprov.h"

class AcceleratedMathTest : public ScratchListTest {
protected:
    static constexpr ULONG ModExpEntry = 39, ModInverseEntry = 40, PrimeTestEntry = 41;
    static constexpr ULONG MathEntries[] = {ModExpEntry, ModInverseEntry, PrimeTestEntry};

    static NTSTATUS LibraryEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
    {
        DriverObject->DriverUnload = [](PDRIVER_OBJECT Driver) { AcceleratorLibraryShutdown(Driver); };
        return AcceleratorLibraryInitialize(DriverObject);
    }

    static void SetUpTestSuite() { StartDevice(HYL_ACCEL_CONFIG{0, 1, 0}); }

    // The suite's device with the instances of the configuration, and the library over it.
    static void StartDevice(HYL_ACCEL_CONFIG Config)
    {
        ASSERT_EQ(HylAccelAddDevice(&Config, &Device), STATUS_SUCCESS);
        ASSERT_EQ(HylIoLoadDriver(u"PymMathTest", LibraryEntry, &Library), STATUS_SUCCESS);
        HylPnpWaitIdle();
    }

    static void TearDownTestSuite()
    {
        EXPECT_EQ(HylIoUnloadDriver(Library), STATUS_SUCCESS);
        EXPECT_EQ(HylAccelRemoveDevice(Device), STATUS_SUCCESS);
        HylPnpWaitIdle();
    }

    void SetUp() override
    {
        ScratchListTest::SetUp();
        for (ULONG entry : MathEntries) {
            HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
        }
        HylCngSetRandomSeed(Seed, sizeof(Seed));
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&PymSoftwareProviders.Rng, BCRYPT_RNG_ALGORITHM, MS_PRIMITIVE_PROVIDER,
                      BCRYPT_PROV_DISPATCH),
            STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (PymSoftwareProviders.Rng != nullptr) {
            BCryptCloseAlgorithmProvider(PymSoftwareProviders.Rng, 0);
            PymSoftwareProviders.Rng = nullptr;
        }
        HylCngSetRandomSeed(nullptr, 0);
        ScratchListTest::TearDown();
    }

    // Every call the device saw of Entry so far.
    static ULONG64 Calls(ULONG Entry)
    {
        HYL_ACCEL_DEVICE_STATUS status = {};
        EXPECT_EQ(HylAccelQueryDevice(Device, &status), STATUS_SUCCESS);
        return status.Calls[Entry];
    }

    static constexpr UCHAR Seed[] = "modular arithmetic on the accelerator";
    static inline ULONG Device = 0;
    static inline PDRIVER_OBJECT Library = nullptr;
};
