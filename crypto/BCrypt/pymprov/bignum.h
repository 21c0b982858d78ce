// Big numbers: unsigned, most significant byte first, in bytes the record does not own.
// Leading zero bytes do not change a number's value; operations that change a number work
// in place on its bytes and never change its length or pointer.
#pragma once

#include <ntdef.h>

typedef struct _PYM_FLAT_BUFFER {
    ULONG Length;
    PUCHAR Buffer;
} PYM_FLAT_BUFFER, *PPYM_FLAT_BUFFER;
static_assert(sizeof(PYM_FLAT_BUFFER) == 16);
static_assert(offsetof(PYM_FLAT_BUFFER, Buffer) == 8);

// 1 when A < B as numbers; both absent: 1; one absent: 0.
ULONG FlatBufferCompare(_In_opt_ const PYM_FLAT_BUFFER* A, _In_opt_ const PYM_FLAT_BUFFER* B);
// 1 when Longer > Shorter, Longer having Excess more bytes; Equal (if given) is set to 1 on equality.
ULONG FlatBufferIsGreater(_In_ ULONG Excess, _In_ const PYM_FLAT_BUFFER* Longer, _In_ const PYM_FLAT_BUFFER* Shorter,
    _Out_opt_ PULONG Equal);
ULONG FlatBufferIsZero(_In_opt_ const PYM_FLAT_BUFFER* A);
ULONG FlatBufferIsOne(_In_ const PYM_FLAT_BUFFER* A);
ULONG FlatBufferIsOdd(_In_ const PYM_FLAT_BUFFER* A);
ULONG FlatBufferLeadingZeroBytes(_In_opt_ const PYM_FLAT_BUFFER* A);
// 1 when the number is above 255, else its value plus Value.
LONG FlatBufferSmallSum(_In_ const PYM_FLAT_BUFFER* A, _In_ LONG Value);
NTSTATUS FlatBufferAdd(_Inout_opt_ PPYM_FLAT_BUFFER A, _In_opt_ const PYM_FLAT_BUFFER* B);
NTSTATUS FlatBufferAddUint32(_Inout_opt_ PPYM_FLAT_BUFFER A, _In_ ULONG Value);
NTSTATUS FlatBufferSubtractSmall(_Inout_opt_ PPYM_FLAT_BUFFER A, _In_ UCHAR Value);
NTSTATUS FlatBufferSubtract(_Inout_opt_ PPYM_FLAT_BUFFER A, _In_opt_ const PYM_FLAT_BUFFER* B);
NTSTATUS FlatBufferMultiply(_Inout_opt_ PPYM_FLAT_BUFFER Result, _In_opt_ const PYM_FLAT_BUFFER* A,
    _In_opt_ const PYM_FLAT_BUFFER* B);
// Destination byte i = Source byte Length - 1 - i.
VOID ReverseBytes(_Out_writes_bytes_(Length) PUCHAR Destination, _In_reads_bytes_(Length) const UCHAR* Source,
    _In_ ULONG Length);
