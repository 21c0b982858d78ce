// Memory of the algorithm families: 64-byte-aligned physically contiguous blocks for the
// accelerator, and the 8192-byte scratch blocks of the control device's lookaside list.
#include "cryptoutil.h"

PPYM_PROV_DEVEXT PymDeviceExtension;

PVOID ContiguousAllocate(ULONG Length, ULONG Alignment)
{
    if (Alignment == 0) {
        return NULL;
    }
    PHYSICAL_ADDRESS anywhere;
    anywhere.QuadPart = -1;
    PUCHAR raw = (PUCHAR)MmAllocateContiguousMemory((SIZE_T)Length + Alignment + sizeof(PVOID), anywhere);
    if (raw == NULL) {
        return NULL;
    }
    ULONG_PTR start = (ULONG_PTR)raw + sizeof(PVOID);
    PUCHAR block = (PUCHAR)(start + (Alignment - start % Alignment));
    RtlCopyMemory(block - sizeof(PVOID), &raw, sizeof(PVOID));
    return block;
}

VOID ContiguousFree(PVOID Block)
{
    if (Block == NULL) {
        return;
    }
    PVOID raw;
    RtlCopyMemory(&raw, (PUCHAR)Block - sizeof(PVOID), sizeof(PVOID));
    MmFreeContiguousMemory(raw);
}

PUCHAR ScratchAllocate(VOID)
{
    if (PymDeviceExtension == NULL) {
        return NULL;
    }
    return (PUCHAR)ExAllocateFromLookasideListEx(&PymDeviceExtension->ScratchList);
}

VOID ScratchFree(PUCHAR Block, ULONG UsedLength)
{
    if (Block == NULL) {
        return;
    }
    RtlSecureZeroMemory(Block, UsedLength < PYM_SCRATCH_BLOCK_SIZE ? UsedLength : PYM_SCRATCH_BLOCK_SIZE);
    ExFreeToLookasideListEx(&PymDeviceExtension->ScratchList, Block);
}
