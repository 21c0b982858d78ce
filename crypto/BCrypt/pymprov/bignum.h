// Big numbers: unsigned, most significant byte first, in bytes the record does not own.
#pragma once

#include <ntdef.h>

typedef struct _PYM_FLAT_BUFFER {
    ULONG Length;
    PUCHAR Buffer;
} PYM_FLAT_BUFFER, *PPYM_FLAT_BUFFER;
static_assert(sizeof(PYM_FLAT_BUFFER) == 16);
static_assert(offsetof(PYM_FLAT_BUFFER, Buffer) == 8);
