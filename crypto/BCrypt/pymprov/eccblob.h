// What the ECDH and ECDSA families share: CNG's ECC key blobs of keys bound by their length
// (32, 48 or 66 bytes), key pairs drawn, blob-type names and property copies.
#pragma once

#include <ntddk.h>

#include "ecccurve.h"

// Requests carry at most this much of a blob or an output.
#define PYM_ECC_MAX_BUFFER 4096
#define PYM_ECC_MIN_KEY_BYTES 32
#define PYM_ECC_MAX_KEY_BYTES 66
#define PYM_ECC_FIXED_CURVES 3

// The row (0 P-256, 1 P-384, 2 P-521) of a key length in bytes; PYM_ECC_FIXED_CURVES for none.
ULONG EccFixedCurveRow(_In_ ULONG KeyLength);

// Binds the key by its length and draws d from [1, n - 1]; x and y follow from the derivation.
// A failure leaves no key material.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EccFinalizeFixedKey(_Inout_ PPYM_ECC_KEY_OBJECT Key,
    _In_ INT (*Derive)(PPYM_ECC_KEY_OBJECT Key));

// d drawn from [1, n - 1] for a key bound to its curve, then x and y from the derivation. A
// failure leaves no key material.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EccDrawKeyPair(_Inout_ PPYM_ECC_KEY_OBJECT Key,
    _In_ INT (*Derive)(PPYM_ECC_KEY_OBJECT Key));

// A block holding Length bytes of the source; FALSE when none is left.
BOOLEAN EccTakeCopy(_Out_ PPYM_FLAT_BUFFER Number, _In_reads_bytes_(Length) const UCHAR* Source, _In_ ULONG Length);

// The number right-aligned in its field of Length bytes, which the caller zeroed.
VOID EccPutField(_Out_writes_bytes_(Length) PUCHAR Field, _In_ ULONG Length, _In_ const PYM_FLAT_BUFFER* Number);

// "ECCPUBLICBLOB" or "ECCPRIVATEBLOB" of the key, with the row's magic; the size always goes
// to Needed, no output is a size query.
NTSTATUS EccExportBlob(_In_ const PYM_ECC_KEY_PART* Ecc, _In_ LPCWSTR BlobType,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG Needed,
    _In_reads_(PYM_ECC_FIXED_CURVES) const ULONG* PublicMagics, _In_reads_(PYM_ECC_FIXED_CURVES) const ULONG* PrivateMagics);

// The blob type of the selector, under the same size rules.
NTSTATUS EccGetBlobType(_In_ ULONG Selector, _In_ LPCWSTR PublicType, _In_ LPCWSTR PrivateType,
    _Out_writes_bytes_opt_(BufferBytes) PWSTR Buffer, _In_ ULONG BufferBytes, _Out_opt_ PULONG ResultLength);

// Hands out a property value: the size first, no output a size query.
NTSTATUS EccCopyProperty(_In_reads_bytes_(Size) const VOID* Value, _In_ ULONG Size,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG Needed);

// "AlgorithmName" of an object: its name and the terminator.
NTSTATUS EccNameProperty(_In_ const PYM_OBJECT_HEADER* Object, _Out_writes_bytes_opt_(Capacity) PUCHAR Output,
    _In_ ULONG Capacity, _Out_ PULONG Needed);
// An algorithm object's "AlgorithmName" and "KeyLengths" (the one length of its name's row);
// other properties are STATUS_NOT_IMPLEMENTED.
NTSTATUS EccAlgorithmProperty(_In_ const PYM_OBJECT_HEADER* Algorithm, _In_ LPCWSTR Property,
    _In_reads_(PYM_ECC_FIXED_CURVES) const LPCWSTR* Names, _In_reads_(PYM_ECC_FIXED_CURVES) const ULONG* KeyLengths,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG Needed);
