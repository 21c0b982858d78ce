// Structured exception handling stand-in: __try/__except over C++ exceptions.
//
//   __try { ProbeForRead(p, n, 1); ... }
//   __except (EXCEPTION_EXECUTE_HANDLER) { status = GetExceptionCode(); }
//
// A raised status (ExRaiseStatus, a failed probe, a bad user address) unwinds to the
// innermost guarded block whose filter answers EXCEPTION_EXECUTE_HANDLER; any other answer
// passes it on outwards. GetExceptionCode() is the code of the thread's latest caught raise.
// One __except per source line.
#pragma once

#include <exception>

#include <ntdef.h>

#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

// What a raise throws; one type shared by every image.
struct __attribute__((visibility("default"))) HylRaisedStatus {
    NTSTATUS Code;
};

inline NTSTATUS& HylExceptionCode()
{
    thread_local NTSTATUS code = 0;
    return code;
}

#ifndef __try
#define __try try
#endif
#define __except(Filter) HYL_EXCEPT_AT(Filter, __LINE__)
#define HYL_EXCEPT_AT(Filter, Line) HYL_EXCEPT_PASTE(Filter, Line)
#define HYL_EXCEPT_PASTE(Filter, Line) HYL_EXCEPT_LABELLED(Filter, hylExceptionHandler##Line)
#define HYL_EXCEPT_LABELLED(Filter, Label)                                      \
    catch (const ::HylRaisedStatus& hylRaised_)                                 \
    {                                                                           \
        ::HylExceptionCode() = hylRaised_.Code;                                 \
        if ((Filter) != EXCEPTION_EXECUTE_HANDLER) {                            \
            throw;                                                              \
        }                                                                       \
        goto Label;                                                             \
    }                                                                           \
    if (false)                                                                  \
    Label:
#define GetExceptionCode() (::HylExceptionCode())

// Raises Status as an exception, as the kernel's ExRaiseStatus does.
HYL_PLATFORM_API [[noreturn]] void ExRaiseStatus(NTSTATUS Status);
HYL_PLATFORM_API [[noreturn]] void ExRaiseAccessViolation(void);
HYL_PLATFORM_API [[noreturn]] void ExRaiseDatatypeMisalignment(void);
