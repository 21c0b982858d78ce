// Instance tracking over the simulated accelerator: adoption, the least-loaded pick, and
// letting go of suspended and stopped instances.
#include "accel_fixture.h"

#include <atomic>
#include <thread>

namespace {

using CfInstances_ = CfAccelTest;

// Three arrivals meet three outcomes: a failed query, a query that reports a non-zero ID, and a
// good one. Only the last may leave a record, a callback and a context behind.
TEST_F(CfInstances_, AdoptsOnlyASuccessfulQueryWithIdZero)
{
    ULONG simulator = 0;
    PACCEL_DEVICE_RECORD device = NewDevice(4, &simulator);
    ASSERT_EQ(HylAccelSetInstanceId(simulator, AccelServiceCompression, 1, 3), STATUS_SUCCESS);
    // The fault is good for one call, so the order of the arrivals matters: instance 0 uses it up,
    // instance 1 answers with ID 3, and instance 2 meets neither obstacle.
    ASSERT_EQ(HylAccelSetFault(simulator, 70, ACCEL_STATUS_FAIL, 1), STATUS_SUCCESS);
    PACCEL_INSTANCE_RECORD failedQuery = Arrive(device, 0);
    PACCEL_INSTANCE_RECORD setAside = Arrive(device, 1);
    PACCEL_INSTANCE_RECORD adopted = Arrive(device, 2);
    EXPECT_EQ(Adopted(failedQuery), nullptr);
    EXPECT_EQ(Adopted(setAside), nullptr);
    EXPECT_EQ(failedQuery->AcceleratorInstanceCallback, nullptr);
    CfInstance* record = Adopted(adopted);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(CfInstances.count, 1);
    EXPECT_EQ(adopted->AcceleratorInstanceCallback, CfOnInstanceEvent);
    EXPECT_EQ(adopted->AcceleratorInstanceContext, record);
    EXPECT_EQ(Usage(CF_INSTANCE_TAG).BlocksInUse, 1u);
    // The query's scratch block is given back on all three paths, while the one adopted record
    // stays allocated.
    EXPECT_EQ(Usage(CF_INFO_TAG).BlocksInUse, 0u);

    // Only the added event adopts.
    PACCEL_INSTANCE_RECORD other = NewInstance(device, 3);
    // The handler is called directly with other events. Instance 3 has no ID set and the fault is
    // spent, so the event alone keeps it out.
    CfOnInstanceAdded(other, NULL, AccelInstanceSuspended);
    CfOnInstanceAdded(other, NULL, AccelInstanceStopping);
    EXPECT_EQ(Adopted(other), nullptr);
    EXPECT_EQ(CfInstances.count, 1);
}

TEST_F(CfInstances_, NoMemoryMeansNoAdoptionAndNothingLeft)
{
    PACCEL_DEVICE_RECORD device = NewDevice(2);
    // Each injection fails a single allocation of its tag. The first arrival stops at the scratch
    // block; the second gets past that and stops at the record, so it must also give its scratch
    // block back.
    HylPoolInjectFailure(CF_INFO_TAG, 0, 1);
    PACCEL_INSTANCE_RECORD noScratch = Arrive(device, 0);
    HylPoolInjectFailure(CF_INSTANCE_TAG, 0, 1);
    PACCEL_INSTANCE_RECORD noRecord = Arrive(device, 1);
    HylPoolClearFailure();
    EXPECT_EQ(Adopted(noScratch), nullptr);
    EXPECT_EQ(Adopted(noRecord), nullptr);
    EXPECT_EQ(Usage(CF_INFO_TAG).BlocksInUse, 0u);
    EXPECT_EQ(Usage(CF_INSTANCE_TAG).BlocksInUse, 0u);
    EXPECT_EQ(CfInstances.count, 0);
}

TEST_F(CfInstances_, PickTakesTheFirstIdleElseTheStrictlyLeastLoaded)
{
    PACCEL_DEVICE_RECORD device = NewDevice(3);
    CfInstance* oldest = Adopted(Arrive(device, 0));
    CfInstance* middle = Adopted(Arrive(device, 1));
    CfInstance* newest = Adopted(Arrive(device, 2));
    struct Case {
        const char* Name;
        LONG Oldest, Middle, Newest;
        CfInstance** Picked;
    };
    // The expected picks fit a walk from the newest record to the oldest that stops at an idle one
    // and otherwise replaces its choice only for a strictly lower count. With 3, 2 and 4 it meets
    // 4, takes 2 instead, and passes over 3. The bound starts at 99999, so a count of 99999 does
    // not beat it.
    const Case cases[] = {
        {"all idle: the newest", 0, 0, 0, &newest},
        {"the first idle one", 0, 1, 2, &oldest},
        {"3, 2 and 4: the one with 2", 3, 2, 4, &middle},
        {"equal counts: nearer the head", 5, 5, 5, &newest},
        {"99999 or more is never taken", 99999, 100000, 99999, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        oldest->requestsInFlight = c.Oldest;
        middle->requestsInFlight = c.Middle;
        newest->requestsInFlight = c.Newest;
        CfInstance* picked = CfInstancePickLeastLoaded();
        if (c.Picked == nullptr) {
            EXPECT_EQ(picked, nullptr);
            continue;
        }
        ASSERT_EQ(picked, *c.Picked);
        LONG before = picked == oldest ? c.Oldest : picked == middle ? c.Middle : c.Newest;
        // Picking also counts the request, so each successful pick must be paired with one
        // CfInstanceRelease.
        EXPECT_EQ(picked->requestsInFlight, before + 1);
        CfInstanceRelease(picked);
        EXPECT_EQ(picked->requestsInFlight, before);
    }
    // These counts were set by hand and no request will release them. A stop waits for the count
    // to drain, so they must be back at zero before the instances go.
    for (CfInstance* record : {oldest, middle, newest}) {
        record->requestsInFlight = 0;
    }
}

TEST_F(CfInstances_, SuspendedInstanceStaysListedButIsNeverPicked)
{
    PACCEL_DEVICE_RECORD device = NewDevice(2);
    PACCEL_INSTANCE_RECORD first = Arrive(device, 0);
    PACCEL_INSTANCE_RECORD second = Arrive(device, 1);
    Suspend(second);
    CfInstance* marked = Adopted(second);
    ASSERT_NE(marked, nullptr);
    EXPECT_EQ(marked->goingAway, 1);
    EXPECT_EQ(CfInstances.count, 2);
    // The picks are not released, so the first instance climbs to 3 while the suspended one stays
    // at 0. By load alone the suspended one would win each time; only its mark keeps it out.
    for (int i = 0; i < 3; i++) {
        CfInstance* picked = CfInstancePickLeastLoaded();
        EXPECT_EQ(picked, Adopted(first));
    }
    // Stands in for the three releases the loop left out.
    Adopted(first)->requestsInFlight = 0;
    Stop(second);
    EXPECT_EQ(Adopted(second), nullptr);
    EXPECT_EQ(CfInstances.count, 1);
    EXPECT_EQ(Usage(CF_INSTANCE_TAG).BlocksInUse, 1u);
    Suspend(first);
    // The list still holds one record here, but it is suspended, so the pick finds nothing.
    EXPECT_EQ(CfInstancePickLeastLoaded(), nullptr);
}

TEST_F(CfInstances_, StopWaitsForTheRequestsInFlightThenLetsGo)
{
    PACCEL_INSTANCE_RECORD instance = Arrive(NewDevice(1));
    // This pick is the request in flight that holds the stop in its drain.
    CfInstance* record = CfInstancePickLeastLoaded();
    ASSERT_EQ(record, Adopted(instance));
    std::atomic<bool> stopped = false;
    std::thread stop([&] {
        Stop(instance);
        stopped = true;
    });
    // The record leaves the list at once, and is not picked again.
    WaitUntilNoneListed();
    EXPECT_EQ(CfInstancePickLeastLoaded(), nullptr);
    // The request is still held, so the stop cannot have finished and the record may still be
    // read.
    EXPECT_FALSE(stopped);
    EXPECT_EQ(record->goingAway, 1);
    // Once the last request is released the stopping thread may free the record at any moment, so
    // nothing below touches it.
    CfInstanceRelease(record);
    stop.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(Usage(CF_INSTANCE_TAG).BlocksInUse, 0u);
}

// Instances arrive, are suspended and stop while other threads pick: the list and the marks
// the pick reads change only under its mutex (the thread sanitizer's build watches this).
TEST_F(CfInstances_, PicksBesideArrivalsSuspensionsAndStops)
{
    const USHORT count = 8;
    PACCEL_DEVICE_RECORD device = NewDevice(count);
    std::vector<PACCEL_INSTANCE_RECORD> instances;
    // The instances are all made before the threads start, so the threads contend only over
    // adoption, marks and removal.
    for (USHORT i = 0; i < count; i++) {
        instances.push_back(NewInstance(device, i));
    }
    std::atomic<bool> done = false;
    std::thread changes([&] {
        for (PACCEL_INSTANCE_RECORD instance : instances) {
            CfOnInstanceAdded(instance, NULL, AccelInstanceAdded);
            Suspend(instance);
            Stop(instance);
        }
        done = true;
    });
    std::atomic<ULONG> picked = 0;
    auto pick = [&] {
        while (!done) {
            CfInstance* record = CfInstancePickLeastLoaded();
            if (record != nullptr) {
                picked++;
                // A pick can land just before its instance stops, and the stop then waits for this
                // release. Without it the changing thread would never finish.
                CfInstanceRelease(record);
            }
        }
    };
    std::thread first(pick), second(pick);
    changes.join();
    first.join();
    second.join();
    EXPECT_EQ(CfInstances.count, 0);
    EXPECT_EQ(Usage(CF_INSTANCE_TAG).BlocksInUse, 0u);
}

TEST_F(CfInstances_, EventsForOtherRecordsAreIgnored)
{
    PACCEL_DEVICE_RECORD device = NewDevice(2);
    PACCEL_INSTANCE_RECORD first = Arrive(device, 0);
    PACCEL_INSTANCE_RECORD second = Arrive(device, 1);
    CfInstance* record = Adopted(first);
    // Three mismatches follow: no context, the record of another instance, and a record that names
    // the right instance but is not in the list. Each must leave the marks and the list as they
    // were.
    CfOnInstanceEvent(first, NULL, AccelInstanceStopping);
    CfOnInstanceEvent(second, record, AccelInstanceStopping);
    CfInstance unlinked = {};
    unlinked.instance = first;
    CfOnInstanceEvent(first, &unlinked, AccelInstanceStopping);
    EXPECT_EQ(unlinked.goingAway, 0);
    EXPECT_EQ(record->goingAway, 0);
    EXPECT_EQ(CfInstances.count, 2);
}

}  // namespace
