// The ECDH_P256, ECDH_P384 and ECDH_P521 family: keys bound to the NIST curves by their
// length, key pairs finalized and secrets agreed on the accelerator, the raw secret readable
// as "HylSecretData" and derived by the key derivation functions.
#pragma once

#include <ntddk.h>

#include "ecccurve.h"

#define ECDH_FIXED_ALG_MAGIC 0x45444841UL
// Keys and secrets alike; a secret's reserved word tells them apart.
#define ECDH_FIXED_KEY_MAGIC 0x4544484BUL

_IRQL_requires_(PASSIVE_LEVEL) VOID EcdhFixedRegister(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID EcdhFixedUnregister(VOID);

PPYM_ALG_OBJECT EcdhFixedCreateAlgorithmObject(_In_ ULONG OpenFlags);
