// CfHyl loaded into this process's kernel beside simulated accelerators, on a machine folder of
// the test's own; what a test loaded and added goes at its end.
#pragma once

#include <hyl/accel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include "cfhyl.h"
#include "machine_folder.h"

#include <vector>

class CfLoadedDriver : public MachineFolderTest {
protected:
    void TearDown() override
    {
        if (Driver != nullptr) {
            EXPECT_EQ(HylIoUnloadDriver(Driver), STATUS_SUCCESS);
        }
        for (ULONG device : Accelerators) {
            HylAccelSurpriseRemoveDevice(device);
        }
        HylPnpWaitIdle();
        MachineFolderTest::TearDown();
    }

    // A simulated accelerator; its arrival is reported once the PnP manager is idle.
    ULONG AddAccelerator(USHORT Compression)
    {
        HYL_ACCEL_CONFIG config = {Compression, 1, 1};
        ULONG device = 0;
        EXPECT_EQ(HylAccelAddDevice(&config, &device), STATUS_SUCCESS);
        Accelerators.push_back(device);
        HylPnpWaitIdle();
        return device;
    }

    PDRIVER_OBJECT Driver = nullptr;
    std::vector<ULONG> Accelerators;
};
