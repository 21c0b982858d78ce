// The curve table: empty until the elliptic-curve families bring their curves.
#include "ecccurve.h"

ULONG EccCurveCount;

VOID BuildCurveTable(VOID)
{
    PAGED_CODE();
    EccCurveCount = 0;
}

VOID FreeCurveTable(VOID)
{
    EccCurveCount = 0;
}
