// The curve table of the elliptic-curve families, built once at the first algorithm open on
// Windows 10 and later.
#pragma once

#include <ntddk.h>

// Curves in the table.
extern ULONG EccCurveCount;

_IRQL_requires_(PASSIVE_LEVEL) VOID BuildCurveTable(VOID);
VOID FreeCurveTable(VOID);
