// The named-curve "ECDH" family, on Windows 10 and later: keys on any curve of the table,
// bound by name, by "ECCParameters" or by a full key blob; curve25519 secrets as X25519.
#pragma once

#include <ntddk.h>

#include "ecccurve.h"

#define ECDH_CURVE_ALG_MAGIC 0x45483241UL
// Keys and secrets alike; a secret's reserved word tells them apart.
#define ECDH_CURVE_KEY_MAGIC 0x4548324BUL

_IRQL_requires_(PASSIVE_LEVEL) VOID EcdhCurveRegister(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID EcdhCurveUnregister(VOID);

PPYM_ALG_OBJECT EcdhCurveCreateAlgorithmObject(_In_ ULONG OpenFlags);
