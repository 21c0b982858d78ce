/*
 * Checks the pool and contiguous memory together with the test hooks around them: usage per tag,
 * free observers and injected failures. Most tests allocate under TagA or TagB, act, and then read
 * the tag's counters, which must return to zero blocks in use. Contiguous memory is counted under
 * a tag of its own and obeys the same failure injection. Injection and observers outlast the call
 * that sets them, so a test lets them run out or clears them.
 */
#include <wdm.h>

#include <hyl/kernel.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr ULONG TagA = 0x41747354; // "TstA"
constexpr ULONG TagB = 0x42747354; // "TstB"

// Returns a snapshot; call it again after each change to see new counts.
HYL_POOL_TAG_USAGE Usage(ULONG tag)
{
    HYL_POOL_TAG_USAGE u;
    HylPoolQueryTag(tag, &u);
    return u;
}

struct PoolDeathTest : ::testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST(Pool, AccountingCatchesALeakedBlock)
{
    // Plays the leaked block: it is still counted, with the 100 bytes asked for, after the other
    // one is freed. The exact totals below need the tag's counters to start at zero.
    PVOID kept = ExAllocatePoolWithTag(NonPagedPoolNx, 100, TagA);
    PVOID freed = ExAllocatePoolWithTag(PagedPool, 28, TagA);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(freed, nullptr);
    ExFreePoolWithTag(freed, TagA);
    HYL_POOL_TAG_USAGE u = Usage(TagA);
    EXPECT_EQ(u.BlocksInUse, 1u);
    EXPECT_EQ(u.BytesInUse, 100u);
    EXPECT_EQ(u.Allocations, 2u);
    EXPECT_EQ(u.Frees, 1u);
    EXPECT_EQ(Usage(TagB).BlocksInUse, 0u);
    ExFreePool(kept);
    EXPECT_EQ(Usage(TagA).BlocksInUse, 0u);
    EXPECT_EQ(Usage(TagA).BytesInUse, 0u);
}

// What a free observer saw: each block of its tag, as it was when freed.
struct SeenFrees {
    // Copies of the contents, because the memory itself is given back after the observer returns.
    std::vector<std::vector<UCHAR>> Blocks;

    // Static so that it can serve as a plain callback; Context carries the object that collects
    // the blocks.
    static void Observe(const void* Block, SIZE_T Size, void* Context)
    {
        auto* seen = static_cast<SeenFrees*>(Context);
        seen->Blocks.emplace_back((const UCHAR*)Block, (const UCHAR*)Block + Size);
    }
};

TEST(Pool, FreeObserverSeesBlocksOfItsTagAsTheyWere)
{
    SeenFrees seen;
    // Watches TagA only, so freeing b under TagB must leave no record.
    HylPoolObserveFrees(TagA, SeenFrees::Observe, &seen);
    auto* a = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 3, TagA);
    auto* b = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, 3, TagB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::memcpy(a, "abc", 3);
    ExFreePoolWithTag(a, TagA);
    ExFreePoolWithTag(b, TagB);
    // A null observer ends the watch, and the later free of a TagA block must not be seen. It also
    // keeps the pool from calling back with a pointer to seen after the test ends.
    HylPoolObserveFrees(TagA, nullptr, nullptr);
    PVOID late = ExAllocatePoolWithTag(NonPagedPoolNx, 8, TagA);
    ExFreePoolWithTag(late, TagA);
    ASSERT_EQ(seen.Blocks.size(), 1u);
    EXPECT_EQ(seen.Blocks[0], (std::vector<UCHAR>{'a', 'b', 'c'}));
}

TEST(Pool, ZeroedAndAlignedAsAsked)
{
    struct Case {
        POOL_FLAGS Flags;
        bool Served;
        SIZE_T Alignment;
    };
    // A request must name exactly one kind of pool: both kinds, or none, are refused, and so is
    // the quota flag. Refused rows have alignment 0, which is never used as a divisor because the
    // check runs only for served blocks.
    const Case cases[] = {
        {POOL_FLAG_NON_PAGED, true, 16},
        {POOL_FLAG_PAGED, true, 16},
        {POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_CACHE_ALIGNED, true, 64},
        {POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED, false, 0},
        {POOL_FLAG_UNINITIALIZED, false, 0},
        {POOL_FLAG_NON_PAGED | POOL_FLAG_USE_QUOTA, false, 0},
    };
    for (const Case& c : cases) {
        auto* p = (PUCHAR)ExAllocatePool2(c.Flags, 300, TagA);
        EXPECT_EQ(p != nullptr, c.Served) << std::hex << c.Flags;
        if (p != nullptr) {
            EXPECT_EQ((ULONG_PTR)p % c.Alignment, 0u);
            for (int i = 0; i < 300; ++i) {
                ASSERT_EQ(p[i], 0);
            }
            ExFreePoolWithTag(p, TagA);
        }
    }
    auto* z = (PUCHAR)ExAllocatePoolZero(NonPagedPoolNxCacheAligned, 64, TagA);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ((ULONG_PTR)z % 64, 0u);
    EXPECT_EQ(z[0] | z[63], 0);
    ExFreePool(z);
    EXPECT_EQ(Usage(TagA).BlocksInUse, 0u);
}

TEST(Pool, InjectedFailureOfTheNthAllocation)
{
    // Tag 0 matches any tag: two allocations pass and then one fails. So a and b are served,
    // although their tags differ, c is refused, and d is served again.
    HylPoolInjectFailure(0, 2, 1);
    PVOID a = ExAllocatePoolWithTag(NonPagedPool, 8, TagA);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 8, TagB);
    PVOID c = ExAllocatePoolWithTag(NonPagedPool, 8, TagA);
    PVOID d = ExAllocatePoolWithTag(NonPagedPool, 8, TagA);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    // The refusal is charged to the tag of the refused request.
    EXPECT_EQ(Usage(TagA).Failures, 1u);
    ExFreePool(a);
    ExFreePool(b);
    ExFreePool(d);
}

// A caller that turns a refused allocation into its status, as drivers do.
NTSTATUS CreateRecord(PVOID* Record)
{
    *Record = ExAllocatePoolZero(NonPagedPoolNx, 64, TagB);
    return *Record == nullptr ? STATUS_INSUFFICIENT_RESOURCES : STATUS_SUCCESS;
}

TEST(Pool, InjectedFailureOfATagSurfacesAsTheCallersStatus)
{
    // With no allocations skipped and MAXULONG to fail, TagB is refused until the injection is
    // cleared, while TagA is still served.
    HylPoolInjectFailure(TagB, 0, MAXULONG);
    PVOID other = ExAllocatePoolWithTag(NonPagedPool, 8, TagA);
    EXPECT_NE(other, nullptr);
    PVOID record;
    EXPECT_EQ(CreateRecord(&record), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(CreateRecord(&record), STATUS_INSUFFICIENT_RESOURCES);
    // Without this the third CreateRecord, and later users of TagB, would be refused as well.
    HylPoolClearFailure();
    EXPECT_EQ(CreateRecord(&record), STATUS_SUCCESS);
    ExFreePool(record);
    ExFreePool(other);
    EXPECT_EQ(Usage(TagB).Failures, 2u);
    EXPECT_EQ(Usage(TagB).BlocksInUse, 0u);
}

TEST_F(PoolDeathTest, MisuseStopsTheMachine)
{
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 8, TagA);
    // The wrong free happens in the child process, so p is still allocated here and is freed
    // properly below.
    EXPECT_DEATH(ExFreePoolWithTag(p, TagB), "BAD_POOL_CALLER: .*tag");
    EXPECT_DEATH(ExFreePool(nullptr), "BAD_POOL_CALLER");
    ExFreePool(p);
#ifndef NDEBUG
    EXPECT_DEATH(
        {
            KeRaiseIrqlToDpcLevel();
            ExAllocatePoolWithTag(PagedPool, 8, TagA);
        },
        "IRQL_NOT_LESS_OR_EQUAL");
#endif
}

TEST(ContiguousMemory, LargeBlocksAreCommittedLazily)
{
    PHYSICAL_ADDRESS highest;
    // All bits set, which puts no upper limit on the physical address.
    highest.QuadPart = -1;
    // 8 GiB, of which the test writes only the first and last byte. The rest must cost no real
    // memory for this to work on an ordinary machine.
    constexpr SIZE_T size = 8ULL << 30;
    auto* p = (PUCHAR)MmAllocateContiguousMemory(size, highest);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ((ULONG_PTR)p % PAGE_SIZE, 0u);
    p[0] = 1;
    p[size - 1] = 2;
    EXPECT_EQ(p[size / 2], 0);
    EXPECT_TRUE(MmIsAddressValid(p + size / 2));
    // Neighbouring pages must also be neighbours in physical addresses: 4096 bytes apart in both.
    EXPECT_EQ(MmGetPhysicalAddress(p + 4096).QuadPart - MmGetPhysicalAddress(p).QuadPart, 4096);
    HYL_POOL_TAG_USAGE u = Usage(HYL_CONTIGUOUS_TAG);
    EXPECT_EQ(u.BlocksInUse, 1u);
    EXPECT_EQ(u.BytesInUse, size);
    MmFreeContiguousMemory(p);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, 0u);
    // Only the address is examined here; the memory behind it is gone and must not be touched.
    EXPECT_FALSE(MmIsAddressValid(p));
    EXPECT_FALSE(MmIsAddressValid(nullptr));
}

// A block mapped after another was given back is new memory, also to the thread sanitizer: one
// thread writes a block and hands it on with nothing that orders its write before what follows,
// another gives it back, and a third maps a block after that and writes it.
TEST(ContiguousMemory, ABlockMappedAfterAnotherWasGivenBackSharesNothingWithIt)
{
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = -1;
    std::atomic<PUCHAR> written{nullptr};
    std::mutex lock;
    std::condition_variable given;
    bool back = false;
    std::thread giver([&] {
        PUCHAR block;
        // Relaxed on purpose, like the store in the writer: acquire and release would order the
        // writer's write before the free and hide what the test looks for.
        while ((block = written.load(std::memory_order_relaxed)) == nullptr) {
            std::this_thread::yield();
        }
        MmFreeContiguousMemory(block);
        // The flag is set only after the block is given back, so the main thread's mapping comes
        // after the free.
        std::lock_guard guard(lock);
        back = true;
        given.notify_one();
    });
    std::thread writer([&] {
        auto* block = (PUCHAR)MmAllocateContiguousMemory(PAGE_SIZE, highest);
        block[0] = 1;
        written.store(block, std::memory_order_relaxed);
    });
    {
        std::unique_lock wait(lock);
        // The predicate covers a notification sent before this wait begins, which would otherwise
        // be lost.
        given.wait(wait, [&] { return back; });
    }
    auto* block = (PUCHAR)MmAllocateContiguousMemory(PAGE_SIZE, highest);
    ASSERT_NE(block, nullptr);
    // New memory reads as zero, even if the address is the one where the writer stored 1.
    EXPECT_EQ(block[0], 0);
    block[0] = 2;
    MmFreeContiguousMemory(block);
    // Joined only now: joining the writer before the second mapping would order its write before
    // ours and defeat the test.
    writer.join();
    giver.join();
}

TEST(ContiguousMemory, NodeMemoryAndInjectedFailure)
{
    PHYSICAL_ADDRESS lowest, highest, boundary;
    lowest.QuadPart = 0;
    highest.QuadPart = -1;
    boundary.QuadPart = 0;
    PVOID p = MmAllocateContiguousNodeMemory(100, lowest, highest, boundary, PAGE_READWRITE, 0);
    ASSERT_NE(p, nullptr);
    // Fails the next contiguous allocation only, so the first call below returns null and the same
    // call repeated succeeds.
    HylPoolInjectFailure(HYL_CONTIGUOUS_TAG, 0, 1);
    EXPECT_EQ(MmAllocateContiguousMemorySpecifyCache(100, lowest, highest, boundary, MmCached), nullptr);
    PVOID q = MmAllocateContiguousMemorySpecifyCache(100, lowest, highest, boundary, MmCached);
    EXPECT_NE(q, nullptr);
    MmFreeContiguousMemory(p);
    MmFreeContiguousMemory(q);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, 0u);
}

} // namespace
