// The decompression request engine: a stream walked block by block in the session's framing,
// each block one chunk on one request slot, decompressed by the accelerator into its own part
// of the caller's destination, and the parts joined in chunk order as the chunks complete.
#include "cfhyl.h"

#include <usermode_accessors.h>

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
const ULONG CfLz4LongestHeader = 19;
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
const ULONG CfGzipHeaderCrcSize = 2;
const UCHAR CfGzipExtra = 0x04;
const UCHAR CfGzipName = 0x08;
const UCHAR CfGzipComment = 0x10;
const UCHAR CfGzipReserved = 0xE0;
// A source with no more than this left behind a block holds no further block: an LZ4 frame's end
// mark, or as few bytes behind a member.
const ULONG CfWalkRest = 4;
// The output a widened sequential block is first given, the largest block of an LZ4 frame; a
// gzip member or raw deflate stream that inflates to more is given the rest of the destination.
const ULONG CfWidenedRoom = 4 << 20;
// How far a sequential block has been widened.
const UCHAR CfWidenedOnce = 1;  // the first staging size, and a bounce list's worth of source
const UCHAR CfWidenedWhole = 2; // the rest of the destination and of the source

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

// The zlib trailer's order: most significant byte first.
ULONG CfGetBig32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] << 24 | (ULONG)Bytes[1] << 16 | (ULONG)Bytes[2] << 8 | (ULONG)Bytes[3];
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

// Copies source bytes the walk reads: from the locked source, or from the requestor's buffer in
// its mode. FALSE outside the source, and with windowFailed set when the buffer cannot be read.
BOOLEAN CfReadSource(CfRequest* Request, ULONG Offset, PVOID Bytes, ULONG Length)
{
    if (!CfInside(Request, Offset, Length)) {
        return FALSE;
    }
    if (Request->sourceAddress != NULL) {
        RtlCopyMemory(Bytes, Request->sourceAddress + Offset, Length);
        return TRUE;
    }
    KPROCESSOR_MODE mode = (KPROCESSOR_MODE)Request->processorMode;
    __try {
        if (mode == UserMode) {
            ProbeForRead(Request->callerSource + Offset, Length, 1);
        }
        CopyFromMode(Bytes, Request->callerSource + Offset, Length, mode);
    }
    __except (EXCEPTION_EXECUTE_HANDLER) {
        Request->windowFailed = 1;
        return FALSE;
    }
    return TRUE;
}

// The u32 at Offset, or FALSE.
BOOLEAN CfRead32(CfRequest* Request, ULONG Offset, PULONG Value)
{
    UCHAR bytes[4];
    if (!CfReadSource(Request, Offset, bytes, sizeof(bytes))) {
        return FALSE;
    }
    *Value = CfGet32(bytes);
    return TRUE;
}

// A gzip member whose extra field is the one field "HZ" of 8 bytes with the member's sizes; its
// header in Header.
BOOLEAN CfIsHzMember(CfRequest* Request, ULONG Offset, UCHAR (&Header)[CfGzipExtraHeader])
{
    static const UCHAR head[] = {0x1F, 0x8B, 8, 4};
    static const UCHAR field[] = {12, 0, 'H', 'Z', 8, 0};
    return CfReadSource(Request, Offset, Header, sizeof(Header)) && memcmp(Header, head, sizeof(head)) == 0 &&
        memcmp(Header + 10, field, sizeof(field)) == 0;
}

// The leading bytes of a gzip member: ID1, ID2 and a non-zero FLG.
BOOLEAN CfStartsLikeGzip(CfRequest* Request)
{
    UCHAR at[4];
    return CfReadSource(Request, 0, at, sizeof(at)) && at[0] == 0x1F && at[1] == 0x8B && at[3] != 0;
}

// A zlib header the accelerator's deflate reads: method 8, a window of at most 32 KiB, the
// check bits right and no preset dictionary, which the stream does not carry.
BOOLEAN CfZlibHeaderIsDeflate(const UCHAR (&Header)[CfZlibHeader])
{
    const UCHAR presetDictionary = 0x20;
    return (Header[0] & 0x0F) == 8 && (Header[0] >> 4) <= 7 && (Header[0] * 256 + Header[1]) % 31 == 0
        && (Header[1] & presetDictionary) == 0;
}

// A block of a length-prefixed framing at Offset.
CfWalkStep CfReadLengthBlock(CfRequest* Request, ULONG Offset, CfStreamBlock* Block)
{
    ULONG length = 0;
    if (!CfRead32(Request, Offset, &length)) {
        return CfWalkBad;
    }
    ULONG data = Offset + CfLengthField;
    if (length == 0 || !CfInside(Request, data, length)) {
        return CfWalkBad;
    }
    Block->end = data + length;
    Block->chunkOffset = data;
    Block->chunkLength = length;
    switch (CfCodeOf(Request)) {
    case CF_SETUP_ZLIB: {
        // The trailer's Adler-32, most significant byte first, is what the chunk must produce.
        UCHAR header[CfZlibHeader];
        UCHAR trailer[CfZlibTrailer];
        if (length <= CfZlibHeader + CfZlibTrailer || !CfReadSource(Request, data, header, sizeof(header))
            || !CfReadSource(Request, Block->end - CfZlibTrailer, trailer, sizeof(trailer))) {
            return CfWalkBad;
        }
        if (!CfZlibHeaderIsDeflate(header)) {
            return CfWalkRefused;
        }
        Block->chunkOffset = data + CfZlibHeader;
        Block->chunkLength = length - CfZlibHeader - CfZlibTrailer;
        Block->expectedChecksum = CfGetBig32(trailer);
        break;
    }
    case CF_SETUP_MSZIP:
        if (length <= CfMsZipMark) {
            return CfWalkBad;
        }
        // The mark itself is checked as the chunk is built; a size behind the last block stands
        // for its output.
        if (CfSourceLength(Request) - Block->end == CfLengthField) {
            if (!CfRead32(Request, Block->end, &Request->msZipTrailingSize)) {
                return CfWalkBad;
            }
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
    UCHAR header[CfGzipExtraHeader];
    if (!CfIsHzMember(Request, Offset, header)) {
        return CfInside(Request, Offset, CfGzipExtraHeader) && !Request->windowFailed ? CfWalkRefused : CfWalkBad;
    }
    ULONG deflate = CfGet32(header + 20);
    UCHAR trailer[CfGzipTrailer];
    if (deflate == 0 || deflate > CfSourceLength(Request) ||
        !CfInside(Request, Offset, CfGzipExtraHeader + deflate + CfGzipTrailer) ||
        !CfReadSource(Request, Offset + CfGzipExtraHeader + deflate, trailer, sizeof(trailer))) {
        return CfWalkBad;
    }
    Block->chunkOffset = Offset + CfGzipExtraHeader;
    Block->chunkLength = deflate;
    Block->end = Block->chunkOffset + deflate + CfGzipTrailer;
    Block->part = CfGet32(header + 16);
    Block->expectedChecksum = CfGet32(trailer);
    Block->expectedSize = CfGet32(trailer + 4);
    return CfWalkBlock;
}

// An LZ4 frame header at Offset whose header checksum holds: the walk takes its flags and block
// size, and Length is how long the header is.
CfWalkStep CfReadLz4Header(CfRequest* Request, ULONG Offset, PULONG Length)
{
    UCHAR header[CfLz4LongestHeader];
    if (!CfReadSource(Request, Offset, header, CfLz4FrameHeader)) {
        return CfWalkBad;
    }
    UCHAR flags = header[4];
    UCHAR blockMax = (header[5] >> 4) & 7;
    // Linked blocks need the previous block's output, which a chunk of its own lacks.
    if ((flags & CfLz4VersionMask) != CfLz4Version || (flags & CfLz4Independent) == 0 ||
        blockMax < CfLz4SmallestBlockMaxId) {
        return CfWalkRefused;
    }
    ULONG length = CfLz4FrameHeader + ((flags & CfLz4HasDictionary) != 0 ? CfLz4DictionaryId : 0) +
        ((flags & CfLz4HasContentSize) != 0 ? CfLz4ContentSize : 0);
    if (!CfReadSource(Request, Offset, header, length)) {
        return CfWalkBad;
    }
    // The checksum byte is the second byte of the xxHash32 of the descriptor before it.
    if (header[length - 1] != (UCHAR)(CfXxHash32Of(header + CfLengthField, length - CfLengthField - 1) >> 8)) {
        return CfWalkRefused;
    }
    Request->lz4Checksums[0] = (flags & CfLz4BlockChecksum) != 0;
    Request->lz4Checksums[1] = (flags & CfLz4ContentChecksum) != 0;
    // BD: 4 to 7 for 64 KB, 256 KB, 1 MB and 4 MB.
    Request->lz4BlockMax = CfLz4SmallestBlockMax << (2 * (blockMax - CfLz4SmallestBlockMaxId));
    *Length = length;
    return CfWalkBlock;
}

// LZ4 frames: headers and end marks are passed over until a block or the end of the source. A
// block carries its frame's checks; the last one of a frame with a content checksum also the
// checksum behind the end mark, checked once the frame's output is all placed.
CfWalkStep CfReadLz4Block(CfRequest* Request, ULONG Offset, CfStreamBlock* Block)
{
    BOOLEAN frameEmpty = FALSE;
    for (;;) {
        if (Offset == CfSourceLength(Request)) {
            return CfWalkEnd;
        }
        ULONG word = 0;
        if (!CfRead32(Request, Offset, &word)) {
            return CfWalkBad;
        }
        if (word == CfLz4Magic) {
            ULONG length = 0;
            CfWalkStep header = CfReadLz4Header(Request, Offset, &length);
            if (header != CfWalkBlock) {
                return header;
            }
            Offset += length;
            frameEmpty = TRUE;
            continue;
        }
        if (word == 0) {
            Offset += CfLengthField;
            if (Request->lz4Checksums[1]) {
                // A frame without blocks has the checksum of no content.
                ULONG content = 0;
                if (!CfRead32(Request, Offset, &content)) {
                    return CfWalkBad;
                }
                if (frameEmpty && content != CfXxHash32Of((const UCHAR*)&content, 0)) {
                    return CfWalkRefused;
                }
                Offset += CfLz4Checksum;
            }
            frameEmpty = FALSE;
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
            if (!CfRead32(Request, Offset + CfLengthField + size, &Block->expectedChecksum)) {
                return CfWalkBad;
            }
            Block->lz4Checks |= CF_LZ4_CHECK_BLOCK;
        }
        if (Request->lz4Checksums[1]) {
            Block->lz4Checks |= CF_LZ4_CHECK_CONTENT;
            ULONG mark = 1;
            if (CfRead32(Request, Block->end, &mark) && mark == 0) {
                if (!CfRead32(Request, Block->end + CfLengthField, &Block->expectedContent)) {
                    return CfWalkBad;
                }
                Block->lz4Checks |= CF_LZ4_CHECK_FRAME_END;
            }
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
ULONG CfGzipStringEnd(CfRequest* Request, ULONG Offset)
{
    UCHAR piece[256];
    for (ULONG at = Offset; at < CfSourceLength(Request);) {
        ULONG rest = CfSourceLength(Request) - at;
        ULONG length = rest < sizeof(piece) ? rest : (ULONG)sizeof(piece);
        if (!CfReadSource(Request, at, piece, length)) {
            return 0;
        }
        for (ULONG i = 0; i < length; i++) {
            if (piece[i] == 0) {
                return at + i + 1;
            }
        }
        at += length;
    }
    return 0;
}

// Whether the header CRC-16 (FHCRC) behind the Length header bytes at Offset is the low half of
// their CRC-32.
BOOLEAN CfGzipHeaderCrcHolds(CfRequest* Request, ULONG Offset, ULONG Length)
{
    UCHAR piece[256];
    UINT32 crc = 0;
    for (ULONG done = 0; done < Length;) {
        ULONG length = Length - done < sizeof(piece) ? Length - done : (ULONG)sizeof(piece);
        if (!CfReadSource(Request, Offset + done, piece, length)) {
            return FALSE;
        }
        crc = crc32Update(crc, piece, length);
        done += length;
    }
    UCHAR stored[CfGzipHeaderCrcSize];
    return CfReadSource(Request, Offset + Length, stored, sizeof(stored))
        && (crc & 0xFFFF) == ((ULONG)stored[0] | (ULONG)stored[1] << 8);
}

// A gzip member of RFC 1952: its header, then deflate data and the trailer somewhere behind it.
CfWalkStep CfReadGzipMember(CfRequest* Request, ULONG Offset, CfStreamBlock* Block)
{
    UCHAR at[CfGzipHeader];
    if (!CfReadSource(Request, Offset, at, sizeof(at))) {
        return CfWalkBad;
    }
    UCHAR flags = at[3];
    if (at[0] != 0x1F || at[1] != 0x8B || at[2] != 8 || (flags & CfGzipReserved) != 0) {
        return CfWalkRefused;
    }
    ULONG data = Offset + CfGzipHeader;
    if ((flags & CfGzipExtra) != 0) {
        UCHAR length[2];
        if (!CfReadSource(Request, data, length, sizeof(length))) {
            return CfWalkBad;
        }
        data += 2 + ((ULONG)length[0] | (ULONG)length[1] << 8);
    }
    if ((flags & CfGzipName) != 0 && (data = CfGzipStringEnd(Request, data)) == 0) {
        return CfWalkBad;
    }
    if ((flags & CfGzipComment) != 0 && (data = CfGzipStringEnd(Request, data)) == 0) {
        return CfWalkBad;
    }
    if ((flags & CfGzipHeaderCrc) != 0) {
        if (!CfInside(Request, data, CfGzipHeaderCrcSize)) {
            return CfWalkBad;
        }
        if (!CfGzipHeaderCrcHolds(Request, Offset, data - Offset)) {
            return CfWalkRefused;
        }
        data += CfGzipHeaderCrcSize;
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

// What may stand behind a framing's last block. Blocks behind length words fill the source to its
// end: a last length word of 0 is refused as one anywhere else, not passed over.
ULONG CfRestBehindBlocks(CfRequest* Request)
{
    switch (CfCodeOf(Request)) {
    case CF_SETUP_GZIP:
    case CF_SETUP_RAW_DEFLATE:
    case CF_SETUP_GZIP_EXTRA:
    case CF_SETUP_LZ4_FRAME:
        return CfWalkRest;
    default:
        return 0;
    }
}

// Plain gzip members are checked by the walk, with whatever header fields they carry.
BOOLEAN CfSourceRefused(CfRequest* Request)
{
    INT code = CfCodeOf(Request);
    if (code == CF_SETUP_GZIP) {
        return FALSE;
    }
    UCHAR header[CfGzipExtraHeader];
    return code == CF_SETUP_GZIP_EXTRA ? !CfIsHzMember(Request, 0, header) : CfStartsLikeGzip(Request);
}

// The destination part of a block; a chunk of the framings without lengths may fill what is
// left of the destination. A code-4 member's is the size in its own header: members need not
// all be as long as the first, any of them may be short.
ULONG CfDestinationPart(CfRequest* Request, const CfStreamBlock* Block)
{
    if (CfCodeOf(Request) == CF_SETUP_GZIP_EXTRA) {
        return Block->part;
    }
    return Request->chunked && !CfSequential(Request) ? (ULONG)Request->chunkSize
                                                     : (ULONG)Request->destinationCapacity;
}

// Waits for every chunk built so far: 0, or -5 when the accelerator did not complete in time.
INT CfAwaitChunks(CfRequest* Request, KPROCESSOR_MODE Mode)
{
    while (ReadAcquire(&Request->completions) < (LONG)ReadAcquire((LONG const volatile*)&Request->expectedCompletions)
        && ReadAcquire(&Request->error) == 0) {
        if (CfWaitProgress(Request, Mode, CfChunkTimeout(Request)) == STATUS_TIMEOUT) {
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
    UCHAR trailer[CfGzipTrailer];
    if (!CfReadSource(Request, end, trailer, sizeof(trailer)) || CfGet32(trailer) != Request->lastChecksum
        || CfGet32(trailer + 4) != Request->produced - ProducedBefore) {
        CfSetRequestError(Request, CF_ERROR_DATA);
        return 0;
    }
    return end + CfGzipTrailer;
}

// The staging list, made at the first widened block with the destination's size up to the first
// widened output, and made again as large as the room of a block widened to the whole rest. Only
// the walk's own block, completed before the walk goes on, writes it.
BOOLEAN CfCreateStaging(CfRequest* Request, const CfStreamBlock* Block, ULONG Room)
{
    ULONG size = Request->destinationCapacity < CfWidenedRoom ? (ULONG)Request->destinationCapacity : CfWidenedRoom;
    if (Block->widened == CfWidenedWhole && Room > size) {
        size = Room;
    }
    if (Request->staging != NULL && Request->staging->dataLength >= size) {
        return TRUE;
    }
    CfBounceListFree(Request->staging);
    Request->staging = CfStagingListCreate(Request, size);
    return Request->staging != NULL;
}

// A chunked request's block goes to the driver's own memory, and is placed from there: the
// slot's bounce list for a chunk's part, the staging list for a widened sequential block. Room
// and Length are cut to what the list takes; a sequential block cut short is a probe, until it
// is widened to the whole rest. FALSE when the staging list cannot be made.
BOOLEAN CfOfferChunkOutput(CfRequest* Request, CfRequestSlot* Slot, const CfStreamBlock* Block, PULONG Length,
    PULONG Room)
{
    CfBufferList* output = Slot->bounceList;
    if (Block->widened) {
        if (!CfCreateStaging(Request, Block, *Room)) {
            return FALSE;
        }
        output = Request->staging;
    }
    BOOLEAN cut = FALSE;
    if (*Room > output->dataLength) {
        *Room = output->dataLength;
        cut = TRUE;
    }
    // Deflate data that inflates to the room takes at most a bounce list's size for it.
    ULONG most = (ULONG)CfBounceSize((LONG)output->dataLength);
    if (CfUnframed(Request) && Block->widened != CfWidenedWhole && *Length > most) {
        *Length = most;
        cut = TRUE;
    }
    Slot->probe = cut && CfSequential(Request) && Block->widened != CfWidenedWhole;
    Slot->outputList = output;
    CfBounceListOffer(output, *Room);
    return TRUE;
}

// The source of the block: the request's source MDL, or the slot's window locked over it.
INT CfMapDecompressSource(CfRequest* Request, CfRequestSlot* Slot, ULONG Offset, ULONG Length)
{
    PMDL mdl = Request->sourceMdl;
    ULONG64 at = Offset;
    if (mdl == NULL) {
        // The slot is free: the chunk that had its window before has completed.
        ULONG index = (ULONG)(Slot - Request->firstSlot);
        CfBufferWindow* window = &Request->sourceWindows[index];
        CfWindowUnlock(window);
        window->callerAddress = Request->callerSource + Offset;
        window->length = Length;
        window->offset = Offset;
        if (CfWindowLock(index, Request->sourceWindows, (KPROCESSOR_MODE)Request->processorMode, IoReadAccess, 0) != 0) {
            Request->windowFailed = 1;
            CfFailChunk(Slot, 0);
            return CF_ENGINE_NO_WINDOW;
        }
        mdl = window->mdl;
        at = 0;
    }
    // Only output that goes straight to the destination maps a piece of it.
    ACCEL_CALLBACK callback = Slot->outputList != Slot->destinationList ? (ACCEL_CALLBACK)CfSubmitDecompressChunk
                                                                        : (ACCEL_CALLBACK)CfMapDecompressDestination;
    INT status = CfMapChunkSource(Slot, mdl, at, Length, callback);
    if (status != 0) {
        return status;
    }
    return ReadAcquire(&Request->error) != 0 ? -1 : 0;
}

// Unlocks the source windows of completed chunks that no later chunk has taken over; Released
// counts the chunks looked at. Chunk k had the window of slot k modulo the group.
VOID CfReleaseCompletedSources(CfRequest* Request, PULONG Released)
{
    if (Request->sourceMdl != NULL) {
        return;
    }
    ULONG slots = Request->sourceWindowCount;
    ULONG completed = (ULONG)ReadAcquire(&Request->completions);
    for (; *Released < completed; (*Released)++) {
        ULONG index = *Released % slots;
        if (Request->firstSlot[index].chunkIndex == *Released) {
            CfWindowUnlock(&Request->sourceWindows[index]);
        }
    }
}

// How far the output may reach once this chunk is placed: what is placed, every chunk in flight
// filling its part, and this one its room. Completions are counted after their output is placed.
ULONG64 CfOutputBound(CfRequest* Request, ULONG Part, ULONG Room)
{
    LONG completed = ReadAcquire(&Request->completions);
    ULONG64 placed = ReadAcquire((LONG const volatile*)&Request->produced);
    LONG others = ReadAcquire((LONG const volatile*)&Request->expectedCompletions) - completed - 1;
    return placed + (ULONG64)(others > 0 ? others : 0) * Part + Room;
}

// A first try that fell short for want of output room or of input is tried again widened.
BOOLEAN CfProbeWidens(const CfRequestSlot* Slot, ACCEL_STATUS Status)
{
    return Slot->probe && (Status == ACCEL_STATUS_BUFFER_TOO_SMALL || Status == ACCEL_STATUS_DATA_ERROR);
}

// The frame's content checksum runs over its blocks' output in order, and must hold at its last
// block; the next frame starts its own.
BOOLEAN CfLz4ContentHolds(CfRequest* Request, const CfRequestSlot* Slot, ULONG Produced)
{
    if ((Slot->lz4Checks & CF_LZ4_CHECK_CONTENT) == 0) {
        return TRUE;
    }
    const UCHAR* output = Request->chunked ? (const UCHAR*)Slot->outputList->head.DataAddress
                                           : Request->destinationAddress + Slot->headerSize;
    CfXxHash32Add(&Request->lz4Content, output, Produced);
    if ((Slot->lz4Checks & CF_LZ4_CHECK_FRAME_END) == 0) {
        return TRUE;
    }
    ULONG content = CfXxHash32End(&Request->lz4Content);
    CfXxHash32Start(&Request->lz4Content);
    return content == Slot->expectedContent;
}

// The chunk's output behind the output before it: from the driver's list through the
// destination windows, or moved up within a whole destination the accelerator wrote. Placed
// may pass over the caller's bytes behind what was produced; a whole destination is the
// driver's memory, whose bytes there are cleared.
INT CfPlaceDecompressedChunk(CfRequest* Request, CfRequestSlot* Slot, ULONG Produced, ULONG Placed)
{
    ULONG written = Produced < Placed ? Produced : Placed;
    if (Request->chunked) {
        INT status = CfWriteAtCursor(Request, (const UCHAR*)Slot->outputList->head.DataAddress, written);
        if (status == 0) {
            status = CfWriteAtCursor(Request, NULL, Placed - written);
        }
        return status;
    }
    PUCHAR at = Request->destinationAddress + Slot->headerSize;
    if (at != Request->outputCursor) {
        RtlMoveMemory(Request->outputCursor, at, written);
    }
    RtlZeroMemory(Request->outputCursor + written, Placed - written);
    Request->outputCursor += Placed;
    return 0;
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
    CfXxHash32Start(&Request->lz4Content);
    KeInitializeEvent(&Request->progress, SynchronizationEvent, FALSE);
    Request->expectedCompletions = 0;
    KPROCESSOR_MODE mode = (KPROCESSOR_MODE)Request->processorMode;
    if ((Request->sourceAddress == NULL && Request->callerSource == NULL) || CfSourceRefused(Request)
        || !CfStartDestination(Request)) {
        CfEndWalk(Request);
        return Request->windowFailed ? CF_ENGINE_NO_WINDOW : -2;
    }
    Request->outputCursor = Request->headerCursor;
    ULONG offset = 0;
    ULONG destinationOffset = 0;
    ULONG released = 0;
    ULONG sourcesReleased = 0;
    INT stop = 0;
    CfStreamBlock block = {};
    BOOLEAN again = FALSE;
    for (;;) {
        if (!again) {
            CfWalkStep step = CfReadBlock(Request, offset, &block);
            if (step == CfWalkEnd) {
                break;
            }
            if (step != CfWalkBlock) {
                if (!Request->windowFailed) {
                    CfSetRequestError(Request, step == CfWalkBad ? CF_ERROR_BAD_FRAMING : CF_ERROR_DATA);
                }
                stop = -4;
                break;
            }
        }
        again = FALSE;
        if (ReadAcquire(&Request->error) != 0) {
            break;
        }
        // Only a sequential walk reads what was produced: its chunks before have all completed,
        // while others' may still be landing.
        ULONG producedBefore = CfSequential(Request) ? Request->produced : 0;
        CfReleaseCompletedSources(Request, &sourcesReleased);
        if (Request->destinationWindowCount != 0) {
            CfReleasePlacedWindows(Request, &released);
        }
        INT built = CfBuildDecompressChunk(Request, &block, destinationOffset, (ULONG)Request->expectedCompletions);
        if (built == -2) {
            NTSTATUS waited = CfWaitProgress(Request, mode, CfSlotWait);
            if (waited == STATUS_TIMEOUT || ReadAcquire(&Request->error) != 0) {
                CfSetRequestError(Request, CF_ERROR_NOT_SUBMITTED);
                stop = -2;
                break;
            }
            // The block as read: read again, the end of the frame before it would be passed over
            // with the flags of the frame the block is in.
            again = TRUE;
            continue;
        }
        if (built != 0) {
            stop = built;
            break;
        }
        if (CfSequential(Request)) {
            stop = CfAwaitChunks(Request, mode);
            if (stop == 0 && ReadAcquire(&Request->error) == 0 && Request->widen) {
                // The block did not fit what it was given: once more, widened.
                Request->widen = 0;
                block.widened++;
                again = TRUE;
                continue;
            }
            if (stop != 0 || ReadAcquire(&Request->error) != 0
                || (offset = CfSequentialEnd(Request, &block, producedBefore)) == 0) {
                break;
            }
            destinationOffset = Request->produced;
        } else {
            // The parts' sum bounds where the output may reach; past the destination it bounds nothing.
            ULONG64 reach = (ULONG64)destinationOffset + CfDestinationPart(Request, &block);
            destinationOffset = (ULONG)(reach < Request->destinationCapacity ? reach : Request->destinationCapacity);
            offset = block.end;
        }
        if (CfSourceLength(Request) - offset <= CfRestBehindBlocks(Request)) {
            break;
        }
    }
    // Every stop has set the error word already, or found a window it could not lock: a
    // completion's error is kept. A chunk that has not completed in time is left to the
    // caller's wait.
    if (stop == -5) {
        CfEndWalk(Request);
        return -5;
    }
    if (stop != 0) {
        CfDrainRequest(Request, Request->expectedCompletions, FALSE);
    } else {
        CfEndWalk(Request);
    }
    if (Request->windowFailed) {
        return CF_ENGINE_NO_WINDOW;
    }
    LONG error = ReadAcquire(&Request->error);
    if (error == 0) {
        return 0;
    }
    return error == CF_ERROR_RING_FULL ? -5 : -4;
}

INT CfBuildDecompressChunk(CfRequest* Request, const CfStreamBlock* Block, ULONG DestinationOffset, ULONG Index)
{
    ULONG part = CfDestinationPart(Request, Block);
    if (Block->chunkLength == 0 || part == 0 || !CfInside(Request, Block->chunkOffset, Block->chunkLength)) {
        CfSetRequestError(Request, CF_ERROR_BAD_FRAMING);
        return -4;
    }
    // A block with no room left in the destination fails the request: its output is not cut. A
    // gzip member or deflate stream may hold no data, as a gzip file's last member often does: it
    // is given no room, which it fills only when it is empty. Blocks in flight in the driver's
    // lists may fill less than their parts, as small LZ4 blocks do: the room left is behind the
    // output placed so far, and a block whose output does not fit there when it is placed fails
    // then. A block written straight into a whole destination at its offset has only what is
    // left behind that offset.
    ULONG placed = CfSequential(Request) || !Request->chunked
        ? DestinationOffset
        : (ULONG)ReadAcquire((LONG const volatile*)&Request->produced);
    if (placed >= Request->destinationCapacity && !CfUnframed(Request)) {
        CfSetRequestError(Request, CF_ERROR_NO_ROOM);
        return -4;
    }
    ULONG rest = (ULONG)(Request->destinationCapacity - placed);
    ULONG room = part < rest ? part : rest;
    CfRequestSlot* slot = CfSlotClaimNext(Request);
    if (slot == NULL) {
        return -2;
    }
    // Claimed: the chunk counts, whether it goes to the accelerator or fails. A block refused
    // before has no slot and never completes, so a drain does not wait for it.
    InterlockedIncrement(&Request->expectedCompletions);
    slot->chunkIndex = Index;
    slot->headerSize = DestinationOffset;
    slot->expectedChecksum = Block->expectedChecksum;
    slot->expectedSize = Block->expectedSize;
    slot->lz4Checks = Block->lz4Checks;
    slot->expectedContent = Block->expectedContent;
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
        UCHAR mark[CfMsZipMark];
        if (!CfReadSource(Request, offset, mark, sizeof(mark)) || mark[0] != 'C' || mark[1] != 'K') {
            CfFailChunk(slot, CF_ERROR_BAD_FRAMING);
            return -1;
        }
        offset += CfMsZipMark;
        length -= CfMsZipMark;
    }
    if (!Request->chunked && room == 0) {
        // Nothing of the destination to map for a block given no room: the staged destination's
        // own list, offered none.
        slot->outputList = Request->staging;
        CfBounceListOffer(Request->staging, 0);
    } else if (!Request->chunked) {
        slot->outputList = slot->destinationList;
        slot->destinationList->head.TotalLength = room;
    } else if (!CfOfferChunkOutput(Request, slot, Block, &length, &room)) {
        Request->windowFailed = 1;
        CfFailChunk(slot, 0);
        return CF_ENGINE_NO_WINDOW;
    }
    slot->sourceOffset = offset;
    slot->sourceList->head.TotalLength = length;
    // Members' parts differ: what the chunks before may fill ends at this one's offset.
    ULONG64 bound = CfCodeOf(Request) == CF_SETUP_GZIP_EXTRA ? (ULONG64)DestinationOffset + room
                                                              : CfOutputBound(Request, part, room);
    if (Request->destinationWindowCount != 0 && !CfCoverDestination(Request, bound)) {
        CfFailChunk(slot, 0);
        return CF_ENGINE_NO_WINDOW;
    }
    return CfMapDecompressSource(Request, slot, offset, length);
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
        !CfBufferListHasLength(slot->sourceList, slot->sourceList->head.TotalLength) ||
        !CfBufferListHasLength(slot->outputList, slot->outputList->head.TotalLength)) {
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
        if (CfProbeWidens(Slot, results.Status)) {
            Request->widen = 1;
        } else {
            CfSetRequestError(Request, results.Status);
        }
        return;
    }
    INT code = CfCodeOf(Request);
    ULONG produced = results.Produced;
    ULONG room = Slot->outputList->head.TotalLength;
    // A block's data is the whole of it: data that ends before the block does would leave the
    // bytes behind its end unread.
    BOOLEAN shortOfBlock = !CfUnframed(Request) && results.Consumed != Slot->sourceList->head.TotalLength;
    BOOLEAN mismatch = shortOfBlock || (code == CF_SETUP_GZIP_EXTRA &&
                           (produced != Slot->expectedSize || results.Checksum != Slot->expectedChecksum)) ||
        (code == CF_SETUP_ZLIB && results.Checksum != Slot->expectedChecksum) ||
        ((Slot->lz4Checks & CF_LZ4_CHECK_BLOCK) != 0 && results.Checksum != Slot->expectedChecksum);
    if (mismatch || produced > room || !CfLz4ContentHolds(Request, Slot, produced)) {
        CfSetRequestError(Request, CF_ERROR_DATA);
        return;
    }
    if (Request->crc64Records != NULL) {
        // Joined in output order, by what the chunk produced, before its slot takes another.
        const auto& record = ((PACCEL_CRC64_RESULTS)Request->crc64Records)[Slot - Request->firstSlot];
        Request->crc64 = crc64Combine(Request->crc64, record.DecompressedOutput,
            CfMultiplierFor(Request->session, produced), &Request->session->setup.params.crc64, FALSE);
    }
    // The size behind the last MS-ZIP block stands for its output, within the room it was given.
    ULONG placed = code == CF_SETUP_MSZIP && Slot->expectedSize != 0
        ? (Slot->expectedSize < room ? Slot->expectedSize : room)
        : produced;
    INT status = CfPlaceDecompressedChunk(Request, Slot, produced, placed);
    if (status != 0) {
        CfSetRequestError(Request, status);
        return;
    }
    // The walk reads it while chunks complete, for how far the output may reach.
    WriteRelease((LONG volatile*)&Request->produced, (LONG)(Request->produced + placed));
    Request->consumedEnd = Slot->sourceOffset + results.Consumed;
    Request->lastChecksum = results.Checksum;
}

VOID CfDecompressCallback(PVOID Tag, ACCEL_STATUS Status, PVOID OperationData, PVOID Results)
{
    CfChunkDone((CfRequestSlot*)Tag, FALSE);
}
