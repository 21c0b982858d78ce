// FormatMessage for the system's texts of the error codes this machine reports.
#include <windows.h>

#include "private.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Turns an error code into its English text for callers of FormatMessageW. The call first refuses
// flags it does not build, a null buffer and a language other than English, then looks the code up
// in a constant table and adds a line end. The text goes into the caller's own buffer or into a
// block allocated for the caller. Failures return 0 through one helper that also sets the last
// error.
struct SystemMessage {
    DWORD Code;
    const char16_t* Text;
};

// No text holds a percent sign, so there are no inserts to expand and
// FORMAT_MESSAGE_IGNORE_INSERTS changes nothing. A new entry must keep to that and leave out the
// line end, which FormatMessageW appends.
constexpr SystemMessage SystemMessages[] = {
    {ERROR_SUCCESS, u"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, u"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, u"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, u"The system cannot find the path specified."},
    {ERROR_TOO_MANY_OPEN_FILES, u"The system cannot open the file."},
    {ERROR_ACCESS_DENIED, u"Access is denied."},
    {ERROR_INVALID_HANDLE, u"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, u"Not enough memory resources are available to process this command."},
    {ERROR_INVALID_DATA, u"The data is invalid."},
    {ERROR_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
    {ERROR_GEN_FAILURE, u"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, u"The process cannot access the file because it is being used by another process."},
    {ERROR_NOT_SUPPORTED, u"The request is not supported."},
    {ERROR_FILE_EXISTS, u"The file exists."},
    {ERROR_INVALID_PARAMETER, u"The parameter is incorrect."},
    {ERROR_DISK_FULL, u"There is not enough space on the disk."},
    {ERROR_CALL_NOT_IMPLEMENTED, u"This function is not supported on this system."},
    {ERROR_INSUFFICIENT_BUFFER, u"The data area passed to a system call is too small."},
    {ERROR_INVALID_NAME, u"The filename, directory name, or volume label syntax is incorrect."},
    {ERROR_MOD_NOT_FOUND, u"The specified module could not be found."},
    {ERROR_PROC_NOT_FOUND, u"The specified procedure could not be found."},
    {ERROR_BAD_ARGUMENTS, u"One or more arguments are not correct."},
    {ERROR_ALREADY_EXISTS, u"Cannot create a file when that file already exists."},
    {ERROR_MORE_DATA, u"More data is available."},
    {ERROR_NO_MORE_ITEMS, u"No more data is available."},
    {ERROR_INVALID_FLAGS, u"Invalid flags."},
    {ERROR_BADKEY, u"Configuration registry key is invalid."},
    {ERROR_CANTOPEN, u"The configuration registry key could not be opened."},
    {ERROR_CANTREAD, u"The configuration registry key could not be read."},
    {ERROR_CANTWRITE, u"The configuration registry key could not be written."},
    {ERROR_KEY_DELETED, u"Illegal operation attempted on a registry key that has been marked for deletion."},
    {ERROR_DLL_INIT_FAILED, u"A dynamic link library (DLL) initialization routine failed."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, u"The specified resource name cannot be found in the image file."},
};

const char16_t* SystemText(DWORD Code)
{
    for (const SystemMessage& message : SystemMessages) {
        if (message.Code == Code) {
            return message.Text;
        }
    }
    return nullptr;
}

// The languages whose texts are the English ones: neutral, the user's and the system's
// defaults, and English of any region.
bool IsEnglishText(DWORD LanguageId)
{
    // The low ten bits are the primary language: 0x0809 gives 0x09 and passes, 0x0407 gives 0x07
    // and is refused. 0x0400 and 0x0800 leave 0 there, so they are compared whole.
    return LanguageId == 0 || LanguageId == 0x0400 || LanguageId == 0x0800 || (LanguageId & 0x3FF) == 0x09;
}

DWORD Fail(DWORD Error)
{
    SetLastError(Error);
    return 0;
}

} // namespace

HYL_PLATFORM_API DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
    LPWSTR lpBuffer, DWORD nSize, va_list* Arguments)
{
    (void)lpSource;
    (void)Arguments;
    const DWORD built = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    if ((dwFlags & ~built) != 0 || (dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0) {
        Win32NotSupported("FormatMessageW", "a message source other than the system, inserts or a width");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (lpBuffer == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!IsEnglishText(dwLanguageId)) {
        return Fail(ERROR_RESOURCE_LANG_NOT_FOUND);
    }
    const char16_t* found = SystemText(dwMessageId);
    if (found == nullptr) {
        return Fail(ERROR_MR_MID_NOT_FOUND);
    }
    // The returned length counts the line end but not the terminator: "Access is denied." has 17
    // characters, so its length is 19.
    std::u16string text = std::u16string(found) + u"\r\n";
    DWORD length = (DWORD)text.size();
    if ((dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
        // With allocation nSize is a minimum, not a limit: for length 19, nSize 0 gives 20 units
        // and nSize 64 gives 64. The caller owns the block and frees it with LocalFree; lpBuffer
        // is then the address of the pointer that receives it.
        SIZE_T units = std::max<SIZE_T>(length + 1, nSize);
        auto* block = (LPWSTR)LocalAlloc(LMEM_FIXED, units * sizeof(WCHAR));
        if (block == nullptr) {
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        std::memcpy(block, text.c_str(), (length + 1) * sizeof(WCHAR));
        *(LPWSTR*)lpBuffer = block;
        return length;
    }
    // Equality fails too, since the terminator needs a unit of its own: length 19 needs nSize 20.
    // The buffer is left untouched on failure.
    if (nSize <= length) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpBuffer, text.c_str(), (length + 1) * sizeof(WCHAR));
    return length;
}
