/*
 * Checks lookaside lists through their counters and through the pool's accounting of one tag.
 * Blocks kept by a list still count as in use in the pool, so each test deletes its list and then
 * expects the tag's usage to be zero. Covered are reuse, the depth limit, caller-supplied
 * routines, injected failure and use by several threads.
 */
#include <wdm.h>

#include <hyl/kernel.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr ULONG Tag = 0x4B6B6F4C; // "LokK"

ULONG64 BlocksInUse()
{
    HYL_POOL_TAG_USAGE u;
    HylPoolQueryTag(Tag, &u);
    return u.BlocksInUse;
}

TEST(Lookaside, FreedBlocksComeBackAsHits)
{
    LOOKASIDE_LIST_EX list;
    ASSERT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0, 8192, Tag, 0), STATUS_SUCCESS);
    PVOID a = ExAllocateFromLookasideListEx(&list);
    PVOID b = ExAllocateFromLookasideListEx(&list);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ExFreeToLookasideListEx(&list, a);
    // The list holds only the block just freed, so the same address must come back.
    EXPECT_EQ(ExAllocateFromLookasideListEx(&list), a);
    ExFreeToLookasideListEx(&list, a);
    ExFreeToLookasideListEx(&list, b);
    // Three allocations: a and b missed on an empty list, and the second a was a hit. All three
    // frees stayed in the list.
    EXPECT_EQ(list.L.TotalAllocates, 3u);
    EXPECT_EQ(list.L.AllocateMisses, 2u);
    EXPECT_EQ(list.L.TotalFrees, 3u);
    EXPECT_EQ(list.L.FreeMisses, 0u);
    EXPECT_EQ(BlocksInUse(), 2u); // kept by the list
    ExDeleteLookasideListEx(&list);
    EXPECT_EQ(BlocksInUse(), 0u);
}

TEST(Lookaside, BlocksBeyondTheDepthGoBackToPool)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, POOL_NX_ALLOCATION, 24, Tag, 0);
    EXPECT_EQ(list.L.Type, NonPagedPoolNx);
    // Three blocks more than the list keeps. All are taken before any is freed, so the first Depth
    // frees fill the list and the last three go to the pool.
    std::vector<PVOID> blocks(list.L.Depth + 3);
    for (PVOID& b : blocks) {
        b = ExAllocateFromNPagedLookasideList(&list);
        ASSERT_NE(b, nullptr);
    }
    for (PVOID b : blocks) {
        ExFreeToNPagedLookasideList(&list, b);
    }
    EXPECT_EQ(list.L.FreeMisses, 3u);
    EXPECT_EQ(BlocksInUse(), list.L.Depth);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(BlocksInUse(), 0u);
}

// Counts calls of the allocate routine, to show that a hit does not reach it.
int Allocations;
PVOID CountingAllocate(POOL_TYPE Type, SIZE_T Size, ULONG BlockTag, PLOOKASIDE_LIST_EX)
{
    ++Allocations;
    return ExAllocatePoolWithTag(Type, Size, BlockTag);
}
// The free routine is not given the tag, so it uses the constant that the list was created with.
void CountingFree(PVOID Block, PLOOKASIDE_LIST_EX) { ExFreePoolWithTag(Block, Tag); }

TEST(Lookaside, OwnRoutinesAndInjectedFailureOnAHit)
{
    LOOKASIDE_LIST_EX list;
    ASSERT_EQ(ExInitializeLookasideListEx(&list, CountingAllocate, CountingFree, PagedPool, 0, 256, Tag, 0),
        STATUS_SUCCESS);
    PVOID a = ExAllocateFromLookasideListEx(&list);
    ExFreeToLookasideListEx(&list, a);
    // Skips no allocation and fails one. The next call returns null although the list holds a
    // block, and the call after it still gets that block, so the refusal did not use it up.
    // Allocations therefore stays at 1.
    HylPoolInjectFailure(Tag, 0, 1);
    EXPECT_EQ(ExAllocateFromLookasideListEx(&list), nullptr);
    EXPECT_EQ(ExAllocateFromLookasideListEx(&list), a);
    EXPECT_EQ(Allocations, 1);
    ExFreeToLookasideListEx(&list, a);
    ExDeleteLookasideListEx(&list);
    EXPECT_EQ(BlocksInUse(), 0u);
    // Unsupported flags are refused with a status, so there is no list to delete afterwards.
    EXPECT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, PagedPool, 0x80, 256, Tag, 0),
        STATUS_INVALID_PARAMETER);
}

TEST(Lookaside, HoldsUpUnderEightThreads)
{
    PAGED_LOOKASIDE_LIST list;
    ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, 64, Tag, 0);
    constexpr int threads = 8, rounds = 2000, held = 5;
    std::vector<std::thread> workers;
    std::atomic<bool> corrupt{false};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            PVOID blocks[held];
            for (int r = 0; r < rounds; ++r) {
                for (int i = 0; i < held; ++i) {
                    blocks[i] = ExAllocateFromPagedLookasideList(&list);
                    // Gives each thread and slot its own value from 0 to 39, which fits in a byte:
                    // thread 7, slot 4 writes 39. A block handed to two holders at once would show
                    // the wrong value.
                    std::memset(blocks[i], t * held + i, 64);
                }
                for (int i = 0; i < held; ++i) {
                    auto* bytes = (PUCHAR)blocks[i];
                    if (bytes[0] != t * held + i || bytes[63] != t * held + i) {
                        corrupt = true;
                    }
                    ExFreeToPagedLookasideList(&list, blocks[i]);
                }
            }
        });
    }
    for (std::thread& w : workers) {
        w.join();
    }
    EXPECT_FALSE(corrupt);
    // 8 threads x 2000 rounds x 5 blocks make 80,000, so a lost counter update would show here.
    EXPECT_EQ(list.L.TotalAllocates, (ULONG)(threads * rounds * held));
    EXPECT_EQ(list.L.TotalFrees, list.L.TotalAllocates);
    // At most 40 blocks are out at one time. More misses than that would mean that freed blocks
    // were not found again.
    EXPECT_LE(list.L.AllocateMisses, (ULONG)(threads * held));
    ExDeletePagedLookasideList(&list);
    EXPECT_EQ(BlocksInUse(), 0u);
}

} // namespace
