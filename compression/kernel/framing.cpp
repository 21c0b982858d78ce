// Compressed stream framings: the header, trailer and length field around each chunk's data
// by the session's framing, the output carried across the destination windows, stored blocks
// for a chunk that did not compress, and the block-metadata entries of LZ4 streams.
#include "cfhyl.h"

namespace {

// Deflate stored blocks hold at most 16 KiB, LZ4 frame blocks at most the frame's 1 MiB.
const ULONG CfDeflateStoredBlock = 16384;
const ULONG CfLz4StoredBlock = 1048576;
// One byte with the final flag and block type, two bytes of length and two of its complement.
const ULONG CfDeflateStoredHead = 5;
const ULONG CfLz4SizeField = 4;
const ULONG CfLengthField = 4;
// Version 1, independent blocks, no checksums, no content size, 1 MiB blocks.
const UCHAR CfLz4FrameHeader[] = {0x04, 0x22, 0x4D, 0x18, 0x60, 0x60, 0x51};
const ULONG CfGzipHeader = 10;
// The 10 fixed bytes, a 2-byte extra length, and 12 bytes of extra field: 2 of identifier, 2 of
// size and two 32-bit lengths.
const ULONG CfGzipExtraHeader = 24;
// The CRC-32 and the input length, four bytes each.
const ULONG CfGzipTrailer = 8;
// What the header and trailer generators are given to write into.
const ULONG CfHeaderBuffer = 20;
const ULONG CfTrailerBuffer = 16;
const ULONG CfZlibHeader = 2;
// Matches the buffer the zlib trailer is generated into, so the room reserved covers the longest
// trailer that CfPlaceCompressedChunk accepts.
const ULONG CfZlibRoom = 16;

// Writes little-endian byte by byte, so Bytes needs no alignment: 0x12345678 is stored as 78 56 34
// 12.
VOID CfPut32(PUCHAR Bytes, ULONG Value)
{
    for (int i = 0; i < 4; i++) {
        Bytes[i] = (UCHAR)(Value >> (8 * i));
    }
}

ULONG CfGet32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | (ULONG)Bytes[1] << 8 | (ULONG)Bytes[2] << 16 | (ULONG)Bytes[3] << 24;
}

INT CfCodeOf(const CfRequest* Request)
{
    return Request->session->setup.CfSetupCode;
}

CfAccelSession* CfCompressSessionOf(const CfRequest* Request)
{
    return Request->cfInstance->compressSessions[Request->session->slotIndex];
}

// The end of the destination piece the cursors are in: the current window, or the destination.
PUCHAR CfDestinationEnd(const CfRequest* Request)
{
    if (Request->destinationWindowCount != 0) {
        const CfBufferWindow& window =
            Request->destinationWindows[ReadAcquire((LONG const volatile*)&Request->currentDestinationWindow)];
        return (PUCHAR)window.systemAddress + window.length;
    }
    return Request->destinationAddress + Request->destinationCapacity;
}



// Reaches the chunk's source in system space: through its source window, or the request's
// source MDL when the request has no windows.
INT CfChunkSource(CfRequest* Request, const CfRequestSlot* Slot, ULONG Length, const UCHAR** Source)
{
    // With windows, chunk i reads from source window i, and the window must still be locked for
    // CfWindowMap to succeed. A window shorter than the chunk is refused.
    if (Request->sourceWindowCount != 0) {
        ULONG index = Slot->chunkIndex;
        if (index >= Request->sourceWindowCount || CfWindowMap(index, Request->sourceWindows) != 0 ||
            Request->sourceWindows[index].length < Length) {
            return -1;
        }
        *Source = (const UCHAR*)Request->sourceWindows[index].systemAddress;
        return 0;
    }
    // The sum is made in 64 bits so that it cannot wrap past the check against the MDL's length.
    if (Request->sourceMdl == NULL || (ULONG64)Slot->sourceOffset + Length > MmGetMdlByteCount(Request->sourceMdl)) {
        return -1;
    }
    PUCHAR base = (PUCHAR)MmGetSystemAddressForMdlSafe(Request->sourceMdl, HighPagePriority | MdlMappingNoExecute);
    if (base == NULL) {
        return -1;
    }
    *Source = base + Slot->sourceOffset;
    return 0;
}

// Stored blocks of at most Block bytes, each behind its head, into Out: the bytes written, or
// 0 when they do not fit in Room.
ULONG CfWriteStoredBlocks(INT Code, const UCHAR* Source, ULONG Length, PUCHAR Out, ULONG Room)
{
    // Relies on the numbering of the setup codes: every deflate framing must be at or below
    // CF_SETUP_RAW_DEFLATE.
    BOOLEAN deflate = Code <= CF_SETUP_RAW_DEFLATE;
    ULONG block = deflate ? CfDeflateStoredBlock : CfLz4StoredBlock;
    // LZ4S blocks get no head here, because CfFrameCompressedChunk writes their length field with
    // the stored flag.
    ULONG head = deflate ? CfDeflateStoredHead : Code == CF_SETUP_LZ4_FRAME ? CfLz4SizeField : 0;
    ULONG written = 0;
    ULONG rest = Length;
    // The body runs at least once, so empty deflate input still yields one final block of 5 bytes.
    // For 40000 bytes the pieces are 16384, 16384 and 7232, which makes 40015 bytes with three
    // heads.
    do {
        ULONG piece = rest < block ? rest : block;
        // Reduced before the head is written, so a rest of 0 identifies the last block. The piece
        // then starts at Length - rest - piece in the source.
        rest -= piece;
        if ((ULONG64)written + head + piece > Room) {
            return 0;
        }
        PUCHAR at = Out + written;
        if (deflate) {
            at[0] = rest == 0 ? 1 : 0; // BFINAL on the last block, BTYPE 00
            at[1] = (UCHAR)piece;
            at[2] = (UCHAR)(piece >> 8);
            at[3] = (UCHAR)~piece;
            at[4] = (UCHAR)(~piece >> 8);
        } else if (head != 0) {
            CfPut32(at, piece | ACCEL_LZ4_STORED_BLOCK);
        }
        RtlCopyMemory(at + head, Source + (Length - rest - piece), piece);
        written += head + piece;
    } while (rest > 0);
    return written;
}

// An LZ4 frame block from the bounce list that cannot be placed as it is: a size field that
// does not fit the output, or a payload longer than the metadata list lets a block keep.
BOOLEAN CfLz4BlockNeedsStoring(const CfRequest* Request, const CfRequestSlot* Slot)
{
    ULONG n = Slot->results.Produced;
    if (n < CfLz4SizeField || n > Slot->bounceList->head.TotalLength) {
        return TRUE;
    }
    ULONG size = CfGet32((const UCHAR*)Slot->bounceList->head.DataAddress) & ~ACCEL_LZ4_STORED_BLOCK;
    // The size field does not count itself: a Produced of 1004 needs a size of 1000.
    if (size != n - CfLz4SizeField) {
        return TRUE;
    }
    const VOID* list = Request->blockMetadata;
    if (list != NULL) {
        // bufferSize is the limit, and blockSize takes its place when bufferSize is 0.
        ULONG limit = CfListGet<UINT32>(list, offsetof(HzBlockMetadata, bufferSize));
        return size > (limit != 0 ? limit : CfListGet<UINT32>(list, offsetof(HzBlockMetadata, blockSize)));
    }
    return FALSE;
}

// The chunk's entry of the metadata list: 0, or -11 past the entries the list was locked with.
INT CfRecordBlock(CfRequest* Request, const CfRequestSlot* Slot, ULONG Payload)
{
    PUCHAR list = (PUCHAR)Request->blockMetadata;
    ULONG index = Slot->chunkIndex;
    if (index >= Request->blockMetadataEntries) {
        return CF_ERROR_NO_ROOM;
    }
    PUCHAR at = list + sizeof(HzBlockMetadata) + (SIZE_T)index * sizeof(HzBlockMetadataEntry);
    HzBlockMetadataEntry entry;
    // A stored payload is as long as its input, so equal lengths mean not compressed: 65536 of
    // 65536 gives 0, and 40000 of 65536 gives 1.
    entry.compressed = Payload != Slot->results.Consumed ? 1 : 0;
    // Taken from the entry before this one, so chunks have to be recorded in order.
    entry.previousSize =
        index == 0 ? 0 : CfListGet<UINT32>(at - sizeof(entry), offsetof(HzBlockMetadataEntry, compressedSize));
    entry.compressedSize = Payload;
    entry.checksum = Slot->results.Checksum;
    RtlCopyMemory(at, &entry, sizeof(entry));
    CfListSet<UINT64>(list, offsetof(HzBlockMetadata, blocksRecorded),
        CfListGet<UINT64>(list, offsetof(HzBlockMetadata, blocksRecorded)) + 1);
    return 0;
}

} // namespace

// The bytes of length field in front of the first chunk's data. The cases must be the framings for
// which CfFrameCompressedChunk begins with a length field.
ULONG CfInitialGap(INT SetupCode)
{
    switch (SetupCode) {
    case CF_SETUP_DEFLATE_BLOCKS:
    case CF_SETUP_ZLIB:
    case CF_SETUP_MSZIP:
    case CF_SETUP_LZ4S:
        return CfLengthField;
    default:
        return 0;
    }
}

VOID CfWholeBufferRooms(const CfRequest* Request, PULONG HeaderRoom, PULONG TrailerRoom)
{
    // Indexed by setup code, so a new code needs an entry in both tables. The header rooms equal
    // what CfFrameCompressedChunk writes: for zlib and MSZIP, 4 bytes of length plus 2 of header
    // or signature make 6.
    static const ULONG headerRooms[] = {4, 6, 6, CfGzipHeader, CfGzipExtraHeader, 0, sizeof(CfLz4FrameHeader), 4};
    static const ULONG trailerRooms[] = {0, CfZlibRoom, 0, CfGzipTrailer, CfGzipTrailer, 0, 4, 0};
    INT code = CfCodeOf(Request);
    *HeaderRoom = headerRooms[code];
    *TrailerRoom = trailerRooms[code];
    // With a metadata list the stream is the bare block, without frame header or end mark.
    if (code == CF_SETUP_LZ4_FRAME && Request->blockMetadata != NULL) {
        *HeaderRoom = 0;
        *TrailerRoom = 0;
    }
}

// The input length of the chunk at Offset; 0 at or past the end. With 150000 bytes in chunks of
// 65536, the chunk at 131072 gets the remaining 18928. A request that is not chunked gets the
// whole rest.
ULONG CfChunkLength(const CfRequest* Request, ULONG64 Offset)
{
    ULONG64 rest = Offset < Request->sourceLength ? Request->sourceLength - Offset : 0;
    if (Request->chunked && rest > (ULONG)Request->chunkSize) {
        return (ULONG)Request->chunkSize;
    }
    return (ULONG)rest;
}

// The first error stays: the exchange takes effect only while the field is 0. Framing and placing
// then skip the chunks that follow.
VOID CfSetRequestError(CfRequest* Request, LONG Error)
{
    InterlockedCompareExchange(&Request->error, Error, 0);
}

ULONG CfCopyBounded(PUCHAR Destination, ULONG DestinationLength, const UCHAR* Source, ULONG Length)
{
    ULONG count = Length < DestinationLength ? Length : DestinationLength;
    RtlCopyMemory(Destination, Source, count);
    return count;
}

// Moves the output to the next window, or returns CF_ERROR_NO_ROOM when there is none or the
// submitter has not locked it yet. Covering enough windows beforehand is therefore the submitter's
// duty.
INT CfNextDestinationWindow(CfRequest* Request)
{
    ULONG next = Request->currentDestinationWindow + 1;
    // Windows below the next one to lock have been locked and mapped by the submitter.
    if (next >= Request->destinationWindowCount ||
        next >= (ULONG)ReadAcquire((LONG const volatile*)&Request->nextDestinationWindow) ||
        Request->destinationWindows[next].systemAddress == NULL) {
        return CF_ERROR_NO_ROOM;
    }
    // From here on CfReleasePlacedWindows may unlock the window just left, so it must not be
    // touched again.
    WriteRelease((LONG volatile*)&Request->currentDestinationWindow, (LONG)next);
    return 0;
}

// Writes across window borders: with 100 bytes left and 250 to write, 100 go into this window and
// 150 into the next, if it has room. NULL Bytes moves the cursor without writing. On failure, what
// was already written stays and the cursor remains advanced.
INT CfWriteAtCursor(CfRequest* Request, const UCHAR* Bytes, ULONG Length)
{
    while (Length > 0) {
        PUCHAR end = CfDestinationEnd(Request);
        if (Request->headerCursor > end) {
            return CF_ERROR_NO_ROOM;
        }
        // The window changes only while bytes are still left to write, so output that ends exactly
        // at the end of the last window succeeds. Without windows, the step fails and reports no
        // room.
        if (Request->headerCursor == end) {
            if (CfNextDestinationWindow(Request) != 0) {
                return CF_ERROR_NO_ROOM;
            }
            Request->headerCursor = (PUCHAR)Request->destinationWindows[Request->currentDestinationWindow].systemAddress;
            continue;
        }
        ULONG room = (ULONG)(end - Request->headerCursor);
        ULONG copied = Bytes != NULL ? CfCopyBounded(Request->headerCursor, room, Bytes, Length)
                                     : (Length < room ? Length : room);
        Request->headerCursor += copied;
        Bytes = Bytes != NULL ? Bytes + copied : NULL;
        Length -= copied;
    }
    return 0;
}

// Writes what precedes the chunk's data, and has to run before CfPlaceCompressedChunk. Most length
// fields carry Produced, so a chunk to be stored must already be stored by then, except in an LZ4
// frame, whose blocks bring their own size field.
VOID CfFrameCompressedChunk(CfRequest* Request, CfRequestSlot* Slot)
{
    if (ReadAcquire(&Request->error) != 0) {
        return;
    }
    const ACCEL_COMPRESSION_RESULTS& results = Slot->results;
    ULONG n = results.Produced;
    UCHAR header[CfGzipExtraHeader] = {};
    ULONG u = 0;
    switch (CfCodeOf(Request)) {
    case CF_SETUP_DEFLATE_BLOCKS:
        CfPut32(header, n);
        u = CfLengthField;
        break;
    case CF_SETUP_ZLIB: {
        UCHAR generated[CfHeaderBuffer] = {};
        ACCEL_FLAT_BUFFER buffer = {sizeof(generated), generated};
        ACCEL_COMPRESSION_RESULTS scratch = {};
        // A stream without its zlib header would not decode.
        if (AcceleratorGenerateHeader(CfCompressSessionOf(Request), &buffer, &scratch) != ACCEL_STATUS_SUCCESS) {
            CfSetRequestError(Request, CF_ERROR_NOT_SUBMITTED);
            return;
        }
        // The field counts the zlib header and the 4-byte checksum trailer but not itself: 1000
        // bytes of data give 1006.
        CfPut32(header, n + CfZlibHeader + 4);
        RtlCopyMemory(header + CfLengthField, generated, CfZlibHeader);
        u = CfLengthField + CfZlibHeader;
        break;
    }
    case CF_SETUP_MSZIP:
        // The two signature bytes are counted: 1000 bytes of data give 1002.
        CfPut32(header, n + 2);
        header[4] = 'C';
        header[5] = 'K';
        u = CfLengthField + 2;
        break;
    case CF_SETUP_GZIP:
    case CF_SETUP_GZIP_EXTRA: {
        BOOLEAN extra = CfCodeOf(Request) == CF_SETUP_GZIP_EXTRA;
        header[0] = 0x1F;
        header[1] = 0x8B;
        header[2] = 8;
        // Flag value 4 announces an extra field.
        header[3] = extra ? 4 : 0;
        header[9] = 0xFF;
        u = CfGzipHeader;
        if (extra) {
            // The extra length: 2 bytes of identifier, 2 of size and 8 of data. The data holds the
            // input and compressed lengths, so a reader can learn both without decoding.
            header[10] = 12;
            header[12] = 'H';
            header[13] = 'Z';
            header[14] = 8;
            CfPut32(header + 16, results.Consumed);
            CfPut32(header + 20, n);
            u = CfGzipExtraHeader;
        }
        break;
    }
    case CF_SETUP_LZ4_FRAME:
        // One frame spans all chunks, so only the first gets the frame header.
        if (Slot->chunkIndex == 0 && Request->blockMetadata == NULL) {
            RtlCopyMemory(header, CfLz4FrameHeader, sizeof(CfLz4FrameHeader));
            u = sizeof(CfLz4FrameHeader);
        }
        break;
    case CF_SETUP_LZ4S:
        CfPut32(header, n | (Slot->stored ? ACCEL_LZ4_STORED_BLOCK : 0));
        u = CfLengthField;
        break;
    default:
        break;
    }
    INT status = CfWriteAtCursor(Request, header, u);
    if (status != 0) {
        CfSetRequestError(Request, status);
        return;
    }
    // The chunk's data starts right behind its header.
    Request->outputCursor = Request->headerCursor;
    Request->produced += u;
}

// Places the chunk's data and trailer behind the header, then advances the cursors and the total
// for the next chunk. After an error it leaves the cursors' record of finished output unchanged,
// because both outputCursor and produced are updated last.
VOID CfPlaceCompressedChunk(CfRequest* Request, CfRequestSlot* Slot)
{
    if (ReadAcquire(&Request->error) != 0) {
        return;
    }
    INT code = CfCodeOf(Request);
    PUCHAR data;
    if (Request->chunked) {
        // Storing replaces the block in the bounce list and updates Produced, so the length check
        // below applies to the new content.
        if (code == CF_SETUP_LZ4_FRAME && CfLz4BlockNeedsStoring(Request, Slot) && CfWriteStoredChunk(Request, Slot) != 0) {
            CfSetRequestError(Request, CF_ERROR_NOT_SUBMITTED);
            return;
        }
        data = (PUCHAR)Slot->bounceList->head.DataAddress;
        if (Slot->results.Produced > Slot->bounceList->head.TotalLength) {
            CfSetRequestError(Request, CF_ERROR_NOT_SUBMITTED);
            return;
        }
    } else {
        // The accelerator wrote the data where the output cursor stands.
        data = Request->outputCursor;
        if (Slot->results.Produced > Slot->destinationList->head.TotalLength) {
            CfSetRequestError(Request, CF_ERROR_NO_ROOM);
            return;
        }
    }
    // Taken before the footer generator runs, because that adds the trailer's length to Produced.
    ULONG n = Slot->results.Produced;
    UCHAR trailer[CfTrailerBuffer] = {};
    ULONG t = 0;
    INT status = 0;
    switch (code) {
    case CF_SETUP_ZLIB: {
        ACCEL_FLAT_BUFFER buffer = {sizeof(trailer), trailer};
        ULONG before = Slot->results.Produced;
        if (AcceleratorGenerateFooter(CfCompressSessionOf(Request), &buffer, &Slot->results) != ACCEL_STATUS_SUCCESS ||
            Slot->results.Produced - before > sizeof(trailer)) {
            status = CF_ERROR_NOT_SUBMITTED;
        }
        // The growth of Produced is the trailer's length.
        t = Slot->results.Produced - before;
        break;
    }
    case CF_SETUP_GZIP:
    case CF_SETUP_GZIP_EXTRA:
        CfPut32(trailer, Slot->results.Checksum);
        CfPut32(trailer + 4, Slot->results.Consumed);
        t = CfGzipTrailer;
        break;
    case CF_SETUP_LZ4_FRAME:
        if (Request->blockMetadata != NULL) {
            if (n < CfLz4SizeField) {
                status = CF_ERROR_NOT_SUBMITTED;
                break;
            }
            // With a metadata list the output holds bare payloads, and the list's entry carries
            // the size instead of the field skipped here.
            data += CfLz4SizeField;
            n -= CfLz4SizeField;
            status = CfRecordBlock(Request, Slot, n);
        } else if ((LONG)Slot->chunkIndex == ReadAcquire((LONG const volatile*)&Request->expectedCompletions) - 1) {
            t = 4; // the end mark, u32 0
        }
        break;
    default:
        break;
    }
    if (status == 0 && Request->chunked) {
        status = CfWriteAtCursor(Request, data, n);
    } else if (status == 0) {
        // Source and target are the same except when the LZ4 size field was skipped. The payload
        // then moves down 4 bytes over itself, which needs a copy that allows overlap.
        RtlMoveMemory(Request->outputCursor, data, n);
        Request->headerCursor = Request->outputCursor + n;
    }
    if (status == 0) {
        status = CfWriteAtCursor(Request, trailer, t);
    }
    if (status != 0) {
        CfSetRequestError(Request, status);
        return;
    }
    Request->outputCursor = Request->headerCursor;
    Request->produced += n + t;
}

// Replaces the slot's result with stored blocks built from the chunk's source, so that later steps
// treat it like compressed output. It writes into the slot's bounce list, so the slot must have
// one. Returns 0 or an error.
INT CfWriteStoredChunk(CfRequest* Request, CfRequestSlot* Slot)
{
    INT code = CfCodeOf(Request);
    ULONG length = CfChunkLength(Request, Slot->sourceOffset);
    const UCHAR* source = NULL;
    INT status = CfChunkSource(Request, Slot, length, &source);
    if (status != 0) {
        return status;
    }
    ACCEL_COMPRESSION_RESULTS& results = Slot->results;
    results.Produced = 0;
    results.Consumed = length;
    // The trailers take their checksum from the slot's results, so it is computed anew over the
    // source: CRC-32 for gzip, Adler-32 for zlib.
    if (code == CF_SETUP_GZIP || code == CF_SETUP_GZIP_EXTRA) {
        results.Checksum = crc32Update(0, source, length);
    } else if (code == CF_SETUP_ZLIB) {
        results.Checksum = adler32Of(source, length);
    }
    if (Request->crc64Records != NULL) {
        // The records form an array with one element per chunk.
        auto* record = (PACCEL_CRC64_RESULTS)Request->crc64Records + Slot->chunkIndex;
        record->CompressedInput = crc64Update(0, source, length, &Request->session->setup.params.crc64);
    }
    CfBufferList* bounce = Slot->bounceList;
    ULONG written = CfWriteStoredBlocks(code, source, length, (PUCHAR)bounce->head.DataAddress, bounce->head.TotalLength);
    // Consumed and Produced are already overwritten at this point, so after a failure the earlier
    // compressed result can no longer be used.
    if (written == 0) {
        return CF_ERROR_NO_ROOM;
    }
    results.Produced = written;
    // The LZ4S length field takes its stored flag from this.
    Slot->stored = 1;
    return 0;
}
