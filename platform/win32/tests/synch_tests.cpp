/*
 * Checks slim reader/writer locks and critical sections, first by single calls that probe their
 * rules and then by contended loops over plain, non-atomic data, where a lost update or a
 * half-made change would show in the final values. The contended loops go through one helper that
 * joins its threads before it returns, so the totals are read when no worker can still write. The
 * death tests expect a release by a thread that holds nothing to end the process with a message.
 */
#include <winbase.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr int Threads = 8;
constexpr int Rounds = 20000;

template <typename F>
void RunThreads(int Count, F Body)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < Count; i++) {
        // Each thread gets its own copy of Body, but a lambda that captures by reference still
        // shares the caller's variables, which the joins below keep alive long enough.
        threads.emplace_back(Body, i);
    }
    for (auto& t : threads) {
        t.join();
    }
}

TEST(SrwLock, ExclusiveCountsExactly)
{
    SRWLOCK lock = SRWLOCK_INIT;
    long counter = 0;
    RunThreads(Threads, [&](int) {
        for (int i = 0; i < Rounds; i++) {
            AcquireSRWLockExclusive(&lock);
            counter++;
            ReleaseSRWLockExclusive(&lock);
        }
    });
    EXPECT_EQ(counter, (long)Threads * Rounds);
    EXPECT_EQ(lock.Ptr, nullptr);
}

TEST(SrwLock, ReadersShareWritersExclude)
{
    SRWLOCK lock;
    InitializeSRWLock(&lock);
    AcquireSRWLockShared(&lock);
    EXPECT_TRUE(TryAcquireSRWLockShared(&lock));
    EXPECT_FALSE(TryAcquireSRWLockExclusive(&lock));
    // Two shared holds were taken, so it takes two releases before the exclusive try can succeed.
    ReleaseSRWLockShared(&lock);
    ReleaseSRWLockShared(&lock);
    EXPECT_TRUE(TryAcquireSRWLockExclusive(&lock));
    EXPECT_FALSE(TryAcquireSRWLockShared(&lock));
    ReleaseSRWLockExclusive(&lock);

    // Writers move two values together; readers must never see them apart.
    long a = 0, b = 0;
    bool torn = false;
    RunThreads(Threads, [&](int index) {
        for (int i = 0; i < Rounds / 4; i++) {
            if (index % 2) {
                AcquireSRWLockExclusive(&lock);
                a++;
                b++;
                ReleaseSRWLockExclusive(&lock);
            } else {
                AcquireSRWLockShared(&lock);
                // The comparison is made under the shared lock but acted on after its release:
                // asking for the exclusive lock while still holding the shared one would deadlock.
                bool apart = a != b;
                ReleaseSRWLockShared(&lock);
                if (apart) {
                    AcquireSRWLockExclusive(&lock);
                    torn = true;
                    ReleaseSRWLockExclusive(&lock);
                }
            }
        }
    });
    EXPECT_FALSE(torn);
    // Only odd indexes write: 4 of the 8 threads, 5000 rounds each, make 20000.
    EXPECT_EQ(a, (long)(Threads / 2) * (Rounds / 4));
}

TEST(SrwLockDeathTest, ReleaseWithoutAcquireFails)
{
    SRWLOCK lock = SRWLOCK_INIT;
    EXPECT_DEATH(ReleaseSRWLockExclusive(&lock), "not held exclusively");
}

TEST(CriticalSection, ReentrantAndExclusive)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EnterCriticalSection(&section);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    EXPECT_EQ(section.RecursionCount, 3);
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    BOOL otherGotIt = TRUE;
    // The try has to come from another thread, since the owner's own try would succeed by
    // recursion. One of the three entries is still held here.
    std::thread([&] { otherGotIt = TryEnterCriticalSection(&section); }).join();
    EXPECT_FALSE(otherGotIt);
    LeaveCriticalSection(&section);
    std::thread([&] {
        otherGotIt = TryEnterCriticalSection(&section);
        LeaveCriticalSection(&section);
    }).join();
    EXPECT_TRUE(otherGotIt);

    long counter = 0;
    RunThreads(Threads, [&](int) {
        for (int i = 0; i < Rounds; i++) {
            EnterCriticalSection(&section);
            // The second entry makes the first leave an inner one, which must not let another
            // thread in.
            EnterCriticalSection(&section);
            counter++;
            LeaveCriticalSection(&section);
            LeaveCriticalSection(&section);
        }
    });
    EXPECT_EQ(counter, (long)Threads * Rounds);
    DeleteCriticalSection(&section);
}

TEST(CriticalSectionDeathTest, LeaveWithoutOwnershipFails)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EXPECT_DEATH(LeaveCriticalSection(&section), "does not own");
}

} // namespace
