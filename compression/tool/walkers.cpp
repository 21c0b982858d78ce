// Block walkers over the framings Duskpress's providers write: deflate blocks behind a 4-byte
// length, gzip members, gzip members with the HZ extra field, LZ4 frames and XPRESS blocks.
// The input is outside input: a word or header that would straddle its end is a framing error,
// offsets are computed in 64 bits so that no length word wraps them, and every step advances.
#include "walkers.h"

#include "deflatestream.h"
#include "providers.h"

#include <cstdio>
#include <cstring>

namespace {

const UINT32 lz4LegacyMagic = 0x184C2102;
const UINT32 lz4SkippableMagic = 0x184D2A50; // the low four bits are the frame's own
const UINT32 lz4HeaderSize = 7;
const UINT32 lz4MostPerByte = 255;
const UINT32 lz4ContentSizeAt = 6; // behind FLG and BD, when FLG announces it
const UINT32 gzipExtFraming = 32;
const UINT64 estimateLimit = 0xFFFFFFFFULL;
const UINT64 overflowLimit = 0x7FFFFFFF;

void setInfo(BlockInfo* info, UINT64 consumed, UINT64 estimate, UINT32 count)
{
    info->consumed = (UINT32)consumed;
    info->estimate = (UINT32)(estimate < estimateLimit ? estimate : estimateLimit);
    info->count = count;
}

int broken(const char* message)
{
    std::printf("%s", message);
    return WALK_BAD_FRAMING;
}

bool gzipOs(UINT8 os)
{
    return os <= 13 || os == 255;
}

// Where a gzip member or an LZ4 frame lies in the whole input, for what a refusal says of it.
struct MemberPlace {
    UINT64 offset;
    UINT32 number;
};

// The gzip member at Input, from its header through its deflate stream to its trailer: its
// length and what it decodes to, or false when no whole member is there (after saying why, when
// its deflate data does not decode or its trailer is cut).
bool gzipMemberEnd(const UINT8* input, UINT32 length, UINT32* end, UINT64* produced, MemberPlace place)
{
    UINT32 header = 0;
    UINT32 stream = 0;
    if (gzipHeaderLength(input, length, &header) != HZ_OK
        || !deflateUnitDecodes("gzip member", place.number, place.offset, input + header, length - header, NULL,
            &stream, produced)) {
        return false;
    }
    UINT32 trailer = length - header - stream;
    if (trailer < gzipTrailerSize) {
        std::printf("Error: gzip member %u (at offset %llu) is cut in its trailer: the input holds %u of its 8 bytes "
                    "(CRC-32 and ISIZE), %u bytes short\n", place.number, (unsigned long long)place.offset, trailer,
            gzipTrailerSize - trailer);
        return false;
    }
    *end = header + stream + gzipTrailerSize;
    return true;
}

// Whether the input ends inside the header of the gzip member at Input, after saying where: its
// first 10 bytes, its extra field, its file name or comment, or its header CRC-16.
bool gzipHeaderCut(const UINT8* input, UINT32 length, MemberPlace place)
{
    const UINT8 begins[] = {0x1F, 0x8B, 8};
    UINT32 header = 0;
    if (std::memcmp(input, begins, length < sizeof(begins) ? length : sizeof(begins)) != 0
        || gzipHeaderLength(input, length, &header) != HZ_BUFFER_ERROR) {
        return false;
    }
    std::printf("Error: gzip member %u (at offset %llu) is cut in its header: ", place.number,
        (unsigned long long)place.offset);
    UINT64 at = 10;
    if (length < at) {
        std::printf("the input holds %u of its first 10 bytes\n", length);
        return true;
    }
    UINT8 flags = input[3];
    if ((flags & 0x04) != 0) { // FEXTRA
        if (length < at + 2) {
            std::printf("the input ends inside the length (XLEN) of its extra field\n");
            return true;
        }
        at += 2 + (input[10] | input[11] << 8);
        if (length < at) {
            std::printf("its extra field of %u bytes (XLEN) runs %llu bytes past the end of the input\n",
                input[10] | input[11] << 8, (unsigned long long)(at - length));
            return true;
        }
    }
    const UINT8 texts[] = {0x08, 0x10}; // FNAME, FCOMMENT
    for (UINT8 text : texts) {
        if ((flags & text) != 0) {
            while (at < length && input[at] != 0) {
                at++;
            }
            if (at++ == length) {
                std::printf("the input ends inside its %s, which no zero byte ends\n",
                    text == 0x08 ? "file name (FNAME)" : "comment (FCOMMENT)");
                return true;
            }
        }
    }
    std::printf("the input holds %u of the 2 bytes of its header CRC-16 (FHCRC)\n", (UINT32)(length - at));
    return true;
}

bool onlyZeros(const UINT8* input, UINT32 length)
{
    for (UINT32 i = 0; i < length; i++) {
        if (input[i] != 0) {
            return false;
        }
    }
    return true;
}

// gzip members one after another, each found where the one before it ended, the first one at
// First in the whole input; the size of each is what its deflate stream decodes to.
int walkGzipMembers(BlockInfo* info, const UINT8* input, UINT32 length, UINT32 wanted, MemberPlace first)
{
    UINT32 at = 0;
    UINT32 members = 0;
    UINT64 estimate = 0;
    while (members < wanted && at < length) {
        UINT32 end = 0;
        UINT64 produced = 0;
        MemberPlace place = {first.offset + at, first.number + members};
        if (!gzipMemberEnd(input + at, length - at, &end, &produced, place)) {
            UINT8 reserved = gzipReservedFlags(input + at, length - at);
            if (reserved != 0) {
                std::printf("Error: gzip member %u (at offset %llu) sets the reserved flags 0x%02X (FLG 0x%02X): they "
                            "may announce a field that changes how the member reads, so it is refused, as gzip "
                            "refuses it\n", place.number, (unsigned long long)place.offset, reserved, input[at + 3]);
            } else if (gzipHeaderCrcFails(input + at, length - at)) {
                std::printf("Error: The header CRC-16 (FHCRC) of gzip member %u (at offset %llu) does not match its "
                            "header\n", place.number, (unsigned long long)place.offset);
            } else if (onlyZeros(input + at, length - at)) {
                std::printf("Error: The last %u bytes of the input are zeros, no gzip member\n", length - at);
            } else if (gzipHeaderCut(input + at, length - at, place)) {
            } else if (!gzipMemberBegins(input + at, length - at)) {
                if (place.number == 1) {
                    std::printf("Error: The input begins with no gzip member (1F 8B and method 8)\n");
                } else {
                    std::printf("Error: The last %u bytes of the input, behind gzip member %u, are no gzip member\n",
                        length - at, place.number - 1);
                }
            }
            return broken("Invalid gzip format\n");
        }
        at += end;
        estimate += produced;
        members++;
    }
    setInfo(info, at, estimate, members);
    return WALK_DONE;
}

// The 24-byte header of an HZ member: the gzip header with FEXTRA alone, and an extra field that
// is the one HZ field of 8 bytes. False after saying which field does not fit, or that no such
// member is there (behind a member whose deflate length is PreviousLength).
bool hzHeaderFits(const UINT8* member, MemberPlace place, UINT32 previousLength)
{
    if (member[0] != 0x1F || member[1] != 0x8B || member[2] != 8 || member[3] != 4 || member[12] != 'H'
        || member[13] != 'Z') {
        std::printf("Error: No gzip member with the HZ extra field at offset %llu", (unsigned long long)place.offset);
        if (place.number == 1) {
            std::printf(": hylgzipext reads the members it writes, a gzip file decompresses with hylgzip\n");
        } else {
            std::printf(", where the deflate length in the HZ extra field of gzip member %u (%u bytes) puts member "
                        "%u\n", place.number - 1, previousLength, place.number);
        }
        return false;
    }
    if (!gzipOs(member[9])) {
        std::printf("Error: The OS byte (member offset 9) of gzip member %u (at offset %llu) is %u, which no gzip "
                    "writer gives (0 to 13, or 255)\n", place.number, (unsigned long long)place.offset, member[9]);
        return false;
    }
    UINT32 extraLength = (UINT32)member[10] | (UINT32)member[11] << 8;
    UINT32 fieldLength = (UINT32)member[14] | (UINT32)member[15] << 8;
    if (extraLength != 12 || fieldLength != 8) {
        bool extra = extraLength != 12;
        std::printf("Error: The HZ extra field of gzip member %u (at offset %llu) does not fit its member: %s is %u, "
                    "not %u\n", place.number, (unsigned long long)place.offset,
            extra ? "its XLEN (member offset 10), the length of the extra field," : "the length of its HZ subfield "
                                                                                   "(member offset 14), of its two sizes,",
            extra ? extraLength : fieldLength, extra ? 12 : 8);
        return false;
    }
    return true;
}

// gzip members whose 24-byte header carries the input size (offset 16) and the deflate length
// (offset 20).
int walkGzipExtMembers(BlockInfo* info, const UINT8* input, UINT32 length, UINT32 wanted, MemberPlace first)
{
    UINT64 at = 0;
    UINT32 members = 0;
    UINT64 estimate = 0;
    UINT32 previousLength = 0;
    while (members < wanted && at < length) {
        const UINT8* member = input + at;
        UINT32 number = first.number + members;
        unsigned long long offset = first.offset + at;
        if (length - at < gzipExtHeaderSize) {
            std::printf("Error: The input ends inside the header of gzip member %u (at offset %llu): %llu of its %u "
                        "bytes are there\n", number, offset, (unsigned long long)(length - at), gzipExtHeaderSize);
            return broken("Broken GzipExt compressed data\n");
        }
        if (!hzHeaderFits(member, {offset, number}, previousLength)) {
            return WALK_BAD_FRAMING;
        }
        UINT32 deflate = getU32(member + gzipExtLengthAt);
        UINT64 next = at + deflate + gzipExtFraming;
        if (next > length) {
            std::printf("Error: gzip member %u (at offset %llu) is cut short, or the deflate length in its HZ extra "
                        "field is wrong: with %u bytes of deflate data the member takes %llu bytes, %llu are left\n",
                number, offset, deflate, (unsigned long long)deflate + gzipExtFraming,
                (unsigned long long)(length - at));
            return broken("Broken GzipExt compressed data\n");
        }
        previousLength = deflate;
        estimate += getU32(member + gzipExtSizeAt);
        at = next;
        members++;
    }
    setInfo(info, at, estimate, members);
    return WALK_DONE;
}

// The largest block a frame's BD byte allows; 0 for a code the framing does not define.
UINT32 lz4MaximumBlock(UINT8 bd)
{
    switch ((bd >> 4) & 7) {
    case 4: return 65536;
    case 5: return 262144;
    case 6: return 1048576;
    case 7: return 4194304;
    default: return 0;
    }
}

// What stands where an LZ4 frame should: the frames hyllz4 does not read are named, and what
// follows the last frame.
int noLz4Frame(const UINT8* input, UINT32 length, MemberPlace place, bool wholeInput)
{
    const UINT8 magicBytes[] = {0x04, 0x22, 0x4D, 0x18};
    if (length < sizeof(magicBytes) && std::memcmp(input, magicBytes, length) == 0) {
        explainLz4FrameRefusal(input, length, place.number, place.offset, wholeInput);
        return broken("Invalid lz4 format\n");
    }
    UINT32 magic = length < 4 ? 0 : getU32(input);
    if (magic == lz4LegacyMagic) {
        return broken("Error: LZ4 legacy frames (magic 0x184C2102, lz4 -l) are not read: hyllz4 reads LZ4 frames "
                      "(magic 0x184D2204)\n");
    }
    if ((magic & ~0xFU) == lz4SkippableMagic) {
        return broken("Error: LZ4 skippable frames (magic 0x184D2A50 to 0x184D2A5F) are not read: hyllz4 reads LZ4 "
                      "frames (magic 0x184D2204)\n");
    }
    if (place.number > 1) {
        std::printf("Error: The last %u bytes of the input, behind LZ4 frame %u, are no LZ4 frame (magic "
                    "0x184D2204)\n", length, place.number - 1);
        return WALK_BAD_FRAMING;
    }
    return broken("Error: No LZ4 frame (magic 0x184D2204) where one should begin\n");
}

// What an LZ4 block can decode to, at most Largest: a stored block its own bytes, a compressed
// one 255 bytes for each of its bytes (each byte that lengthens a match adds at most 255).
UINT64 lz4BlockHolds(UINT32 word, UINT32 largest)
{
    UINT32 size = word & ~lz4StoredBit;
    UINT64 holds = (word & lz4StoredBit) != 0 ? size : (UINT64)size * lz4MostPerByte;
    return holds < largest ? holds : largest;
}

// One LZ4 frame: its header, its blocks up to the end mark, and the content checksum if any.
// Each block counts for what it can hold, and the frame for no more than the content size its
// header gives. A whole-input call writes all of its input as one block, which the frame's
// declared block size does not bound: such a frame may hold the whole chunk.
int walkLz4Frame(BlockInfo* info, const UINT8* input, UINT32 length, UINT32 chunk, bool wholeInput,
    MemberPlace place)
{
    if (length < 4 || getU32(input) != lz4Magic) {
        return noLz4Frame(input, length, place, wholeInput);
    }
    // A refusal says first what reading the frame again finds wrong.
    auto refused = [&](const char* line) {
        explainLz4FrameRefusal(input, length, place.number, place.offset, wholeInput);
        return broken(line);
    };
    if (length < lz4HeaderSize) {
        return refused("Invalid lz4 format\n");
    }
    UINT8 flags = input[4];
    UINT32 header = lz4HeaderSize + ((flags & 0x08) != 0 ? 8 : 0) + ((flags & 0x01) != 0 ? 4 : 0);
    UINT32 blockChecksum = (flags & 0x10) != 0 ? 4 : 0;
    UINT32 contentChecksum = (flags & 0x04) != 0 ? 4 : 0;
    UINT32 maximum = lz4MaximumBlock(input[5]);
    if (maximum == 0) {
        return refused("Unsupported max blockSize in lz4\n");
    }
    UINT32 perBlock = chunk == 0 || chunk > maximum ? maximum : chunk;
    UINT64 at = header;
    UINT32 blocks = 0;
    UINT64 estimate = 0;
    for (;;) {
        if (at + 4 > length) {
            return refused("Invalid lz4 format\n");
        }
        UINT32 word = getU32(input + at);
        if (word == 0) {
            break;
        }
        at += 4 + (word & ~lz4StoredBit) + blockChecksum;
        estimate += lz4BlockHolds(word, perBlock);
        blocks++;
    }
    UINT64 consumed = at + 4 + contentChecksum;
    if (consumed > length) {
        return refused("Invalid lz4 format\n");
    }
    UINT64 content = (flags & 0x08) != 0 ? getU64(input + lz4ContentSizeAt) : 0;
    if (content != 0 && content < estimate) {
        estimate = content;
    }
    if (wholeInput && blocks != 0 && estimate < chunk) {
        estimate = chunk;
    }
    setInfo(info, consumed, estimate, blocks);
    return WALK_DONE;
}

// XPRESS blocks behind a length word; the trailer after a short last block counts as one more
// block, and a walk past the end stops there.
int walkXpressBlocks(BlockInfo* info, const UINT8* input, UINT32 length, UINT32 wanted, UINT32 chunk)
{
    UINT64 at = 0;
    UINT32 blocks = 0;
    while (blocks < wanted && at < length) {
        if (length - at < 4) {
            return WALK_BAD_FRAMING;
        }
        UINT64 next = at + 4 + getU32(input + at);
        at = next < length ? next : length;
        blocks++;
    }
    setInfo(info, at, (UINT64)chunk * blocks, blocks);
    return blocks < wanted ? WALK_FEWER : WALK_DONE;
}

bool fourByteAlgorithm(UINT8 algorithm)
{
    return algorithm == HZ_ALGORITHM_SW_DEFLATE || algorithm == HZ_ALGORITHM_MSZIP
        || algorithm == HZ_ALGORITHM_ZLIB;
}

// What the provider of a length-word framing reads.
const char* lengthFraming(const HzParams* params)
{
    switch (params->algorithm) {
    case HZ_ALGORITHM_ZLIB: return "hylzlib reads zlib streams";
    case HZ_ALGORITHM_MSZIP: return "hylms reads MS-ZIP blocks (\"CK\" and deflate data)";
    case HZ_ALGORITHM_SW_DEFLATE: return "ogzip reads deflate streams";
    default: return "hyl reads deflate streams";
    }
}

// What a provider of a length-word framing reads, and what stands where a block should begin
// (At, of the Length bytes given) instead: a zlib stream or gzip member has no length words.
void explainLengthWords(const char* framing, const UINT8* input, UINT32 length, UINT64 at)
{
    const UINT8* block = input + at;
    UINT32 left = (UINT32)(length - at);
    std::printf("Error: %s, each behind a u32 length word: ", framing);
    if (left >= 2 && (block[0] & 0x0F) == 8 && (block[0] * 256 + block[1]) % 31 == 0) {
        std::printf("where a block should begin stands a zlib header (0x%02X 0x%02X), as at the start of a plain "
                    "zlib stream, which has no length words\n", block[0], block[1]);
    } else if (left >= 2 && block[0] == 0x1F && block[1] == 0x8B) {
        std::printf("where a block should begin stands a gzip member, which hylgzip reads\n");
    } else if (left < 4) {
        std::printf("the input ends with %u bytes, too few for a length word\n", left);
    } else {
        std::printf("the length word %u has only %u bytes behind it\n", getU32(block), left - 4);
    }
}

// Blocks behind a u32 length; a refusal names what the session's provider reads, when its
// parameters are given. A zlib session's blocks each hold a zlib stream, whose header must be
// deflate's.
int walkLengthBlocks(BlockInfo* info, const UINT8* input, UINT32 length, UINT32 wanted, UINT32 chunk,
    const HzParams* params)
{
    bool zlib = params != NULL && params->algorithm == HZ_ALGORITHM_ZLIB;
    UINT64 at = 0;
    UINT32 blocks = 0;
    while (blocks < wanted && at < length) {
        UINT64 next = length - at < 4 ? (UINT64)length + 1 : at + 4 + getU32(input + at);
        if (next > length) {
            if (params != NULL) {
                explainLengthWords(lengthFraming(params), input, length, at);
            }
            return broken("Broken Deflate 4B data\n");
        }
        const UINT8* header = input + at + 4;
        const char* fault = zlib && next - at >= 4 + zlibHeaderSize ? zlibHeaderFault(header) : NULL;
        if (fault != NULL) {
            std::printf("Error: The zlib header 0x%02X 0x%02X of a block is refused: %s\n", header[0], header[1],
                fault);
            return WALK_BAD_FRAMING;
        }
        at = next;
        blocks++;
    }
    setInfo(info, at, (UINT64)chunk * blocks, blocks);
    return blocks < wanted ? WALK_FEWER : WALK_DONE;
}

}

UINT32 lz4FrameBlockMaximum(const UINT8* input, UINT32 length)
{
    if (length < lz4HeaderSize || getU32(input) != lz4Magic) {
        return 0;
    }
    return lz4MaximumBlock(input[5]);
}

int walk4ByteBlocks(BlockInfo* info, const UINT8* input, UINT32 length, UINT32 wanted, UINT32 chunk)
{
    return walkLengthBlocks(info, input, length, wanted, chunk, NULL);
}

int walkDeflateBlocks(BlockInfo* info, UINT32 dataFormat, const UINT8* input, UINT32 length, UINT32 wanted,
    UINT32 chunk)
{
    switch (dataFormat) {
    case 0: return walk4ByteBlocks(info, input, length, wanted, chunk);
    case 1: return walkGzipMembers(info, input, length, wanted, {0, 1});
    case 2: return walkGzipExtMembers(info, input, length, wanted, {0, 1});
    default: return WALK_BAD_FRAMING;
    }
}

int getBlockInfo(BlockInfo* info, const HzParams* params, const UINT8* input, UINT32 length, UINT32 wanted,
    UINT32 chunk)
{
    if (info == NULL || params == NULL || (input == NULL && length != 0)) {
        return WALK_BAD_FRAMING;
    }
    setInfo(info, 0, 0, 0);
    bool deflateBlocks = params->algorithm == HZ_ALGORITHM_DEFLATE && params->dataFormat == 0;
    if (fourByteAlgorithm(params->algorithm) || deflateBlocks) {
        return walkLengthBlocks(info, input, length, wanted, chunk, params);
    }
    if (params->algorithm == HZ_ALGORITHM_DEFLATE) {
        return walkDeflateBlocks(info, params->dataFormat, input, length, wanted, chunk);
    }
    if (params->algorithm == HZ_ALGORITHM_LZ4) {
        return walkLz4Frame(info, input, length, chunk, params->hwBufferSize == HZ_WHOLE_INPUT, {0, 1});
    }
    if (params->algorithm == HZ_ALGORITHM_XPRESS) {
        return walkXpressBlocks(info, input, length, wanted, chunk);
    }
    return WALK_BAD_FRAMING;
}

namespace {

// The unit at Place of the whole input: gzip members, with the HZ field or without, and LZ4
// frames are walked knowing where they lie, for what a refusal says of them.
int walkUnit(BlockInfo* info, const HzParams* params, const UINT8* input, UINT32 length, MemberPlace place,
    UINT32 chunk)
{
    UINT32 at = (UINT32)place.offset;
    bool members = params != NULL && input != NULL && params->algorithm == HZ_ALGORITHM_DEFLATE;
    if (members && params->dataFormat == 1) {
        return walkGzipMembers(info, input + at, length - at, 1, place);
    }
    if (members && params->dataFormat == 2) {
        return walkGzipExtMembers(info, input + at, length - at, UINT32_MAX, place);
    }
    if (params != NULL && input != NULL && params->algorithm == HZ_ALGORITHM_LZ4) {
        return walkLz4Frame(info, input + at, length - at, chunk, params->hwBufferSize == HZ_WHOLE_INPUT, place);
    }
    return getBlockInfo(info, params, input + at, length - at, 1, chunk);
}

}

// One unit at a time to the end (HZ members in one walk, which names a member that is not there
// by the one before it); a total that does not fit 32 bits (a walk's own estimate is already held
// at the limit) becomes four times the input, at most 0x7FFFFFFF.
UINT32 calcDecompSize(const HzParams* params, UINT32 chunk, const UINT8* input, UINT32 length)
{
    UINT64 total = 0;
    UINT32 at = 0;
    for (UINT32 unit = 1; at < length; unit++) {
        BlockInfo info = {};
        int status = walkUnit(&info, params, input, length, {at, unit}, chunk);
        if (status < 0) {
            std::printf("calcDecompSize failed, ret=%d\n", status);
            return 0;
        }
        // An LZ4 frame of no blocks, of an empty file, adds nothing: the frames behind it still do.
        if (info.consumed == 0) {
            break;
        }
        total += info.estimate;
        at += info.consumed;
    }
    if (total == 0 && at >= length) {
        std::printf("Error: The stream holds no data: it decompresses to 0 bytes, and Duskpress writes no empty "
                    "output, as it reads no empty input\n");
    }
    if (total >= estimateLimit) {
        UINT64 bound = (UINT64)length * 4;
        return (UINT32)(bound < overflowLimit ? bound : overflowLimit);
    }
    return (UINT32)total;
}
