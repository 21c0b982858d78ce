/*
 * Checks spin locks and fast mutexes for three things: the level they set and restore, the
 * exclusion of other threads, and the stop on misuse. The exclusion tests share one counting
 * helper and pass it a function that wraps each addition in the lock under test. Misuse runs in
 * child processes, so the locks of the test itself stay free between the death statements.
 */
#include <wdm.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct LockDeathTest : ::testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(SpinLock, RaisesToDispatchLevelAndRestores)
{
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    KIRQL held;
    KeAcquireSpinLock(&outer, &held);
    EXPECT_EQ(held, APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&outer, held);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    KeLowerIrql(old);

    // The same two locks, now nested through handles. The outer one raises the level from
    // PASSIVE_LEVEL and keeps that in its handle; the inner one is taken and released without
    // changing the level.
    KLOCK_QUEUE_HANDLE outerHandle, innerHandle;
    KeAcquireInStackQueuedSpinLock(&outer, &outerHandle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&inner, &innerHandle);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&innerHandle);
    KeAcquireSpinLockAtDpcLevel(&inner);
    KeReleaseSpinLockFromDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseInStackQueuedSpinLock(&outerHandle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Threads that add under a lock lose no update.
template <typename Locked>
LONG64 CountUnder(Locked locked)
{
    // Deliberately a plain variable: only the caller's lock protects it. Four threads adding 2000
    // times each give 8000, and two overlapping additions would leave less.
    LONG64 total = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                locked([&] { total = total + 1; });
            }
        });
    }
    // All workers must end before the total is read and goes out of scope.
    for (std::thread& w : workers) {
        w.join();
    }
    return total;
}

TEST(SpinLock, ExcludesOtherThreads)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(CountUnder([&](auto add) {
        // Each acquisition has its own handle on the stack, which must live until the release.
        KLOCK_QUEUE_HANDLE handle;
        KeAcquireInStackQueuedSpinLock(&lock, &handle);
        add();
        KeReleaseInStackQueuedSpinLock(&handle);
    }), 8000);
}

TEST(FastMutex, HeldAtApcLevelAndExcludesOtherThreads)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    // A count of 1 means that the mutex is free; the end of the test checks that it is back at 1.
    EXPECT_EQ(mutex.Count, 1);
    ExAcquireFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL);
    // Tried from a second thread, because the point is exclusion between threads and not a second
    // take by the owner.
    std::thread other([&] { EXPECT_FALSE(ExTryToAcquireFastMutex(&mutex)); });
    other.join();
    ExReleaseFastMutex(&mutex);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    ASSERT_TRUE(ExTryToAcquireFastMutex(&mutex));
    ExReleaseFastMutex(&mutex);

    EXPECT_EQ(CountUnder([&](auto add) {
        ExAcquireFastMutex(&mutex);
        add();
        ExReleaseFastMutex(&mutex);
    }), 8000);
    EXPECT_EQ(mutex.Count, 1);
}

TEST(FastMutex, UnsafeFormInsideACriticalRegion)
{
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    EXPECT_EQ(CountUnder([&](auto add) {
        // The unsafe form leaves the level alone, so the caller must enter a critical region first
        // and leave it only after the release.
        KeEnterCriticalRegion();
        ExAcquireFastMutexUnsafe(&mutex);
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        add();
        ExReleaseFastMutexUnsafe(&mutex);
        KeLeaveCriticalRegion();
    }), 8000);
}

TEST_F(LockDeathTest, MisuseStopsTheMachine)
{
#ifdef NDEBUG
    GTEST_SKIP() << "level checks are in debug builds";
#endif
    FAST_MUTEX mutex;
    ExInitializeFastMutex(&mutex);
    EXPECT_DEATH(
        {
            KeRaiseIrqlToDpcLevel();
            ExAcquireFastMutex(&mutex);
        },
        "IRQL_NOT_LESS_OR_EQUAL: ExAcquireFastMutex called at IRQL 2");
    EXPECT_DEATH(ExAcquireFastMutexUnsafe(&mutex), "outside a critical region");
    EXPECT_DEATH(
        {
            ExAcquireFastMutex(&mutex);
            ExAcquireFastMutex(&mutex);
        },
        "which the thread holds");
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_DEATH(KeAcquireSpinLockAtDpcLevel(&lock), "IRQL_NOT_GREATER_OR_EQUAL");
    // The second acquire passes the level check, as DISPATCH_LEVEL is allowed there. It then finds
    // its own token in the lock word and stops rather than spinning forever.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            KeAcquireSpinLock(&lock, &old);
        },
        "SPIN_LOCK_ALREADY_OWNED");
}

} // namespace
