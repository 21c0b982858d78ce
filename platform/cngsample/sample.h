// Shared by the CNG sample back ends, the sample driver and the sample library: the tests of a
// TestParameters record run over the BCrypt API of the mode they are built into.
#pragma once

#include <bcrypt.h>
#include <pymbcryptsample.h>

// Runs Body(Context, Index) on Count threads (Index 0 to Count - 1), on the cores of
// AffinityMask (0: any) where the back end can, and returns once all have ended.
typedef VOID SAMPLE_THREAD_BODY(PVOID Context, ULONG Index);

// What a back end gives the tests.
typedef struct _SAMPLE_BACKEND {
    NTSTATUS (*RunThreads)(ULONG Count, ULONG64 AffinityMask, SAMPLE_THREAD_BODY* Body, PVOID Context);
    LONGLONG (*Now)(void); // nanoseconds from any fixed point
    // The provider opened by name for the accelerator-backed one.
    PCWSTR PymProvider;
} SAMPLE_BACKEND;

// The provider name of the accelerator-backed provider.
#define SAMPLE_PYM_PROVIDER u"Norvex HYL Provider"

// STATUS_INVALID_PARAMETER for a record whose names are not terminated inside their fields or
// that asks for more than SAMPLE_MAX_THREADS threads.
NTSTATUS SampleCheckParameters(const TestParameters* Parameters);

// One benchmark test: every operation's result is checked, and Result gets the time spent in the
// operations by the busiest thread and the number done. A failed operation ends the test with
// its status (and no time); a symmetric test whose texts would hold more than
// SAMPLE_MAX_DATA_BYTES is refused with STATUS_INVALID_PARAMETER before any is made.
NTSTATUS SampleRunTest(const SAMPLE_BACKEND* Backend, const TestParameters* Parameters, TestResult* Result);

// The interoperability test: the same key and plain text in the software provider and the
// accelerator-backed one, their cipher texts compared and each one's decrypted by both. Its
// outcome, a failed open or key of either provider included, is in interopFailed and stage.
NTSTATUS SampleRunInterop(const SAMPLE_BACKEND* Backend, const TestParameters* Parameters, TestResult* Result);
