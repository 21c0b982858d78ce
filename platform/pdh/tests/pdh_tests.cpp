/*
 * Checks two things about the performance counter calls: which counter paths a query accepts, with
 * the status for each kind of refusal, and whether the processor time value follows real load.
 * Both tests open a query and add counters to it. The load test then collects twice around a busy
 * spell, because the value is a share of the time between two samples, and reads it as a long and
 * as a double.
 */
#include <pdh.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sched.h>

namespace {

TEST(Pdh, CounterPathsOfTheProcessorObjectOnly)
{
    PDH_HQUERY query = nullptr;
    ASSERT_EQ(PdhOpenQueryA(nullptr, 0, &query), ERROR_SUCCESS);
    // The refused rows fail at one part of the path after another: the instance, the counter, the
    // object, and last a text that is not in path form.
    struct Case {
        const char* path;
        PDH_STATUS status;
    } cases[] = {
        {"\\Processor(0)\\% Processor Time", ERROR_SUCCESS},
        {"\\Processor(_Total)\\% Processor Time", ERROR_SUCCESS},
        {"\\Processor(99999)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
        {"\\Processor(x)\\% Processor Time", PDH_CSTATUS_NO_INSTANCE},
        {"\\Processor(0)\\% Idle Time", PDH_CSTATUS_NO_COUNTER},
        {"\\Memory\\Available Bytes", PDH_CSTATUS_NO_OBJECT},
        {"Processor", PDH_CSTATUS_BAD_COUNTERNAME},
    };
    for (const Case& c : cases) {
        PDH_HCOUNTER counter = nullptr;
        EXPECT_EQ(PdhAddCounterA(query, c.path, 0, &counter), c.status) << c.path;
    }
    EXPECT_EQ(PdhCloseQuery(query), ERROR_SUCCESS);
    // The handle closed above must be refused, and so must the event below, which is a live handle
    // but not a query.
    EXPECT_EQ(PdhCollectQueryData(query), PDH_INVALID_HANDLE);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    PDH_HCOUNTER none = nullptr;
    EXPECT_EQ(PdhAddCounterA(event, "\\Processor(0)\\% Processor Time", 0, &none), PDH_INVALID_HANDLE);
    CloseHandle(event);
}

// A thread that spins on processor 0 makes it busy; a quiet one is not fully busy.
TEST(Pdh, ProcessorTimeIsTheBusyShareBetweenTwoSamples)
{
    PDH_HQUERY query = nullptr;
    PDH_HCOUNTER counter = nullptr;
    ASSERT_EQ(PdhOpenQueryA(nullptr, 0, &query), ERROR_SUCCESS);
    ASSERT_EQ(PdhAddCounterA(query, "\\Processor(0)\\% Processor Time", 0, &counter), ERROR_SUCCESS);
    PDH_FMT_COUNTERVALUE value;
    // Nothing has been collected yet, so the return code and the CStatus field must both say there
    // is no data.
    EXPECT_EQ(PdhGetFormattedCounterValue(counter, PDH_FMT_LONG, nullptr, &value), PDH_INVALID_DATA);
    EXPECT_EQ(value.CStatus, (DWORD)PDH_CSTATUS_INVALID_DATA);

    std::atomic<bool> stop{false};
    // Pinned to processor 0, the one the counter watches, so the load cannot land on another
    // processor.
    std::thread spinner([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        sched_setaffinity(0, sizeof(set), &set);
        while (!stop.load()) {
        }
    });
    ASSERT_EQ(PdhCollectQueryData(query), ERROR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(PdhCollectQueryData(query), ERROR_SUCCESS);
    stop.store(true);
    spinner.join();
    ASSERT_EQ(PdhGetFormattedCounterValue(counter, PDH_FMT_LONG, nullptr, &value), ERROR_SUCCESS);
    EXPECT_EQ(value.CStatus, (DWORD)PDH_CSTATUS_VALID_DATA);
    // The margin below 100 allows for the moments in which the spinner starts or is scheduled out.
    EXPECT_GE(value.longValue, 80);
    EXPECT_LE(value.longValue, 100);
    ASSERT_EQ(PdhGetFormattedCounterValue(counter, PDH_FMT_DOUBLE, nullptr, &value), ERROR_SUCCESS);
    EXPECT_GE(value.doubleValue, 80.0);
    EXPECT_EQ(PdhCloseQuery(query), ERROR_SUCCESS);
}

}
