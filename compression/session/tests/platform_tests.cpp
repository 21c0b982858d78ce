/*
 * Exercises the platform layer directly: zero-filled allocation, bounded copy, 16-bit counters and
 * the lock. The tests share no fixture or state. Where the kernel-mode and user-mode builds
 * differ, in the copy of an oversized source and in the lock size, _KERNEL_MODE selects the
 * expectation.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(PlatformLayer, AllocationIsZeroFilled)
{
    EXPECT_EQ(osAlloc(0), nullptr);
    UINT8* block = static_cast<UINT8*>(osAlloc(100));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 100; i++) {
        EXPECT_EQ(block[i], 0);
    }
    osFree(block);
    osFree(NULL);
}

// When the source is too long for the destination, the kernel-mode build copies what fits and
// reports 0, here the first four of eight bytes, while the user-mode build zeroes the destination
// and returns 34.
TEST(PlatformLayer, BoundedCopy)
{
    const UINT8 source[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
    UINT8 small[4] = { 9, 9, 9, 9 };
#ifdef _KERNEL_MODE
    EXPECT_EQ(osCopyBounded(small, sizeof(small), source, sizeof(source)), 0);
    const UINT8 expected[4] = { 1, 2, 3, 4 };
#else
    EXPECT_EQ(osCopyBounded(small, sizeof(small), source, sizeof(source)), 34);
    const UINT8 expected[4] = { 0, 0, 0, 0 };
#endif
    EXPECT_EQ(std::memcmp(small, expected, sizeof(small)), 0);

    UINT8 large[16] = {};
    EXPECT_EQ(osCopyBounded(large, sizeof(large), source, sizeof(source)), 0);
    EXPECT_EQ(std::memcmp(large, source, sizeof(source)), 0);
    EXPECT_EQ(large[8], 0);

    UINT8 untouched[4] = { 9, 9, 9, 9 };
    // Null pointers and zero sizes are refused without writing, so the 9 survives.
    EXPECT_EQ(osCopyBounded(NULL, 4, source, 4), 22);
    EXPECT_EQ(osCopyBounded(untouched, 4, NULL, 4), 22);
    EXPECT_EQ(osCopyBounded(untouched, 0, source, 4), 22);
    EXPECT_EQ(osCopyBounded(untouched, 4, source, 0), 22);
    EXPECT_EQ(untouched[0], 9);
}

// At a limit the step fails and leaves the value alone instead of wrapping: 0x7FFE goes to 0x7FFF
// once, then stays there.
TEST(PlatformLayer, SixteenBitCountersStopAtTheirLimits)
{
    INT16 counter = 0x7FFE;
    EXPECT_EQ(atomicIncrement16(&counter), 0);
    EXPECT_EQ(counter, 0x7FFF);
    EXPECT_EQ(atomicIncrement16(&counter), HZ_FAILED);
    EXPECT_EQ(counter, 0x7FFF);
    EXPECT_EQ(atomicRead16(&counter), 0x7FFF);

    counter = -0x7FFF;
    EXPECT_EQ(atomicDecrement16(&counter), 0);
    EXPECT_EQ(counter, -0x8000);
    EXPECT_EQ(atomicDecrement16(&counter), HZ_FAILED);
    EXPECT_EQ(counter, -0x8000);

    EXPECT_EQ(atomicIncrement16(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(atomicDecrement16(NULL), HZ_BAD_PARAMETER);
    // A null counter reads as one that is full.
    EXPECT_EQ(atomicRead16(NULL), 0x7FFF);
}

TEST(PlatformLayer, LockExcludesAndIgnoresNull)
{
    osLockInit(NULL);
    osLockAcquire(NULL);
    osLockRelease(NULL);
    HzLock* lock = static_cast<HzLock*>(osAlloc(sizeof(HzLock)));
    osLockInit(lock);
    // A plain long, so the lock alone prevents lost updates: 4 threads times 2000 rounds must give
    // exactly 8000.
    long total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([lock, &total] {
            for (int i = 0; i < 2000; i++) {
                osLockAcquire(lock);
                total++;
                osLockRelease(lock);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(total, 8000);
    osFree(lock);
}

TEST(PlatformLayer, LockSizeOfTheBuild)
{
#ifdef _KERNEL_MODE
    EXPECT_EQ(sizeof(HzLock), 56u);
#else
    EXPECT_EQ(sizeof(HzLock), 8u);
#endif
}

} // namespace
