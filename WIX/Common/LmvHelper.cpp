/*
 * Turns a library name into a full path and loads it from there, and answers registry questions
 * about the installed language and features. BrqLoadLibrary reduces the name to a module name and
 * a base name without language suffix, looks these up in the ModuleGroups table and takes the
 * location from the registry or the system folder. A module for which this yields no path is
 * sought in the system folder. Registry reads go through CLmvRegKey under HKEY_LOCAL_MACHINE and
 * are traced in gLmvDebug.
 */
#include "LmvHelper.h"

#include "LmvDebug.h"
#include "LmvRegKey.h"

#include <algorithm>

namespace {

constexpr WCHAR AgentsKey[] = u"SOFTWARE\\NORVEX\\Network_Services\\LMV2\\Agents\\";
constexpr WCHAR Lmv2Key[] = u"SOFTWARE\\NORVEX\\Network_Services\\LMV2";
constexpr WCHAR VardKey[] = u"SOFTWARE\\NORVEX\\Network_Services\\VARD";
constexpr WCHAR VardFeatureKey[] = u"SOFTWARE\\NORVEX\\Network_Services\\VARD\\";
constexpr UINT SystemFolderCharacters = 260;

enum class FolderRule { AgentKey, SharedAgentFolder, Services, ResourceLibraries, SystemFolder };

// Key and Value name the registry value that holds the folder; a Subfolder that is not null is
// appended to it. ByBaseName compares the name without its language suffix. BrqLoadLibrary handles
// the table's first entry apart, by its index, so that entry must stay first.
struct ModuleGroup {
    FolderRule Rule;
    bool ByBaseName;
    WCHAR const* Key;
    WCHAR const* Value;
    WCHAR const* Subfolder;
    std::initializer_list<WCHAR const*> Names;
};

// The earlier software's modules by where they are installed, in the order they are tried.
ModuleGroup const ModuleGroups[] = {
    {FolderRule::AgentKey, false, nullptr, u"InstalledDir", nullptr,
        {u"NvxCoreAgent", u"NvxTeamAgent", u"NvxBootAgent", u"NvxDiagAgent", u"NvxPowerAgent", u"NvxVlanAgent",
            u"NvxStatAgent"}},
    {FolderRule::SharedAgentFolder, false, Lmv2Key, u"InstalledDir", u"Agent",
        {u"NvxCoreAgent", u"NvxEventAgent", u"NvxLinkAgent", u"NvxTimeAgent", u"NvxCableAgent"}},
    {FolderRule::Services, false, VardKey, u"InstallDir", u"VARD",
        {u"NvxVardSvc", u"NvxDcbSvc", u"NvxFcoeSvc", u"NvxIscsiSvc"}},
    {FolderRule::ResourceLibraries, true, Lmv2Key, u"ResourcePath", nullptr,
        {u"Ulvatext", u"Ulvahelp", u"Ulvadiag", u"Ulvateam", u"Ulvaboot", u"Ulvavlan", u"Ulvadcb"}},
    {FolderRule::SystemFolder, false, nullptr, nullptr, nullptr,
        {u"kernel32", u"advapi32", u"setupapi", u"iphlpapi", u"netapi32", u"version"}},
};

bool InGroup(ModuleGroup const& Group, CLmvString const& Name)
{
    return std::any_of(Group.Names.begin(), Group.Names.end(),
        [&Name](WCHAR const* Member) { return CLmvString(Member).CompareI(Name); });
}

bool EndsWithIgnoringCase(CLmvString const& Text, CLmvString const& End)
{
    // An empty End never matches. The length test must precede the unsigned subtraction; for
    // "a.dll" and ".DLL" the offset is 5 - 4 = 1.
    return !End.empty() && Text.Length() >= End.Length() &&
        _wcsicmp(Text.c_str() + (Text.Length() - End.Length()), End.c_str()) == 0;
}

void AppendFolderPart(CLmvString& Folder, CLmvString const& Part)
{
    // A folder with or without a closing backslash gives the same path: "C:\X" and "C:\X\" with
    // "Agent" both become "C:\X\Agent".
    if (!EndsWithIgnoringCase(Folder, u"\\")) {
        Folder.append(u"\\");
    }
    Folder.append(Part);
}

bool SystemFolder(CLmvString& Folder)
{
    WCHAR folder[SystemFolderCharacters] = {};
    UINT length = GetSystemDirectoryW(folder, SystemFolderCharacters);
    // On success the length excludes the terminator; for a buffer too small it is the size needed,
    // so 260 or more means that no path was stored.
    if (length == 0 || length >= SystemFolderCharacters) {
        return false;
    }
    Folder = folder;
    return true;
}

// A language suffix becomes part of a module's file name: letters and digits only.
int ReadLanguage(WCHAR const* Key, WCHAR const* Value, CLmvString& Result)
{
    CLmvRegKey key;
    CLmvString language;
    if (!key.Open(HKEY_LOCAL_MACHINE, Key, false) || !key.GetValue(Value, language) || language.empty() ||
        !language.IsStringType(1 | 2) || !language.IsWithinAsciiRange(0x21, 0x7E)) {
        return -1;
    }
    // Set only after all tests pass, so a failed read leaves the caller's string alone.
    Result = language;
    return 0;
}

// NoValue and NotInstalled may be null, which skips that log line; NoKey is printed without a test
// and must be set.
struct FeatureQuery {
    WCHAR const* Function;
    WCHAR const* Value;
    WCHAR const* NoKey;
    WCHAR const* NoValue;
    WCHAR const* NotInstalled;
};

bool IsFeatureInstalled(FeatureQuery const& Query)
{
    bool result = false;
    CLmvTraceScope trace(CLmvString(u"CHelper::") + CLmvString(Query.Function), &result);
    CLmvRegKey key;
    if (!key.Open(HKEY_LOCAL_MACHINE, VardFeatureKey, false)) {
        gLmvDebug.Print(u"%s", Query.NoKey);
        return result;
    }
    CLmvString installed;
    if (!key.GetValue(Query.Value, installed)) {
        if (Query.NoValue != nullptr) {
            gLmvDebug.Print(u"%s", Query.NoValue);
        }
        return result;
    }
    // Compared as text: a REG_DWORD of 1 would arrive as the character with code 1, not the digit,
    // and count as not installed.
    result = installed == u"1";
    if (!result && Query.NotInstalled != nullptr) {
        gLmvDebug.Print(u"%s", Query.NotInstalled);
    }
    return result;
}

} // namespace

// With the language "ENU", "C:\X\UlvatextENU.dll" gives ModuleName "UlvatextENU" and BaseName
// "Ulvatext". A name that ends in a separator leaves both empty, and the return value is still
// true.
bool CHelper::StripLibraryName(CLmvString Name, CLmvString& ModuleName, CLmvString& BaseName)
{
    CLmvTraceScope trace(u"CHelper::StripLibraryName");
    ModuleName = Name;
    if (EndsWithIgnoringCase(ModuleName, u".DLL")) {
        ModuleName.Left(ModuleName.Length() - 4);
    }
    // Either separator ends a folder, so no name reaches outside the folder it is loaded from.
    size_t folder = ModuleName.find_last_of(u"\\/");
    if (folder != CLmvString::npos) {
        ModuleName.erase(0, folder + 1);
    }
    BaseName = ModuleName;
    CLmvString language;
    // The local language is read only when the installed one cannot be, not when the installed one
    // fails to match the name.
    if (GetInstalledLanguage(language) == 0 || GetLocalLanguage(language) == 0) {
        if (EndsWithIgnoringCase(BaseName, language)) {
            BaseName.Left(BaseName.Length() - language.Length());
        }
    }
    return true;
}

// Result is left alone when the key does not open, but is emptied when only the value cannot be
// read, because GetValue clears it first.
bool CHelper::GetPathFromRegistry(CLmvString KeyPath, CLmvString ValueName, CLmvString& Result)
{
    bool result = false;
    CLmvTraceScope trace(u"CHelper::GetPathFromRegistry", &result);
    CLmvRegKey key;
    if (!key.Open(HKEY_LOCAL_MACHINE, KeyPath, false)) {
        gLmvDebug.Print(u"GetPathFromRegistry() - Unable to open the registry key - exiting");
        return result;
    }
    if (!key.GetValue(ValueName, Result)) {
        gLmvDebug.Print(u"GetPathFromRegistry() - Unable to open the registry value - exiting");
        return result;
    }
    result = true;
    return result;
}

bool CHelper::GetAgentInstalledDir(CLmvString ModuleName, CLmvString& Result)
{
    return GetPathFromRegistry(CLmvString(AgentsKey) + ModuleName, u"InstalledDir", Result);
}

int CHelper::GetInstalledLanguage(CLmvString& Result)
{
    return ReadLanguage(Lmv2Key, u"InstalledLangShortString", Result);
}

int CHelper::GetLocalLanguage(CLmvString& Result) { return ReadLanguage(VardKey, u"LocalLanguage", Result); }

// Returns null on failure; a handle it returns is the caller's to release with FreeLibrary.
HMODULE CHelper::BrqLoadLibrary(CLmvString Name)
{
    CLmvTraceScope trace(u"CHelper::BrqLoadLibrary");
    CLmvString moduleName;
    CLmvString baseName;
    StripLibraryName(Name, moduleName, baseName);
    // Stripping can leave nothing or a mere folder reference, and neither names a module.
    if (moduleName.empty() || moduleName == u"." || moduleName == u"..") {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    CLmvString path;
    // NvxCoreAgent is in the first two groups: when its own agent key yields no value, the loop
    // tries the shared Agent folder. The other agents of the first group go to the system folder
    // instead.
    bool found = InGroup(ModuleGroups[0], moduleName) && GetAgentInstalledDir(moduleName, path);
    for (size_t i = 1; !found && i < std::size(ModuleGroups); i++) {
        ModuleGroup const& group = ModuleGroups[i];
        if (!InGroup(group, group.ByBaseName ? baseName : moduleName)) {
            continue;
        }
        CLmvString folder;
        bool located = group.Rule == FolderRule::SystemFolder ? SystemFolder(folder)
                                                               : GetPathFromRegistry(group.Key, group.Value, folder);
        if (located && group.Subfolder != nullptr) {
            AppendFolderPart(folder, group.Subfolder);
        }
        if (located) {
            // The module name is appended with its language suffix, even where the base name chose
            // the group.
            AppendFolderPart(folder, moduleName);
            path = folder;
            found = true;
        }
        // The first matching group decides; if its folder cannot be found, later groups are not
        // tried.
        break;
    }
    // Without a folder of its own the module comes from the system folder, never a search path.
    if (!found) {
        gLmvDebug.Error(LMV_FILE, __LINE__, u"ERROR:  Unable to find path to library!  Defaulting to no path %s",
            Name.c_str());
        if (!SystemFolder(path)) {
            return nullptr;
        }
        AppendFolderPart(path, moduleName);
    }
    if (!EndsWithIgnoringCase(path, u".DLL")) {
        path.append(u".DLL");
    }
    return LoadLibraryW(path.c_str());
}

bool CHelper::IsDcbInstalled()
{
    return IsFeatureInstalled({u"IsDcbInstalled", u"InstalledVARD_DCB",
        u"IsDcbInstalled() - Unable to open the VARD registry key - exiting",
        u"IsDcbInstalled() - Unable to open the DCB installation status registry value - exiting",
        u"IsDcbInstalled() - DCB was not installed - exiting"});
}

bool CHelper::IsFcoeInstalled()
{
    return IsFeatureInstalled({u"IsFcoeInstalled", u"InstalledVARD_FCOE",
        u"IsFcoeInstalled() - Unable to open the VARD registry key - exiting",
        u"IsFcoeInstalled() - Unable to open the Fcoe installation status registry value - exiting",
        u"IsFcoeInstalled() - fcoe was not installed - exiting"});
}

bool CHelper::IsIscsiInstalled()
{
    // With both messages null, a missing value or one other than "1" gets no message of its own.
    return IsFeatureInstalled({u"IsIscsiInstalled", u"InstalledVARD_ISCSI",
        u"IsIscsiInstalled() - Unable to open the VARD registry key - exiting", nullptr, nullptr});
}
