// The zeroing pool allocator that provider objects and handle tables come from. Every block
// keeps its size in front of it, so a block that held key material can be wiped whole.
#include "pymprov.h"

// 16 bytes, so the block after it keeps the pool's alignment.
typedef struct _PYM_POOL_PREFIX {
    ULONG64 Size; // bytes handed out after the prefix
    ULONG64 Reserved;
} PYM_POOL_PREFIX, *PPYM_POOL_PREFIX;
static_assert(sizeof(PYM_POOL_PREFIX) == 16);

static PPYM_POOL_PREFIX PrefixOf(_In_ PVOID Block)
{
    return (PPYM_POOL_PREFIX)Block - 1;
}

PVOID PoolAllocateZeroed(ULONG64 Size, POOL_TYPE PoolType)
{
    if (Size == 0 || Size > MAXSIZE_T - sizeof(PYM_POOL_PREFIX)) {
        return NULL;
    }
    PPYM_POOL_PREFIX prefix =
        (PPYM_POOL_PREFIX)ExAllocatePoolWithTag(PoolType, sizeof(PYM_POOL_PREFIX) + Size, PYM_POOL_TAG);
    if (prefix == NULL) {
        return NULL;
    }
    RtlZeroMemory(prefix, sizeof(PYM_POOL_PREFIX) + Size);
    prefix->Size = Size;
    return prefix + 1;
}

VOID PoolFree(PVOID Block)
{
    if (Block != NULL) {
        ExFreePoolWithTag(PrefixOf(Block), PYM_POOL_TAG);
    }
}

VOID PoolWipeAndFree(PVOID Block)
{
    if (Block != NULL) {
        PPYM_POOL_PREFIX prefix = PrefixOf(Block);
        RtlSecureZeroMemory(prefix, sizeof(PYM_POOL_PREFIX) + prefix->Size);
        ExFreePoolWithTag(prefix, PYM_POOL_TAG);
    }
}
