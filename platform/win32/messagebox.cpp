// Message boxes on a machine without a desktop: recorded in the machine folder and on standard
// error, answered with the OK button.
#include <windows.h>

#include <hyl/machine.h>
#include <hyl/unicode.h>

#include "private.h"

#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

HYL_PLATFORM_API int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType)
{
    if (hWnd != nullptr || (uType & MB_TYPEMASK) != MB_OK) {
        Win32NotSupported("MessageBoxW", "an owner window or buttons other than OK");
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::string text = lpText != nullptr ? hyl::Utf16ToUtf8(lpText) : "";
    std::string caption = lpCaption != nullptr ? hyl::Utf16ToUtf8(lpCaption) : "Error";
    char flags[16];
    std::snprintf(flags, sizeof(flags), "0x%x", uType);
    std::string line = caption + "\t" + text + "\t" + flags + "\n";
    std::fprintf(stderr, "hyl: message box \"%s\": %s\n", caption.c_str(), text.c_str());
    // One write of the whole line, so boxes of several processes never interleave.
    int fd = open(hyl::MachinePath("messageboxes.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    bool recorded = fd >= 0 && write(fd, line.data(), line.size()) == (ssize_t)line.size();
    if (fd >= 0) {
        close(fd);
    }
    if (!recorded) {
        SetLastError(ERROR_CANTWRITE);
        return 0;
    }
    return IDOK;
}
