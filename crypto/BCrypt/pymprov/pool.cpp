// The zeroing pool allocator that provider objects and handle tables come from.
#include "pymprov.h"

PVOID PoolAllocateZeroed(ULONG64 Size, POOL_TYPE PoolType)
{
    if (Size == 0) {
        return NULL;
    }
    PVOID block = ExAllocatePoolWithTag(PoolType, Size, PYM_POOL_TAG);
    if (block != NULL) {
        RtlZeroMemory(block, Size);
    }
    return block;
}

VOID PoolFree(PVOID Block)
{
    if (Block != NULL) {
        ExFreePoolWithTag(Block, PYM_POOL_TAG);
    }
}
