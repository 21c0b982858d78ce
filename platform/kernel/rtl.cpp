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
    ULONG size = VersionInformation->dwOSVersionInfoSize;
    if (size != sizeof(RTL_OSVERSIONINFOW) && size != sizeof(RTL_OSVERSIONINFOEXW)) {
        return STATUS_INVALID_PARAMETER;
    }
    HYL_WINDOWS_VERSION v = HylWindowsVersion();
    VersionInformation->dwMajorVersion = v.Major;
    VersionInformation->dwMinorVersion = v.Minor;
    VersionInformation->dwBuildNumber = v.Build;
    VersionInformation->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::memset(VersionInformation->szCSDVersion, 0, sizeof(VersionInformation->szCSDVersion));
    if (size == sizeof(RTL_OSVERSIONINFOEXW)) {
        auto* ex = (PRTL_OSVERSIONINFOEXW)VersionInformation;
        ex->wServicePackMajor = 0;
        ex->wServicePackMinor = 0;
        ex->wSuiteMask = VER_SUITE_SINGLEUSERTS;
        ex->wProductType = VER_NT_WORKSTATION;
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}
