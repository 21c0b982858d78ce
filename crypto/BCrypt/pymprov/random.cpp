// Random bytes from the driver's RNG handle, and random numbers below a bound by extra random
// bits and a reduction on the accelerator.
#include "cryptoutil.h"

#include <bcrypt.h>

#include "swprov.h"

BOOLEAN RandomBytesTopBitSet(PUCHAR Buffer, LONG Length)
{
    PAGED_CODE();

    if (Buffer == NULL || Length <= 0 || PymSoftwareProviders.Rng == NULL) {
        return FALSE;
    }
    if (!NT_SUCCESS(BCryptGenRandom(PymSoftwareProviders.Rng, Buffer, (ULONG)Length, 0))) {
        return FALSE;
    }
    Buffer[0] |= 0x80;
    return TRUE;
}

// Output = (c mod (N - 1)) + 1 for c of Output's length and 8 bytes more.
static ULONG RandomBelowInto(_Inout_ PPYM_FLAT_BUFFER Output, _In_ const PYM_FLAT_BUFFER* N, _Out_ PUCHAR Bound,
    _Out_ PUCHAR Random)
{
    RtlCopyMemory(Bound, N->Buffer, N->Length);
    PYM_FLAT_BUFFER bound = {N->Length, Bound};
    // N is at least 2, so nothing is borrowed out of it.
    (VOID) FlatBufferSubtractSmall(&bound, 1);
    PYM_FLAT_BUFFER random = {Output->Length + PYM_RANDOM_EXTRA_BYTES, Random};
    if (!NT_SUCCESS(BCryptGenRandom(PymSoftwareProviders.Rng, random.Buffer, random.Length, 0))) {
        return 0;
    }
    if (!NT_SUCCESS(ModExp(&random, NULL, &bound, Output))) {
        return 0;
    }
    return NT_SUCCESS(FlatBufferAddUint32(Output, 1)) ? 1 : 0;
}

ULONG RandomBelow(PPYM_FLAT_BUFFER Output, const PYM_FLAT_BUFFER* N)
{
    PAGED_CODE();

    if (N == NULL || N->Buffer == NULL || N->Length == 0 || N->Length > PYM_SCRATCH_BLOCK_SIZE ||
        Output == NULL || Output->Buffer == NULL || Output->Length == 0 ||
        Output->Length > PYM_SCRATCH_BLOCK_SIZE - PYM_RANDOM_EXTRA_BYTES || FlatBufferSmallSum(N, -1) <= 0) {
        return 0;
    }
    PUCHAR bound = ScratchAllocate();
    PUCHAR random = ScratchAllocate();
    ULONG result = 0;
    if (bound != NULL && random != NULL) {
        result = RandomBelowInto(Output, N, bound, random);
    }
    ScratchFree(bound, N->Length);
    ScratchFree(random, Output->Length + PYM_RANDOM_EXTRA_BYTES);
    return result;
}
