// Zeroed non-paged records: zeroed before use and again before they are freed.
#include "cfhyl.h"

PVOID CfAllocateZeroed(SIZE_T Size, ULONG Tag)
{
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, Size, Tag);
    if (block != NULL) {
        RtlZeroMemory(block, Size);
    }
    return block;
}

VOID CfFreeZeroed(PVOID Block, SIZE_T Size, ULONG Tag)
{
    RtlZeroMemory(Block, Size);
    ExFreePoolWithTag(Block, Tag);
}
