// The machine's description and folders: GetNativeSystemInfo, the Windows, System32 and
// temporary folders and the current directory, by the machine's path rule.
#include <windows.h>

#include <hyl/unicode.h>
#include <hyl/windows_path.h>
#include <hyl/winver.h>

#include <climits>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// Windows' rule for a text into a caller's buffer of Size units: the length without the
// terminator when it fits, else the size needed with the terminator, leaving the buffer alone.
template <typename Char>
DWORD CopyOut(const std::basic_string<Char>& Text, Char* Buffer, DWORD Size)
{
    if (Text.size() >= Size) {
        return (DWORD)Text.size() + 1;
    }
    std::memcpy(Buffer, Text.c_str(), (Text.size() + 1) * sizeof(Char));
    return (DWORD)Text.size();
}

bool CurrentDirectory(std::u16string* Path)
{
    char current[PATH_MAX];
    if (getcwd(current, sizeof(current)) == nullptr) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    *Path = hyl::WindowsPathOf(current);
    return true;
}

const char16_t WindowsFolder[] = u"C:\\Windows";
const char16_t SystemFolder[] = u"C:\\Windows\\System32";
const char16_t TemporaryFolder[] = u"C:\\Windows\\Temp\\";

} // namespace

// The machine's processor architecture (HYL_PROCESSOR_ARCHITECTURE) over the host's processors.
HYL_PLATFORM_API VOID GetNativeSystemInfo(LPSYSTEM_INFO lpSystemInfo)
{
    std::memset(lpSystemInfo, 0, sizeof(*lpSystemInfo));
    long processors = sysconf(_SC_NPROCESSORS_ONLN);
    lpSystemInfo->wProcessorArchitecture = HylNativeProcessorArchitecture();
    lpSystemInfo->dwPageSize = (DWORD)sysconf(_SC_PAGESIZE);
    lpSystemInfo->lpMinimumApplicationAddress = (LPVOID)0x10000;
    lpSystemInfo->lpMaximumApplicationAddress = (LPVOID)0x7FFFFFFEFFFF;
    lpSystemInfo->dwNumberOfProcessors = processors > 0 ? (DWORD)std::min(processors, 64L) : 1;
    lpSystemInfo->dwActiveProcessorMask = lpSystemInfo->dwNumberOfProcessors == 64
        ? ~(DWORD_PTR)0 : (((DWORD_PTR)1 << lpSystemInfo->dwNumberOfProcessors) - 1);
    lpSystemInfo->dwProcessorType = PROCESSOR_AMD_X8664;
    lpSystemInfo->dwAllocationGranularity = 0x10000;
    lpSystemInfo->wProcessorLevel = 6;
}

HYL_PLATFORM_API VOID GetSystemInfo(LPSYSTEM_INFO lpSystemInfo) { GetNativeSystemInfo(lpSystemInfo); }

HYL_PLATFORM_API UINT GetWindowsDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    return CopyOut(hyl::Utf16ToUtf8(WindowsFolder), lpBuffer, uSize);
}

HYL_PLATFORM_API UINT GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    return CopyOut(hyl::Utf16ToUtf8(SystemFolder), lpBuffer, uSize);
}

HYL_PLATFORM_API UINT GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    return CopyOut(std::u16string(SystemFolder), lpBuffer, uSize);
}

HYL_PLATFORM_API DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    return CopyOut(std::u16string(TemporaryFolder), lpBuffer, nBufferLength);
}

HYL_PLATFORM_API DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer)
{
    std::u16string current;
    return CurrentDirectory(&current) ? CopyOut(current, lpBuffer, nBufferLength) : 0;
}

HYL_PLATFORM_API DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer)
{
    std::u16string current;
    return CurrentDirectory(&current) ? CopyOut(hyl::Utf16ToUtf8(current), lpBuffer, nBufferLength) : 0;
}
