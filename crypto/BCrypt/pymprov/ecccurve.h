// The curve table of the elliptic-curve families, built once at the first algorithm open on
// Windows 10 and later, the elliptic-curve part of their key objects, and public keys derived
// on the accelerator.
#pragma once

#include <ntddk.h>
#include <bcrypt.h>

#include "algreg.h"
#include "bignum.h"
#include "ecctable.h"

// Accelerator results of the derivations beside the accelerator's own.
#define PYM_ECC_FAILED (-1)
#define PYM_ECC_NO_CURVE (-4)

// What every key object of the elliptic-curve families carries after the common key fields.
// x, y and d each use one block of the scratch list.
typedef struct _PYM_ECC_KEY_PART {
    ULONG KeyLength; // bytes
    PYM_FLAT_BUFFER X; // for curve25519 the u-coordinate, little-endian
    PYM_FLAT_BUFFER Y; // for curve25519 all zero
    PYM_FLAT_BUFFER D; // empty without a private part; for curve25519 clamped, little-endian
    const PYM_ECC_CURVE* Curve; // none until bound; not owned
    ULONG FieldType;
} PYM_ECC_KEY_PART, *PPYM_ECC_KEY_PART;

typedef struct _PYM_ECC_KEY_OBJECT {
    PYM_KEY_OBJECT Key;
    PYM_ECC_KEY_PART Ecc;
} PYM_ECC_KEY_OBJECT, *PPYM_ECC_KEY_OBJECT;

// An agreed secret of the ECDH families: the shared point, each coordinate in a scratch block.
typedef struct _PYM_ECC_SECRET_OBJECT {
    PYM_SECRET_OBJECT Secret;
    ULONG KeyLength;                  // bytes, the private key's
    PYM_FLAT_BUFFER Value;            // x: the agreed secret, big-endian
    PYM_FLAT_BUFFER SecondCoordinate; // y
} PYM_ECC_SECRET_OBJECT, *PPYM_ECC_SECRET_OBJECT;

// 0 once bound to the first curve of the key's length; PYM_ECC_NO_CURVE when none has it.
INT EccSelectCurveByKeyLength(_Inout_ PPYM_ECC_KEY_OBJECT Key);
NTSTATUS EccSetCurveByName(_In_opt_ LPCWSTR Name, _Inout_opt_ PPYM_ECC_KEY_OBJECT Key);
BOOLEAN EccIsCurveNameSupported(_In_opt_ LPCWSTR Name, _In_ ULONG ByteCount);
// The index of the first table curve with these p, a, b, Gx, Gy and n; the count for none.
ULONG EccFindCurveByParameters(_In_reads_bytes_(5 * FieldLength + OrderLength) const UCHAR* Parameters,
    _In_ ULONG FieldLength, _In_ ULONG OrderLength);
NTSTATUS EccSetCurveFromParameters(_In_opt_ const BCRYPT_ECC_PARAMETER_HEADER* Parameters,
    _Inout_opt_ PPYM_ECC_KEY_OBJECT Key);
NTSTATUS EccSetCurveFromFullBlob(_In_opt_ const BCRYPT_ECCFULLKEY_BLOB* Blob, _Inout_opt_ PPYM_ECC_KEY_OBJECT Key);
NTSTATUS EccCurveNameFromParameters(_In_opt_ const BCRYPT_ECC_PARAMETER_HEADER* Parameters,
    _Out_writes_bytes_opt_(Capacity) PWSTR Name, _In_ ULONG Capacity);

// "ECCParameters" of a curve: the size always goes to Needed; no output is a size query.
NTSTATUS EccWriteParameters(_In_opt_ const PYM_ECC_CURVE* Curve, _Out_writes_bytes_opt_(Capacity) PUCHAR Output,
    _In_ ULONG Capacity, _Out_opt_ PULONG Needed);
NTSTATUS EccWriteParametersByName(_In_opt_ LPCWSTR Name, _Out_writes_bytes_opt_(Capacity) PUCHAR Output,
    _In_ ULONG Capacity, _Out_opt_ PULONG Needed);

// x and y of a bound key holding d, from the accelerator; an accelerator-style result. ECDH
// keys multiply with entry 31, or entry 33 on curve25519 (d is clamped first); ECDSA keys with
// entry 28.
_IRQL_requires_(PASSIVE_LEVEL) INT EccDerivePublicKey(_Inout_ PPYM_ECC_KEY_OBJECT Key);
_IRQL_requires_(PASSIVE_LEVEL) INT EccDerivePublicKeyForEcdsa(_Inout_ PPYM_ECC_KEY_OBJECT Key);
// d times the point (X, Y) of the key's Weierstrass curve into the outputs, with entry 31 and
// the derivation's retries; an accelerator-style result.
_IRQL_requires_(PASSIVE_LEVEL) INT EccMultiplyPoint(_In_ const PYM_ECC_KEY_PART* Ecc, _In_ const PYM_FLAT_BUFFER* X,
    _In_ const PYM_FLAT_BUFFER* Y, _Inout_ PPYM_FLAT_BUFFER OutX, _Inout_ PPYM_FLAT_BUFFER OutY);
// The X25519 product of the key's d (clamped on a copy) and the u-coordinate, both little-endian,
// into Out, little-endian, with entry 33 and the derivation's retries; an accelerator-style
// result, the accelerator's busy answer kept after the last call.
_IRQL_requires_(PASSIVE_LEVEL) INT EccMultiplyMontgomery(_In_ const PYM_ECC_KEY_PART* Ecc, _In_ const PYM_FLAT_BUFFER* U,
    _Inout_ PPYM_FLAT_BUFFER Out);
// Wipes and returns x and y; always 0.
INT EccFreePublicKey(_Inout_opt_ PPYM_ECC_KEY_OBJECT Key);
// Wipes and returns d.
VOID EccFreePrivateKey(_Inout_ PPYM_ECC_KEY_OBJECT Key);

// Caller keys are outside input: on a Weierstrass curve, x and y below p on the curve, and d
// in [1, n - 1]. STATUS_INVALID_PARAMETER otherwise.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EccCheckPublicKey(_In_ const PYM_ECC_KEY_OBJECT* Key);
NTSTATUS EccCheckPrivateKey(_In_ const PYM_ECC_KEY_OBJECT* Key);

// The table name compared over its whole field: "curve25519".
BOOLEAN EccIsCurve25519(_In_ const PYM_ECC_CURVE* Curve);

