// The ECDSA_P256, ECDSA_P384 and ECDSA_P521 family: keys bound to the NIST curves by their
// length, key pairs finalized with the public key from the accelerator, signatures r || s
// made and verified on the accelerator.
#pragma once

#include <ntddk.h>

#include "ecccurve.h"

#define ECDSA_FIXED_ALG_MAGIC 0x45445341UL
#define ECDSA_FIXED_KEY_MAGIC 0x4544534BUL

typedef struct _ECDSA_FIXED_ALG_OBJECT {
    PYM_ALG_OBJECT Algorithm;
    ULONG CurveBits; // 256, 384, or 528 for P-521's 66 bytes
} ECDSA_FIXED_ALG_OBJECT, *PECDSA_FIXED_ALG_OBJECT;

_IRQL_requires_(PASSIVE_LEVEL) VOID EcdsaFixedRegister(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID EcdsaFixedUnregister(VOID);

PPYM_ALG_OBJECT EcdsaFixedCreateAlgorithmObject(_In_ ULONG OpenFlags);

// The signature and verification of any ECDSA key of the elliptic-curve key layout: the
// hash cut to the key length, one accelerator call, no retry.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EcdsaSignWithKey(_In_ PPYM_ECC_KEY_OBJECT Key,
    _In_reads_bytes_(HashLength) const UCHAR* Hash, _In_ ULONG HashLength, _Out_writes_bytes_(2 * Key->Ecc.KeyLength) PUCHAR Output,
    _Out_ PULONG ResultLength);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EcdsaVerifyWithKey(_In_ PPYM_ECC_KEY_OBJECT Key,
    _In_reads_bytes_(HashLength) const UCHAR* Hash, _In_ ULONG HashLength,
    _In_reads_bytes_(2 * Key->Ecc.KeyLength) const UCHAR* Signature);

// The sign and verify slots of an ECDSA family on its own key check: the argument rules, a
// software-only key and a curve25519 key refused, then the signature above.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EcdsaSignHashSlot(_In_ PYM_VALIDATE_OBJECT* ValidateKey,
    _In_ ULONG MaximumOutput, _In_opt_ PPYM_KEY_OBJECT Key, _In_reads_bytes_opt_(HashLength) const UCHAR* Hash,
    _In_ ULONG HashLength, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength,
    _Out_opt_ PULONG ResultLength, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EcdsaVerifySignatureSlot(_In_ PYM_VALIDATE_OBJECT* ValidateKey,
    _In_opt_ PPYM_KEY_OBJECT Key, _In_reads_bytes_opt_(HashLength) const UCHAR* Hash, _In_ ULONG HashLength,
    _In_reads_bytes_opt_(SignatureLength) const UCHAR* Signature, _In_ ULONG SignatureLength, _In_ ULONG Flags);
