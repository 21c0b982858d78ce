// Modular exponentiation, modular inverse and the probabilistic prime test on the accelerator,
// each submitted again while the accelerator asks for a retry.
#include "cryptoutil.h"

#include <accellib.h>

// Submissions of one operation before a standing retry answer counts as a failure.
#define PYM_MATH_SUBMISSIONS 100
// The prime test's witnesses: at most this many, each as long as the candidate and at least
// PYM_WITNESS_MIN_LENGTH bytes, all in one scratch block.
#define PYM_WITNESS_MAX_COUNT 38
#define PYM_WITNESS_MIN_LENGTH 64

// The accelerator reads and writes our numbers as its own.
static_assert(sizeof(PYM_FLAT_BUFFER) == sizeof(ACCEL_FLAT_BUFFER) &&
              offsetof(PYM_FLAT_BUFFER, Length) == offsetof(ACCEL_FLAT_BUFFER, Length) &&
              offsetof(PYM_FLAT_BUFFER, Buffer) == offsetof(ACCEL_FLAT_BUFFER, Buffer));

typedef INT (*PYM_MATH_WRAPPER)(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Result);

static ACCEL_FLAT_BUFFER AcceleratorNumber(_In_ const PYM_FLAT_BUFFER* Number)
{
    return ACCEL_FLAT_BUFFER{Number->Length, Number->Buffer};
}

// Synchronous calls on the least-loaded instance; STATUS_SUCCESS only for an accelerator success.
static NTSTATUS SubmitMath(_In_ PYM_MATH_WRAPPER Wrapper, _In_ PVOID OperationData, _Out_ PVOID Result)
{
    INT status;
    ULONG calls = 0;
    do {
        status = Wrapper(GetAcceleratorInstance(), NULL, NULL, OperationData, Result);
    } while (status == ACCEL_STATUS_RETRY && ++calls < PYM_MATH_SUBMISSIONS);
    return status == ACCEL_STATUS_SUCCESS ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS ModExp(const PYM_FLAT_BUFFER* Base, const PYM_FLAT_BUFFER* Exponent, const PYM_FLAT_BUFFER* Modulus,
    PPYM_FLAT_BUFFER Result)
{
    PAGED_CODE();

    if (Base == NULL || Modulus == NULL || Result == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR one = NULL;
    PYM_FLAT_BUFFER unit;
    if (Exponent == NULL) {
        one = ScratchAllocate();
        if (one == NULL) {
            return STATUS_NO_MEMORY;
        }
        one[0] = 1;
        unit = PYM_FLAT_BUFFER{1, one};
        Exponent = &unit;
    }
    ACCEL_MOD_EXP_OP_DATA data = {AcceleratorNumber(Modulus), AcceleratorNumber(Base), AcceleratorNumber(Exponent)};
    NTSTATUS status = SubmitMath(AcceleratorModExp, &data, Result);
    ScratchFree(one, 1);
    return status;
}

NTSTATUS ModInverse(const PYM_FLAT_BUFFER* Value, const PYM_FLAT_BUFFER* Modulus, PPYM_FLAT_BUFFER Result)
{
    PAGED_CODE();

    if (Value == NULL || Modulus == NULL || Result == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ACCEL_MOD_INV_OP_DATA data = {AcceleratorNumber(Value), AcceleratorNumber(Modulus)};
    return SubmitMath(AcceleratorModInverse, &data, Result);
}

// Fills Count witnesses of Length bytes each, one after another, from [1, Candidate - 1].
static NTSTATUS DrawWitnesses(_In_ const PYM_FLAT_BUFFER* Candidate, _In_ ULONG Count, _In_ ULONG Length,
    _Out_ PUCHAR Witnesses)
{
    for (ULONG j = 0; j < Count; j++) {
        PYM_FLAT_BUFFER witness = {Length, Witnesses + j * Length};
        if (RandomBelow(&witness, Candidate) != 1) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// The second pass: Miller-Rabin with Count random witnesses only.
static NTSTATUS PrimeTestWithWitnesses(_In_ const PYM_FLAT_BUFFER* Candidate, _In_ ULONG Count, _In_ ULONG CallerFlag,
    _Inout_ PLONG IsPrime)
{
    ULONG significant = Candidate->Length - FlatBufferLeadingZeroBytes(Candidate);
    ULONG length = significant > PYM_WITNESS_MIN_LENGTH ? significant : PYM_WITNESS_MIN_LENGTH;
    PUCHAR witnesses = ScratchAllocate();
    if (witnesses == NULL) {
        return STATUS_NO_MEMORY;
    }
    if ((ULONG64)Count * length > PYM_SCRATCH_BLOCK_SIZE) {
        ScratchFree(witnesses, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG used = Count * length;
    NTSTATUS status = DrawWitnesses(Candidate, Count, length, witnesses);
    if (NT_SUCCESS(status)) {
        ACCEL_PRIME_TEST_OP_DATA data = {AcceleratorNumber(Candidate), 0, 0, Count, {used, witnesses}, CallerFlag};
        status = SubmitMath(AcceleratorPrimeTest, &data, IsPrime);
    }
    ScratchFree(witnesses, used);
    return status;
}

NTSTATUS PrimeTest(const PYM_FLAT_BUFFER* Candidate, ULONG WitnessCount, ULONG CallerFlag, PLONG IsPrime)
{
    PAGED_CODE();

    if (IsPrime == NULL || FlatBufferIsZero(Candidate)) {
        return STATUS_INVALID_PARAMETER;
    }
    *IsPrime = 0;
    if (WitnessCount > PYM_WITNESS_MAX_COUNT) {
        return STATUS_UNSUCCESSFUL;
    }
    if (!FlatBufferIsOdd(Candidate)) {
        return STATUS_SUCCESS;
    }
    // First pass: trial division and the Fermat test only.
    ACCEL_PRIME_TEST_OP_DATA data = {AcceleratorNumber(Candidate), 1, 1, 0, {0, NULL}, CallerFlag};
    NTSTATUS status = SubmitMath(AcceleratorPrimeTest, &data, IsPrime);
    if (NT_SUCCESS(status) && *IsPrime == 1) {
        status = PrimeTestWithWitnesses(Candidate, WitnessCount, CallerFlag, IsPrime);
    }
    if (!NT_SUCCESS(status)) {
        // A test that did not finish never leaves a verdict of prime behind.
        *IsPrime = 0;
    }
    return status;
}
