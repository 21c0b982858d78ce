// The Windows version the machine emulates, read by every platform library that answers
// by version: HYL_WINDOWS_VERSION = "major.minor" or "major.minor.build", default 10.0.19045;
// beside it the product type (HYL_WINDOWS_PRODUCT_TYPE, 1 workstation, 2 domain controller,
// 3 server; default 1) and the native processor architecture (HYL_PROCESSOR_ARCHITECTURE, the
// PROCESSOR_ARCHITECTURE_ number: 0 x86, 6 IA64, 9 AMD64, 12 ARM64; default 9).
#pragma once

#include <winnt.h>

#include <cstdio>
#include <cstdlib>

struct HYL_WINDOWS_VERSION {
    ULONG Major;
    ULONG Minor;
    ULONG Build;
};

// The release build of a version named without one; 0 for versions not listed.
inline ULONG HylDefaultWindowsBuild(ULONG Major, ULONG Minor)
{
    static const HYL_WINDOWS_VERSION builds[] = {{6, 1, 7601}, {6, 2, 9200}, {6, 3, 9600}, {10, 0, 19045}};
    for (const HYL_WINDOWS_VERSION& version : builds) {
        if (version.Major == Major && version.Minor == Minor) {
            return version.Build;
        }
    }
    return 0;
}

// A malformed setting is traced and the default reported.
inline HYL_WINDOWS_VERSION HylWindowsVersion()
{
    const HYL_WINDOWS_VERSION standard = {10, 0, 19045};
    const char* text = std::getenv("HYL_WINDOWS_VERSION");
    if (text == nullptr || *text == '\0') {
        return standard;
    }
    unsigned major = 0, minor = 0, build = 0;
    int used = 0;
    int fields = std::sscanf(text, "%u.%u%n.%u%n", &major, &minor, &used, &build, &used);
    if (fields < 2 || text[used] != '\0') {
        std::fprintf(stderr, "hyl: HYL_WINDOWS_VERSION '%s' is not major.minor[.build]; reporting 10.0.19045\n", text);
        return standard;
    }
    return {major, minor, fields == 3 ? build : HylDefaultWindowsBuild(major, minor)};
}

// A numeric machine setting up to Largest; a malformed one is traced and Standard reported.
inline ULONG HylMachineNumber(const char* Name, ULONG Largest, ULONG Standard)
{
    const char* text = std::getenv(Name);
    if (text == nullptr || *text == '\0') {
        return Standard;
    }
    unsigned value = 0;
    int used = 0;
    if (std::sscanf(text, "%u%n", &value, &used) != 1 || text[used] != '\0' || value > Largest) {
        std::fprintf(stderr, "hyl: %s '%s' is not a number up to %lu; reporting %lu\n", Name, text,
            (unsigned long)Largest, (unsigned long)Standard);
        return Standard;
    }
    return value;
}

inline UCHAR HylWindowsProductType() { return (UCHAR)HylMachineNumber("HYL_WINDOWS_PRODUCT_TYPE", 0xFF, 1); }

inline USHORT HylNativeProcessorArchitecture()
{
    return (USHORT)HylMachineNumber("HYL_PROCESSOR_ARCHITECTURE", 0xFFFF, 9);
}

// (major << 8) | minor, for ordered comparisons: 0x0603 for 6.3, 0x0A00 for 10.0.
inline ULONG HylWindowsVersionCode()
{
    HYL_WINDOWS_VERSION version = HylWindowsVersion();
    return (version.Major << 8) | version.Minor;
}

// RtlGetVersion of either mode: the basic or the extended record, told apart by
// dwOSVersionInfoSize, filled with the emulated version.
inline NTSTATUS HylFillVersionRecord(PRTL_OSVERSIONINFOW VersionInformation)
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
        ex->wProductType = HylWindowsProductType();
        ex->wReserved = 0;
    }
    return STATUS_SUCCESS;
}
