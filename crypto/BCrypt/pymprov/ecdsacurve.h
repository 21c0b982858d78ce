// The named-curve "ECDSA" family, on Windows 10 and later: keys on any curve of the table,
// bound by name, by "ECCParameters" or by a full key blob; signatures on the NIST curves.
#pragma once

#include <ntddk.h>

#include "ecccurve.h"

#define ECDSA_CURVE_ALG_MAGIC 0x45443241UL
#define ECDSA_CURVE_KEY_MAGIC 0x4544324BUL

_IRQL_requires_(PASSIVE_LEVEL) VOID EcdsaCurveRegister(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID EcdsaCurveUnregister(VOID);

PPYM_ALG_OBJECT EcdsaCurveCreateAlgorithmObject(_In_ ULONG OpenFlags);
