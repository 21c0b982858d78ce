// The DSA family of "DSA": keys of 1024, 2048 and 3072 bits whose domain parameters are made
// by the probable-prime procedure with an approved hash (or given through "DSAParameters"),
// g and y made on the accelerator, signatures r || s made and verified there, and CNG's DSA
// blobs in both versions.
#pragma once

#include <ntddk.h>
#include <bcrypt.h>

#include "algreg.h"
#include "bignum.h"

#define PYM_DSA_ALG_MAGIC 0x44534141UL // "DSAA"
#define PYM_DSA_KEY_MAGIC 0x4453414BUL // "DSAK"

typedef struct _PYM_DSA_ALG_OBJECT {
    PYM_OBJECT_HEADER Header;
} PYM_DSA_ALG_OBJECT, *PPYM_DSA_ALG_OBJECT;
static_assert(sizeof(PYM_DSA_ALG_OBJECT) == sizeof(PYM_OBJECT_HEADER));

// Every number and the seed is in a scratch block of its own; a number is present when both
// its length and its buffer are set.
typedef struct _PYM_DSA_KEY_OBJECT {
    PYM_KEY_OBJECT Key;
    ULONG KeyLength;     // bytes: 128, 256 or 384
    ULONG HashAlgorithm; // HASHALGORITHM_ENUM of the parameter generation
    PYM_FLAT_BUFFER Seed;
    ULONG Counter;
    ULONG L; // bits of p
    ULONG N; // bits of q
    BCRYPT_HASH_HANDLE HashObject; // only while parameters are generated
    PYM_FLAT_BUFFER P, Q, G, Y, X;
} PYM_DSA_KEY_OBJECT, *PPYM_DSA_KEY_OBJECT;
static_assert(offsetof(PYM_DSA_KEY_OBJECT, KeyLength) == sizeof(PYM_KEY_OBJECT));
static_assert(offsetof(PYM_DSA_KEY_OBJECT, Seed) == sizeof(PYM_KEY_OBJECT) + 8);
static_assert(offsetof(PYM_DSA_KEY_OBJECT, Counter) == sizeof(PYM_KEY_OBJECT) + 24);
static_assert(offsetof(PYM_DSA_KEY_OBJECT, HashObject) == sizeof(PYM_KEY_OBJECT) + 40);
static_assert(offsetof(PYM_DSA_KEY_OBJECT, P) == sizeof(PYM_KEY_OBJECT) + 48);
static_assert(offsetof(PYM_DSA_KEY_OBJECT, X) == sizeof(PYM_KEY_OBJECT) + 112);

_IRQL_requires_(PASSIVE_LEVEL) VOID DsaRegister(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID DsaUnregister(VOID);

BOOLEAN DsaValidateAlgorithm(_In_opt_ PVOID Object);
BOOLEAN DsaValidateKey(_In_opt_ PVOID Object);
// 128, 256 or 384 bytes.
BOOLEAN DsaIsKeyLengthSupported(_In_ ULONG KeyLength);
// Bytes of q that a key length allows, N / 8 of its row; 0 for a length the family does not take.
ULONG DsaGroupBytes(_In_ ULONG KeyLength);
BOOLEAN DsaNumberPresent(_In_ const PYM_FLAT_BUFFER* Number);
// A scratch block for Length bytes, copied from Bytes when given; FALSE without one.
BOOLEAN DsaTakeNumber(_Out_ PPYM_FLAT_BUFFER Number, _In_reads_bytes_opt_(Length) const UCHAR* Bytes,
    _In_ ULONG Length);
// Wipes g, q, p, y, x and the seed and gives their blocks back; the lengths and counters stay.
VOID DsaFreeKeyMaterial(_Inout_ PPYM_DSA_KEY_OBJECT Key);

// p, q, the seed and the counter by the probable-prime procedure, with the key's hash object.
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN DsaGenerateDomainParameters(_Inout_ PPYM_DSA_KEY_OBJECT Key);
INT DsaHashDigestLength(_In_ ULONG HashAlgorithm, _Out_ PULONG Length);

// Slots of the blobs and properties.
PYM_GET_KEY_BLOB_TYPE DsaGetKeyBlobType;
PYM_IMPORT_KEY_PAIR DsaImportKeyPair;
PYM_EXPORT_KEY DsaExportKey;
PYM_GET_PROPERTY DsaGetProperty;
PYM_SET_PROPERTY DsaSetProperty;
