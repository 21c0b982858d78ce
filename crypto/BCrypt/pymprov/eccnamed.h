// What the named-curve "ECDH" and "ECDSA" families share beside the slots of all elliptic-curve
// families: algorithm objects that keep a curve name, keys bound to a table curve by name, by
// "ECCParameters" or by a full key blob, and the two curve properties.
#pragma once

#include <ntddk.h>

#include "eccblob.h"
#include "ecccurve.h"

#define PYM_ECC_CURVE_NAME_BYTES 64

typedef struct _PYM_ECC_NAMED_ALG_OBJECT {
    PYM_ALG_OBJECT Algorithm;
    UCHAR CurveNameSet; // 1 once "ECCCurveName" was set; "ECCParameters" leaves it
    WCHAR CurveName[PYM_ECC_CURVE_NAME_BYTES / sizeof(WCHAR)]; // as given, or the table's; empty for none
} PYM_ECC_NAMED_ALG_OBJECT, *PPYM_ECC_NAMED_ALG_OBJECT;
static_assert(offsetof(PYM_ECC_NAMED_ALG_OBJECT, CurveNameSet) == sizeof(PYM_ALG_OBJECT));
static_assert(offsetof(PYM_ECC_NAMED_ALG_OBJECT, CurveName) == sizeof(PYM_ALG_OBJECT) + 2);

// A new algorithm object of the family.
PPYM_ALG_OBJECT EccNamedCreateAlgorithmObject(_In_ const PYM_ECC_FAMILY* Family, _In_ ULONG OpenFlags);

// The slots both families fill alike, for the family's objects only.
NTSTATUS EccNamedOpenAlgorithm(_In_ const PYM_ECC_FAMILY* Family, _Inout_opt_ PPYM_ALG_OBJECT Algorithm,
    _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EccNamedImportKeyPair(_In_ const PYM_ECC_FAMILY* Family,
    _In_opt_ PPYM_ALG_OBJECT Algorithm, _In_opt_ LPCWSTR BlobType, _Inout_opt_ PPYM_KEY_OBJECT Key,
    _In_reads_bytes_opt_(BlobLength) const UCHAR* Blob, _In_ ULONG BlobLength);
// Binds the key to the algorithm object's curve name when it has one; the bits are not looked at.
NTSTATUS EccNamedGenerateKeyPair(_In_ const PYM_ECC_FAMILY* Family, _In_opt_ PPYM_ALG_OBJECT Algorithm,
    _Inout_opt_ PPYM_KEY_OBJECT Key, _In_ ULONG Flags);
// d, x and y for a bound key. An unbound key is bound by its length and still gets no key pair.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EccNamedFinalizeKeyPair(_In_ const PYM_ECC_FAMILY* Family,
    _Inout_opt_ PPYM_KEY_OBJECT Key, _In_ ULONG Flags);
// "HylSecretData" of the family's secrets, when it has them; "ECCParameters" of the algorithm
// object's curve name or of a bound key; any other property is STATUS_NOT_IMPLEMENTED.
NTSTATUS EccNamedGetProperty(_In_ const PYM_ECC_FAMILY* Family, _In_opt_ PVOID Object, _In_opt_ LPCWSTR Property,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_opt_ PULONG Needed, _In_ ULONG Flags);
// "ECCCurveName" and "ECCParameters" on the algorithm object or on a key not yet bound.
NTSTATUS EccNamedSetProperty(_In_ const PYM_ECC_FAMILY* Family, _Inout_opt_ PVOID Object, _In_opt_ LPCWSTR Property,
    _In_reads_bytes_opt_(Count) const UCHAR* Value, _In_ ULONG Count, _In_ ULONG Flags);

// Those slots, and the key slots of every elliptic-curve family, bound to one named family.
template <const PYM_ECC_FAMILY& Family>
struct PYM_ECC_NAMED_SLOTS : PYM_ECC_KEY_SLOTS<Family> {
    static NTSTATUS OpenAlgorithm(PPYM_ALG_OBJECT Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
    {
        return EccNamedOpenAlgorithm(&Family, Algorithm, Flags);
    }
    static NTSTATUS CloseAlgorithm(PPYM_ALG_OBJECT Algorithm, ULONG Flags) { return STATUS_SUCCESS; }
    static NTSTATUS ImportKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key, PUCHAR Blob,
        ULONG BlobLength, ULONG Flags)
    {
        return EccNamedImportKeyPair(&Family, Algorithm, BlobType, Key, Blob, BlobLength);
    }
    static NTSTATUS GenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG KeyBits, ULONG Flags)
    {
        return EccNamedGenerateKeyPair(&Family, Algorithm, Key, Flags);
    }
    static NTSTATUS FinalizeKeyPair(PPYM_KEY_OBJECT Key, ULONG Flags) { return EccNamedFinalizeKeyPair(&Family, Key, Flags); }
    static NTSTATUS GetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG Capacity, PULONG Needed, ULONG Flags)
    {
        return EccNamedGetProperty(&Family, Object, Property, Output, Capacity, Needed, Flags);
    }
    static NTSTATUS SetProperty(PVOID Object, LPCWSTR Property, PUCHAR Value, ULONG Count, ULONG Flags)
    {
        return EccNamedSetProperty(&Family, Object, Property, Value, Count, Flags);
    }
};
