/*
 * Checks the kernel clocks, events and waits through calls of the wdm.h interface. The timed tests
 * share a fixture that speeds up kernel time, and compare clock readings taken before and after a
 * wait rather than real durations. The event tests mostly poll with a zero time-out, so that each
 * step reads a state without blocking. The last test needs debug builds, as it expects a wait at
 * too high a level to stop the process.
 */
#include <wdm.h>

#include <hyl/kernel.h>

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

namespace {

// One second in the 100-nanosecond units of kernel time.
constexpr LONGLONG Second = 10'000'000;

// A negative time-out counts from now, and a positive one is a point in system time. Relative(5 *
// Second) gives -50,000,000.
LARGE_INTEGER Relative(LONGLONG units)
{
    LARGE_INTEGER t;
    t.QuadPart = -units;
    return t;
}

// Kernel time runs 1000 times faster, so the 5-second time-outs drivers use take 5 ms.
struct FastClock : ::testing::Test {
    void SetUp() override { HylKernelSetTimeScale(1000); }
    // Back to real speed, since tests outside the fixture, such as the wall clock one, count on
    // it.
    void TearDown() override { HylKernelSetTimeScale(1); }
};

TEST_F(FastClock, WaitTimesOutAfterTheKernelTimeGiven)
{
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Read before the wait starts, so the difference covers the whole wait and may exceed the
    // time-out but not fall short of it.
    ULONGLONG before = KeQueryInterruptTime();
    LARGE_INTEGER timeout = Relative(5 * Second);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_GE(KeQueryInterruptTime() - before, (ULONGLONG)(5 * Second));

    LARGE_INTEGER now, deadline;
    KeQuerySystemTimePrecise(&now);
    // The deadline comes from the same precise clock that is read again after the wait, so the two
    // values compare directly.
    deadline.QuadPart = now.QuadPart + 2 * Second; // absolute
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &deadline), STATUS_TIMEOUT);
    KeQuerySystemTimePrecise(&now);
    EXPECT_GE(now.QuadPart, deadline.QuadPart);
}

TEST_F(FastClock, DelayAndClocksAgree)
{
    LARGE_INTEGER start, end, ticksBefore, ticksAfter, frequency;
    KeQuerySystemTime(&start);
    KeQueryTickCount(&ticksBefore);
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    LARGE_INTEGER interval = Relative(3 * Second);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    KeQuerySystemTime(&end);
    KeQueryTickCount(&ticksAfter);
    EXPECT_GE(end.QuadPart - start.QuadPart, 3 * Second);
    // Ticks are whole steps, so the count may miss up to one step of 156,250 units (15.625 ms).
    // With that increment, three seconds are 192 ticks, and 191 still pass.
    EXPECT_GE((ticksAfter.QuadPart - ticksBefore.QuadPart) * KeQueryTimeIncrement(), 3 * Second - 156'250);
    // At 10 MHz one count is one 100-nanosecond unit, which lets the next check compare counter
    // values with Second.
    EXPECT_EQ(frequency.QuadPart, Second);
    EXPECT_GE(KeQueryPerformanceCounter(nullptr).QuadPart - counter.QuadPart, 3 * Second);
    ULONGLONG before = KeQueryInterruptTime();
    // The argument is in microseconds, and the stall follows the time scale too.
    KeStallExecutionProcessor(2'000'000); // two seconds of kernel time
    EXPECT_GE(KeQueryInterruptTime() - before, (ULONGLONG)(2 * Second));
}

TEST(Event, SystemTimeIsTheWallClock)
{
    LARGE_INTEGER now;
    KeQuerySystemTimePrecise(&now);
    // System time starts in 1601 and Unix time in 1970. The constant is the distance between them
    // in 100-nanosecond units, 11,644,473,600 seconds.
    LONGLONG unix = (now.QuadPart - 116'444'736'000'000'000LL) / Second;
    EXPECT_NEAR((double)unix, (double)std::time(nullptr), 5.0);
}

TEST(Event, NotificationReleasesAllSynchronizationOne)
{
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, NotificationEvent, FALSE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, TRUE);
    LARGE_INTEGER poll;
    // A zero time-out never blocks: the wait succeeds if the event is signalled and otherwise
    // returns STATUS_TIMEOUT at once.
    poll.QuadPart = 0;
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    // KeSetEvent returns the state before the call, hence 0 first and 1 when the event is already
    // set.
    EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&notification, IO_NO_INCREMENT, FALSE), 1);
    EXPECT_EQ(KeWaitForSingleObject(&notification, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&notification), 1);
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);

    // This event starts signalled. The first wait takes the signal, so the second one finds
    // nothing.
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
    EXPECT_EQ(KeWaitForSingleObject(&synchronization, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
}

TEST(Event, WaitForMultipleObjects)
{
    KEVENT events[2];
    KeInitializeEvent(&events[0], SynchronizationEvent, FALSE);
    KeInitializeEvent(&events[1], NotificationEvent, TRUE);
    PVOID objects[] = {&events[0], &events[1]};
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    // Only events[1] is signalled, and WaitAny reports the index of the object that ended the
    // wait. WaitAll still lacks events[0] and times out.
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &poll, nullptr),
        STATUS_WAIT_0 + 1);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &poll, nullptr),
        STATUS_TIMEOUT);
    // Supplies the one missing signal. The wait below has no time-out, so it returns only if it
    // notices a set made before or during it.
    std::thread setter([&] { KeSetEvent(&events[0], IO_NO_INCREMENT, FALSE); });
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
        STATUS_SUCCESS);
    setter.join();
    EXPECT_EQ(KeReadStateEvent(&events[0]), 0); // the wait took the synchronization event's signal
}

struct EventDeathTest : ::testing::Test {
    // In this style the child process runs the test again from its start up to the death
    // statement, instead of going on from a fork of a process that may have threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EventDeathTest, TimedWaitAtDispatchLevelStopsTheMachine)
{
#ifdef NDEBUG
    GTEST_SKIP() << "level checks are in debug builds";
#endif
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER poll, timeout = Relative(Second);
    poll.QuadPart = 0;
    // At DISPATCH_LEVEL a poll is allowed because it cannot block, while a wait with a real
    // time-out is not.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    EXPECT_DEATH(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout),
        "IRQL_NOT_LESS_OR_EQUAL: KeWaitForSingleObject called at IRQL 2");
    EXPECT_DEATH(KeDelayExecutionThread(KernelMode, FALSE, &timeout), "IRQL_NOT_LESS_OR_EQUAL");
    // The deaths happened in child processes, so this thread is still at DISPATCH_LEVEL and must
    // come down before later tests run on it.
    KeLowerIrql(old);
}

} // namespace
