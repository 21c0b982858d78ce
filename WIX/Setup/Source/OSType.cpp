/*
 * Identifies the running Windows and reduces it to one type number. The constructor asks the
 * system for its native processor and version, then may replace the version fields with a record
 * kept under HKEY_LOCAL_MACHINE. GetOSType works the number out from those fields at each call, so
 * a later LoadFromRegistry can change its answer. SaveToRegistry and LoadFromRegistry share one
 * table of value names, which keeps both sides of the record in step.
 */
#include "OSType.h"

#include "LmvRegKey.h"

#include <wincrt.h>

#include <algorithm>
#include <iterator>

namespace {

typedef NTSTATUS(WINAPI* RtlGetVersionRoutine)(PRTL_OSVERSIONINFOW VersionInformation);

// The record's value names, in the order they are written and read.
enum RecordField { Major, Minor, Build, Platform, ServicePackMajor, ServicePackMinor, ProductType, CSDVersion, FieldCount };
// Indexed by RecordField, so both lists must keep the same order; an entry moved in one alone
// would store a field under another's name.
WCHAR const* const RecordNames[FieldCount] = {u"OSMajorVersion", u"OSMinorVersion", u"OSBuildNumber", u"OSPlatformID",
    u"OSServicePackMajor", u"OSServicePackMinor", u"OSProductType", u"OSCSDVersion"};

// Counts the terminating null: of the array's 128 characters a text may fill 127.
constexpr size_t CSDVersionCharacters = sizeof(OSVERSIONINFOEXW::szCSDVersion) / sizeof(WCHAR);

} // namespace

COSType::COSType(bool LoadRegistry, CLmvString KeyPath)
    : m_VersionInfo{}, m_GetNativeSystemInfo(nullptr), m_SystemInfo{}, m_bValid(false)
{
    // The native call reports the real processor even to a 32-bit process under WOW64, where
    // GetSystemInfo would describe an x86 one.
    m_GetNativeSystemInfo =
        (GetNativeSystemInfoRoutine)GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "GetNativeSystemInfo");
    if (m_GetNativeSystemInfo != nullptr) {
        m_GetNativeSystemInfo(&m_SystemInfo);
    }
    // Must be set before the call: RtlGetVersion recognises the extended structure by this size
    // and fills the service pack and product type fields only then.
    m_VersionInfo.dwOSVersionInfoSize = sizeof(m_VersionInfo);
    auto getVersion = (RtlGetVersionRoutine)GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "RtlGetVersion");
    m_bValid = getVersion != nullptr && NT_SUCCESS(getVersion((PRTL_OSVERSIONINFOW)&m_VersionInfo));
    // Comes last so that a complete record overrides the queried version. m_bValid keeps the
    // outcome of the query either way.
    if (LoadRegistry) {
        LoadFromRegistry(KeyPath);
    }
}

bool COSType::IsArchitecture(WORD Architecture) const
{
    return m_GetNativeSystemInfo != nullptr && m_SystemInfo.wProcessorArchitecture == Architecture;
}

DWORD COSType::GetOSType()
{
    // 0 stands for an unknown system, here and for each combination without a number below.
    if (!m_bValid) {
        return 0;
    }
    DWORD const major = m_VersionInfo.dwMajorVersion;
    DWORD const minor = m_VersionInfo.dwMinorVersion;
    bool const amd64 = IsArchitecture(PROCESSOR_ARCHITECTURE_AMD64);
    bool const ia64 = IsArchitecture(PROCESSOR_ARCHITECTURE_IA64);
    bool const workstation = m_VersionInfo.wProductType == VER_NT_WORKSTATION;
    bool const server =
        m_VersionInfo.wProductType == VER_NT_DOMAIN_CONTROLLER || m_VersionInfo.wProductType == VER_NT_SERVER;
    if (major == 5 && minor == 1) {
        return m_VersionInfo.dwPlatformId == VER_PLATFORM_WIN32_NT ? 7 : 0;
    }
    if (major == 5 && minor == 2 && m_VersionInfo.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        if (workstation) {
            // Workstations of 5.2 have numbers for the two 64-bit processors only; servers below
            // fall back to 10 instead.
            return amd64 ? 9 : ia64 ? 8 : 0;
        }
        if (server) {
            return amd64 ? 12 : ia64 ? 11 : 10;
        }
        return 0;
    }
    if (major == 6 && minor == 0) {
        if (workstation) {
            return amd64 ? 14 : 13;
        }
        if (server) {
            return amd64 ? 16 : ia64 ? 17 : 15;
        }
        return 0;
    }
    if (major == 6 && minor == 1) {
        if (workstation) {
            return amd64 ? 19 : 18;
        }
        // Every product type other than workstation lands here, unlike 6.0, which checks for a
        // server.
        return amd64 ? 20 : ia64 ? 21 : 0;
    }
    // From 6.2 on only AMD64 tells workstations from the other product types.
    struct Family {
        DWORD Major, Minor, NotAmd64, Workstation, Other;
    };
    static Family const families[] = {{6, 2, 22, 23, 24}, {6, 3, 25, 26, 27}, {10, 0, 28, 29, 30}};
    for (Family const& family : families) {
        if (family.Major == major && family.Minor == minor) {
            // The processor is tested first: 10.0 on AMD64 gives 29 for a workstation and 30
            // otherwise, but 28 on another processor whatever the product type.
            return !amd64 ? family.NotAmd64 : workstation ? family.Workstation : family.Other;
        }
    }
    return 0;
}

bool COSType::IsWin81Family()
{
    DWORD const type = GetOSType();
    // The numbers of the 6.3 row in GetOSType; the two must change together.
    return type == 25 || type == 26 || type == 27;
}

bool COSType::SaveToRegistry(CLmvString KeyPath)
{
    CLmvRegKey key;
    if (!key.Create(HKEY_LOCAL_MACHINE, KeyPath, true, false)) {
        return false;
    }
    CLmvString values[FieldCount] = {(int)m_VersionInfo.dwMajorVersion, (int)m_VersionInfo.dwMinorVersion,
        (int)m_VersionInfo.dwBuildNumber, (int)m_VersionInfo.dwPlatformId, (int)m_VersionInfo.wServicePackMajor,
        (int)m_VersionInfo.wServicePackMinor, (int)m_VersionInfo.wProductType, m_VersionInfo.szCSDVersion};
    for (int field = 0; field < FieldCount; field++) {
        // The first failure ends the writing, and the values already stored stay in the key.
        if (!key.SetValue(RecordNames[field], values[field], false)) {
            return false;
        }
    }
    return true;
}

// A service-pack text that does not fit the record's field counts as unreadable.
void COSType::LoadFromRegistry(CLmvString KeyPath)
{
    CLmvRegKey key;
    if (!key.Open(HKEY_LOCAL_MACHINE, KeyPath, false)) {
        return;
    }
    // Everything is read into locals first, so a missing value leaves m_VersionInfo wholly
    // unchanged rather than half replaced.
    CLmvString values[FieldCount];
    for (int field = 0; field < FieldCount; field++) {
        if (!key.GetValue(RecordNames[field], values[field])) {
            return;
        }
    }
    if (values[CSDVersion].Length() >= CSDVersionCharacters) {
        return;
    }
    m_VersionInfo.dwMajorVersion = (DWORD)_wtol(values[Major]);
    m_VersionInfo.dwMinorVersion = (DWORD)_wtol(values[Minor]);
    m_VersionInfo.dwBuildNumber = (DWORD)_wtol(values[Build]);
    m_VersionInfo.dwPlatformId = (DWORD)_wtol(values[Platform]);
    m_VersionInfo.wServicePackMajor = (WORD)_wtol(values[ServicePackMajor]);
    m_VersionInfo.wServicePackMinor = (WORD)_wtol(values[ServicePackMinor]);
    m_VersionInfo.wProductType = (BYTE)_wtol(values[ProductType]);
    // Clearing the array removes the rest of a longer earlier text and supplies the terminating
    // null, which the copy below doesn't write.
    std::fill(std::begin(m_VersionInfo.szCSDVersion), std::end(m_VersionInfo.szCSDVersion), u'\0');
    std::copy(values[CSDVersion].begin(), values[CSDVersion].end(), m_VersionInfo.szCSDVersion);
}
