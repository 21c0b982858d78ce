// The DH family of "DH": keys of 768, 1024, 1536, 2048, 3072 and 4096 bits on the group the
// caller sets through "DHParameters", the public value and the agreed secret on the
// accelerator (entries 18 and 19), the raw secret as "HylSecretData" and derived by the key
// derivation functions.
#pragma once

#include <ntddk.h>
#include <bcrypt.h>

#include "algreg.h"

#define PYM_DH_ALG_MAGIC 0x53454341UL
// Keys and secrets alike; a secret's reserved word tells them apart.
#define PYM_DH_KEY_MAGIC 0x5345434BUL

typedef struct _PYM_DH_ALG_OBJECT {
    PYM_OBJECT_HEADER Header;
} PYM_DH_ALG_OBJECT, *PPYM_DH_ALG_OBJECT;
static_assert(sizeof(PYM_DH_ALG_OBJECT) == sizeof(PYM_OBJECT_HEADER));

// x, y, p and g: big-endian, KeyLength bytes each, each in a zeroed non-paged block of its own;
// x is none in a key imported from a public blob.
typedef struct _PYM_DH_KEY_OBJECT {
    PYM_KEY_OBJECT Key;
    PUCHAR X;
    PUCHAR Y;
    PUCHAR P;
    PUCHAR G;
    ULONG KeyLength; // bytes
} PYM_DH_KEY_OBJECT, *PPYM_DH_KEY_OBJECT;
static_assert(offsetof(PYM_DH_KEY_OBJECT, X) == sizeof(PYM_KEY_OBJECT));
static_assert(offsetof(PYM_DH_KEY_OBJECT, G) == sizeof(PYM_KEY_OBJECT) + 24);
static_assert(offsetof(PYM_DH_KEY_OBJECT, KeyLength) == sizeof(PYM_KEY_OBJECT) + 32);

// The agreed secret, big-endian with its leading zero bytes, as long as the private key's p.
typedef struct _PYM_DH_SECRET_OBJECT {
    PYM_SECRET_OBJECT Secret;
    PUCHAR Value;
    ULONG Length;
} PYM_DH_SECRET_OBJECT, *PPYM_DH_SECRET_OBJECT;
static_assert(offsetof(PYM_DH_SECRET_OBJECT, Value) == sizeof(PYM_SECRET_OBJECT));
static_assert(offsetof(PYM_DH_SECRET_OBJECT, Length) == sizeof(PYM_SECRET_OBJECT) + 8);

_IRQL_requires_(PASSIVE_LEVEL) VOID DhRegister(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID DhUnregister(VOID);

PPYM_ALG_OBJECT DhCreateAlgorithmObject(_In_ ULONG OpenFlags);
BOOLEAN DhIsSupportedKeySize(_In_ ULONG Bits);
// The MODP prime of RFC 2409 (768 and 1024 bits) or RFC 3526 (the others) of a supported size.
const UCHAR* DhBuiltInPrime(_In_ ULONG Bits);
// IsPrime 1 for the built-in prime of the size, else the accelerator's probabilistic test.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS DhCheckPrime(_In_ ULONG Bits, _In_opt_ const UCHAR* Prime,
    _Out_opt_ PLONG IsPrime);
