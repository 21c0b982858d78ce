// The shell's argument splitting (CommandLineToArgvW), tree deletion (SHFileOperationW FO_DELETE)
// and PathFileExistsW, on the machine's paths.
#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>

#include <hyl/command_line.h>
#include <hyl/windows_path.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

DWORD DeleteError(int Error)
{
    switch (Error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_GEN_FAILURE;
    }
}

int RemoveEntry(int Folder, const char* Name);

// Removes everything in the open folder, deepest entries first; 0 or the first error.
int EmptyFolder(int Folder)
{
    DIR* listing = fdopendir(Folder);
    if (listing == nullptr) {
        int error = errno;
        close(Folder);
        return error;
    }
    int error = 0;
    errno = 0;
    for (struct dirent* entry; error == 0 && (entry = readdir(listing)) != nullptr; errno = 0) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            error = RemoveEntry(dirfd(listing), entry->d_name);
        }
    }
    error = error != 0 ? error : errno;
    closedir(listing);
    return error;
}

// Removes the entry Name of the open folder Folder, and for a folder everything in it, each by
// its name in the folder that holds it: a link is removed, never followed, and a folder swapped
// for a link while it is walked is emptied where it went, so nothing outside the tree goes.
int RemoveEntry(int Folder, const char* Name)
{
    if (unlinkat(Folder, Name, 0) == 0) {
        return 0;
    }
    if (errno != EISDIR) {
        return errno;
    }
    int inner = openat(Folder, Name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0) {
        return errno;
    }
    int error = EmptyFolder(inner);
    if (error == 0 && unlinkat(Folder, Name, AT_REMOVEDIR) != 0) {
        // What holds the name now is no folder (a link put in its place): that entry goes.
        error = errno == ENOTDIR && unlinkat(Folder, Name, 0) == 0 ? 0 : errno;
    }
    return error;
}

// Deletes a file or a folder with everything in it.
DWORD DeleteTree(const std::string& Path)
{
    size_t slash = Path.find_last_of('/');
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : Path.substr(0, slash);
    std::string name = slash == std::string::npos ? Path : Path.substr(slash + 1);
    int folder = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return DeleteError(errno);
    }
    int error = RemoveEntry(folder, name.c_str());
    close(folder);
    return error == 0 ? ERROR_SUCCESS : DeleteError(error);
}

} // namespace

HYL_PLATFORM_API LPWSTR* CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs)
{
    if (lpCmdLine == nullptr || pNumArgs == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::u16string> arguments;
    if (*lpCmdLine == 0) {
        WCHAR program[MAX_PATH];
        DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
        arguments.emplace_back(program, length < MAX_PATH ? length : 0);
    } else {
        arguments = hyl::SplitCommandLine(lpCmdLine);
    }
    // The pointers, then every argument's characters with its terminator, in one block.
    size_t characters = 0;
    for (const std::u16string& argument : arguments) {
        characters += argument.size() + 1;
    }
    size_t pointers = (arguments.size() + 1) * sizeof(LPWSTR);
    auto* block = (LPWSTR*)LocalAlloc(LMEM_FIXED, pointers + characters * sizeof(WCHAR));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* text = (LPWSTR)((char*)block + pointers);
    for (size_t i = 0; i < arguments.size(); ++i) {
        block[i] = text;
        std::memcpy(text, arguments[i].c_str(), (arguments[i].size() + 1) * sizeof(WCHAR));
        text += arguments[i].size() + 1;
    }
    block[arguments.size()] = nullptr;
    *pNumArgs = (int)arguments.size();
    return block;
}

HYL_PLATFORM_API int SHFileOperationW(LPSHFILEOPSTRUCTW lpFileOp)
{
    const FILEOP_FLAGS quiet = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    if (lpFileOp == nullptr || lpFileOp->pFrom == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (lpFileOp->wFunc != FO_DELETE || (lpFileOp->fFlags & quiet) != quiet || (lpFileOp->fFlags & FOF_ALLOWUNDO) != 0) {
        std::fprintf(stderr, "hyl: SHFileOperationW: only a silent FO_DELETE without undo is supported\n");
        return ERROR_INVALID_PARAMETER;
    }
    lpFileOp->fAnyOperationsAborted = FALSE;
    for (LPCWSTR name = lpFileOp->pFrom; *name != 0; name += std::char_traits<char16_t>::length(name) + 1) {
        std::string path;
        DWORD error = hyl::LinuxPathOf(name, &path);
        if (error == ERROR_SUCCESS) {
            error = DeleteTree(path);
        }
        if (error != ERROR_SUCCESS) {
            return (int)error;
        }
    }
    return 0;
}

HYL_PLATFORM_API BOOL PathFileExistsW(LPCWSTR pszPath)
{
    std::string path;
    DWORD error = pszPath != nullptr ? hyl::LinuxPathOf(pszPath, &path) : ERROR_INVALID_PARAMETER;
    struct stat status;
    if (error == ERROR_SUCCESS && stat(path.c_str(), &status) != 0) {
        error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    SetLastError(error);
    return error == ERROR_SUCCESS;
}
