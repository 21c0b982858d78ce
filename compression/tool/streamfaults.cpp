// What is wrong with a compressed stream whose decompression failed, as far as the framing and
// the data tell: each member, block or frame is decoded again in the tool, in order, and the
// first one whose data does not decode or whose check does not hold is named. The providers
// report only that a call failed (CfHyl's result word says whether a check failed or the data
// did not decode); where in the stream, and which check, is found here.
#include "walkers.h"

#include "deflatestream.h"
#include "providers.h"

#define LZ4F_STATIC_LINKING_ONLY
#include <lz4frame.h>

#include <cstdio>

namespace {

const UINT32 zlibTrailerSize = 4;
const UINT32 lengthWordSize = 4;
const UINT32 lz4OutputPiece = 65536;

// The unit of a stream that decodes to the most; a unit is given the chunk size as room, so a
// stream written with a larger chunk size has units that do not fit it.
struct LargestUnit {
    const char* unit;
    UINT32 number;
    UINT64 offset;
    UINT64 produced;
};

void takeLargest(LargestUnit* largest, const char* unit, UINT32 number, UINT64 offset, UINT64 produced)
{
    if (produced > largest->produced) {
        *largest = {unit, number, offset, produced};
    }
}

// Whether the largest unit is over the chunk size, said with the -c that reads the stream.
bool largerThanChunk(const LargestUnit* largest, UINT32 chunk)
{
    if (chunk == 0 || largest->produced <= chunk) {
        return false;
    }
    std::printf("Error: The stream was written with a larger chunk size: %s %u (at offset %llu) decompresses to %llu "
                "bytes, the provider reads blocks of at most %u KB, the chunk size (-c, at most 512); -c %llu reads "
                "it\n", largest->unit, largest->number, (unsigned long long)largest->offset,
        (unsigned long long)largest->produced, chunk / 1024, (unsigned long long)(largest->produced + 1023) / 1024);
    return true;
}

// The gzip trailer behind a member's deflate data: its CRC-32 and ISIZE against the data.
bool gzipTrailerHolds(UINT32 member, const UINT8* trailer, const DeflateOutput* output, UINT64 produced)
{
    if (getU32(trailer) != output->checksum) {
        std::printf("Error: CRC-32 of gzip member %u does not match its data (the trailer holds 0x%08X, the data's "
                    "is 0x%08X)\n", member, getU32(trailer), output->checksum);
        return false;
    }
    if (getU32(trailer + 4) != (UINT32)produced) {
        std::printf("Error: ISIZE of gzip member %u does not match its data (the trailer holds %u, the data is %llu "
                    "bytes)\n", member, getU32(trailer + 4), (unsigned long long)produced);
        return false;
    }
    return true;
}

// Plain gzip members, each where the one before ended; with the HZ extra field, each member's
// deflate data is as long as its header says.
bool gzipMemberFault(const UINT8* input, UINT32 length, bool extraField, UINT32 chunk)
{
    LargestUnit largest = {};
    UINT64 at = 0;
    for (UINT32 member = 1; at < length; member++) {
        const UINT8* start = input + at;
        UINT32 left = (UINT32)(length - at);
        UINT32 header = 0;
        UINT32 data = left;
        if (extraField) {
            header = gzipExtHeaderSize;
            if (left < gzipExtHeaderSize
                || (UINT64)getU32(start + gzipExtLengthAt) + gzipExtHeaderSize + gzipTrailerSize > left) {
                return false;
            }
            data = getU32(start + gzipExtLengthAt);
        } else if (gzipHeaderLength(start, left, &header) != HZ_OK) {
            return false;
        } else {
            data = left - header;
        }
        DeflateOutput output = {crc32Update, 0, 0, {}};
        UINT32 end = data;
        UINT64 produced = 0;
        if (extraField) {
            char bound[128];
            std::snprintf(bound, sizeof(bound), "the member's trailer, where the deflate length in its HZ extra field "
                "(%u bytes, at member offset %u) puts it", data, gzipExtLengthAt);
            if (!deflateUnitFills("gzip member", member, at, start + header, data, bound, &output, &produced)) {
                return true;
            }
        } else if (!deflateUnitDecodes("gzip member", member, at, start + header, data, &output, &end, &produced)) {
            return true;
        }
        if (left - header - end < gzipTrailerSize) {
            return false;
        }
        if (!gzipTrailerHolds(member, start + header + end, &output, produced)) {
            return true;
        }
        if (extraField && getU32(start + gzipExtSizeAt) != (UINT32)produced) {
            std::printf("Error: The size in the HZ field of gzip member %u (%u) does not match its data (%llu bytes)\n",
                member, getU32(start + gzipExtSizeAt), (unsigned long long)produced);
            return true;
        }
        takeLargest(&largest, "gzip member", member, at, produced);
        at += header + end + gzipTrailerSize;
    }
    // Only a member with the HZ field is given a chunk's room; a plain one the rest of the destination.
    return extraField && largerThanChunk(&largest, chunk);
}

// Blocks behind a u32 length: deflate data, or a zlib stream whose Adler-32 closes it.
bool lengthBlockFault(const UINT8* input, UINT32 length, bool zlib, UINT32 chunk)
{
    LargestUnit largest = {};
    UINT64 at = 0;
    for (UINT32 block = 1; length - at >= lengthWordSize; block++) {
        UINT32 size = getU32(input + at);
        const UINT8* data = input + at + lengthWordSize;
        if (size > length - at - lengthWordSize) {
            return false;
        }
        if (size == 0 || (zlib && size <= zlibHeaderSize + zlibTrailerSize)) {
            std::printf("Error: The %s %u (at offset %llu) holds %u bytes behind its length word, too few for %s\n",
                zlib ? "zlib block" : "block", block, (unsigned long long)at, size,
                zlib ? "a zlib header, deflate data and the Adler-32" : "deflate data");
            return true;
        }
        DeflateOutput output = {adler32Update, 1, 0, {}};
        UINT64 produced = 0;
        if (!zlib) {
            if (!deflateUnitFills("block", block, at, data, size, "the end of the block", &output, &produced)) {
                return true;
            }
        } else {
            UINT32 deflate = size - zlibHeaderSize - zlibTrailerSize;
            if (!deflateUnitFills("zlib block", block, at, data + zlibHeaderSize, deflate,
                    "the Adler-32 in the block's last 4 bytes", &output, &produced)) {
                return true;
            }
            UINT32 expected = getU32BigEndian(data + size - zlibTrailerSize);
            if (expected != output.checksum) {
                std::printf("Error: Adler-32 of zlib block %u does not match its data (the trailer holds 0x%08X, the "
                            "data's is 0x%08X)\n", block, expected, output.checksum);
                return true;
            }
        }
        takeLargest(&largest, zlib ? "zlib block" : "block", block, at, produced);
        at += lengthWordSize + (UINT64)size;
    }
    return largerThanChunk(&largest, chunk);
}

// The LZ4 frame decoder's refusal of a piece of frame Frame (of its block Block, 0 for the
// frame's header or end), said in the frame's terms.
void sayLz4Fault(size_t result, UINT32 frame, UINT32 block)
{
    switch (LZ4F_getErrorCode(result)) {
    case LZ4F_ERROR_blockChecksum_invalid:
        std::printf("Error: The block checksum of LZ4 block %u of frame %u does not match its data\n", block, frame);
        return;
    case LZ4F_ERROR_contentChecksum_invalid:
        std::printf("Error: The content checksum of LZ4 frame %u does not match its data\n", frame);
        return;
    case LZ4F_ERROR_headerChecksum_invalid:
        std::printf("Error: The header checksum of LZ4 frame %u does not match its header\n", frame);
        return;
    case LZ4F_ERROR_frameSize_wrong:
        std::printf("Error: The content size in the header of LZ4 frame %u does not match its data\n", frame);
        return;
    case LZ4F_ERROR_decompressionFailed:
        std::printf("Error: LZ4 block %u of frame %u does not decode\n", block, frame);
        return;
    default:
        std::printf("Error: LZ4 frame %u is refused by the LZ4 frame decoder at its block %u: %s\n", frame, block,
            LZ4F_getErrorName(result));
        return;
    }
}

// Hands Length bytes of a frame to the decoder and takes all the output they give; the
// decoder's result.
size_t feedLz4(LZ4F_dctx* context, const UINT8* input, UINT32 length, UINT8* output)
{
    for (;;) {
        size_t written = lz4OutputPiece;
        size_t read = length;
        size_t result = LZ4F_decompress(context, output, &written, input, &read, NULL);
        if (LZ4F_isError(result)) {
            return result;
        }
        input += read;
        length -= (UINT32)read;
        // Done once the piece is taken and its output drained; a decoder that takes nothing more
        // and gives nothing is done with the piece too.
        if (written == 0 && (length == 0 || read == 0)) {
            return 0;
        }
    }
}

// One LZ4 frame at Input, fed to the decoder header, block and end one at a time, so that a
// refusal falls in the piece it is about; false when the frame holds, *Consumed its length.
bool lz4FrameFault(LZ4F_dctx* context, UINT32 frame, const UINT8* input, UINT32 length, UINT8* output,
    UINT64* consumed)
{
    if (length < 7 || getU32(input) != lz4Magic) {
        return false;
    }
    UINT8 flags = input[4];
    UINT64 at = 7 + ((flags & 0x08) != 0 ? 8 : 0) + ((flags & 0x01) != 0 ? 4 : 0);
    UINT32 blockChecksum = (flags & 0x10) != 0 ? 4 : 0;
    UINT32 contentChecksum = (flags & 0x04) != 0 ? 4 : 0;
    if (at > length) {
        return false;
    }
    size_t result = feedLz4(context, input, (UINT32)at, output);
    for (UINT32 block = 1; !LZ4F_isError(result); block++) {
        if (at + 4 > length) {
            return false;
        }
        UINT32 word = getU32(input + at);
        UINT64 piece = word == 0 ? 4 + contentChecksum : 4 + (UINT64)(word & ~lz4StoredBit) + blockChecksum;
        if (at + piece > length) {
            return false;
        }
        result = feedLz4(context, input + at, (UINT32)piece, output);
        at += piece;
        if (LZ4F_isError(result)) {
            sayLz4Fault(result, frame, word == 0 ? 0 : block);
            return true;
        }
        if (word == 0) {
            *consumed = at;
            return false;
        }
    }
    sayLz4Fault(result, frame, 0);
    return true;
}

// A frame decoder and the piece of memory it writes its output into, one piece at a time.
bool lz4DecoderOpen(LZ4F_dctx** context, UINT8** output)
{
    *context = NULL;
    *output = (UINT8*)osAlloc(lz4OutputPiece);
    if (*output == NULL || LZ4F_isError(LZ4F_createDecompressionContext(context, LZ4F_VERSION))) {
        osFree(*output);
        return false;
    }
    return true;
}

void lz4DecoderClose(LZ4F_dctx* context, UINT8* output)
{
    LZ4F_freeDecompressionContext(context);
    osFree(output);
}

bool lz4StreamFault(const UINT8* input, UINT32 length)
{
    LZ4F_dctx* context = NULL;
    UINT8* output = NULL;
    if (!lz4DecoderOpen(&context, &output)) {
        return false;
    }
    bool found = false;
    UINT64 at = 0;
    for (UINT32 frame = 1; at < length && !found; frame++) {
        UINT64 consumed = 0;
        LZ4F_resetDecompressionContext(context);
        found = lz4FrameFault(context, frame, input + at, (UINT32)(length - at), output, &consumed);
        if (consumed == 0) {
            break;
        }
        at += consumed;
    }
    lz4DecoderClose(context, output);
    return found;
}

// The header of the LZ4 frame at Input (frame Number at Offset): cut, a BD byte of no block size,
// or what the frame decoder refuses in it. False when it holds; *Header is its length then.
bool lz4HeaderRefused(LZ4F_dctx* context, const UINT8* input, UINT32 length, UINT32 number, UINT64 offset,
    UINT8* output, UINT32* header)
{
    if (length < 5) {
        std::printf("Error: LZ4 frame %u (at offset %llu) is cut in its header: the input ends %u bytes into it, "
                    "before its FLG byte\n", number, (unsigned long long)offset, length);
        return true;
    }
    UINT8 flags = input[4];
    *header = 7 + ((flags & 0x08) != 0 ? 8 : 0) + ((flags & 0x01) != 0 ? 4 : 0);
    if (length < *header) {
        std::printf("Error: LZ4 frame %u (at offset %llu) is cut in its header: the input holds %u of the %u bytes its "
                    "FLG byte 0x%02X gives it, %u bytes short\n", number, (unsigned long long)offset, length, *header,
            flags, *header - length);
        return true;
    }
    UINT8 bd = input[5];
    if (((bd >> 4) & 7) < 4) {
        std::printf("Error: The BD byte 0x%02X of LZ4 frame %u (at offset %llu) gives no block size: its bits 4 to 6 "
                    "hold %u, where 4 to 7 stand for 64 KB to 4 MB\n", bd, number, (unsigned long long)offset,
            (bd >> 4) & 7);
        return true;
    }
    size_t result = feedLz4(context, input, *header, output);
    if (!LZ4F_isError(result)) {
        return false;
    }
    switch (LZ4F_getErrorCode(result)) {
    case LZ4F_ERROR_headerChecksum_invalid:
        std::printf("Error: The header checksum of LZ4 frame %u (at offset %llu) does not match its header\n", number,
            (unsigned long long)offset);
        break;
    case LZ4F_ERROR_headerVersion_wrong:
        std::printf("Error: The FLG byte 0x%02X of LZ4 frame %u (at offset %llu) gives version %u, the framing's is "
                    "1\n", flags, number, (unsigned long long)offset, flags >> 6);
        break;
    case LZ4F_ERROR_reservedFlag_set:
        std::printf("Error: LZ4 frame %u (at offset %llu) sets reserved bits of its header (FLG 0x%02X, BD 0x%02X), "
                    "which the framing keeps 0\n", number, (unsigned long long)offset, flags, bd);
        break;
    default:
        std::printf("Error: The header of LZ4 frame %u (at offset %llu) is refused by the LZ4 frame decoder: %s\n",
            number, (unsigned long long)offset, LZ4F_getErrorName(result));
        break;
    }
    return true;
}

// The blocks of an LZ4 frame whose header holds, from At: the first the decoder refuses, whose
// size word does not fit the frame, or that the input ends inside. A whole-input call's block
// may be larger than the frame's blocks: the decoder does not read such frames on.
bool lz4BlocksRefused(LZ4F_dctx* context, const UINT8* input, UINT32 length, UINT32 number, UINT64 offset,
    UINT64 at, UINT8* output, bool wholeInput)
{
    UINT8 flags = input[4];
    UINT32 blockChecksum = (flags & 0x10) != 0 ? 4 : 0;
    UINT32 contentChecksum = (flags & 0x04) != 0 ? 4 : 0;
    UINT32 largest = lz4FrameBlockMaximum(input, length);
    bool decoding = true;
    for (UINT32 block = 1;; block++) {
        if (at + 4 > length) {
            std::printf("Error: LZ4 frame %u (at offset %llu) is cut behind its ", number, (unsigned long long)offset);
            if (block == 1) {
                std::printf("header");
            } else {
                std::printf("block %u", block - 1);
            }
            std::printf(": the input holds %u of the 4 bytes of the size word or end mark that follows (at offset "
                        "%llu)\n", (UINT32)(length - at), (unsigned long long)(offset + at));
            return true;
        }
        UINT32 word = getU32(input + at);
        if (word == 0) {
            if (at + 4 + contentChecksum > length) {
                std::printf("Error: LZ4 frame %u (at offset %llu) is cut in the content checksum behind its end mark: "
                            "the input holds %u of its 4 bytes\n", number, (unsigned long long)offset,
                    (UINT32)(length - at - 4));
                return true;
            }
            return false;
        }
        UINT32 size = word & ~lz4StoredBit;
        UINT64 piece = 4 + (UINT64)size + blockChecksum;
        if (size > largest && !wholeInput) {
            std::printf("Error: The size word 0x%08X of LZ4 block %u of frame %u (at offset %llu) does not fit: it "
                        "gives %u bytes, more than the frame's blocks hold (%u KB)\n", word, block, number,
                (unsigned long long)(offset + at), size, largest / 1024);
            return true;
        }
        if (at + piece > length) {
            std::printf("Error: LZ4 block %u of frame %u (at offset %llu) is cut: it is %llu bytes with its size word%s, "
                        "the input holds %llu of them, %llu bytes short\n", block, number,
                (unsigned long long)(offset + at), (unsigned long long)piece,
                blockChecksum != 0 ? " and block checksum" : "", (unsigned long long)(length - at),
                (unsigned long long)(at + piece - length));
            return true;
        }
        decoding = decoding && size <= largest;
        size_t result = decoding ? feedLz4(context, input + at, (UINT32)piece, output) : 0;
        if (LZ4F_isError(result)) {
            sayLz4Fault(result, number, block);
            return true;
        }
        at += piece;
    }
}

}

void explainLz4FrameRefusal(const UINT8* input, UINT32 length, UINT32 number, UINT64 offset, bool wholeInput)
{
    LZ4F_dctx* context = NULL;
    UINT8* output = NULL;
    if (input == NULL || !lz4DecoderOpen(&context, &output)) {
        return;
    }
    UINT32 header = 0;
    if (!lz4HeaderRefused(context, input, length, number, offset, output, &header)) {
        lz4BlocksRefused(context, input, length, number, offset, header, output, wholeInput);
    }
    lz4DecoderClose(context, output);
}

bool explainStreamFault(const HzParams* params, UINT32 chunk, const UINT8* input, UINT32 length)
{
    if (params == NULL || input == NULL) {
        return false;
    }
    switch (params->algorithm) {
    case HZ_ALGORITHM_DEFLATE:
        if (params->dataFormat == 0) {
            return lengthBlockFault(input, length, false, chunk);
        }
        return (params->dataFormat == 1 || params->dataFormat == 2) && gzipMemberFault(input, length,
            params->dataFormat == 2, chunk);
    case HZ_ALGORITHM_SW_DEFLATE: return lengthBlockFault(input, length, false, chunk);
    case HZ_ALGORITHM_ZLIB: return lengthBlockFault(input, length, true, chunk);
    case HZ_ALGORITHM_LZ4: return lz4StreamFault(input, length);
    default: return false;
    }
}
