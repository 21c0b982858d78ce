// Folders by the machine's path rule: the current folder, and new folders whose security
// descriptor becomes their permissions.
#include <windows.h>

#include <hyl/windows_path.h>

#include "private.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

HYL_PLATFORM_API BOOL SetCurrentDirectoryW(LPCWSTR lpPathName)
{
    std::string path;
    DWORD error = lpPathName != nullptr ? hyl::LinuxPathOf(lpPathName, &path) : ERROR_INVALID_PARAMETER;
    struct stat status;
    if (error == ERROR_SUCCESS && stat(path.c_str(), &status) != 0) {
        error = errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
    } else if (error == ERROR_SUCCESS && !S_ISDIR(status.st_mode)) {
        error = ERROR_DIRECTORY;
    } else if (error == ERROR_SUCCESS && chdir(path.c_str()) != 0) {
        error = ERROR_ACCESS_DENIED;
    }
    SetLastError(error);
    return error == ERROR_SUCCESS;
}

namespace {

// Sets the mode of a folder just made through a descriptor of it, so that a link someone put in
// its place meanwhile is not followed; errno tells why it failed.
bool SetFolderMode(const std::string& Path, mode_t Mode)
{
    int folder = open(Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) {
        return false;
    }
    bool set = fchmod(folder, Mode) == 0;
    int error = errno;
    close(folder);
    errno = error;
    return set;
}

} // namespace

HYL_PLATFORM_API BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes)
{
    std::string path;
    DWORD error = lpPathName != nullptr ? hyl::LinuxPathOf(lpPathName, &path) : ERROR_INVALID_PARAMETER;
    mode_t mode = 0;
    bool exact = false;
    if (error == ERROR_SUCCESS) {
        error = Win32FolderModeOf(lpSecurityAttributes, &mode, &exact);
    }
    // A folder with a DACL is made owner-only first, so it is never open wider than its list.
    if (error == ERROR_SUCCESS && mkdir(path.c_str(), exact ? mode & 0700 : mode) != 0) {
        error = errno == EEXIST ? ERROR_ALREADY_EXISTS : Win32FileErrorOf(errno, path);
    } else if (error == ERROR_SUCCESS && exact && !SetFolderMode(path, mode)) {
        error = Win32FileErrorOf(errno, path);
        rmdir(path.c_str());
    }
    SetLastError(error);
    return error == ERROR_SUCCESS;
}
