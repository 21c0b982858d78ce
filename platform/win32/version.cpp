// The version test of the emulated Windows: VerSetConditionMask and VerifyVersionInfoW.
#include <windows.h>

#include <hyl/winver.h>

#include "private.h"

namespace {

// The three condition bits of one field (the lowest bit of TypeMask).
BYTE ConditionOf(ULONGLONG ConditionMask, DWORD Field)
{
    // Field must be non-zero, as __builtin_ctz is undefined for 0. VER_SERVICEPACKMAJOR, 0x20, is
    // bit 5, so its condition starts at bit 15.
    return BYTE((ConditionMask >> (3 * __builtin_ctz(Field))) & 7);
}

// The running system's value is the left operand: VER_GREATER asks whether Actual is above Wanted.
// Any other condition, 0 included, is not met, so a caller for whom 0 means "nothing to compare"
// must test for it first.
bool Meets(ULONGLONG Actual, ULONGLONG Wanted, BYTE Condition)
{
    switch (Condition) {
    case VER_EQUAL:
        return Actual == Wanted;
    case VER_GREATER:
        return Actual > Wanted;
    case VER_GREATER_EQUAL:
        return Actual >= Wanted;
    case VER_LESS:
        return Actual < Wanted;
    case VER_LESS_EQUAL:
        return Actual <= Wanted;
    default:
        return false;
    }
}

} // namespace

HYL_PLATFORM_API ULONGLONG VerSetConditionMask(ULONGLONG ConditionMask, DWORD TypeMask, BYTE Condition)
{
    for (DWORD field = VER_MINORVERSION; field <= VER_PRODUCT_TYPE; field <<= 1) {
        if ((TypeMask & field) != 0) {
            unsigned shift = 3 * __builtin_ctz(field);
            // The old three bits are cleared first; a bare OR would mix the old condition with the
            // new one, such as 3 | 4 = 7.
            ConditionMask = (ConditionMask & ~(7ULL << shift)) | (ULONGLONG(Condition & 7) << shift);
        }
    }
    return ConditionMask;
}

HYL_PLATFORM_API BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW lpVersionInformation, DWORD dwTypeMask,
    ULONGLONG dwlConditionMask)
{
    if (lpVersionInformation == nullptr || dwTypeMask == 0 || (dwTypeMask & ~0xFFu) != 0) {
        SetLastError(ERROR_BAD_ARGUMENTS);
        return FALSE;
    }
    // Checks each selected field before any comparison, so a missing condition is reported as a
    // bad argument and not as an old version. After this loop the selected fields hold conditions
    // from VER_EQUAL to VER_LESS_EQUAL.
    for (DWORD field = VER_MINORVERSION; field <= VER_PRODUCT_TYPE; field <<= 1) {
        BYTE condition = ConditionOf(dwlConditionMask, field);
        if ((dwTypeMask & field) != 0 && (condition == 0 || condition > VER_LESS_EQUAL)) {
            SetLastError(ERROR_BAD_ARGUMENTS);
            return FALSE;
        }
    }
    if ((dwTypeMask & (VER_SUITENAME | VER_PRODUCT_TYPE)) != 0) {
        Win32NotSupported("VerifyVersionInfoW", "a suite or product-type test");
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    const HYL_WINDOWS_VERSION version = HylWindowsVersion();
    const OSVERSIONINFOEXW& wanted = *lpVersionInformation;
    // Major, minor, service-pack major and minor as one number; the emulated system has no
    // service pack.
    struct {
        DWORD Field;
        ULONGLONG Actual, Wanted;
    } parts[] = {
        {VER_MAJORVERSION, version.Major, wanted.dwMajorVersion},
        {VER_MINORVERSION, version.Minor, wanted.dwMinorVersion},
        {VER_SERVICEPACKMAJOR, 0, wanted.wServicePackMajor},
        {VER_SERVICEPACKMINOR, 0, wanted.wServicePackMinor},
    };
    ULONGLONG actual = 0, wantedNumber = 0;
    BYTE condition = 0;
    for (const auto& part : parts) {
        // Shifts for unselected parts too, so each part keeps its place and an unselected one is 0
        // on both sides. Version 10.0 against 6.3 compares 0x000A000000000000 with
        // 0x0006000300000000, so the major version decides before the minor.
        actual <<= 16; // 16 bits a part
        wantedNumber <<= 16;
        if ((dwTypeMask & part.Field) != 0) {
            actual |= part.Actual & 0xFFFF;
            wantedNumber |= part.Wanted & 0xFFFF;
            // The first selected part, in the order of the table, gives the condition for the
            // whole number; those of later parts are not used in the comparison.
            condition = condition != 0 ? condition : ConditionOf(dwlConditionMask, part.Field);
        }
    }
    // The condition is still 0 when none of the four parts was selected. That counts as met,
    // leaving the answer to the build and platform tests below.
    bool met = condition == 0 || Meets(actual, wantedNumber, condition);
    if ((dwTypeMask & VER_BUILDNUMBER) != 0) {
        met = met && Meets(version.Build, wanted.dwBuildNumber, ConditionOf(dwlConditionMask, VER_BUILDNUMBER));
    }
    if ((dwTypeMask & VER_PLATFORMID) != 0) {
        met = met && Meets(VER_PLATFORM_WIN32_NT, wanted.dwPlatformId, ConditionOf(dwlConditionMask, VER_PLATFORMID));
    }
    if (!met) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}
