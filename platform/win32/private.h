// Shared inside the user-mode basics library only.
#pragma once

#include <winbase.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// Sleeps while the 32-bit word at Address still holds Expected (or until woken).
inline void Win32FutexWait(void* Address, uint32_t Expected)
{
    syscall(SYS_futex, Address, FUTEX_WAIT_PRIVATE, Expected, nullptr, nullptr, 0);
}

inline void Win32FutexWake(void* Address, int Count)
{
    syscall(SYS_futex, Address, FUTEX_WAKE_PRIVATE, Count, nullptr, nullptr, 0);
}

// A caller broke a rule the system enforces by ending the process (a lock released by a
// thread that does not hold it, a freed block that is not a heap block).
[[noreturn]] inline void Win32Fault(const char* Function, const char* What)
{
    std::fprintf(stderr, "hyl: %s: %s\n", Function, What);
    RtlFailFast(FAST_FAIL_INVALID_ARG);
}

// What the stand-in does not reproduce fails loudly, never silently.
inline void Win32NotSupported(const char* Function, const char* What)
{
    std::fprintf(stderr, "hyl: %s: %s is not supported\n", Function, What);
}

// ---- Failure injection (heap.cpp, handle.cpp) ----

#include <mutex>

// Calls a test asked to fail: after Skip more calls succeed, the next Count fail (MAXULONG:
// all of them).
class Win32InjectedFailure {
public:
    void Arm(ULONG Skip, ULONG Count)
    {
        std::lock_guard guard(Lock);
        Armed = true;
        this->Skip = Skip;
        this->Count = Count;
    }

    void Clear()
    {
        std::lock_guard guard(Lock);
        Armed = false;
    }

    // Whether this call is one to fail.
    bool Now()
    {
        std::lock_guard guard(Lock);
        if (!Armed) {
            return false;
        }
        if (Skip > 0) {
            --Skip;
            return false;
        }
        if (Count == 0) {
            return false;
        }
        if (Count != MAXULONG) {
            --Count;
        }
        return true;
    }

private:
    std::mutex Lock;
    bool Armed = false;
    ULONG Skip = 0;
    ULONG Count = 0;
};

// ---- Files (file.cpp) ----

#include <string>

// The Windows error of a failed call on Path; a missing entry tells a missing file from a
// missing folder by its parent.
DWORD Win32FileErrorOf(int Error, const std::string& Path);

// ---- Folder security (security.cpp) ----

#include <synchapi.h>
#include <sys/types.h>

// The permissions a new folder gets from its security attributes: 0777 narrowed by the umask
// without a DACL (Exact false), else the DACL's rights as they stand, a NULL DACL 0777 (Exact true).
// ERROR_INVALID_SECURITY_DESCR for a malformed descriptor, ERROR_CALL_NOT_IMPLEMENTED for an
// entry or trustee the machine has no permission for.
DWORD Win32FolderModeOf(const SECURITY_ATTRIBUTES* Attributes, mode_t* Mode, bool* Exact);

// ---- Image files (imagefile.cpp) ----

#include <string>
#include <vector>

// The machine's list of signed files, in the machine folder: one "SHA-256 name" line per file,
// as sha256sum writes them; machine set-up lists what it installs.
#define WIN32_SIGNED_LIST "signed.sha256"

// An image as found on disk: its ELF code and every file it is made of.
struct Win32ImageFiles {
    std::string Code;
    std::vector<std::string> Files;
};

// ERROR_SUCCESS; ERROR_MOD_NOT_FOUND or ERROR_ACCESS_DENIED when the file does not open;
// ERROR_BAD_EXE_FORMAT for a file that is neither an ELF image nor a whole header file with its
// code beside it.
DWORD Win32ReadImageFiles(const std::string& Path, Win32ImageFiles* Image);
// Whether the machine lists every file of the image as signed.
bool Win32ImageSigned(const Win32ImageFiles& Image);

// ---- Devices (device.cpp) ----

#include <string_view>

// CreateFile of \\.\NAME: opens the kernel's device NAME.
HANDLE Win32OpenDevice(std::u16string_view Name, DWORD DesiredAccess, DWORD ShareMode, DWORD FlagsAndAttributes);
