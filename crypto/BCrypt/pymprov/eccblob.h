// What the four elliptic-curve families share: their records, the key slots they fill alike,
// CNG's ECC key blobs of keys bound by their length (32, 48 or 66 bytes), key pairs drawn,
// blob-type names and property copies.
#pragma once

#include <ntddk.h>

#include "ecccurve.h"

// Requests carry at most this much of a blob or an output.
#define PYM_ECC_MAX_BUFFER 4096
#define PYM_ECC_MIN_KEY_BYTES 32
#define PYM_ECC_MAX_KEY_BYTES 66
#define PYM_ECC_FIXED_CURVES 3

// What tells ECDH_P*, ECDSA_P*, "ECDH" and "ECDSA" apart.
typedef struct _PYM_ECC_FAMILY {
    ULONG AlgorithmMagic;
    ULONG KeyMagic; // an ECDH secret carries it too, and its kind
    const ULONG* PublicMagics; // written on export: one per fixed row, or the named family's generic one
    const ULONG* PrivateMagics;
    BOOLEAN Named; // the curve is chosen by name, parameters or a full blob; else by the key length
    BOOLEAN Secrets;
    BOOLEAN CheckKeysOnImport; // else a caller's key is checked where it is used
    BOOLEAN Curve25519KeyPairs; // else a curve25519 key is refused its key pair
    INT (*Derive)(PPYM_ECC_KEY_OBJECT Key);
} PYM_ECC_FAMILY;

extern const PYM_ECC_FAMILY EcdhFixedFamily;
extern const PYM_ECC_FAMILY EcdsaFixedFamily;
extern const PYM_ECC_FAMILY EcdhCurveFamily;
extern const PYM_ECC_FAMILY EcdsaCurveFamily;

// An algorithm object, or a key (not a secret), of the family.
BOOLEAN EccIsAlgorithmOfFamily(_In_ const PYM_ECC_FAMILY* Family, _In_opt_ PVOID Object);
BOOLEAN EccIsKeyOfFamily(_In_ const PYM_ECC_FAMILY* Family, _In_opt_ PVOID Object);

// Key slots the four families fill alike, each taking objects of its family only. Keys start
// with the bits' length in bytes; export writes the family's blobs (a named family's full ones
// too); the blob types are those the software twin is made from.
PPYM_KEY_OBJECT EccCreateKeyObject(_In_ const PYM_ECC_FAMILY* Family, _In_opt_ PPYM_ALG_OBJECT Algorithm,
    _In_ ULONG KeyBits);
NTSTATUS EccDestroyKey(_In_ const PYM_ECC_FAMILY* Family, _Inout_opt_ PPYM_KEY_OBJECT Key);
NTSTATUS EccExportKey(_In_ const PYM_ECC_FAMILY* Family, _In_opt_ PPYM_KEY_OBJECT Key, _In_opt_ LPCWSTR BlobType,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_opt_ PULONG Needed, _In_ ULONG Flags);
NTSTATUS EccGetKeyBlobType(_In_ const PYM_ECC_FAMILY* Family, _In_opt_ PVOID Object, _In_ ULONG Selector,
    _Out_writes_bytes_opt_(BufferBytes) PWSTR Buffer, _In_ ULONG BufferBytes, _Out_opt_ PULONG ResultLength);

// A family that checks keys on import refuses a point that is not on its curve; every family
// refuses a private blob whose d lies outside [1, n - 1] or whose point is not d·G. A caller's
// key is outside input.
NTSTATUS EccCheckImportedKey(_In_ const PYM_ECC_FAMILY* Family, _In_ PPYM_ECC_KEY_OBJECT Key, _In_ BOOLEAN Private);

// "ECCPUBLICBLOB" or "ECCPRIVATEBLOB" into a key of a family bound by its length; the blob's
// cbKey picks the curve. A failure leaves no key material.
NTSTATUS EccFixedImportKeyPair(_In_ const PYM_ECC_FAMILY* Family, _In_opt_ PPYM_ALG_OBJECT Algorithm,
    _In_opt_ LPCWSTR BlobType, _In_opt_ PPYM_KEY_OBJECT Key, _In_reads_bytes_opt_(BlobLength) const UCHAR* Blob,
    _In_ ULONG BlobLength);

// Those slots bound to one family, for its operation table.
template <const PYM_ECC_FAMILY& Family>
struct PYM_ECC_KEY_SLOTS {
    static PPYM_KEY_OBJECT CreateKeyObject(PPYM_ALG_OBJECT Algorithm, ULONG KeyBits)
    {
        return EccCreateKeyObject(&Family, Algorithm, KeyBits);
    }
    static NTSTATUS DestroyKey(PPYM_KEY_OBJECT Key) { return EccDestroyKey(&Family, Key); }
    static NTSTATUS ExportKey(PPYM_KEY_OBJECT Key, PPYM_KEY_OBJECT ExportKey, LPCWSTR BlobType, PUCHAR Output,
        ULONG Capacity, PULONG Needed, ULONG Flags)
    {
        return EccExportKey(&Family, Key, BlobType, Output, Capacity, Needed, Flags);
    }
    static NTSTATUS GetKeyBlobType(PVOID Object, ULONG Selector, PWSTR Buffer, ULONG BufferBytes, PULONG ResultLength)
    {
        return EccGetKeyBlobType(&Family, Object, Selector, Buffer, BufferBytes, ResultLength);
    }
    static NTSTATUS ImportFixedKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key, PUCHAR Blob,
        ULONG BlobLength, ULONG Flags)
    {
        return EccFixedImportKeyPair(&Family, Algorithm, BlobType, Key, Blob, BlobLength);
    }
};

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
