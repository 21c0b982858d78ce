// Memory of the algorithm families: 64-byte-aligned physically contiguous blocks for the
// accelerator, the 8192-byte scratch blocks of the control device's lookaside list, and the
// copy of an agreed secret out to its caller.
#include "cryptoutil.h"

// Hands out two kinds of memory and copies secret bytes out after checking their length. A
// contiguous block keeps the address the system returned just in front of its aligned start, so
// ContiguousFree needs only the block. Scratch blocks come from the device extension's list, so
// ScratchAllocate fails while this pointer is NULL.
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
    // With 8-byte pointers, raw 0x1000 and Alignment 64, start is 0x1008 and the block 0x1040. An
    // aligned start still moves on by a whole Alignment, which the allocation's extra bytes cover.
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
    // Only UsedLength bytes are wiped, so callers must count everything they wrote.
    RtlSecureZeroMemory(Block, UsedLength < PYM_SCRATCH_BLOCK_SIZE ? UsedLength : PYM_SCRATCH_BLOCK_SIZE);
    ExFreeToLookasideListEx(&PymDeviceExtension->ScratchList, Block);
}

NTSTATUS SecretDataCopy(const UCHAR* Value, ULONG Length, PUCHAR Output, ULONG Capacity, PULONG Needed)
{
    *Needed = Length;
    if (Value == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    // A missing output is an error here, not a size query, though Needed is already set.
    if (Output == NULL || Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Capacity < Length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Output, Value, Length);
    return STATUS_SUCCESS;
}
