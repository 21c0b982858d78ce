// The zeroing pool allocator: tag, zero fill, size 0 and exhausted pool.
#include <gtest/gtest.h>

#include <hyl/kernel.h>

#include "pymprov.h"

namespace {

// Checks the allocator by the bytes it returns and by the pool's own counters. TagUsage takes a
// new snapshot for PYM_POOL_TAG on each call, and the tests compare snapshots from before and
// after.
HYL_POOL_TAG_USAGE TagUsage()
{
    HYL_POOL_TAG_USAGE usage;
    HylPoolQueryTag(PYM_POOL_TAG, &usage);
    return usage;
}

TEST(PoolAllocateZeroed, BlocksAreZeroedAndTaggedPhci)
{
    ULONG64 before = TagUsage().BlocksInUse;
    auto* block = (PUCHAR)PoolAllocateZeroed(300, NonPagedPoolNx);
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 300; i++) {
        ASSERT_EQ(block[i], 0) << i;
    }
    EXPECT_EQ(TagUsage().BlocksInUse, before + 1);
    PoolFree(block);
    EXPECT_EQ(TagUsage().BlocksInUse, before);
    PoolFree(NULL);
}

TEST(PoolAllocateZeroed, SizeZeroAndExhaustedPoolGiveNone)
{
    ULONG64 allocations = TagUsage().Allocations;
    EXPECT_EQ(PoolAllocateZeroed(0, NonPagedPoolNx), nullptr);
    EXPECT_EQ(PoolAllocateZeroed(0, PagedPool), nullptr);
    EXPECT_EQ(TagUsage().Allocations, allocations);

    // Skips no allocation and fails one, so the 16-byte request gets nothing; clearing it keeps
    // the fault from later tests.
    HylPoolInjectFailure(PYM_POOL_TAG, 0, 1);
    EXPECT_EQ(PoolAllocateZeroed(16, NonPagedPoolNx), nullptr);
    HylPoolClearFailure();
}

}  // namespace
