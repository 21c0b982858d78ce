// The symmetric offload data path: the caller's source and destination described to the
// accelerator as lists of page-sized pieces, the IV or nonce and associated-data blocks, one
// submission of entry 0, and the release of everything taken. No payload byte is copied.
#include "symoffload.h"

#include "cryptoutil.h"

#include <pymtrace.h>

DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x3c61a7e2, 0x58d4, 0x4b19, 0x9e, 0x07, 0xa2, 0x4f, 0x6d, 0x13, 0xc8, 0x95);

// Trace messages of this file.
#define TRACE_IV_WRITE_FAILED 1 // status

namespace {

// Where a block came from, so that it goes back there.
enum PymBlockKind : UCHAR {
    PymBlockNone = 0,
    PymBlockScratch,    // the 8192-byte lookaside list
    PymBlockSmall,      // the 256-byte lookaside list
    PymBlockContiguous, // physically contiguous memory
    PymBlockPool,       // non-paged pool with the list tag
};

struct PymBlock {
    PUCHAR Data;
    ULONG Used; // the bytes zeroed when taken or extended, and wiped on release
    PymBlockKind Kind;
};

// A block whose first Size bytes are zero: from the lookaside list of LookasideSize when it
// fits, else contiguous (or, with Pool, from the pool). Only what is used is zeroed and wiped.
BOOLEAN TakeBlock(ULONG Size, PymBlockKind Lookaside, BOOLEAN Pool, PymBlock* Block)
{
    ULONG lookasideSize = Lookaside == PymBlockScratch ? PYM_SCRATCH_BLOCK_SIZE : PYM_SMALL_BLOCK_SIZE;
    *Block = {};
    if (Size <= lookasideSize) {
        Block->Data = Lookaside == PymBlockScratch
                          ? ScratchAllocate()
                          : (PUCHAR)ExAllocateFromLookasideListEx(&PymDeviceExtension->SmallList);
        Block->Kind = Lookaside;
    } else if (Pool) {
        Block->Data = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, Size, PYM_SYM_LIST_TAG);
        Block->Kind = PymBlockPool;
    } else {
        Block->Data = (PUCHAR)ContiguousAllocate(Size, PYM_CONTIGUOUS_ALIGNMENT);
        Block->Kind = PymBlockContiguous;
    }
    if (Block->Data == NULL) {
        *Block = {};
        return FALSE;
    }
    Block->Used = Size;
    RtlZeroMemory(Block->Data, Size);
    return TRUE;
}

// The next Bytes of the block, zeroed; the caller has checked that the block holds them.
PUCHAR ExtendBlock(PymBlock* Block, ULONG Bytes)
{
    PUCHAR next = Block->Data + Block->Used;
    RtlZeroMemory(next, Bytes);
    Block->Used += Bytes;
    return next;
}

// Wiped whole: IV blocks and associated data may be all a call leaves of its secrets.
VOID ReleaseBlock(PymBlock* Block)
{
    if (Block->Data == NULL) {
        return;
    }
    RtlSecureZeroMemory(Block->Data, Block->Used);
    switch (Block->Kind) {
    case PymBlockScratch:
        ScratchFree(Block->Data, 0);
        break;
    case PymBlockSmall:
        ExFreeToLookasideListEx(&PymDeviceExtension->SmallList, Block->Data);
        break;
    case PymBlockContiguous:
        ContiguousFree(Block->Data);
        break;
    default:
        ExFreePoolWithTag(Block->Data, PYM_SYM_LIST_TAG);
        break;
    }
    *Block = {};
}

// One side of the operation: its MDL, its metadata and list (in blocks of their own, or in
// the block of the other side), and the list head the accelerator reads.
struct PymSymSide {
    PMDL Mdl;
    BOOLEAN Locked;
    PymBlock Meta; // none when this side lies in the source's block
    PymBlock List; // none when the list lies behind the metadata
    PACCEL_BUFFER_LIST Head;
};

ULONG ListBytes(ULONG Entries)
{
    return ACCEL_SYM_BUFFER_LIST_HEAD + Entries * sizeof(ACCEL_FLAT_BUFFER);
}

// The head and one entry per page the buffer touches, at the buffer's own addresses.
VOID FillList(PACCEL_BUFFER_LIST Head, PUCHAR Metadata, PUCHAR Buffer, ULONG Length, ULONG Entries)
{
    PACCEL_FLAT_BUFFER entries = (PACCEL_FLAT_BUFFER)((PUCHAR)Head + ACCEL_SYM_BUFFER_LIST_HEAD);
    Head->NumBuffers = Entries;
    Head->Buffers = entries;
    Head->Reserved = NULL;
    Head->PrivateMetadata = Metadata;
    ULONG first = PAGE_SIZE - BYTE_OFFSET(Buffer);
    entries[0].Buffer = Buffer;
    entries[0].Length = Length < first ? Length : first;
    ULONG covered = entries[0].Length;
    for (ULONG i = 1; i < Entries; i++) {
        entries[i].Buffer = Buffer + covered;
        entries[i].Length = Length - covered >= PAGE_SIZE ? PAGE_SIZE : Length - covered;
        covered += entries[i].Length;
    }
}

// Locks and describes one buffer. With Share (the source side), the destination's metadata and
// list go behind the source's list when that block still has room for them.
INT BuildSide(PACCEL_INSTANCE_RECORD Instance, PUCHAR Buffer, ULONG Length, BOOLEAN Write, UCHAR Dispatch,
    PymSymSide* Share, PymSymSide* Side)
{
    *Side = {};
    Side->Mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, NULL);
    if (Side->Mdl == NULL) {
        return ACCEL_STATUS_NO_MEMORY;
    }
    if (!Dispatch) {
        __try {
            MmProbeAndLockPages(Side->Mdl, KernelMode, Write ? IoWriteAccess : IoReadAccess);
            Side->Locked = TRUE;
        } __except (EXCEPTION_EXECUTE_HANDLER) {
            return ACCEL_STATUS_NO_MEMORY;
        }
    }
    // An empty buffer is one empty piece.
    ULONG entries = ADDRESS_AND_SIZE_TO_SPAN_PAGES(Buffer, Length);
    entries = entries != 0 ? entries : 1;
    ULONG metaSize = 0;
    INT status = AcceleratorSymBufferListMetaSize(Instance, entries, &metaSize);
    if (status != ACCEL_STATUS_SUCCESS) {
        return status;
    }
    metaSize = ALIGN_UP_BY(metaSize, sizeof(ULONG64));
    ULONG listSize = ListBytes(entries);
    PUCHAR metadata;
    if (Share != NULL && Share->Meta.Data != NULL && Share->List.Data == NULL &&
        (ULONG64)Share->Meta.Used + metaSize + listSize <= PYM_SCRATCH_BLOCK_SIZE) {
        metadata = ExtendBlock(&Share->Meta, metaSize + listSize);
        Side->Head = (PACCEL_BUFFER_LIST)(metadata + metaSize);
    } else {
        if (!TakeBlock(metaSize, PymBlockScratch, FALSE, &Side->Meta)) {
            return ACCEL_STATUS_NO_MEMORY;
        }
        metadata = Side->Meta.Data;
        if ((ULONG64)metaSize + listSize <= PYM_SCRATCH_BLOCK_SIZE) {
            Side->Head = (PACCEL_BUFFER_LIST)ExtendBlock(&Side->Meta, listSize);
        } else {
            if (!TakeBlock(listSize, PymBlockScratch, TRUE, &Side->List)) {
                return ACCEL_STATUS_NO_MEMORY;
            }
            Side->Head = (PACCEL_BUFFER_LIST)Side->List.Data;
        }
    }
    FillList(Side->Head, metadata, Buffer, Length, entries);
    return ACCEL_STATUS_SUCCESS;
}

VOID ReleaseSide(PymSymSide* Side)
{
    if (Side->Locked) {
        MmUnlockPages(Side->Mdl);
    }
    if (Side->Mdl != NULL) {
        IoFreeMdl(Side->Mdl);
    }
    ReleaseBlock(&Side->List);
    ReleaseBlock(&Side->Meta);
    *Side = {};
}

// ECB, CBC and XTS: the IV block holds the caller's IV or, without one, the twin's "IV".
INT PrepareIv(PACCEL_SYM_OP_DATA Operation, PUCHAR Iv, PPYM_AES_KEY_OBJECT Key, PymBlock* IvBlock)
{
    // The twin's IV may fill the whole IV block.
    ULONG used = Operation->IvLength > PYM_SYM_IV_BLOCK_SIZE ? Operation->IvLength : PYM_SYM_IV_BLOCK_SIZE;
    if (!TakeBlock(used, PymBlockSmall, FALSE, IvBlock)) {
        return ACCEL_STATUS_NO_MEMORY;
    }
    Operation->PacketType = ACCEL_SYM_PACKET_WHOLE;
    if (Iv != NULL) {
        RtlCopyMemory(IvBlock->Data, Iv, Operation->IvLength);
    } else {
        ULONG read = 0;
        NTSTATUS status =
            BCryptGetProperty(Key->TwinKey, BCRYPT_INITIALIZATION_VECTOR, IvBlock->Data, PYM_SYM_IV_BLOCK_SIZE, &read, 0);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Operation->IvLength = read;
    }
    Operation->Iv = IvBlock->Data;
    return ACCEL_STATUS_SUCCESS;
}

// CCM and GCM: the nonce and the associated data, where each mode's accelerator reads them.
INT PrepareNonce(PACCEL_SYM_OP_DATA Operation, const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information,
    ULONG Mode, PymBlock* IvBlock, PymBlock* AadBlock)
{
    BOOLEAN ccm = Mode == AccelCipherCcm;
    ULONG nonceAt = ccm ? ACCEL_SYM_CCM_NONCE_OFFSET : 0;
    ULONG aadAt = ccm ? ACCEL_SYM_CCM_AAD_OFFSET : 0;
    // The blocks bound what the path copies; the caller sends longer inputs to the twin.
    if (Information->cbNonce > PYM_SYM_IV_BLOCK_SIZE - nonceAt ||
        Information->cbAuthData > PYM_SCRATCH_BLOCK_SIZE - aadAt) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    // The accelerator reads the associated data in whole cipher blocks.
    if (!TakeBlock(ALIGN_UP_BY(aadAt + Information->cbAuthData, PYM_AES_BLOCK_LENGTH), PymBlockScratch, FALSE,
            AadBlock)) {
        return ACCEL_STATUS_NO_MEMORY;
    }
    Operation->AssociatedData = AadBlock->Data;
    Operation->IvLength = Information->cbNonce;
    if (!TakeBlock(PYM_SYM_IV_BLOCK_SIZE, PymBlockSmall, FALSE, IvBlock)) {
        return ACCEL_STATUS_NO_MEMORY;
    }
    Operation->PacketType = ACCEL_SYM_PACKET_WHOLE;
    Operation->Iv = IvBlock->Data;
    RtlCopyMemory(IvBlock->Data + nonceAt, Information->pbNonce, Information->cbNonce);
    if (ccm) {
        ULONG copied = Information->cbNonce < ACCEL_SYM_CCM_AAD_OFFSET - 1 ? Information->cbNonce
                                                                           : ACCEL_SYM_CCM_AAD_OFFSET - 1;
        RtlCopyMemory(AadBlock->Data + ACCEL_SYM_CCM_NONCE_OFFSET, Information->pbNonce, copied);
    }
    if (Information->cbAuthData != 0) {
        RtlCopyMemory(AadBlock->Data + aadAt, Information->pbAuthData, Information->cbAuthData);
    }
    return ACCEL_STATUS_SUCCESS;
}

} // namespace

INT SymmetricOffloadPerform(PACCEL_INSTANCE_RECORD Instance, PACCEL_SYM_OP_DATA Operation, PUCHAR Iv, PUCHAR Source,
    ULONG SourceLength, PUCHAR Destination, ULONG DestinationLength, PPYM_AES_KEY_OBJECT Key,
    const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information, ULONG Mode, UCHAR Dispatch)
{
    PymSymSide source = {}, destination = {};
    PymBlock ivBlock = {}, aadBlock = {};
    BOOLEAN inPlace = Destination == Source;
    // In place, the accelerator writes the source's pages.
    INT status = BuildSide(Instance, Source, SourceLength, inPlace, Dispatch, NULL, &source);
    if (status == ACCEL_STATUS_SUCCESS && !inPlace) {
        status = BuildSide(Instance, Destination, DestinationLength, TRUE, Dispatch, &source, &destination);
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        status = Information != NULL ? PrepareNonce(Operation, Information, Mode, &ivBlock, &aadBlock)
                                     : PrepareIv(Operation, Iv, Key, &ivBlock);
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        status = AcceleratorSymPerformOp(Instance, NULL, Operation, source.Head,
            inPlace ? source.Head : destination.Head, NULL);
    }
    if (status == ACCEL_STATUS_SUCCESS && Mode == AccelCipherCbc) {
        // The chain value the accelerator left is where a later call without an IV starts; ECB
        // and XTS chain nothing, and writing the key would race calls sharing it.
        NTSTATUS written =
            BCryptSetProperty(Key->TwinKey, BCRYPT_INITIALIZATION_VECTOR, ivBlock.Data, Operation->IvLength, 0);
        if (!NT_SUCCESS(written)) {
            TraceMessageId(TRACE_IV_WRITE_FAILED, written);
        }
    }
    ReleaseBlock(&ivBlock);
    ReleaseBlock(&aadBlock);
    ReleaseSide(&destination);
    ReleaseSide(&source);
    return status;
}

PACCEL_INSTANCE_RECORD SymmetricSelectInstance(VOID)
{
    PACCEL_INSTANCE_RECORD picked = AcceleratorAcquireInstance(NULL, AccelLoadSymmetric);
    if (picked == NULL) {
        return NULL;
    }
    PACCEL_INSTANCE_RECORD held = AcceleratorValidateInstanceGeneration(picked, picked->Generation);
    AcceleratorReleaseInstance(picked, AccelLoadSymmetric);
    return held;
}

ULONG SymmetricSessionSize(VOID)
{
    return (ULONG)InterlockedCompareExchange64((LONG64 volatile*)&PymDeviceExtension->SessionSize, 0, 0);
}

PVOID SymmetricSessionAllocate(PACCEL_INSTANCE_RECORD Instance, INT* Status)
{
    *Status = ACCEL_STATUS_SUCCESS;
    if (SymmetricSessionSize() == 0) {
        ACCEL_SYM_SESSION_SETUP setup;
        RtlZeroMemory(&setup, sizeof(setup));
        ULONG size = 0;
        *Status = AcceleratorSymGetSessionSize(Instance, &setup, &size);
        if (*Status != ACCEL_STATUS_SUCCESS || size == 0) {
            return NULL;
        }
        InterlockedExchange64((LONG64 volatile*)&PymDeviceExtension->SessionSize, size);
    }
    ULONG size = SymmetricSessionSize();
    return size <= PYM_SCRATCH_BLOCK_SIZE ? (PVOID)ScratchAllocate() : ContiguousAllocate(size, PYM_CONTIGUOUS_ALIGNMENT);
}

VOID SymmetricSessionFree(PVOID Memory)
{
    if (Memory == NULL) {
        return;
    }
    ULONG size = SymmetricSessionSize();
    RtlSecureZeroMemory(Memory, size);
    if (size <= PYM_SCRATCH_BLOCK_SIZE) {
        ScratchFree((PUCHAR)Memory, 0);
    } else {
        ContiguousFree(Memory);
    }
}

INT SymmetricOffloadList(PACCEL_INSTANCE_RECORD Instance, PACCEL_SYM_OP_DATA Operation, PUCHAR Data, ULONG Length)
{
    PymSymSide side = {};
    INT status = ACCEL_STATUS_SUCCESS;
    if (Data != NULL) {
        status = BuildSide(Instance, Data, Length, FALSE, FALSE, NULL, &side);
    } else {
        ULONG metaSize = 0;
        status = AcceleratorSymBufferListMetaSize(Instance, 0, &metaSize);
        metaSize = ALIGN_UP_BY(metaSize, sizeof(ULONG64));
        if (status == ACCEL_STATUS_SUCCESS &&
            ((ULONG64)metaSize + ListBytes(0) > PYM_SCRATCH_BLOCK_SIZE ||
                !TakeBlock(metaSize, PymBlockScratch, FALSE, &side.Meta))) {
            status = ACCEL_STATUS_NO_MEMORY;
        }
        if (status == ACCEL_STATUS_SUCCESS) {
            side.Head = (PACCEL_BUFFER_LIST)ExtendBlock(&side.Meta, ListBytes(0));
            side.Head->PrivateMetadata = side.Meta.Data;
        }
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        status = AcceleratorSymPerformOp(Instance, NULL, Operation, side.Head, side.Head, NULL);
    }
    ReleaseSide(&side);
    return status;
}
