// Big numbers on the host: comparisons, small tests, addition, subtraction and multiplication
// by shifted additions, directly on big-endian byte strings.
#include "bignum.h"

#include <ntddk.h>

#include "cryptoutil.h"

// Present: a record whose bytes can be read (an empty number may have none).
static BOOLEAN FlatBufferPresent(_In_opt_ const PYM_FLAT_BUFFER* A)
{
    return A != NULL && (A->Buffer != NULL || A->Length == 0);
}

// The number without its leading zero bytes.
static PYM_FLAT_BUFFER FlatBufferSignificant(_In_ const PYM_FLAT_BUFFER* A)
{
    // An all-zero number becomes a record of length 0 whose pointer stands just past its last
    // byte. The result points into A's own bytes, so writing through it changes A.
    ULONG zeros = FlatBufferLeadingZeroBytes(A);
    PYM_FLAT_BUFFER significant = {A->Length - zeros, A->Buffer + zeros};
    return significant;
}

ULONG FlatBufferIsGreater(ULONG Excess, const PYM_FLAT_BUFFER* Longer, const PYM_FLAT_BUFFER* Shorter, PULONG Equal)
{
    // A nonzero byte in the part that Shorter lacks settles the answer at once. Zero bytes there
    // are only padding, so 00 05 and 05 go on to the byte loop and come out equal.
    for (ULONG i = 0; i < Excess; i++) {
        if (Longer->Buffer[i] != 0) {
            return 1;
        }
    }
    for (ULONG i = 0; i < Shorter->Length; i++) {
        UCHAR longer = Longer->Buffer[Excess + i];
        UCHAR shorter = Shorter->Buffer[i];
        // Bytes run from the most significant down, so the first difference decides.
        if (longer != shorter) {
            return longer > shorter ? 1 : 0;
        }
    }
    // Equal is written on equality alone, so the caller must clear it beforehand.
    if (Equal != NULL) {
        *Equal = 1;
    }
    return 0;
}

ULONG FlatBufferCompare(const PYM_FLAT_BUFFER* A, const PYM_FLAT_BUFFER* B)
{
    BOOLEAN aPresent = FlatBufferPresent(A);
    BOOLEAN bPresent = FlatBufferPresent(B);
    if (!aPresent || !bPresent) {
        return !aPresent && !bPresent ? 1 : 0;
    }
    // FlatBufferIsGreater needs the longer record first. If that is B, its answer is already A <
    // B; if it is A, A < B holds only when A is neither greater nor equal.
    if (B->Length >= A->Length) {
        return FlatBufferIsGreater(B->Length - A->Length, B, A, NULL);
    }
    ULONG equal = 0;
    return FlatBufferIsGreater(A->Length - B->Length, A, B, &equal) == 0 && equal == 0 ? 1 : 0;
}

ULONG FlatBufferIsZero(const PYM_FLAT_BUFFER* A)
{
    // An absent number counts as zero here, as does an empty one.
    return !FlatBufferPresent(A) || FlatBufferLeadingZeroBytes(A) == A->Length ? 1 : 0;
}

ULONG FlatBufferIsOne(const PYM_FLAT_BUFFER* A)
{
    if (!FlatBufferPresent(A) || A->Length == 0) {
        return 0;
    }
    // For 00 00 01 the last byte is 1 and the two leading zeros equal Length - 1; 01 01 fails
    // because it has no leading zero.
    return A->Buffer[A->Length - 1] == 1 && FlatBufferLeadingZeroBytes(A) == A->Length - 1 ? 1 : 0;
}

ULONG FlatBufferIsOdd(const PYM_FLAT_BUFFER* A)
{
    if (!FlatBufferPresent(A) || A->Length == 0) {
        return 0;
    }
    return A->Buffer[A->Length - 1] & 1;
}

ULONG FlatBufferLeadingZeroBytes(const PYM_FLAT_BUFFER* A)
{
    if (!FlatBufferPresent(A)) {
        return 0;
    }
    ULONG zeros = 0;
    while (zeros < A->Length && A->Buffer[zeros] == 0) {
        zeros++;
    }
    return zeros;
}

LONG FlatBufferSmallSum(const PYM_FLAT_BUFFER* A, LONG Value)
{
    // An empty number is zero.
    if (!FlatBufferPresent(A) || A->Length == 0) {
        return Value;
    }
    // A nonzero byte before the last one means the number is at least 256. With a negative Value
    // the result's sign compares small numbers: 5 with Value -7 gives -2, while 01 00 gives 1.
    if (FlatBufferLeadingZeroBytes(A) < A->Length - 1) {
        return 1;
    }
    return A->Buffer[A->Length - 1] + Value;
}

// Adds Value at Distance bytes from A's end and carries towards A's first byte.
static NTSTATUS FlatBufferAddAt(_Inout_ PPYM_FLAT_BUFFER A, _In_ ULONG Distance, _In_ UCHAR Value)
{
    ULONG carry = Value;
    // The carry moves on until it is used up: adding 1 at distance 0 to 01 FF gives 00 carry 1,
    // then 02. If it runs past A's first byte the call fails with the bytes already changed.
    for (ULONG k = Distance; carry != 0; k++) {
        if (k >= A->Length) {
            return STATUS_UNSUCCESSFUL;
        }
        PUCHAR byte = &A->Buffer[A->Length - 1 - k];
        ULONG sum = *byte + carry;
        *byte = (UCHAR)sum;
        carry = sum >> 8;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FlatBufferAdd(PPYM_FLAT_BUFFER A, const PYM_FLAT_BUFFER* B)
{
    if (!FlatBufferPresent(A) || !FlatBufferPresent(B)) {
        return STATUS_INVALID_PARAMETER;
    }
    // B may be longer than A as long as its surplus leading bytes are zero. B is read while A is
    // being written, so the two must not share bytes.
    for (ULONG k = 0; k < B->Length; k++) {
        UCHAR value = B->Buffer[B->Length - 1 - k];
        if (value != 0 && !NT_SUCCESS(FlatBufferAddAt(A, k, value))) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// A += Factor * B in one pass: the sum of Factor additions of B, at one add's cost, so that a
// private key's import (which multiplies its primes) does not take 255 passes per byte.
static NTSTATUS FlatBufferAddMultiple(_Inout_ PPYM_FLAT_BUFFER A, _In_ const PYM_FLAT_BUFFER* B, _In_ UCHAR Factor)
{
    ULONG carry = 0; // stays below 256: (255 + 255 * 255) >> 8 is 255
    for (ULONG k = 0; k < B->Length; k++) {
        // For B = 01 FF and Factor 3, the first step makes 2FD, adds FD and carries 2; the second
        // makes 2 + 3 = 5, giving 05 FD, which is 511 * 3.
        carry += (ULONG)B->Buffer[B->Length - 1 - k] * Factor;
        if ((UCHAR)carry != 0 && !NT_SUCCESS(FlatBufferAddAt(A, k, (UCHAR)carry))) {
            return STATUS_UNSUCCESSFUL;
        }
        carry >>= 8;
    }
    return carry == 0 ? STATUS_SUCCESS : FlatBufferAddAt(A, B->Length, (UCHAR)carry);
}

NTSTATUS FlatBufferAddUint32(PPYM_FLAT_BUFFER A, ULONG Value)
{
    // Adding zero succeeds before A is looked at, even when A is absent.
    if (Value == 0) {
        return STATUS_SUCCESS;
    }
    UCHAR bytes[4] = {(UCHAR)(Value >> 24), (UCHAR)(Value >> 16), (UCHAR)(Value >> 8), (UCHAR)Value};
    PYM_FLAT_BUFFER value = {sizeof(bytes), bytes};
    return FlatBufferAdd(A, &value);
}

NTSTATUS FlatBufferSubtractSmall(PPYM_FLAT_BUFFER A, UCHAR Value)
{
    if (!FlatBufferPresent(A)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG borrow = Value;
    // The borrow runs towards the first byte and stops once it is settled: 01 00 minus 1 becomes
    // 00 FF. A borrow left at the end means Value exceeded A, whose bytes have then wrapped
    // around.
    for (ULONG i = A->Length; i-- > 0 && borrow != 0;) {
        LONG difference = (LONG)A->Buffer[i] - (LONG)borrow;
        A->Buffer[i] = (UCHAR)difference;
        borrow = difference < 0 ? 1 : 0;
    }
    return borrow == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS FlatBufferSubtract(PPYM_FLAT_BUFFER A, const PYM_FLAT_BUFFER* B)
{
    if (!FlatBufferPresent(A) || !FlatBufferPresent(B)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Working copies: the caller's records keep their pointers and lengths on every path.
    PYM_FLAT_BUFFER a = FlatBufferSignificant(A);
    PYM_FLAT_BUFFER b = FlatBufferSignificant(B);
    // The test is strict: a B equal to A is refused just like a larger one, before any byte of A
    // changes.
    if (!FlatBufferCompare(&b, &a)) {
        return STATUS_UNSUCCESSFUL;
    }
    for (ULONG k = 0; k < b.Length; k++) {
        UCHAR value = b.Buffer[b.Length - 1 - k];
        // Leaving off the last k bytes gives value the weight 256^k, while a borrow can still
        // reach a's first byte. As b is below a, k stays below a.Length.
        PYM_FLAT_BUFFER part = {a.Length - k, a.Buffer};
        if (value != 0 && !NT_SUCCESS(FlatBufferSubtractSmall(&part, value))) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// Result = Larger * Smaller into a zeroed result, with Scratch holding the shifted Larger.
static NTSTATUS FlatBufferMultiplyInto(_Inout_ PPYM_FLAT_BUFFER Result, _In_ const PYM_FLAT_BUFFER* Larger,
    _In_ const PYM_FLAT_BUFFER* Smaller, _Out_ PUCHAR Scratch)
{
    if (FlatBufferIsZero(Larger) || FlatBufferIsZero(Smaller)) {
        return STATUS_SUCCESS;
    }
    PYM_FLAT_BUFFER larger = FlatBufferSignificant(Larger);
    PYM_FLAT_BUFFER smaller = FlatBufferSignificant(Smaller);
    // Room is judged by significant byte counts, not by the product: 10 times 0F (hex) is F0 but
    // still needs two bytes.
    if (Result->Length < larger.Length + smaller.Length) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(Scratch, larger.Buffer, larger.Length);
    PYM_FLAT_BUFFER shifted = {larger.Length, Scratch};
    // Each byte of Smaller, last first, multiplies a Larger shifted one byte further. For 01 02
    // times 02 03, the passes add 03 06 and then 02 04 00, giving 02 07 06. Leading zeros of
    // Smaller add nothing.
    for (ULONG i = Smaller->Length; i-- > 0;) {
        if (!NT_SUCCESS(FlatBufferAddMultiple(Result, &shifted, Smaller->Buffer[i]))) {
            return STATUS_UNSUCCESSFUL;
        }
        // One more zero byte at the end multiplies by 256.
        shifted.Length++;
    }
    return STATUS_SUCCESS;
}

NTSTATUS FlatBufferMultiply(PPYM_FLAT_BUFFER Result, const PYM_FLAT_BUFFER* A, const PYM_FLAT_BUFFER* B)
{
    if (Result == NULL || Result->Buffer == NULL || Result->Length == 0 || !FlatBufferPresent(A) ||
        !FlatBufferPresent(B)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Two empty factors would ask for a scratch of zero bytes. With only one empty, the product is
    // zero and the call succeeds.
    if (A->Length == 0 && B->Length == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // Keeps the sum of the lengths from wrapping around to a scratch that is too small.
    if (A->Length > MAXULONG - B->Length) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG scratchLength = A->Length + B->Length;
    PUCHAR scratch = (PUCHAR)ContiguousAllocate(scratchLength, PYM_CONTIGUOUS_ALIGNMENT);
    if (scratch == NULL) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The shift in FlatBufferMultiplyInto only lengthens its record, so the bytes after the copied
    // factor must already be zero.
    RtlZeroMemory(scratch, scratchLength);
    // Result is cleared before the factors are read, so it must not share bytes with A or B.
    RtlZeroMemory(Result->Buffer, Result->Length);
    const PYM_FLAT_BUFFER* larger = A;
    const PYM_FLAT_BUFFER* smaller = B;
    if (FlatBufferCompare(A, B)) {
        larger = B;
        smaller = A;
    }
    // The status is kept, not returned at once, so that the scratch is wiped and freed on failure
    // too. Result may then hold a partial sum.
    NTSTATUS status = FlatBufferMultiplyInto(Result, larger, smaller, scratch);
    // The factors are often key material (p - 1, q - 1).
    RtlSecureZeroMemory(scratch, scratchLength);
    ContiguousFree(scratch);
    return status;
}

VOID ReverseBytes(PUCHAR Destination, const UCHAR* Source, ULONG Length)
{
    // The buffers must not overlap: reversing 01 02 03 in place would give 03 02 03, since the
    // first byte is overwritten before it is read.
    for (ULONG i = 0; i < Length; i++) {
        Destination[i] = Source[Length - 1 - i];
    }
}
