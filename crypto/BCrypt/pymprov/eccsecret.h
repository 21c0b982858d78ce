// What both ECDH families share: secrets that carry their family's key magic and record their
// kind in the head, the shared point agreed on the accelerator, and the raw secret handed out
// as "HylSecretData".
#pragma once

#include <ntddk.h>

#include "ecccurve.h"

// The family's key magic on a key, or on a secret.
BOOLEAN EccIsKeyOf(_In_opt_ PVOID Object, _In_ ULONG KeyMagic);
BOOLEAN EccIsSecretOf(_In_opt_ PVOID Object, _In_ ULONG KeyMagic);

PPYM_SECRET_OBJECT EccCreateSecretObject(_In_opt_ PPYM_KEY_OBJECT PrivateKey, _In_ ULONG KeyMagic);
// Wipes and returns the shared point.
VOID EccFreeSecret(_Inout_ PPYM_ECC_SECRET_OBJECT Secret);

// The raw secret, whole: a capacity below it is STATUS_BUFFER_TOO_SMALL with the size needed;
// an object that is no secret of the family is STATUS_INVALID_HANDLE.
NTSTATUS EccSecretDataProperty(_In_ PVOID Object, _In_ ULONG KeyMagic, _Out_writes_bytes_opt_(Capacity) PUCHAR Output,
    _In_ ULONG Capacity, _Out_ PULONG Needed);

// d Q of a private key bound to its curve and a peer of the family. The peer is outside input:
// it must be on the private key's curve, with x and y, and on the curve; the neutral point and
// an all-zero X25519 result are no secret. X25519 on curve25519 (a busy accelerator:
// STATUS_RETRY), else the x-coordinate on entry 31 (a busy accelerator: STATUS_UNSUCCESSFUL).
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS EccAgreeSecret(_In_ const PYM_ECC_KEY_OBJECT* PrivateKey,
    _In_ const PYM_ECC_KEY_OBJECT* PublicKey, _Inout_ PPYM_ECC_SECRET_OBJECT Secret);
