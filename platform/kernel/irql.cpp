// Per-thread IRQL and critical regions, and the stop on a kernel fault.
#include <wdm.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "private.h"

namespace {

thread_local KIRQL CurrentIrql = PASSIVE_LEVEL;
thread_local LONG KernelApcDisable = 0;
thread_local char ThreadToken;

} // namespace

PVOID KiCurrentThreadToken() { return &ThreadToken; }

HYL_PLATFORM_API [[noreturn]] void HylBugCheck(const char* Name, ULONG Code, const char* Format, ...)
{
    std::fprintf(stderr, "hyl: bug check 0x%08X %s: ", Code, Name);
    va_list args;
    va_start(args, Format);
    std::vfprintf(stderr, Format, args);
    va_end(args);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    std::abort();
}

// Stops the machine with IRQL_NOT_LESS_OR_EQUAL when the caller runs above Maximum.
HYL_PLATFORM_API void HylAssertIrqlAtMost(KIRQL Maximum, const char* Routine)
{
    if (CurrentIrql > Maximum) {
        HylBugCheck("IRQL_NOT_LESS_OR_EQUAL", 0x0A, "%s called at IRQL %u, allowed up to %u", Routine,
            CurrentIrql, Maximum);
    }
}

// A failed NT_ASSERT stops the machine, as an unhandled assertion break does.
HYL_PLATFORM_API [[noreturn]] void HylAssertionFailure(const char* Expression, const char* File, int Line)
{
    HylBugCheck("KERNEL_SECURITY_CHECK_FAILURE", 0x139, "assertion failed: %s (%s:%d)", Expression, File, Line);
}

// The IRQL of the calling thread; threads start at PASSIVE_LEVEL.
HYL_PLATFORM_API KIRQL KeGetCurrentIrql(void) { return CurrentIrql; }

// Raises to NewIrql; raising to a lower level is a fault.
HYL_PLATFORM_API void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    if (NewIrql < CurrentIrql) {
        HylBugCheck("IRQL_NOT_GREATER_OR_EQUAL", 0x09, "KeRaiseIrql to %u from %u", NewIrql, CurrentIrql);
    }
    *OldIrql = CurrentIrql;
    CurrentIrql = NewIrql;
}

// Lowers to NewIrql; lowering to a higher level is a fault.
HYL_PLATFORM_API void KeLowerIrql(KIRQL NewIrql)
{
    if (NewIrql > CurrentIrql) {
        HylBugCheck("IRQL_NOT_LESS_OR_EQUAL", 0x0A, "KeLowerIrql to %u from %u", NewIrql, CurrentIrql);
    }
    CurrentIrql = NewIrql;
}

HYL_PLATFORM_API KIRQL KeRaiseIrqlToDpcLevel(void)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}

// Disables normal kernel APCs for the thread; regions nest.
HYL_PLATFORM_API void KeEnterCriticalRegion(void) { ++KernelApcDisable; }

HYL_PLATFORM_API void KeLeaveCriticalRegion(void)
{
    if (KernelApcDisable == 0) {
        HylBugCheck("APC_INDEX_MISMATCH", 0x01, "KeLeaveCriticalRegion without KeEnterCriticalRegion");
    }
    --KernelApcDisable;
}

void KiAssertIrqlAtLeast(KIRQL Minimum, const char* Routine)
{
    if (CurrentIrql < Minimum) {
        HylBugCheck("IRQL_NOT_GREATER_OR_EQUAL", 0x09, "%s called at IRQL %u, required at least %u", Routine,
            CurrentIrql, Minimum);
    }
}

void KiNotImplemented(const char* Routine, const char* What)
{
    std::fprintf(stderr, "hyl: %s: %s is not implemented\n", Routine, What);
}

BOOLEAN KiInCriticalRegion() { return KernelApcDisable != 0; }
