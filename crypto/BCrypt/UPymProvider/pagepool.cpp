// The page pool: one block of 1600 pages aligned to 64 bytes and a slot per page.
#include "upymprov.h"

#define PYM_POOL_ALIGNMENT 64

PYM_PAGE_SLOT PymPageSlots[PYM_POOL_PAGES];

// The heap block the pages were cut from; none while the pool is empty.
static PVOID PymPoolBlock;

BOOLEAN CreatePagePool(VOID)
{
    PymPoolBlock = PymAllocateZeroed((ULONG64)PYM_POOL_PAGES * PYM_POOL_PAGE_BYTES + PYM_POOL_ALIGNMENT);
    if (PymPoolBlock == NULL) {
        return FALSE;
    }
    ULONG_PTR start = ((ULONG_PTR)PymPoolBlock + PYM_POOL_ALIGNMENT - 1) & ~(ULONG_PTR)(PYM_POOL_ALIGNMENT - 1);
    for (ULONG i = 0; i < PYM_POOL_PAGES; i++) {
        PymPageSlots[i] = PYM_PAGE_SLOT{0, (ULONG64)(start + (ULONG_PTR)i * PYM_POOL_PAGE_BYTES)};
    }
    return TRUE;
}

VOID FreePagePool(VOID)
{
    PymFree(PymPoolBlock);
    PymPoolBlock = NULL;
    RtlZeroMemory(PymPageSlots, sizeof(PymPageSlots));
}
