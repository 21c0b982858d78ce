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
