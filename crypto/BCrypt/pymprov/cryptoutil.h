// Shared utilities of the algorithm families: memory the accelerator reads and writes,
// scratch blocks, random bytes and random numbers below a bound, modular arithmetic.
#pragma once

#include <ntddk.h>

#include "bignum.h"
#include "pymprov.h"

// The alignment every caller of ContiguousAllocate asks for.
#define PYM_CONTIGUOUS_ALIGNMENT 64
// RandomBelow draws 8 bytes more than its output holds, all in one scratch block.
#define PYM_RANDOM_EXTRA_BYTES 8

// Physically contiguous and aligned to Alignment; the underlying allocation's address is kept
// in the 8 bytes below the block.
_Ret_maybenull_ PVOID ContiguousAllocate(_In_ ULONG Length, _In_ ULONG Alignment);
VOID ContiguousFree(_In_opt_ PVOID Block);

// An 8192-byte block of the scratch list; none without a control device or free memory.
_Ret_maybenull_ PUCHAR ScratchAllocate(VOID);
// Wipes the first UsedLength bytes and gives the block back; none is ignored.
VOID ScratchFree(_In_opt_ PUCHAR Block, _In_ ULONG UsedLength);

// An agreed secret's raw value as "HylSecretData" hands it out, whole: Needed is its length, a
// capacity below it is STATUS_BUFFER_TOO_SMALL, and a secret without its value is
// STATUS_INVALID_HANDLE.
NTSTATUS SecretDataCopy(_In_reads_bytes_opt_(Length) const UCHAR* Value, _In_ ULONG Length,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG Needed);

// Random bytes from the driver's RNG handle, bit 7 of the first byte set.
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN RandomBytesTopBitSet(_Out_writes_bytes_opt_(Length) PUCHAR Buffer,
    _In_ LONG Length);
// 1 when Output holds a number drawn uniformly from [1, N - 1], else 0.
_IRQL_requires_(PASSIVE_LEVEL) ULONG RandomBelow(_Inout_opt_ PPYM_FLAT_BUFFER Output,
    _In_opt_ const PYM_FLAT_BUFFER* N);

// Result = Base ^ Exponent mod Modulus on the accelerator; no exponent reduces Base.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS ModExp(_In_opt_ const PYM_FLAT_BUFFER* Base,
    _In_opt_ const PYM_FLAT_BUFFER* Exponent, _In_opt_ const PYM_FLAT_BUFFER* Modulus,
    _Inout_opt_ PPYM_FLAT_BUFFER Result);
// Result = Value ^ -1 mod Modulus on the accelerator.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS ModInverse(_In_opt_ const PYM_FLAT_BUFFER* Value,
    _In_opt_ const PYM_FLAT_BUFFER* Modulus, _Inout_opt_ PPYM_FLAT_BUFFER Result);
// Trial division and a Fermat test, then, for a candidate that passed, Miller-Rabin with
// WitnessCount random witnesses; the verdict (1 prime, 0 not) goes to IsPrime.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PrimeTest(_In_opt_ const PYM_FLAT_BUFFER* Candidate, _In_ ULONG WitnessCount,
    _In_ ULONG CallerFlag, _Out_opt_ PLONG IsPrime);
