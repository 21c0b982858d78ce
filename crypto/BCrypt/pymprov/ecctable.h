// The table of elliptic curves that the elliptic-curve families bind keys to: the three NIST
// curves and, where the software provider offers it as a Montgomery curve, curve25519.
#pragma once

#include "pymos.h"

#define PYM_ECC_NAME_CHARS 64
#define PYM_ECC_TABLE_CURVES 4
#define PYM_ECC_NIST_CURVES 3

// A number the record points at and does not own: unsigned, big-endian.
typedef struct _PYM_ECC_NUMBER {
    const UCHAR* Bytes;
    ULONG Length;
} PYM_ECC_NUMBER;

typedef struct _PYM_ECC_CURVE {
    UCHAR KeyLength; // bytes of a field element, a public coordinate and a private scalar
    ULONG FieldType;
    PYM_ECC_NUMBER P;
    PYM_ECC_NUMBER N;
    PYM_ECC_NUMBER A;
    PYM_ECC_NUMBER B;
    PYM_ECC_NUMBER Gx;
    PYM_ECC_NUMBER Gy;
    PYM_ECC_NUMBER Cofactor;
    WCHAR Name[PYM_ECC_NAME_CHARS];
    ULONG CurveType; // CNG's
} PYM_ECC_CURVE, *PPYM_ECC_CURVE;

// Curves in the table.
extern ULONG EccCurveCount;
// Written by the build and the free only, with no request running; read without a lock.
extern PPYM_ECC_CURVE EccCurveTable;
// The NIST curves as built in, names as the software provider writes them.
extern const PYM_ECC_CURVE EccStaticCurves[PYM_ECC_NIST_CURVES];

// Four records, the fourth curve25519 from the software provider; three when it describes
// the curve in twisted Edwards form or cannot be asked.
_IRQL_requires_(PASSIVE_LEVEL) VOID BuildCurveTable(VOID);
VOID FreeCurveTable(VOID);

VOID EccLowercaseName(_Inout_ PWSTR Name, _In_ ULONG Maximum);
