// The user-mode loader: images loaded by name or path with dlopen (RTLD_LOCAL), their DllMain
// called at attach and detach under one loader lock the calling thread may take again, module
// handles, routines by name, their string tables, and the built-in kernel32.dll and ntdll.dll.
#include <windows.h>

#include <hyl/machine.h>
#include <hyl/string_table.h>
#include <hyl/unicode.h>
#include <hyl/windows_path.h>
#include <hyl/winver.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <dlfcn.h>
#include <link.h>
#include <sys/stat.h>

#include "private.h"

namespace {

// Presents Linux shared objects as Windows modules and answers the calls that load, free and query
// them. One process-wide state lists a record per module; a module's handle is the address of its
// record and is looked up in that list before use. A load tries the names already listed, then the
// search folders, then the found file's device and inode, and maps an image only when all of these
// miss. Freeing lowers a count and, at zero, detaches and unmaps; exit handlers detach what
// remains. Entry routines run with the loader lock held and may call back into these functions.
typedef BOOL (*DLL_ENTRY)(HINSTANCE, DWORD, LPVOID);

struct BuiltinExport {
    const char* Name;
    FARPROC Routine;
};

// The record's address is the HMODULE given to callers, so it must not move while listed; the list
// therefore holds pointers, which stay valid when the vector grows.
struct Module {
    std::u16string Name;       // the file name it was found under
    std::string LinuxPath;     // the file named, header or ELF
    dev_t Device;              // identity of that file
    ino_t Inode;
    void* Handle;              // dlopen handle; NULL for ntdll.dll
    const BuiltinExport* Exports; // a built-in module's routines, else NULL
    DLL_ENTRY Entry;
    // Starts at 1 for the load that creates the record. The program and the built-in modules stay
    // at 1, since neither loading nor freeing counts them.
    LONG Loads; // LoadLibrary calls not yet freed
    // False means only that no signed-only load has passed yet; a later one checks the files then
    // and sets it.
    bool Signed;
    ULONG64 Attached; // order of its attach, 0 while not attached
};

// The user-mode RtlGetVersion, which ntdll.dll hands out.
NTSTATUS UserRtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation)
{
    return HylFillVersionRecord(VersionInformation);
}

// The entry with a null name ends the table; GetProcAddress walks until it meets it.
const BuiltinExport NtdllExports[] = {{"RtlGetVersion", (FARPROC)UserRtlGetVersion}, {nullptr, nullptr}};

struct LoaderState {
    std::recursive_mutex Lock;
    std::vector<Module*> Modules; // in the order of loading
    Module* Program;
    DWORD SearchFlags = 0; // 0: the standard search
    ULONG64 AttachCount = 0;
    bool Exiting = false;
};

// The modules always present: the program, kernel32.dll (this library) and ntdll.dll.
LoaderState* CreateLoaderState()
{
    auto* state = new LoaderState;
    char exe[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length. On failure
    // the path becomes "/", which is not empty and so still keeps the program from counting as
    // built-in.
    ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string program = length > 0 ? std::string(exe, length) : std::string("/");
    state->Program = new Module{hyl::Utf8ToUtf16(program.substr(program.rfind('/') + 1)), program, 0, 0,
        dlopen(nullptr, RTLD_NOW), nullptr, nullptr, 1, false, 0};
    Dl_info self;
    // Asks which file holds LoadLibraryW, to learn this library's own path. RTLD_NOLOAD below then
    // yields a handle to the copy already in the process instead of mapping another.
    dladdr((void*)&LoadLibraryW, &self);
    state->Modules.push_back(state->Program);
    state->Modules.push_back(new Module{u"kernel32.dll", "", 0, 0, dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD),
        nullptr, nullptr, 1, true, 0});
    state->Modules.push_back(new Module{u"ntdll.dll", "", 0, 0, nullptr, NtdllExports, nullptr, 1, true, 0});
    return state;
}

LoaderState& Loader()
{
    // Created on the first call and not deleted, so the handlers that run at exit can still use
    // it.
    static LoaderState* state = CreateLoaderState();
    return *state;
}

// An empty path is the mark of a built-in module, so each loaded image and the program must have
// one.
bool IsBuiltin(const Module* M) { return M->LinuxPath.empty(); }

// Null stands for the program. Any other handle is only compared with the listed addresses, not
// dereferenced, so a value that is not in the list gives null.
Module* FindModule(HMODULE Handle)
{
    LoaderState& loader = Loader();
    if (Handle == nullptr) {
        return loader.Program;
    }
    for (Module* module : loader.Modules) {
        if ((HMODULE)module == Handle) {
            return module;
        }
    }
    return nullptr;
}

bool SameNameIgnoringCase(std::u16string_view A, std::u16string_view B)
{
    // The sizes are compared first because std::equal takes its length from A alone and would
    // otherwise read past a shorter B.
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char16_t a, char16_t b) {
        return RtlUpcaseUnicodeChar(a) == RtlUpcaseUnicodeChar(b);
    });
}

bool HasFolder(std::u16string_view Name) { return Name.find_first_of(u"\\/:") != std::u16string_view::npos; }

// The name with ".dll" when its last part has no extension; a trailing dot means none.
std::u16string WithExtension(std::u16string_view Name)
{
    // Only the last part is examined, so a dot in a folder name does not count: "C:\a.b\tool"
    // becomes "C:\a.b\tool.dll", "tool." becomes "tool", and "tool.drv" stays as it is.
    size_t last = Name.find_last_of(u"\\/:");
    std::u16string_view file = last == std::u16string_view::npos ? Name : Name.substr(last + 1);
    if (!file.empty() && file.back() == u'.') {
        return std::u16string(Name.substr(0, Name.size() - 1));
    }
    return file.find(u'.') == std::u16string_view::npos ? std::u16string(Name) + u".dll" : std::u16string(Name);
}

// Keeps at least one character so that a file in the root gets "/": "/opt/app/run" gives
// "/opt/app", and "/run", with its slash at 0, gives "/".
std::string FolderOf(const std::string& Path) { return Path.substr(0, std::max<size_t>(Path.rfind('/'), 1)); }

// The folders a bare name is looked for in, in order.
std::vector<std::string> SearchFolders()
{
    LoaderState& loader = Loader();
    std::string system32;
    hyl::LinuxPathOf(u"C:\\Windows\\System32", &system32);
    std::string program = FolderOf(loader.Program->LinuxPath);
    if (loader.SearchFlags == 0) {
        char current[PATH_MAX];
        std::vector<std::string> folders = {program, system32, hyl::MachineRoot()};
        // The current folder comes last and is left out when it cannot be read. Once search flags
        // are set it is not searched at all, nor is the machine root.
        if (getcwd(current, sizeof(current)) != nullptr) {
            folders.push_back(current);
        }
        return folders;
    }
    std::vector<std::string> folders;
    if (loader.SearchFlags & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
        folders.push_back(program);
    }
    if (loader.SearchFlags & (LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)) {
        folders.push_back(system32);
    }
    return folders;
}

bool IsRegularFile(const std::string& Path)
{
    struct stat status;
    // stat follows symbolic links, so a link to a regular file passes while a folder of the wanted
    // name does not.
    return stat(Path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The Linux path of the file a name or path gives; ERROR_MOD_NOT_FOUND when there is none.
DWORD FindImageFile(const std::u16string& Name, std::string* Path)
{
    if (HasFolder(Name)) {
        return hyl::LinuxPathOf(Name, Path) == ERROR_SUCCESS && IsRegularFile(*Path) ? ERROR_SUCCESS
                                                                                     : ERROR_MOD_NOT_FOUND;
    }
    std::string name = hyl::Utf16ToUtf8(Name);
    for (const std::string& folder : SearchFolders()) {
        // An entry that is not a regular file does not end the search; the next folder is tried.
        if (hyl::FindFolderEntry(folder, name, Path) && IsRegularFile(*Path)) {
            return ERROR_SUCCESS;
        }
    }
    return ERROR_MOD_NOT_FOUND;
}

Module* FindLoadedByName(const std::u16string& Name)
{
    // Matches the file name alone, so a bare name finds an image loaded earlier from any folder.
    // With two images of one name, the one loaded first wins.
    for (Module* module : Loader().Modules) {
        if (SameNameIgnoringCase(module->Name, Name)) {
            return module;
        }
    }
    return nullptr;
}

Module* FindLoadedByIdentity(const struct stat& File)
{
    for (Module* module : Loader().Modules) {
        // The program and the built-in modules hold 0 for device and inode, not a real identity,
        // so they are passed over.
        if (!IsBuiltin(module) && module != Loader().Program && module->Device == File.st_dev
            && module->Inode == File.st_ino) {
            return module;
        }
    }
    return nullptr;
}

// A symbol the module itself defines, not one of a library it brings in.
void* OwnSymbol(void* Handle, const char* Name)
{
    void* symbol = Handle != nullptr ? dlsym(Handle, Name) : nullptr;
    struct link_map* image = nullptr;
    struct link_map* owner = nullptr;
    Dl_info info;
    // dlsym on a handle also searches the libraries the image depends on. Comparing the link map
    // of the symbol's owner with the image's own rejects such a hit.
    if (symbol == nullptr || dlinfo(Handle, RTLD_DI_LINKMAP, &image) != 0
        || dladdr1(symbol, &info, (void**)&owner, RTLD_DL_LINKMAP) == 0 || owner != image) {
        return nullptr;
    }
    return symbol;
}

// Without the ownership check, an image that has no DllMain would have the one of a library it
// depends on called in its name.
DLL_ENTRY ImageEntry(void* Handle) { return (DLL_ENTRY)OwnSymbol(Handle, "DllMain"); }

void Unmap(Module* M)
{
    LoaderState& loader = Loader();
    loader.Modules.erase(std::find(loader.Modules.begin(), loader.Modules.end(), M));
    // During exit the code stays mapped, and only the record goes. The record is deleted in either
    // case, so M must not be used afterwards.
    if (!loader.Exiting) {
        dlclose(M->Handle);
    }
    delete M;
}

void Detach(Module* M, LPVOID Reserved)
{
    if (M->Attached != 0) {
        // Cleared before the entry runs, so a nested call or a later exit handler does not detach
        // the image again.
        M->Attached = 0;
        if (M->Entry != nullptr) {
            M->Entry((HINSTANCE)M, DLL_PROCESS_DETACH, Reserved);
        }
    }
}

// At exit, the image attached last of those still attached is detached; one such call is
// registered per image loaded, so each goes in the reverse order of attaching.
void DetachOneAtExit()
{
    LoaderState& loader = Loader();
    std::lock_guard lock(loader.Lock);
    loader.Exiting = true;
    Module* last = nullptr;
    for (Module* module : loader.Modules) {
        // Images freed before exit leave more handlers than attached images; the surplus calls
        // find none and do nothing. The records stay listed, so handles still resolve while later
        // handlers run.
        if (module->Attached != 0 && (last == nullptr || module->Attached > last->Attached)) {
            last = module;
        }
    }
    if (last != nullptr) {
        Detach(last, (LPVOID)1);
    }
}

// Maps the image and runs its attach; the loader lock is held.
Module* MapImage(const std::u16string& Name, const std::string& Path, const Win32ImageFiles& Files,
    const struct stat& Named, bool Signed, DWORD* Error)
{
    // RTLD_NOW resolves every function at once, so an image with a missing symbol fails here,
    // before its DllMain runs, and not at a later call.
    void* handle = dlopen(Files.Code.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "hyl: LoadLibrary: %s does not load: %s\n", Files.Code.c_str(), dlerror());
        *Error = ERROR_BAD_EXE_FORMAT;
        return nullptr;
    }
    LoaderState& loader = Loader();
    // The load under way counts, so a load and free of the image inside its attach keeps it.
    auto* module = new Module{Name, Path, Named.st_dev, Named.st_ino, handle, nullptr, ImageEntry(handle), 1, Signed, 0};
    // Listed before the entry is called, so that DllMain can use its own handle, for instance to
    // ask for its path or a routine.
    loader.Modules.push_back(module);
    if (module->Entry != nullptr && !module->Entry((HINSTANCE)module, DLL_PROCESS_ATTACH, nullptr)) {
        // Called directly because Detach would do nothing: Attached is still 0 until the attach
        // has succeeded.
        module->Entry((HINSTANCE)module, DLL_PROCESS_DETACH, nullptr);
        Unmap(module);
        *Error = ERROR_DLL_INIT_FAILED;
        return nullptr;
    }
    // Numbered after the entry returns and starting from 1, as 0 means not attached. If A's attach
    // loads B, B gets 1 and A gets 2, so at exit A is detached before the B it relies on.
    module->Attached = ++loader.AttachCount;
    std::atexit(DetachOneAtExit);
    return module;
}

// Whether the image's files are listed as signed, remembered once they were; a file that took
// the place of the one mapped is not what runs.
bool CheckSigned(Module* Loaded, const std::string& Path, DWORD* Error)
{
    Win32ImageFiles files;
    if ((*Error = Win32ReadImageFiles(Path, &files)) != ERROR_SUCCESS) {
        return false;
    }
    struct stat named;
    // The path may by now lead to another file, so device and inode must match those recorded at
    // load before the signature of what is on disk can speak for the mapped image.
    if (stat(Path.c_str(), &named) != 0 || named.st_dev != Loaded->Device || named.st_ino != Loaded->Inode
        || !Win32ImageSigned(files)) {
        *Error = ERROR_INVALID_IMAGE_HASH;
        return false;
    }
    Loaded->Signed = true;
    return true;
}

Module* Load(const std::u16string& Requested, bool SignedOnly, DWORD* Error)
{
    std::u16string name = WithExtension(Requested);
    std::string path;
    struct stat named;
    // A bare name is matched with the loaded modules before any folder is searched, which is also
    // how the built-in ones are found. A name with a folder goes by file identity instead.
    Module* loaded = HasFolder(name) ? nullptr : FindLoadedByName(name);
    if (loaded == nullptr) {
        if ((*Error = FindImageFile(name, &path)) != ERROR_SUCCESS) {
            return nullptr;
        }
        if (stat(path.c_str(), &named) != 0) {
            *Error = ERROR_MOD_NOT_FOUND;
            return nullptr;
        }
        // The same file reached by another spelling or through a link yields the existing module,
        // so its DllMain is not run a second time.
        loaded = FindLoadedByIdentity(named);
    }
    if (loaded != nullptr) {
        // An image first loaded without the signed requirement must pass the check now; on failure
        // it stays loaded and its count is unchanged.
        if (SignedOnly && !loaded->Signed && !CheckSigned(loaded, loaded->LinuxPath, Error)) {
            return nullptr;
        }
        if (loaded->Loads < MAXLONG && !IsBuiltin(loaded) && loaded != Loader().Program) {
            loaded->Loads++;
        }
        return loaded;
    }
    Win32ImageFiles files;
    if ((*Error = Win32ReadImageFiles(path, &files)) != ERROR_SUCCESS) {
        return nullptr;
    }
    if (SignedOnly && !Win32ImageSigned(files)) {
        *Error = ERROR_INVALID_IMAGE_HASH;
        return nullptr;
    }
    size_t slash = path.rfind('/');
    // The module takes its name from the file that was found, not from the spelling the caller
    // used.
    return MapImage(hyl::Utf8ToUtf16(path.substr(slash + 1)), path, files, named, SignedOnly, Error);
}

std::u16string WideName(LPCSTR Name) { return hyl::Utf8ToUtf16(Name); }

} // namespace

HYL_PLATFORM_API HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
    if (hFile != nullptr || (dwFlags & ~LOAD_LIBRARY_REQUIRE_SIGNED_TARGET) != 0) {
        Win32NotSupported("LoadLibraryExW", "a file handle or a flag other than LOAD_LIBRARY_REQUIRE_SIGNED_TARGET");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (lpLibFileName == nullptr || *lpLibFileName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LoaderState& loader = Loader();
    std::lock_guard lock(loader.Lock);
    DWORD error = ERROR_SUCCESS;
    Module* module = Load(lpLibFileName, (dwFlags & LOAD_LIBRARY_REQUIRE_SIGNED_TARGET) != 0, &error);
    if (module == nullptr) {
        SetLastError(error);
        return nullptr;
    }
    return (HMODULE)module;
}

HYL_PLATFORM_API HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags)
{
    // Checked here because the name is converted before the wide function could see it; an empty
    // name is left for that function to refuse.
    if (lpLibFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryExW(WideName(lpLibFileName).c_str(), hFile, dwFlags);
}

HYL_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName) { return LoadLibraryExW(lpLibFileName, nullptr, 0); }

HYL_PLATFORM_API HMODULE LoadLibraryA(LPCSTR lpLibFileName) { return LoadLibraryExA(lpLibFileName, nullptr, 0); }

HYL_PLATFORM_API BOOL FreeLibrary(HMODULE hLibModule)
{
    LoaderState& loader = Loader();
    std::lock_guard lock(loader.Lock);
    // FindModule would turn null into the program, so null is ruled out first and fails as an
    // unknown handle.
    Module* module = hLibModule != nullptr ? FindModule(hLibModule) : nullptr;
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return FALSE;
    }
    // The order matters: the decrement is reached only for loaded images. With Loads at 2 the
    // first free leaves 1 and returns here; the second leaves 0 and goes on to unload.
    if (IsBuiltin(module) || module == loader.Program || --module->Loads > 0) {
        return TRUE;
    }
    // Detach must come first, as DllMain lives in the code that Unmap takes away.
    Detach(module, nullptr);
    Unmap(module);
    return TRUE;
}

HYL_PLATFORM_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    LoaderState& loader = Loader();
    std::lock_guard lock(loader.Lock);
    Module* module = FindModule(hModule);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Windows passes an ordinal as a small number in place of the name pointer, so such a value
    // must not be read as text. Null falls in this range too.
    if ((ULONG_PTR)lpProcName <= 0xFFFF) {
        Win32NotSupported("GetProcAddress", "a routine by ordinal");
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (module->Exports != nullptr) {
        for (const BuiltinExport* exported = module->Exports; exported->Name != nullptr; exported++) {
            if (std::strcmp(exported->Name, lpProcName) == 0) {
                return exported->Routine;
            }
        }
    } else if (void* routine = dlsym(module->Handle, lpProcName)) {
        // Unlike OwnSymbol, this accepts a routine from a library the module depends on.
        return (FARPROC)routine;
    }
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
}

HYL_PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR lpModuleName)
{
    LoaderState& loader = Loader();
    std::lock_guard lock(loader.Lock);
    if (lpModuleName == nullptr) {
        return (HMODULE)loader.Program;
    }
    std::u16string name = WithExtension(lpModuleName);
    Module* found = nullptr;
    std::string path;
    struct stat identity;
    if (!HasFolder(name)) {
        // Only loaded modules are considered and no count is raised, so the handle does not keep
        // the module loaded.
        found = FindLoadedByName(name);
    } else if (hyl::LinuxPathOf(name, &path) == ERROR_SUCCESS) {
        found = stat(path.c_str(), &identity) == 0 ? FindLoadedByIdentity(identity) : nullptr;
    }
    if (found == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
    }
    return (HMODULE)found;
}

HYL_PLATFORM_API HMODULE GetModuleHandleA(LPCSTR lpModuleName)
{
    return lpModuleName == nullptr ? GetModuleHandleW(nullptr) : GetModuleHandleW(WideName(lpModuleName).c_str());
}

namespace {

// The module's Windows path, or false with ERROR_MOD_NOT_FOUND.
bool ModulePath(HMODULE Handle, std::u16string* Path)
{
    LoaderState& loader = Loader();
    std::lock_guard lock(loader.Lock);
    Module* module = FindModule(Handle);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    *Path = IsBuiltin(module) ? u"C:\\Windows\\System32\\" + module->Name : hyl::WindowsPathOf(module->LinuxPath);
    return true;
}

// The text and its terminator when they fit; else what fits of it, terminated, and nSize.
template <typename Char> DWORD CutToSize(const std::basic_string<Char>& Text, Char* Buffer, DWORD Size)
{
    // Strictly less, to leave room for the terminator. With a text of 5, a size of 6 copies it
    // whole and returns 5; a size of 5 copies 4 and a terminator and also returns 5, so only the
    // last error shows the cut.
    if (Text.size() < Size) {
        std::memcpy(Buffer, Text.c_str(), (Text.size() + 1) * sizeof(Char));
        return (DWORD)Text.size();
    }
    if (Size > 0) {
        std::memcpy(Buffer, Text.data(), (Size - 1) * sizeof(Char));
        Buffer[Size - 1] = 0;
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return Size;
}

} // namespace

HYL_PLATFORM_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::u16string path;
    return ModulePath(hModule, &path) ? CutToSize(path, lpFilename, nSize) : 0;
}

// The same in the machine's code page, cut by bytes.
HYL_PLATFORM_API DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    std::u16string path;
    return ModulePath(hModule, &path) ? CutToSize(hyl::Utf16ToUtf8(path), lpFilename, nSize) : 0;
}

HYL_PLATFORM_API BOOL SetDefaultDllDirectories(DWORD DirectoryFlags)
{
    const DWORD known = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
        | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    // Zero is refused because SearchFlags uses it for the standard search; once flags are set,
    // this function cannot bring that search back.
    if (DirectoryFlags == 0 || (DirectoryFlags & ~known) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    LoaderState& loader = Loader();
    std::lock_guard lock(loader.Lock);
    loader.SearchFlags = DirectoryFlags;
    return TRUE;
}

HYL_PLATFORM_API int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax)
{
    if (lpBuffer == nullptr || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const HYL_STRING_RESOURCE* found = nullptr;
    const HYL_STRING_TABLE* table = nullptr;
    {
        LoaderState& loader = Loader();
        std::lock_guard lock(loader.Lock);
        Module* module = FindModule(hInstance);
        if (module == nullptr) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        // Only a table the module itself defines counts, so strings of a library it depends on are
        // not returned as its own. ntdll.dll has no dlopen handle and so yields no table.
        table = (const HYL_STRING_TABLE*)OwnSymbol(module->Handle, HYL_STRING_TABLE_SYMBOL);
    }
    if (table != nullptr) {
        const HYL_STRING_RESOURCE* end = table->Strings + table->Count;
        // The binary search relies on the table being sorted by ascending Id. It returns the first
        // entry not below uID, so the Id is compared again, and an entry of length 0 counts as
        // absent.
        found = std::lower_bound(table->Strings, end, uID,
            [](const HYL_STRING_RESOURCE& entry, UINT id) { return entry.Id < id; });
        found = found != end && found->Id == uID && found->Length > 0 ? found : nullptr;
    }
    if (found == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return 0;
    }
    const WCHAR* text = table->Text + found->Offset;
    // With a size of 0, lpBuffer is taken as the address of a pointer, which receives the text's
    // place inside the module. Nothing is copied, so the caller must go by the returned length and
    // keep the module loaded.
    if (cchBufferMax == 0) {
        *(const WCHAR**)lpBuffer = text;
        return found->Length;
    }
    // One place is kept for the terminator: a text of 10 with a size of 4 gives 3 characters and
    // returns 3. A size of 1 writes just the terminator and returns 0.
    int copied = std::min<int>(found->Length, cchBufferMax - 1);
    std::memcpy(lpBuffer, text, copied * sizeof(WCHAR));
    lpBuffer[copied] = 0;
    return copied;
}
