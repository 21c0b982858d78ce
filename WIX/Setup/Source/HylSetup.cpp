// HylSetup: copies the installer package beside it into a working folder only Administrators can
// reach, verifies that copy, installs the runtime redistributable it carries when quiet, records
// the operating system and runs msiexec on the copy; the exit code tells the caller the outcome.
#include "LmvDebug.h"
#include "OSType.h"
#include "Package.h"
#include "SetupOptions.h"
#include "SetupStrings.h"

#include <aclapi.h>
#include <msi.h>
#include <objbase.h>
#include <oleauto.h>
#include <rpc.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <wbemcli.h>
#include <wincrt.h>
#include <windows.h>

namespace {

// Success is 1, not the usual 0, so a caller that tests for zero would take an installation for a
// failure.
constexpr int ExitInstalled = 1;
constexpr int ExitFailed = 1603;
constexpr int ExitRuntimeFailed = 15609;
// The leading backslash lets the name be appended straight to a folder; wWinMain counts it in its
// length check.
constexpr WCHAR PackageName[] = u"\\NorvexHYL.msi";

// Set in wWinMain before InstallFromWorkingFolder runs, since ShowMessage loads its strings from
// this module.
HINSTANCE gInstance;

void ShowMessage(UINT Id)
{
    CLmvString caption;
    CLmvString text;
    caption.LoadStringW(gInstance, IDS_CAPTION);
    text.LoadStringW(gInstance, Id);
    MessageBoxW(nullptr, text, caption, MB_OK);
}

bool CreateGuidString(WCHAR* Buffer, size_t Capacity)
{
    UUID uuid;
    RPC_STATUS status = UuidCreate(&uuid);
    // RPC_S_UUID_LOCAL_ONLY still delivers an identifier, unique on this computer only, which is
    // enough for a local folder name.
    if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) {
        return false;
    }
    RPC_CSTR text = nullptr;
    if (UuidToStringA(&uuid, &text) != RPC_S_OK) {
        return false;
    }
    size_t converted = 0;
    bool result = mbstowcs_s(&converted, Buffer, Capacity, (CHAR const*)text, Capacity - 1) == 0;
    // The RPC string is freed first, so it is released even when the conversion failed.
    return RpcStringFreeA(&text) == RPC_S_OK && result;
}

// Creates Folder with one entry: all file rights for the built-in Administrators, inherited by
// everything below it.
bool CreateAdministratorsFolder(WCHAR const* Folder)
{
    SECURITY_DESCRIPTOR descriptor;
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    PACL acl = nullptr;
    // Each step runs only if the one before succeeded; the pointers start as null so that the
    // cleanup can tell what was allocated.
    bool result = InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
        && AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0,
            0, 0, &administrators);
    if (result) {
        EXPLICIT_ACCESS_W access = {};
        access.grfAccessPermissions = FILE_ALL_ACCESS;
        access.grfAccessMode = SET_ACCESS;
        access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        access.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
        access.Trustee.ptstrName = (LPWSTR)administrators;
        // The descriptor keeps a pointer to the list, not a copy, so acl must not be freed before
        // the folder has been created.
        result = SetEntriesInAclW(1, &access, nullptr, &acl) == ERROR_SUCCESS
            && SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
    }
    if (result) {
        SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
        // CreateDirectoryW fails when the name already exists, so success also means that the
        // folder is new and carries this access list from the start.
        result = CreateDirectoryW(Folder, &attributes);
    }
    if (acl != nullptr) {
        LocalFree(acl);
    }
    if (administrators != nullptr) {
        FreeSid(administrators);
    }
    return result;
}

// Asks WMI with a WQL query whether the update is listed. A failure on the way also returns false,
// so the caller treats "cannot tell" like "not installed".
bool CheckHotFixInstalled(BSTR HotFixId)
{
    gLmvDebug.Print(u"Entered CheckHotFixInstalled()");
    CLmvString query(u"SELECT * FROM Win32_QuickFixEngineering WHERE HotFixID = \"");
    query += HotFixId;
    query += u"\"";
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // RPC_E_CHANGED_MODE means the thread already uses COM in another mode. That serves the query
    // too, but this call then added no reference, so CoUninitialize must be left out at the end.
    if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) {
        return false;
    }
    bool const uninitialize = SUCCEEDED(hr);
    bool result = false;
    IWbemLocator* locator = nullptr;
    IWbemServices* services = nullptr;
    IEnumWbemClassObject* enumerator = nullptr;
    BSTR space = SysAllocString(u"root\\cimv2");
    // Security can be set once per process; RPC_E_TOO_LATE says that it has been done already, and
    // the query can go on.
    hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT, RPC_C_IMP_LEVEL_IMPERSONATE,
        nullptr, EOAC_NONE, nullptr);
    // Every step needs the interface obtained by the one before it. The proxy blanket lets WMI act
    // under the caller's identity; without it the query can be denied.
    if ((SUCCEEDED(hr) || hr == RPC_E_TOO_LATE)
        && SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
            (LPVOID*)&locator))
        && SUCCEEDED(locator->ConnectServer(space, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &services))
        && SUCCEEDED(CoSetProxyBlanket(services, RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
            RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE))) {
        BSTR language = SysAllocString(u"WQL");
        BSTR text = SysAllocString(query);
        if (FAILED(services->ExecQuery(language, text, 0, nullptr, &enumerator))) {
            gLmvDebug.Print(u"ExecQuery -> select * from L_CLASS_WIN32_QUICKFIXENG");
        } else {
            IWbemClassObject* object = nullptr;
            ULONG returned = 0;
            // A query that finds nothing still succeeds, so ExecQuery proves nothing by itself.
            // Next returns WBEM_S_NO_ERROR only when it delivers the one object asked for.
            result = enumerator->Next(WBEM_INFINITE, 1, &object, &returned) == WBEM_S_NO_ERROR;
            if (object != nullptr) {
                object->Release();
            }
        }
        SysFreeString(text);
        SysFreeString(language);
    }
    // The interfaces have to be released before COM is shut down below.
    if (enumerator != nullptr) {
        enumerator->Release();
    }
    if (services != nullptr) {
        services->Release();
    }
    if (locator != nullptr) {
        locator->Release();
    }
    SysFreeString(space);
    if (uninitialize) {
        CoUninitialize();
    }
    gLmvDebug.Print(u"Exited CheckHotFixInstalled() - bRet - %d", (int)result);
    return result;
}

// Runs CommandLine to its end; false when it could not be started.
bool RunProcessAndWait(CLmvString CommandLine, DWORD& ExitCode)
{
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write into the command line, hence the parameter taken by value. With no
    // program name given, Windows takes it from the line, so callers put the path in quotes in
    // case it contains spaces.
    if (!CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    // ExitCode means something only when this function returns true.
    bool const result = GetExitCodeProcess(process.hProcess, &ExitCode);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

// SHFileOperationW expects a list of paths that ends with two nulls. The buffer starts zeroed and
// holds 260 characters, and the check admits at most 258, so two zeros always remain after the
// copy.
bool DeleteFolderTree(CLmvString const& Folder)
{
    WCHAR folder[MAX_PATH] = {};
    if (Folder.Length() >= MAX_PATH - 1) {
        return false;
    }
    std::copy(Folder.begin(), Folder.end(), folder);
    SHFILEOPSTRUCTW operation = {};
    operation.wFunc = FO_DELETE;
    operation.pFrom = folder;
    // These flags suppress progress, questions and error boxes, so a failure shows only in the
    // return value.
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;
    return SHFileOperationW(&operation) == 0;
}

// Installs the runtime redistributable from the verified package copy when neither of its
// products is installed. Its installer goes into the working folder, a new file there.
bool InstallVisualCppRunTime(bool Quiet, CLmvString const& Package, CLmvString const& WorkingFolder)
{
    // The trace object receives the address of result, so result is declared ahead of it and is
    // set before each return instead of returning a constant.
    bool result = false;
    CLmvTraceScope trace(u"InstallVisualCppRunTime", &result);
    // States from INSTALLSTATE_LOCAL upwards mean the product is installed, while absent, unknown
    // and error states are lower numbers. One of the two products is enough.
    if (MsiQueryProductStateW(u"{7B50D081-E670-3B43-A460-0E2CDB5CE984}") >= INSTALLSTATE_LOCAL
        || MsiQueryProductStateW(u"{DFFEB619-5455-3697-B145-243D936DB95B}") >= INSTALLSTATE_LOCAL) {
        result = true;
        return result;
    }
    gLmvDebug.Print(u"Installation of Visual C++ runtime is required");
    CLmvString target = WorkingFolder;
    target += u"\\vcredist.exe";
    // The length is tested first, so nothing is extracted to a path that does not fit in MAX_PATH.
    if (target.Length() >= MAX_PATH || !ExtractBinary(Package, u"vcredist_x64", target)) {
        gLmvDebug.Print(u"Failed to extract %s from MSI", u"vcredist.exe");
        return result;
    }
    CLmvString line(u"\"");
    line += target;
    line += u"\" /install /norestart";
    line += Quiet ? u" /quiet" : u" /passive";
    DWORD code = 0;
    if (!RunProcessAndWait(line, code)) {
        gLmvDebug.Print(u"MSVCRT didn't install or user pressed Cancel");
        return result;
    }
    // A required restart counts as success too, since the runtime has been installed by then.
    result = code == ERROR_SUCCESS || code == ERROR_SUCCESS_REBOOT_REQUIRED;
    return result;
}

// The msiexec line: the quoted program, the actions (or /i), the quoted package copy, the others.
CLmvString MsiexecCommandLine(WCHAR const* SystemFolder, CLmvString const& Package, WCHAR const* CommandLine)
{
    CLmvString actions;
    CLmvString others;
    // CommandLine is divided in two because msiexec expects the package directly after the action,
    // with the other arguments behind it.
    SplitMsiexecArguments(CommandLine, actions, others);
    CLmvString line(u"\"");
    // The full path makes sure that the msiexec of the system folder is started and not one found
    // by a search.
    line += SystemFolder;
    line += u"\\msiexec.exe\" ";
    // Without an action the run is a plain installation: the quoted msiexec, /i, the quoted
    // package, then the other arguments.
    if (actions.empty()) {
        line += u" /i ";
    } else {
        line += actions;
        line += u" ";
    }
    line += u"\"";
    line += Package;
    line += u"\" ";
    line += others;
    return line;
}

// The rest of the run once the working folder is the current folder; the folder is left to the
// caller.
int InstallFromWorkingFolder(WCHAR* Arguments, CLmvString const& ProgramFolder, CLmvString const& WorkingFolder,
    WCHAR const* SystemFolder)
{
    // Refusals come before anything is copied or started.
    if (IsRefusedCommandLine(Arguments)) {
        ShowMessage(IDS_OPTIONS_REFUSED);
        return ExitFailed;
    }
    // Only this Windows family depends on the update, so other systems skip the WMI query.
    if (COSType(false, u"").IsWin81Family()) {
        BSTR hotFix = SysAllocString(u"KB2919355");
        bool const installed = CheckHotFixInstalled(hotFix);
        SysFreeString(hotFix);
        if (!installed) {
            gLmvDebug.Print(u"Windows Update KB2919355 not found - install cannot proceed");
            ShowMessage(IDS_UPDATE_MISSING);
            return ExitFailed;
        }
    }
    CLmvString source = ProgramFolder;
    source += PackageName;
    CLmvString package = WorkingFolder;
    package += PackageName;
    bool const present = PathFileExistsW(source);
    // A missing package ends an interactive run here. A quiet run goes on, fails to copy and ends
    // at the verification check below.
    if (!present && !HasQuietOption(Arguments)) {
        ShowMessage(IDS_PACKAGE_MISSING);
        return ExitFailed;
    }
    // A package that cannot be copied (missing, or no regular file) cannot be verified either.
    bool const copied = CopyFileW(source, package, FALSE);
    if (!copied && present) {
        gLmvDebug.Print(u"BrqSetup.exe:tWinMain () - Unable to copy msi");
    }
    // The check is made on the copy, because that is the file msiexec will open. After a failed
    // copy the signature is not looked at.
    if (!copied || !VerifyFileSignature(package)) {
        ShowMessage(IDS_VERIFICATION_FAILED);
        return ExitFailed;
    }
    // This takes the whole command line of the process, while the option checks use Arguments,
    // which lacks the program name.
    CLmvString const line = MsiexecCommandLine(SystemFolder, package, GetCommandLineW());
    bool quiet = false;
    // A false result means the arguments could not be examined, not that the run is interactive;
    // the answer itself is in quiet.
    if (!FindQuietMode(Arguments, quiet)) {
        gLmvDebug.Print(u"BrqSetup.exe:tWinMain () - Arguments too long");
        return ExitFailed;
    }
    // The runtime goes in before msiexec starts, and a failure has its own exit code, so callers
    // can tell it from a failed package.
    if (quiet && !InstallVisualCppRunTime(true, package, WorkingFolder)) {
        gLmvDebug.Print(u"There was a problem installing Visual C++ runtime or user cancelled installation");
        return ExitRuntimeFailed;
    }
    // Done before msiexec because the package and its custom actions read this information. A
    // failure is only logged and does not stop the installation.
    if (!COSType(false, u"").SaveToRegistry(u"SOFTWARE\\NORVEX\\HYL")) {
        gLmvDebug.Print(u"BrqSetup.exe:tWinMain () - Unable to save OS information to registry; MSI and custom "
                        u"actions may get wrong OS information");
    }
    DWORD code = 0;
    // The two restart codes also mean that the installation itself succeeded.
    bool const installed = RunProcessAndWait(line, code)
        && (code == ERROR_SUCCESS || code == ERROR_SUCCESS_REBOOT_REQUIRED || code == ERROR_SUCCESS_REBOOT_INITIATED);
    return installed ? ExitInstalled : ExitFailed;
}

// Every run that made the working folder deletes it, whatever ended the run: refusals left one
// more folder beside the program each time. An installation whose folder stays is a failure, and
// so is one that cannot enter the system folder; the folder is left from the program's own then.
int RemoveWorkingFolder(int Code, CLmvString const& WorkingFolder, CLmvString const& ProgramFolder,
    WCHAR const* SystemFolder)
{
    // Windows does not delete a folder that is a process's current directory, so the run has to
    // leave it first.
    if (!SetCurrentDirectoryW(SystemFolder)) {
        gLmvDebug.Print(u"BrqSetup.exe:tWinMain () - Unable to change current directory.");
        // Only a success is turned into a failure; an earlier code such as 15609 is kept for the
        // caller.
        Code = Code == ExitInstalled ? ExitFailed : Code;
        // If this folder cannot be entered either, the working folder is still the current one and
        // deleting it would fail, so that is not tried.
        if (!SetCurrentDirectoryW(ProgramFolder)) {
            return Code;
        }
    }
    if (!DeleteFolderTree(WorkingFolder)) {
        gLmvDebug.Print(u"BrqSetup.exe:tWinMain () - Unable to delete temporary files.");
        return Code == ExitInstalled ? ExitFailed : Code;
    }
    return Code;
}

} // namespace

int wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd)
{
    // Comes first so that DLLs loaded from here on at run time are searched for in the system
    // folder only, not beside the program.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    WCHAR program[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    // A length equal to MAX_PATH means the path was cut. After the strip, program holds the folder
    // without the file name.
    if (length == 0 || length >= MAX_PATH || !StripLastPathComponent(program)) {
        gLmvDebug.Print(u"BrqSetup.exe:tWinMain () - Cannot determine current .exe directory");
        return ExitFailed;
    }
    WCHAR system[MAX_PATH] = {};
    length = GetSystemDirectoryW(system, MAX_PATH);
    WCHAR guid[40] = {};
    CLmvString folder(program);
    folder += u"\\";
    // A GUID takes 36 characters and a terminator, which fit in the 40. If none can be made, a
    // fixed name is used, and the creation below fails should that folder already exist.
    folder += CreateGuidString(guid, sizeof(guid) / sizeof(WCHAR)) ? guid : u"n4tn45098fet76fvj";
    // The package path must fit as well: 14 characters for the package name and 37 for the
    // backslash and GUID leave at most 208 for the program's folder. The folder is created last,
    // so a failed check leaves nothing behind.
    if (length == 0 || length >= MAX_PATH || folder.Length() + wcslen(PackageName) >= MAX_PATH
        || !CreateAdministratorsFolder(folder)) {
        gLmvDebug.Print(u"BrqSetup.exe:tWinMain () - Unable to create directory.");
        return ExitFailed;
    }
    // From here on the folder exists, so both remaining returns go through RemoveWorkingFolder.
    if (!SetCurrentDirectoryW(folder)) {
        gLmvDebug.Print(u"BrqSetup.exe:tWinMain () - Unable to change current directory.");
        return RemoveWorkingFolder(ExitFailed, folder, program, system);
    }
    gInstance = hInstance;
    // The installation runs first, as an argument; its code then passes through the cleanup, which
    // can still turn a success into a failure.
    return RemoveWorkingFolder(InstallFromWorkingFolder(lpCmdLine, program, folder, system), folder, program,
        system);
}
