// The symmetric offload data path: one AES operation carried to the accelerator over buffer
// lists that describe the caller's own pages, with its IV or nonce and associated-data blocks.
#pragma once

#include "aes.h"

#define PYM_SYM_LIST_TAG 0x4B525054UL // "KRPT" buffer lists longer than a scratch block

// Bounds of the blocks the authenticated-cipher inputs are copied into.
#define PYM_SYM_IV_BLOCK_SIZE 256
#define PYM_CCM_MAX_NONCE (PYM_SYM_IV_BLOCK_SIZE - ACCEL_SYM_CCM_NONCE_OFFSET)
#define PYM_CCM_MAX_AAD (PYM_SCRATCH_BLOCK_SIZE - ACCEL_SYM_CCM_AAD_OFFSET)
#define PYM_GCM_MAX_NONCE PYM_SYM_IV_BLOCK_SIZE
// The GCM lengths the twin takes; its longest tag is a block.
#define PYM_GCM_NONCE_LENGTH 12
#define PYM_GCM_MIN_TAG 12
#define PYM_GCM_MAX_AAD PYM_SCRATCH_BLOCK_SIZE

// Fills the path's fields of Operation and submits it on Instance: 0 or the accelerator's
// status (-3 also for a buffer that cannot be locked), or the status of the twin's "IV" read.
// With Information (CCM and GCM) the nonce and associated data are sent, else an IV block
// that, after success, becomes the twin's "IV". With Dispatch the buffers are not locked.
_IRQL_requires_max_(APC_LEVEL) INT SymmetricOffloadPerform(_In_ PACCEL_INSTANCE_RECORD Instance,
    _Inout_ PACCEL_SYM_OP_DATA Operation, _In_opt_ PUCHAR Iv, _In_ PUCHAR Source, _In_ ULONG SourceLength,
    _In_ PUCHAR Destination, _In_ ULONG DestinationLength, _In_ PPYM_AES_KEY_OBJECT Key,
    _In_opt_ const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information, _In_ ULONG Mode, _In_ UCHAR Dispatch);

// The least-loaded symmetric instance, counted in use (given back with AcceleratorEndInstanceUse).
PACCEL_INSTANCE_RECORD SymmetricSelectInstance(VOID);
// The size of a session's memory, learned from Instance's entry 2 once per driver (0: unknown).
ULONG SymmetricSessionSize(VOID);
// Memory for one session: a scratch block, or contiguous memory when the size exceeds one; the
// size is first learned from Instance when it is not known yet. Status: entry 2's answer.
_Ret_maybenull_ PVOID SymmetricSessionAllocate(_In_ PACCEL_INSTANCE_RECORD Instance, _Out_ INT* Status);
// Wiped (it may hold a key schedule or a hash state) and given back.
VOID SymmetricSessionFree(_In_opt_ PVOID Memory);

// Submits Operation on Instance over one list that is its source and destination: Data's pages,
// locked for reading, or without Data a list of no buffers.
_IRQL_requires_max_(APC_LEVEL) INT SymmetricOffloadList(_In_ PACCEL_INSTANCE_RECORD Instance,
    _Inout_ PACCEL_SYM_OP_DATA Operation, _In_opt_ PUCHAR Data, _In_ ULONG Length);
