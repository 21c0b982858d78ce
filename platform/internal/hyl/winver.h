// The Windows version the machine emulates, read by every platform library that answers
// by version: HYL_WINDOWS_VERSION = "major.minor" or "major.minor.build", default "10.0".
#pragma once

#include <ntdef.h>

#include <cstdio>
#include <cstdlib>

struct HYL_WINDOWS_VERSION {
    ULONG Major;
    ULONG Minor;
    ULONG Build; // 0 when the setting names none
};

// A malformed setting ends the process: answering for a version nobody asked for would
// silently test the wrong system.
inline HYL_WINDOWS_VERSION HylWindowsVersion()
{
    HYL_WINDOWS_VERSION version = {10, 0, 0};
    const char* text = std::getenv("HYL_WINDOWS_VERSION");
    if (text == nullptr || *text == '\0') {
        return version;
    }
    unsigned major = 0, minor = 0, build = 0;
    int used = 0;
    int fields = std::sscanf(text, "%u.%u%n.%u%n", &major, &minor, &used, &build, &used);
    if (fields < 2 || text[used] != '\0') {
        std::fprintf(stderr, "hyl: HYL_WINDOWS_VERSION \"%s\" is not major.minor[.build]\n", text);
        std::abort();
    }
    version = {major, minor, fields == 3 ? build : 0};
    return version;
}

// (major << 8) | minor, for ordered comparisons: 0x0603 for 6.3, 0x0A00 for 10.0.
inline ULONG HylWindowsVersionCode()
{
    HYL_WINDOWS_VERSION version = HylWindowsVersion();
    return (version.Major << 8) | version.Minor;
}
