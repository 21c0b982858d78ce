// The decompression request engine: a stream walked block by block in the session's framing,
// each block one chunk on one request slot, decompressed by the accelerator into its own part
// of the caller's destination, and the parts joined in chunk order as the chunks complete.
#include "cfhyl.h"

namespace {

const LONGLONG CfSlotWait = -50000000LL; // 5 s
const ULONG CfLengthField = 4;
const ULONG CfZlibHeader = 2;
const ULONG CfZlibTrailer = 4;
const ULONG CfMsZipMark = 2;
const ULONG CfGzipExtraHeader = 24;
const ULONG CfGzipTrailer = 8;
const ULONG CfLz4Magic = 0x184D2204UL;
const ULONG CfLz4FrameHeader = 7;
const ULONG CfLz4DictionaryId = 4;
const ULONG CfLz4ContentSize = 8;
const ULONG CfLz4Checksum = 4;
const UCHAR CfLz4Version = 0x40;
const UCHAR CfLz4VersionMask = 0xC0;
const UCHAR CfLz4Independent = 0x20;
const UCHAR CfLz4BlockChecksum = 0x10;
const UCHAR CfLz4ContentChecksum = 0x04;
const UCHAR CfLz4HasContentSize = 0x08;
const UCHAR CfLz4HasDictionary = 0x01;
const ULONG CfLz4SmallestBlockMax = 0x10000;
const UCHAR CfLz4SmallestBlockMaxId = 4;
const ULONG CfGzipHeader = 10;
const UCHAR CfGzipHeaderCrc = 0x02;
const UCHAR CfGzipExtra = 0x04;
const UCHAR CfGzipName = 0x08;
const UCHAR CfGzipComment = 0x10;
const UCHAR CfGzipReserved = 0xE0;
// A source with no more than this left behind a block holds no further block.
const ULONG CfWalkRest = 4;

// What the walk reads of a block position.
enum CfWalkStep {
    CfWalkBlock,  // a block to decompress
    CfWalkEnd,    // nothing more in the source
    CfWalkBad,    // a header or length that does not fit the source
    CfWalkRefused // data the framing does not allow
};

ULONG CfGet32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | (ULONG)Bytes[1] << 8 | (ULONG)Bytes[2] << 16 | (ULONG)Bytes[3] << 24;
}

INT CfCodeOf(const CfRequest* Request)
{
    return Request->session->setup.CfSetupCode;
}

ULONG CfSourceLength(const CfRequest* Request)
{
    return (ULONG)Request->sourceLength;
}

// Length bytes at Offset lie inside the source.
BOOLEAN CfInside(const CfRequest* Request, ULONG Offset, ULONG Length)
{
    return (ULONG64)Offset + Length <= Request->sourceLength;
}

// A gzip member whose extra field is the one field "HZ" of 8 bytes with the member's sizes.
BOOLEAN CfIsHzMember(const CfRequest* Request, ULONG Offset)
{
    static const UCHAR head[] = {0x1F, 0x8B, 8, 4};
    static const UCHAR field[] = {12, 0, 'H', 'Z', 8, 0};
    if (!CfInside(Request, Offset, CfGzipExtraHeader)) {
        return FALSE;
    }
    const UCHAR* at = Request->sourceAddress + Offset;
    return memcmp(at, head, sizeof(head)) == 0 && memcmp(at + 10, field, sizeof(field)) == 0;
}

// The leading bytes of a gzip member: ID1, ID2 and a non-zero FLG.
BOOLEAN CfStartsLikeGzip(const CfRequest* Request)
{
    const UCHAR* at = Request->sourceAddress;
    return CfInside(Request, 0, 4) && at[0] == 0x1F && at[1] == 0x8B && at[3] != 0;
}

// A block of a length-prefixed framing at Offset.
CfWalkStep CfReadLengthBlock(CfRequest* Request, ULONG Offset, CfStreamBlock* Block)
{
    if (!CfInside(Request, Offset, CfLengthField)) {
        return CfWalkBad;
    }
    ULONG length = CfGet32(Request->sourceAddress + Offset);
    ULONG data = Offset + CfLengthField;
    if (length == 0 || !CfInside(Request, data, length)) {
        return CfWalkBad;
    }
    Block->end = data + length;
    Block->chunkOffset = data;
    Block->chunkLength = length;
    switch (CfCodeOf(Request)) {
    case CF_SETUP_ZLIB:
        if (length <= CfZlibHeader + CfZlibTrailer) {
            return CfWalkBad;
        }
        Block->chunkOffset = data + CfZlibHeader;
        Block->chunkLength = length - CfZlibHeader - CfZlibTrailer;
        break;
    case CF_SETUP_MSZIP:
        if (length <= CfMsZipMark) {
            return CfWalkBad;
        }
        // The mark itself is checked as the chunk is built; a size behind the last block stands
        // for its output.
        if (CfSourceLength(Request) - Block->end == CfLengthField) {
            Request->msZipTrailingSize = CfGet32(Request->sourceAddress + Block->end);
            Block->expectedSize = Request->msZipTrailingSize;
        }
        break;
    default:
        break;
    }
    return CfWalkBlock;
}

CfWalkStep CfReadHzMember(CfRequest* Request, ULONG Offset, CfStreamBlock* Block)
{
    if (!CfIsHzMember(Request, Offset)) {
        return CfInside(Request, Offset, CfGzipExtraHeader) ? CfWalkRefused : CfWalkBad;
    }
    const UCHAR* at = Request->sourceAddress + Offset;
    ULONG deflate = CfGet32(at + 20);
    if (deflate == 0 || deflate > CfSourceLength(Request) ||
        !CfInside(Request, Offset, CfGzipExtraHeader + deflate + CfGzipTrailer)) {
        return CfWalkBad;
    }
    Block->chunkOffset = Offset + CfGzipExtraHeader;
    Block->chunkLength = deflate;
    Block->end = Block->chunkOffset + deflate + CfGzipTrailer;
    Block->expectedChecksum = CfGet32(at + CfGzipExtraHeader + deflate);
    Block->expectedSize = CfGet32(at + CfGzipExtraHeader + deflate + 4);
    return CfWalkBlock;
}

// LZ4 frames: headers and end marks are passed over until a block or the end of the source.
CfWalkStep CfReadLz4Block(CfRequest* Request, ULONG Offset, CfStreamBlock* Block)
{
    for (;;) {
        if (Offset == CfSourceLength(Request)) {
            return CfWalkEnd;
        }
        if (!CfInside(Request, Offset, CfLengthField)) {
            return CfWalkBad;
        }
        const UCHAR* at = Request->sourceAddress + Offset;
        ULONG word = CfGet32(at);
        if (word == CfLz4Magic) {
            if (!CfInside(Request, Offset, CfLz4FrameHeader)) {
                return CfWalkBad;
            }
            UCHAR flags = at[4];
            UCHAR blockMax = (at[5] >> 4) & 7;
            // Linked blocks need the previous block's output, which a chunk of its own lacks.
            if ((flags & CfLz4VersionMask) != CfLz4Version || (flags & CfLz4Independent) == 0 ||
                blockMax < CfLz4SmallestBlockMaxId) {
                return CfWalkRefused;
            }
            Request->lz4Checksums[0] = (flags & CfLz4BlockChecksum) != 0;
            Request->lz4Checksums[1] = (flags & CfLz4ContentChecksum) != 0;
            // BD: 4 to 7 for 64 KB, 256 KB, 1 MB and 4 MB.
            Request->lz4BlockMax = CfLz4SmallestBlockMax << (2 * (blockMax - CfLz4SmallestBlockMaxId));
            Offset += CfLz4FrameHeader + ((flags & CfLz4HasDictionary) != 0 ? CfLz4DictionaryId : 0) +
                ((flags & CfLz4HasContentSize) != 0 ? CfLz4ContentSize : 0);
            if (!CfInside(Request, 0, Offset)) {
                return CfWalkBad;
            }
            continue;
        }
        if (word == 0) {
            Offset += CfLengthField + (Request->lz4Checksums[1] ? CfLz4Checksum : 0);
            if (!CfInside(Request, 0, Offset)) {
                return CfWalkBad;
            }
            continue;
        }
        ULONG size = word & ~ACCEL_LZ4_STORED_BLOCK;
        ULONG checksum = Request->lz4Checksums[0] ? CfLz4Checksum : 0;
        if (size > CfSourceLength(Request) || !CfInside(Request, Offset, CfLengthField + size + checksum)) {
            return CfWalkBad;
        }
        Block->chunkOffset = Offset;
        Block->chunkLength = CfLengthField + size;
        Block->end = Offset + CfLengthField + size + checksum;
        if (checksum != 0) {
            Block->expectedChecksum = CfGet32(at + CfLengthField + size);
        }
        return CfWalkBlock;
    }
}

// Plain gzip members and raw deflate carry no lengths: each chunk is the rest of the source, and
// where its deflate data ended is known only once the accelerator has read it.
BOOLEAN CfUnframed(const CfRequest* Request)
{
    INT code = CfCodeOf(Request);
    return code == CF_SETUP_GZIP || code == CF_SETUP_RAW_DEFLATE;
}

// Chunks decompressed one after another, each into what is left of the destination: those of the
// framings without lengths, and LZ4 blocks that may be larger than a chunk's part.
BOOLEAN CfSequential(const CfRequest* Request)
{
    if (CfCodeOf(Request) == CF_SETUP_LZ4_FRAME) {
        return !Request->chunked || Request->lz4BlockMax > (ULONG)Request->chunkSize;
    }
    return CfUnframed(Request);
}

// The end of a zero-terminated gzip header field that starts at Offset, or 0 when it does not
// end inside the source.
ULONG CfGzipStringEnd(const CfRequest* Request, ULONG Offset)
{
    for (ULONG at = Offset; at < CfSourceLength(Request); at++) {
        if (Request->sourceAddress[at] == 0) {
            return at + 1;
        }
    }
    return 0;
}

// A gzip member of RFC 1952: its header, then deflate data and the trailer somewhere behind it.
CfWalkStep CfReadGzipMember(CfRequest* Request, ULONG Offset, CfStreamBlock* Block)
{
    if (!CfInside(Request, Offset, CfGzipHeader)) {
        return CfWalkBad;
    }
    const UCHAR* at = Request->sourceAddress + Offset;
    UCHAR flags = at[3];
    if (at[0] != 0x1F || at[1] != 0x8B || at[2] != 8 || (flags & CfGzipReserved) != 0) {
        return CfWalkRefused;
    }
    ULONG data = Offset + CfGzipHeader;
    if ((flags & CfGzipExtra) != 0) {
        if (!CfInside(Request, data, 2)) {
            return CfWalkBad;
        }
        data += 2 + ((ULONG)Request->sourceAddress[data] | (ULONG)Request->sourceAddress[data + 1] << 8);
    }
    if ((flags & CfGzipName) != 0 && (data = CfGzipStringEnd(Request, data)) == 0) {
        return CfWalkBad;
    }
    if ((flags & CfGzipComment) != 0 && (data = CfGzipStringEnd(Request, data)) == 0) {
        return CfWalkBad;
    }
    if ((flags & CfGzipHeaderCrc) != 0) {
        data += 2;
    }
    if (!CfInside(Request, data, CfGzipTrailer + 1)) {
        return CfWalkBad;
    }
    Block->chunkOffset = data;
    Block->chunkLength = CfSourceLength(Request) - data - CfGzipTrailer;
    return CfWalkBlock;
}

CfWalkStep CfReadBlock(CfRequest* Request, ULONG Offset, CfStreamBlock* Block)
{
    RtlZeroMemory(Block, sizeof(*Block));
    switch (CfCodeOf(Request)) {
    case CF_SETUP_GZIP:
        return CfReadGzipMember(Request, Offset, Block);
    case CF_SETUP_RAW_DEFLATE:
        Block->chunkOffset = Offset;
        Block->chunkLength = CfSourceLength(Request) - Offset;
        return CfWalkBlock;
    case CF_SETUP_GZIP_EXTRA:
        return CfReadHzMember(Request, Offset, Block);
    case CF_SETUP_LZ4_FRAME:
        return CfReadLz4Block(Request, Offset, Block);
    default:
        return CfReadLengthBlock(Request, Offset, Block);
    }
}

// Plain gzip members are checked by the walk, with whatever header fields they carry.
BOOLEAN CfSourceRefused(const CfRequest* Request)
{
    INT code = CfCodeOf(Request);
    if (code == CF_SETUP_GZIP) {
        return FALSE;
    }
    return code == CF_SETUP_GZIP_EXTRA ? !CfIsHzMember(Request, 0) : CfStartsLikeGzip(Request);
}

// The destination part of every block; a chunk of the framings without lengths may fill what is
// left of the destination.
ULONG CfDestinationPart(const CfRequest* Request)
{
    if (CfCodeOf(Request) == CF_SETUP_GZIP_EXTRA) {
        return CfGet32(Request->sourceAddress + 16);
    }
    return Request->chunked && !CfSequential(Request) ? (ULONG)Request->chunkSize
                                                     : (ULONG)Request->destinationCapacity;
}

// Waits for every chunk built so far: 0, or -5 when the accelerator did not complete in time.
INT CfAwaitChunks(CfRequest* Request, KPROCESSOR_MODE Mode)
{
    while (ReadAcquire(&Request->completions) < (LONG)ReadAcquire((LONG const volatile*)&Request->expectedCompletions)
        && ReadAcquire(&Request->error) == 0) {
        if (CfWaitProgress(Request, Mode, CfSlotWait) == STATUS_TIMEOUT) {
            return -5;
        }
    }
    return 0;
}

// Where the next member or stream starts behind a completed chunk, or 0 with the error word set:
// a gzip trailer must hold the CRC-32 and the size of what the member produced.
ULONG CfSequentialEnd(CfRequest* Request, const CfStreamBlock* Block, ULONG ProducedBefore)
{
    if (!CfUnframed(Request)) {
        return Block->end;
    }
    ULONG end = Request->consumedEnd;
    if (end <= Block->chunkOffset) {
        CfSetRequestError(Request, CF_ERROR_DATA);
        return 0;
    }
    if (CfCodeOf(Request) != CF_SETUP_GZIP) {
        return end;
    }
    if (!CfInside(Request, end, CfGzipTrailer)
        || CfGet32(Request->sourceAddress + end) != Request->lastChecksum
        || CfGet32(Request->sourceAddress + end + 4) != Request->produced - ProducedBefore) {
        CfSetRequestError(Request, CF_ERROR_DATA);
        return 0;
    }
    return end + CfGzipTrailer;
}

} // namespace

INT CfDecompressRequest(CfRequest* Request)
{
    PAGED_CODE();

    if (Request == NULL || Request->session == NULL) {
        return -2;
    }
    Request->lz4Checksums[0] = 0;
    Request->lz4Checksums[1] = 0;
    Request->lz4BlockMax = 0;
    KeInitializeEvent(&Request->progress, SynchronizationEvent, FALSE);
    Request->outputCursor = Request->destinationAddress;
    Request->expectedCompletions = 0;
    KPROCESSOR_MODE mode = (KPROCESSOR_MODE)Request->processorMode;
    if (Request->sourceAddress == NULL || CfSourceRefused(Request)) {
        CfEndWalk(Request);
        return -2;
    }
    ULONG part = CfDestinationPart(Request);
    ULONG offset = 0;
    ULONG destinationOffset = 0;
    INT stop = 0;
    for (;;) {
        CfStreamBlock block;
        CfWalkStep step = CfReadBlock(Request, offset, &block);
        if (step == CfWalkEnd) {
            break;
        }
        if (step != CfWalkBlock) {
            CfSetRequestError(Request, step == CfWalkBad ? CF_ERROR_NOT_SUBMITTED : CF_ERROR_DATA);
            stop = -4;
            break;
        }
        if (ReadAcquire(&Request->error) != 0) {
            break;
        }
        // Only a sequential walk reads what was produced: its chunks before have all completed,
        // while others' may still be landing.
        ULONG producedBefore = CfSequential(Request) ? Request->produced : 0;
        INT built = CfBuildDecompressChunk(Request, &block, destinationOffset, (ULONG)Request->expectedCompletions);
        if (built == -2) {
            NTSTATUS waited = CfWaitProgress(Request, mode, CfSlotWait);
            if (waited == STATUS_TIMEOUT || ReadAcquire(&Request->error) != 0) {
                CfSetRequestError(Request, CF_ERROR_NOT_SUBMITTED);
                stop = -2;
                break;
            }
            continue;
        }
        if (built != 0) {
            stop = built;
            break;
        }
        if (CfSequential(Request)) {
            stop = CfAwaitChunks(Request, mode);
            if (stop != 0 || ReadAcquire(&Request->error) != 0
                || (offset = CfSequentialEnd(Request, &block, producedBefore)) == 0) {
                break;
            }
            destinationOffset = Request->produced;
        } else {
            destinationOffset += part;
            offset = block.end;
        }
        if (CfSourceLength(Request) - offset <= CfWalkRest) {
            break;
        }
    }
    // Every stop has set the error word already: a completion's error is kept. A chunk that
    // has not completed in time is left to the caller's wait.
    if (stop == -5) {
        CfEndWalk(Request);
        return -5;
    }
    if (stop != 0) {
        CfDrainRequest(Request, Request->expectedCompletions, FALSE);
    } else {
        CfEndWalk(Request);
    }
    LONG error = ReadAcquire(&Request->error);
    if (error == 0) {
        return 0;
    }
    return error == CF_ERROR_RING_FULL ? -5 : -4;
}

INT CfBuildDecompressChunk(CfRequest* Request, const CfStreamBlock* Block, ULONG DestinationOffset, ULONG Index)
{
    ULONG part = CfDestinationPart(Request);
    if (Block->chunkLength == 0 || DestinationOffset >= Request->destinationCapacity ||
        !CfInside(Request, Block->chunkOffset, Block->chunkLength)) {
        // A block with no room left in the destination fails the request: its output is not cut.
        CfSetRequestError(Request, CF_ERROR_NOT_SUBMITTED);
        return -4;
    }
    ULONG rest = (ULONG)(Request->destinationCapacity - DestinationOffset);
    CfRequestSlot* slot = CfSlotClaimNext(Request);
    if (slot == NULL) {
        return -2;
    }
    // Claimed: the chunk counts, whether it goes to the accelerator or fails. A block refused
    // before has no slot and never completes, so a drain does not wait for it.
    InterlockedIncrement(&Request->expectedCompletions);
    slot->chunkIndex = Index;
    slot->sourceOffset = Block->chunkOffset;
    slot->headerSize = DestinationOffset;
    slot->expectedChecksum = Block->expectedChecksum;
    slot->expectedSize = Block->expectedSize;
    slot->sourceList->head.TotalLength = Block->chunkLength;
    slot->destinationList->head.TotalLength = part < rest ? part : rest;
    RtlZeroMemory(&slot->operation, sizeof(slot->operation));
    slot->operation.FlushFinal = 1;
    if (Request->crc64Records != NULL) {
        slot->operation.Crc64Request = 1;
        slot->operation.Crc64Uncompressed = 1;
        slot->operation.Crc64 = (PACCEL_CRC64_RESULTS)Request->crc64Records + (slot - Request->firstSlot);
    }
    ULONG offset = Block->chunkOffset;
    ULONG length = Block->chunkLength;
    if (CfCodeOf(Request) == CF_SETUP_MSZIP) {
        const UCHAR* mark = Request->sourceAddress + offset;
        if (mark[0] != 'C' || mark[1] != 'K') {
            CfFailChunk(slot, CF_ERROR_NOT_SUBMITTED);
            return -1;
        }
        offset += CfMsZipMark;
        length -= CfMsZipMark;
        slot->sourceOffset = offset;
        slot->sourceList->head.TotalLength = length;
    }
    INT status = AcceleratorCompressionSubmitExt(Request->instance, Request->sourceMdl, offset, length,
        ACCEL_MAP_FOR_DEVICE, slot->sourceList, (ACCEL_CALLBACK)CfMapDecompressDestination, slot,
        &slot->sourceList->mappingHandle);
    if (status != ACCEL_STATUS_SUCCESS) {
        CfFailChunk(slot, CF_ERROR_NOT_SUBMITTED);
        return status == ACCEL_STATUS_RETRY ? CF_ERROR_NOT_SUBMITTED : status;
    }
    return ReadAcquire(&Request->error) != 0 ? -1 : 0;
}

VOID CfMapDecompressDestination(PVOID BufferList, PVOID MappingHandle, ACCEL_STATUS Status, PVOID Context)
{
    auto* slot = (CfRequestSlot*)Context;
    CfRequest* request = slot->request;
    INT status = Status;
    if (status == ACCEL_STATUS_SUCCESS && !CfBufferListHasLength(slot->sourceList, slot->sourceList->head.TotalLength)) {
        status = ACCEL_STATUS_FAIL;
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        status = AcceleratorCompressionSubmitExt(request->instance, request->destinationMdl, slot->headerSize,
            slot->destinationList->head.TotalLength, ACCEL_MAP_FOR_DEVICE, slot->destinationList,
            (ACCEL_CALLBACK)CfSubmitDecompressChunk, slot, &slot->destinationList->mappingHandle);
    }
    if (status != ACCEL_STATUS_SUCCESS) {
        CfFailChunk(slot, CF_ERROR_NOT_SUBMITTED);
    }
}

VOID CfSubmitDecompressChunk(PVOID BufferList, PVOID MappingHandle, ACCEL_STATUS Status, PVOID Context)
{
    auto* slot = (CfRequestSlot*)Context;
    if (Status != ACCEL_STATUS_SUCCESS ||
        !CfBufferListHasLength(slot->destinationList, slot->destinationList->head.TotalLength)) {
        CfFailChunk(slot, CF_ERROR_NOT_SUBMITTED);
        return;
    }
    slot->results.Checksum = 0;
    slot->submissions = 0;
    CfSubmitWithBackOff(slot);
}

VOID CfCompleteDecompressSlot(CfRequest* Request, CfRequestSlot* Slot)
{
    const ACCEL_COMPRESSION_RESULTS& results = Slot->results;
    if (ReadAcquire(&Request->error) != 0) {
        return;
    }
    if (results.Status != ACCEL_STATUS_SUCCESS) {
        CfSetRequestError(Request, results.Status);
        return;
    }
    INT code = CfCodeOf(Request);
    ULONG produced = results.Produced;
    BOOLEAN mismatch = (code == CF_SETUP_GZIP_EXTRA &&
                           (produced != Slot->expectedSize || results.Checksum != Slot->expectedChecksum)) ||
        (code == CF_SETUP_LZ4_FRAME && Request->lz4Checksums[0] && results.Checksum != Slot->expectedChecksum);
    if (mismatch || produced > Slot->destinationList->head.TotalLength) {
        CfSetRequestError(Request, CF_ERROR_DATA);
        return;
    }
    if (Request->crc64Records != NULL) {
        // Joined in output order, by what the chunk produced, before its slot takes another.
        const auto& record = ((PACCEL_CRC64_RESULTS)Request->crc64Records)[Slot - Request->firstSlot];
        Request->crc64 = crc64Combine(Request->crc64, record.DecompressedOutput,
            CfMultiplierFor(Request->session, produced), &Request->session->setup.params.crc64, FALSE);
    }
    // A chunk that produced less than its part is moved up behind the one before.
    PUCHAR at = Request->destinationAddress + Slot->headerSize;
    if (at != Request->outputCursor) {
        RtlMoveMemory(Request->outputCursor, at, produced);
    }
    if (code == CF_SETUP_MSZIP && Slot->expectedSize != 0) {
        // The size behind the last block stands for its output, within the part it was given.
        ULONG part = Slot->destinationList->head.TotalLength;
        produced = Slot->expectedSize < part ? Slot->expectedSize : part;
    }
    Request->outputCursor += produced;
    Request->produced += produced;
    Request->consumedEnd = Slot->sourceOffset + results.Consumed;
    Request->lastChecksum = results.Checksum;
}

VOID CfDecompressCallback(PVOID Tag, ACCEL_STATUS Status, PVOID OperationData, PVOID Results)
{
    CfChunkDone((CfRequestSlot*)Tag, FALSE);
}
