// Contiguous blocks (alignment, the raw address below the block, the whole allocation freed)
// and scratch blocks (taken from the control device's list, wiped over the bytes used).
#include "mathtest.h"

namespace {

TEST(ContiguousAllocate, BlocksAreAlignedAndFreedByTheirRawAddress)
{
    const ULONG shapes[][2] = {{100, 64}, {1, 64}, {8192, 64}, {0, 64}, {100, 8}, {100, 4096}, {37, 24}};
    for (const auto& shape : shapes) {
        ULONG length = shape[0], alignment = shape[1];
        SCOPED_TRACE(testing::Message() << length << " bytes at " << alignment);
        HYL_POOL_TAG_USAGE before = ContiguousUsage();
        auto* block = (PUCHAR)ContiguousAllocate(length, alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ((ULONG_PTR)block % alignment, 0u);
        PUCHAR raw = nullptr;
        std::memcpy(&raw, block - sizeof(PVOID), sizeof(PVOID));
        EXPECT_GE(block, raw + sizeof(PVOID));
        EXPECT_LE(block, raw + sizeof(PVOID) + alignment);
        // The block lies within the allocation the memory manager accounts for.
        HYL_POOL_TAG_USAGE held = ContiguousUsage();
        EXPECT_EQ(held.BlocksInUse, before.BlocksInUse + 1);
        EXPECT_GE(held.BytesInUse - before.BytesInUse, (ULONG64)(block - raw) + length);
        std::memset(block, 0xC3, length);
        // Freeing any address but the allocation's own would stop the machine.
        ContiguousFree(block);
        EXPECT_EQ(ContiguousUsage().BlocksInUse, before.BlocksInUse);
        EXPECT_EQ(ContiguousUsage().BytesInUse, before.BytesInUse);
    }
}

TEST(ContiguousAllocate, FailuresGiveNoneAndNoneIsIgnored)
{
    HYL_POOL_TAG_USAGE before = ContiguousUsage();
    EXPECT_EQ(ContiguousAllocate(100, 0), nullptr);
    HylPoolInjectFailure(HYL_CONTIGUOUS_TAG, 0, 1);
    EXPECT_EQ(ContiguousAllocate(100, 64), nullptr);
    HylPoolClearFailure();
    ContiguousFree(nullptr);
    EXPECT_EQ(ContiguousUsage().BlocksInUse, before.BlocksInUse);
}

using ScratchBlocks = ScratchListTest;

TEST_F(ScratchBlocks, FreeWipesTheBytesUsedAndKeepsTheBlockForReuse)
{
    PUCHAR block = ScratchAllocate();
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xA5, 300);
    ScratchFree(block, 300);
    // The list keeps the block; its first bytes link it into the list of free blocks.
    ExpectWiped(block, sizeof(PVOID), 300);
    EXPECT_EQ(ScratchAllocate(), block);
    ScratchFree(block, PYM_SCRATCH_BLOCK_SIZE);
    ExpectWiped(block, sizeof(PVOID), PYM_SCRATCH_BLOCK_SIZE);
    ScratchFree(nullptr, 10);
}

TEST_F(ScratchBlocks, NoBlockWithoutTheControlDeviceOrMemory)
{
    HylPoolInjectFailure(PYM_SCRATCH_TAG, 0, 1);
    EXPECT_EQ(ScratchAllocate(), nullptr);
    HylPoolClearFailure();
    PymDeviceExtension = nullptr;
    EXPECT_EQ(ScratchAllocate(), nullptr);
}

}  // namespace
