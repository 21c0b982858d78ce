// The current folder by the machine's path rule: SetCurrentDirectoryW.
#include <windows.h>

#include <hyl/windows_path.h>

#include <cerrno>
#include <string>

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
