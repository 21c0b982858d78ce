// Files: CreateFile on the machine's paths (devices go to the kernel), ReadFile, WriteFile,
// sizes, CopyFile and DeleteFile, with Windows' error codes.
#include <windows.h>

#include <hyl/unicode.h>
#include <hyl/win32_handle.h>
#include <hyl/windows_path.h>

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>

#include "private.h"

namespace {

// Maps Win32 file calls onto Linux descriptors and turns errno into Windows error codes.
// CreateFileW sends device names to the device client and other names to OpenRegularFile, which
// puts a descriptor and its granted access behind a handle. Calls on an open handle go through
// WithFile, which holds a reference while they run and preserves the last error. Copying and
// deleting work on translated paths without any handle. The A variants convert their names from
// UTF-8 and call the W ones.
struct RegularFile {
    HylWin32Object Head;
    int Fd;
    bool CanRead;
    bool CanWrite;
};

// Closes the descriptor only with the last reference, so a read or write in progress on another
// thread keeps it open when the handle is closed.
void DestroyRegularFile(HylWin32Object* Object)
{
    auto* file = reinterpret_cast<RegularFile*>(Object);
    close(file->Fd);
    delete file;
}

// The final false makes files not waitable: a wait on such a handle fails with
// ERROR_INVALID_HANDLE.
const HylWin32ObjectType RegularFileType = {"File", DestroyRegularFile, false};

// Follows symbolic links, so a link to a folder counts as one. A path that cannot be examined
// counts as no folder.
bool IsFolder(const std::string& Path)
{
    struct stat status;
    return stat(Path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}


HANDLE FailWith(DWORD Error)
{
    SetLastError(Error);
    return INVALID_HANDLE_VALUE;
}

BOOL Fail(DWORD Error)
{
    SetLastError(Error);
    return FALSE;
}

// Opens Path as the disposition asks; *Existed tells whether the file was there before.
int OpenForDisposition(const std::string& Path, int Mode, DWORD Disposition, bool* Existed)
{
    const int flags = Mode | O_CLOEXEC;
    const mode_t anyone = 0777; // a Windows file has no execute right of its own: any file may run
    int fd;
    switch (Disposition) {
    case CREATE_NEW:
        return open(Path.c_str(), flags | O_CREAT | O_EXCL, anyone);
    case OPEN_EXISTING:
        *Existed = true;
        return open(Path.c_str(), flags);
    case TRUNCATE_EXISTING:
        *Existed = true;
        return open(Path.c_str(), flags | O_TRUNC);
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        // Creating with O_EXCL first tells a new file from an old one in one atomic step. Only
        // EEXIST leads to the second open; other errors are returned as they are.
        fd = open(Path.c_str(), flags | O_CREAT | O_EXCL, anyone);
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
        *Existed = true;
        // Only CREATE_ALWAYS empties a file that was already there; OPEN_ALWAYS keeps its content.
        return open(Path.c_str(), flags | (Disposition == CREATE_ALWAYS ? O_TRUNC : 0));
    default:
        errno = EINVAL;
        return -1;
    }
}

HANDLE OpenRegularFile(std::u16string_view Name, DWORD DesiredAccess, DWORD Disposition, DWORD FlagsAndAttributes)
{
    bool read = (DesiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
    bool write = (DesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
    // True when FILE_APPEND_DATA is the only write right asked for. The file is then opened with
    // O_APPEND, so each write lands at the end; together with FILE_WRITE_DATA or GENERIC_WRITE,
    // writes go to the current position.
    bool appendOnly = (DesiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) == 0
        && (DesiredAccess & FILE_APPEND_DATA) != 0;
    // Truncating needs write access, so TRUNCATE_EXISTING without it is refused before anything is
    // opened.
    if (Disposition < CREATE_NEW || Disposition > TRUNCATE_EXISTING || (Disposition == TRUNCATE_EXISTING && !write)) {
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    if ((FlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0) {
        Win32NotSupported("CreateFileW", "FILE_FLAG_OVERLAPPED on a file");
        return FailWith(ERROR_INVALID_PARAMETER);
    }
    std::string path;
    if (DWORD error = hyl::LinuxPathOf(Name, &path); error != ERROR_SUCCESS) {
        return FailWith(error);
    }
    // With neither right the descriptor is still opened read-only, but CanRead stays false: sizes
    // can be asked for, while ReadFile is denied.
    int mode = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    bool existed = false;
    int fd = OpenForDisposition(path, mode | (appendOnly ? O_APPEND : 0), Disposition, &existed);
    if (fd < 0) {
        return FailWith(Win32FileErrorOf(errno, path));
    }
    struct stat status;
    // Checked on the open descriptor, so the answer is about the very file that was opened. A
    // folder opened for reading is caught here; opened for writing it already fails with EISDIR,
    // which maps to the same error.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        return FailWith(ERROR_ACCESS_DENIED); // folders open only for backup semantics
    }
    auto* file = new RegularFile{{}, fd, read, write};
    HylWin32ObjectInitialize(&file->Head, &RegularFileType, true, false);
    HANDLE handle = HylWin32HandleCreate(&file->Head);
    if (handle == nullptr) {
        HylWin32ObjectRelease(&file->Head);
        return FailWith(ERROR_NO_SYSTEM_RESOURCES);
    }
    // Success still sets the last error: callers of these two dispositions learn from
    // ERROR_ALREADY_EXISTS that the file was there before. OPEN_EXISTING reports plain success,
    // although it sets existed as well.
    SetLastError(existed && (Disposition == CREATE_ALWAYS || Disposition == OPEN_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                       : ERROR_SUCCESS);
    return handle;
}

RegularFile* ReferenceFile(HANDLE File)
{
    return reinterpret_cast<RegularFile*>(HylWin32HandleReference(File, &RegularFileType));
}

// Runs Operation on the file behind the handle, keeping the last error it set.
template <typename Operation>
BOOL WithFile(HANDLE File, Operation&& Run)
{
    RegularFile* file = ReferenceFile(File);
    if (file == nullptr) {
        return FALSE;
    }
    BOOL result = Run(file);
    // Dropping the reference may close the descriptor and change the last error, so the value Run
    // left is saved around it.
    DWORD error = GetLastError();
    HylWin32ObjectRelease(&file->Head);
    SetLastError(error);
    return result;
}

// Copies from the current positions up to the end of From. False means a read or write failed,
// with the reason in errno; an interrupted call is repeated.
bool CopyContent(int From, int To)
{
    char buffer[65536];
    for (;;) {
        ssize_t length = read(From, buffer, sizeof(buffer));
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length <= 0) {
            return length == 0;
        }
        // A write may take only part of the buffer: if 40000 of 65536 bytes go out, the next round
        // sends the remaining 25536. An interrupted write adds nothing and is tried again.
        for (ssize_t done = 0; done < length;) {
            ssize_t written = write(To, buffer + done, length - done);
            if (written < 0 && errno != EINTR) {
                return false;
            }
            done += written > 0 ? written : 0;
        }
    }
}

// Builds the copy under a temporary name and gives it the final name only once it is complete, so
// a failed copy leaves an existing To as it was.
DWORD CopyFileContent(const std::string& From, const std::string& To, bool FailIfExists)
{
    // Without waiting: the open of a FIFO would wait for a writer before its type is seen.
    int source = open(From.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status;
    if (source < 0) {
        return Win32FileErrorOf(errno, From);
    }
    if (fstat(source, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(source);
        return ERROR_ACCESS_DENIED;
    }
    // Placed next to the destination because rename and link work only within one file system.
    // mkostemp replaces the X characters in this string, which then holds the real name.
    std::string temporary = To + ".hylcopy-XXXXXX";
    int target = mkostemp(temporary.data(), O_CLOEXEC);
    if (target < 0) {
        DWORD error = Win32FileErrorOf(errno, To);
        close(source);
        return error;
    }
    // mkostemp creates the file with access for its owner only, so the source's permission bits
    // are copied over.
    bool copied = CopyContent(source, target) && fchmod(target, status.st_mode & 07777) == 0;
    // Taken before the closes below, which may overwrite errno.
    int copyError = errno;
    close(source);
    // close stands first so that it runs even when the copy has already failed.
    copied = close(target) == 0 && copied;
    DWORD error = ERROR_SUCCESS;
    if (!copied) {
        error = Win32FileErrorOf(copyError, To);
    } else if (FailIfExists ? link(temporary.c_str(), To.c_str()) != 0 : rename(temporary.c_str(), To.c_str()) != 0) {
        error = Win32FileErrorOf(errno, To);
    }
    // Needed after a link, which leaves the temporary as a second name, and after a failure, which
    // leaves an unused file. After a rename the name is already gone and the call has no effect.
    unlink(temporary.c_str());
    return error;
}

} // namespace

// The Windows error of a failed call on Path; a missing entry tells a missing file from a
// missing folder by its parent.
DWORD Win32FileErrorOf(int Error, const std::string& Path)
{
    switch (Error) {
    case ENOENT:
        // Cuts the path at its last slash: "/x/y" asks about "/x". The minimum length of 1 keeps
        // the root, so "/a" asks about "/" and not an empty string.
        return IsFolder(Path.substr(0, std::max<size_t>(Path.rfind('/'), 1))) ? ERROR_FILE_NOT_FOUND
                                                                               : ERROR_PATH_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_INVALID_NAME;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

HYL_PLATFORM_API HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
    HANDLE hTemplateFile)
{
    std::u16string_view name = lpFileName != nullptr ? std::u16string_view(lpFileName) : std::u16string_view();
    std::u16string_view devicePrefix = u"\\\\.\\";
    // A null name was turned into an empty view above, so both end in ERROR_PATH_NOT_FOUND.
    if (name.empty()) {
        return FailWith(ERROR_PATH_NOT_FOUND);
    }
    // \\.\NAME reaches the device client as "NAME". The prefix alone names no device, so it must
    // be followed by at least one character; otherwise it is handled as a file path.
    if (name.size() > devicePrefix.size() && name.substr(0, devicePrefix.size()) == devicePrefix) {
        return Win32OpenDevice(name.substr(devicePrefix.size()), dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
    }
    return OpenRegularFile(name, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
}

HYL_PLATFORM_API HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
    LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
    HANDLE hTemplateFile)
{
    // The converted string must stay in a local, because CreateFileW works on a pointer into it. A
    // null name is passed on as null, so both variants give the same error.
    std::u16string name = lpFileName != nullptr ? hyl::Utf8ToUtf16(lpFileName) : std::u16string();
    return CreateFileW(lpFileName != nullptr ? name.c_str() : nullptr, dwDesiredAccess, dwShareMode,
        lpSecurityAttributes, dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
}

HYL_PLATFORM_API BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
    LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped != nullptr) {
        Win32NotSupported("ReadFile", "an OVERLAPPED record on a file");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return WithFile(hFile, [&](RegularFile* file) {
        if (!file->CanRead) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        DWORD done = 0;
        // Reads on until the buffer is full or the file ends, since one read may return less than
        // asked. At the end of the file the call succeeds with a smaller count, or 0. On an error
        // the caller's count is not written.
        while (done < nNumberOfBytesToRead) {
            ssize_t length = read(file->Fd, (char*)lpBuffer + done, nNumberOfBytesToRead - done);
            if (length < 0 && errno == EINTR) {
                continue;
            }
            if (length < 0) {
                // There is no path at hand here; the path only matters for ENOENT, where it tells
                // a missing file from a missing folder.
                return Fail(Win32FileErrorOf(errno, ""));
            }
            if (length == 0) {
                break;
            }
            done += (DWORD)length;
        }
        if (lpNumberOfBytesRead != nullptr) {
            *lpNumberOfBytesRead = done;
        }
        return TRUE;
    });
}

HYL_PLATFORM_API BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
    LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped)
{
    if (lpOverlapped != nullptr) {
        Win32NotSupported("WriteFile", "an OVERLAPPED record on a file");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    return WithFile(hFile, [&](RegularFile* file) {
        if (!file->CanWrite) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        DWORD done = 0;
        BOOL result = TRUE;
        while (done < nNumberOfBytesToWrite) {
            ssize_t length = write(file->Fd, (const char*)lpBuffer + done, nNumberOfBytesToWrite - done);
            if (length < 0 && errno == EINTR) {
                continue;
            }
            if (length < 0) {
                // Leaves the loop instead of returning, so the count below also reports the bytes
                // written before the failure.
                result = Fail(Win32FileErrorOf(errno, ""));
                break;
            }
            done += (DWORD)length;
        }
        if (lpNumberOfBytesWritten != nullptr) {
            *lpNumberOfBytesWritten = done;
        }
        return result;
    });
}

HYL_PLATFORM_API BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize)
{
    return WithFile(hFile, [&](RegularFile* file) {
        struct stat status;
        if (fstat(file->Fd, &status) != 0) {
            return Fail(Win32FileErrorOf(errno, ""));
        }
        lpFileSize->QuadPart = status.st_size;
        return TRUE;
    });
}

// Splits the 64-bit size: 0x100000005 gives 1 in the high part and returns 5.
HYL_PLATFORM_API DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    LARGE_INTEGER size;
    if (!GetFileSizeEx(hFile, &size)) {
        return INVALID_FILE_SIZE;
    }
    if (lpFileSizeHigh != nullptr) {
        *lpFileSizeHigh = (DWORD)(size.QuadPart >> 32);
    }
    SetLastError(ERROR_SUCCESS); // tells a size whose low part is INVALID_FILE_SIZE from a failure
    return (DWORD)size.QuadPart;
}

HYL_PLATFORM_API BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists)
{
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::string from, to;
    // The source is translated first, so its error is the one reported when both names are bad.
    // Each step runs only if the one before succeeded.
    DWORD error = hyl::LinuxPathOf(lpExistingFileName, &from);
    if (error == ERROR_SUCCESS) {
        error = hyl::LinuxPathOf(lpNewFileName, &to);
    }
    if (error == ERROR_SUCCESS) {
        error = CopyFileContent(from, to, bFailIfExists);
    }
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

HYL_PLATFORM_API BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists)
{
    if (lpExistingFileName == nullptr || lpNewFileName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The converted temporaries live until the end of the full expression, so both pointers stay
    // valid throughout the call.
    return CopyFileW(hyl::Utf8ToUtf16(lpExistingFileName).c_str(), hyl::Utf8ToUtf16(lpNewFileName).c_str(),
        bFailIfExists);
}

HYL_PLATFORM_API BOOL DeleteFileW(LPCWSTR lpFileName)
{
    if (lpFileName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::string path;
    if (DWORD error = hyl::LinuxPathOf(lpFileName, &path); error != ERROR_SUCCESS) {
        return Fail(error);
    }
    struct stat status;
    // lstat does not follow a link, so a link to a folder passes the folder test below and unlink
    // removes the link itself, not its target.
    if (lstat(path.c_str(), &status) != 0) {
        return Fail(Win32FileErrorOf(errno, path));
    }
    if (S_ISDIR(status.st_mode)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    return unlink(path.c_str()) == 0 ? TRUE : Fail(Win32FileErrorOf(errno, path));
}

HYL_PLATFORM_API BOOL DeleteFileA(LPCSTR lpFileName)
{
    return lpFileName != nullptr ? DeleteFileW(hyl::Utf8ToUtf16(lpFileName).c_str()) : Fail(ERROR_INVALID_PARAMETER);
}
