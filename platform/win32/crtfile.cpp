// The C runtime's file streams on Windows paths: _wfsopen, with text mode's CR LF line ends.
#include <windows.h>

#include <hyl/unicode.h>
#include <hyl/windows_path.h>

#include "private.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Opens a stdio stream for a Windows path and mode string. The mode is parsed into open flags, a
// bare stream mode and a text flag; the path is translated and opened as a descriptor, which is
// then wrapped. Binary streams sit directly on the descriptor, while text streams go through
// cookie functions that convert line ends on each read and write. The descriptor itself is the
// cookie, so there is no extra state to free.
struct OpenMode {
    int Flags;
    std::string StreamMode;
    bool Text;
};

bool ParseMode(const WCHAR* Mode, OpenMode* Parsed)
{
    std::u16string mode(Mode);
    if (mode.empty()) {
        return false;
    }
    bool update = false;
    Parsed->Text = true;
    // Modifiers may come in either order, so "r+b" and "rb+" parse alike. A second + falls through
    // to the refusal, and of several b or t letters the last one decides.
    for (size_t i = 1; i < mode.size(); i++) {
        if (mode[i] == u'+' && !update) {
            update = true;
        } else if (mode[i] == u'b' || mode[i] == u't') {
            Parsed->Text = mode[i] == u't';
        } else {
            return false;
        }
    }
    int access = update ? O_RDWR : mode[0] == u'r' ? O_RDONLY : O_WRONLY;
    switch (mode[0]) {
    case u'r':
        Parsed->Flags = access;
        break;
    case u'w':
        Parsed->Flags = access | O_CREAT | O_TRUNC;
        break;
    case u'a':
        Parsed->Flags = access | O_CREAT | O_APPEND;
        break;
    default:
        return false;
    }
    // The b or t is left out, as Text already carries it: "r+b" gives O_RDWR, "r+" and Text false.
    Parsed->StreamMode = std::string(1, (char)mode[0]) + (update ? "+" : "");
    return true;
}

// Text mode over a descriptor: the stream's line feeds are CR LF in the file.
ssize_t ReadText(void* Cookie, char* Buffer, size_t Size)
{
    int fd = (int)(intptr_t)Cookie;
    ssize_t got = read(fd, Buffer, Size);
    if (got <= 0) {
        return got;
    }
    size_t kept = 0;
    for (ssize_t i = 0; i < got; i++) {
        // Drops a CR only when its LF is in the same buffer: "a\r\nb" is read as 4 bytes and kept
        // as 3. The last byte is never dropped here, so kept is at least 1 below.
        if (Buffer[i] == '\r' && i + 1 < got && Buffer[i + 1] == '\n') {
            continue;
        }
        Buffer[kept++] = Buffer[i];
    }
    // A CR at the very end may be half of a pair split by the buffer size, so one more byte is
    // read to decide.
    if (Buffer[kept - 1] == '\r') {
        char next;
        if (read(fd, &next, 1) == 1) {
            if (next == '\n') {
                Buffer[kept - 1] = '\n';
            } else {
                lseek(fd, -1, SEEK_CUR);
            }
        }
    }
    return (ssize_t)kept;
}

ssize_t WriteText(void* Cookie, const char* Buffer, size_t Size)
{
    std::string text;
    text.reserve(Size + Size / 16);
    for (size_t i = 0; i < Size; i++) {
        if (Buffer[i] == '\n') {
            text += '\r';
        }
        text += Buffer[i];
    }
    for (size_t done = 0; done < text.size();) {
        ssize_t wrote = write((int)(intptr_t)Cookie, text.data() + done, text.size() - done);
        if (wrote < 0) {
            return 0;
        }
        done += (size_t)wrote;
    }
    // Reports the caller's bytes, not the longer converted count: "a\nb" writes 4 bytes and
    // returns 3.
    return (ssize_t)Size;
}

int SeekText(void* Cookie, off64_t* Offset, int Whence)
{
    off64_t at = lseek64((int)(intptr_t)Cookie, *Offset, Whence);
    if (at < 0) {
        return -1;
    }
    *Offset = at;
    return 0;
}

int CloseText(void* Cookie) { return close((int)(intptr_t)Cookie); }

const cookie_io_functions_t TextFunctions = {ReadText, WriteText, SeekText, CloseText};

} // namespace

HYL_PLATFORM_API FILE* _wfsopen(const WCHAR* Filename, const WCHAR* Mode, int ShareFlag)
{
    OpenMode mode;
    if (Filename == nullptr || Mode == nullptr || !ParseMode(Mode, &mode)) {
        HylCrtInvalidParameter(EINVAL);
        return nullptr;
    }
    if (ShareFlag != _SH_DENYNO) {
        Win32NotSupported("_wfsopen", "a share flag other than _SH_DENYNO");
        errno = EINVAL;
        return nullptr;
    }
    std::string path;
    if (hyl::LinuxPathOf(Filename, &path) != ERROR_SUCCESS) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = open(path.c_str(), mode.Flags | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE* stream = mode.Text ? fopencookie((void*)(intptr_t)fd, mode.StreamMode.c_str(), TextFunctions)
                             : fdopen(fd, mode.StreamMode.c_str());
    if (stream == nullptr) {
        // close may change errno, so the reason the stream could not be made is saved across it.
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}
