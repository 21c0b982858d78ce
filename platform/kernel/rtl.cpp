// Run-time library routines of the kernel: pseudo-random numbers and the Windows version.
#include <wdm.h>

#include <hyl/winver.h>

#include "private.h"

namespace {

// One step of the linear congruential generator, modulo MAXLONG.
ULONG NextRandom(PULONG Seed)
{
    *Seed = (ULONG)(((ULONG64)*Seed * 0x7FFFFFED + 0x7FFFFFC3) % MAXLONG);
    return *Seed;
}

} // namespace

// Next pseudo-random number below MAXLONG from the caller's seed, which it advances.
HYL_PLATFORM_API ULONG RtlRandomEx(PULONG Seed) { return NextRandom(Seed); }

HYL_PLATFORM_API ULONG RtlRandom(PULONG Seed) { return NextRandom(Seed); }

// Fills the basic or the extended record, told apart by dwOSVersionInfoSize.
HYL_PLATFORM_API NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation)
{
    return HylFillVersionRecord(VersionInformation);
}
