// swlz4: LZ4 frames of independent blocks written with the LZ4 block compressor, and LZ4 frames
// of any writer read with the LZ4 frame decoder.
#include "providers.h"

#include <lz4.h>
#include <lz4frame.h>

#include <cstring>

namespace {

const UINT32 lz4MinimumVersion = 10904;
const UINT32 lz4FrameMaximumBlock = 1048576;
const UINT32 lz4StoredBlock = 0x80000000U;
// Magic, FLG (version 1, independent blocks, no checksums or content size), BD (1 MB blocks)
// and the header checksum of FLG and BD.
const UINT8 lz4FrameHeader[7] = {0x04, 0x22, 0x4D, 0x18, 0x60, 0x60, 0x51};

bool validCall(const void* context, const void* source, const UINT32* sourceLength, const void* destination,
    const UINT32* destinationLength)
{
    return context != NULL && source != NULL && sourceLength != NULL && destination != NULL
        && destinationLength != NULL && *sourceLength != 0 && *destinationLength != 0;
}

// The frame's blocks are at most the 1 MB its header declares.
UINT32 blockSizeOf(const CfSetupBuffer* context)
{
    UINT32 size = context->params.hwBufferSize;
    return size == 0 || size > lz4FrameMaximumBlock ? lz4FrameMaximumBlock : size;
}

// One block after its size word: compressed when that is shorter, else stored as it is. Given
// room for the compressor's worst case, it runs without checking its output against the room.
bool putBlock(const UINT8* block, UINT32 length, UINT8* at, UINT32 room, UINT32* written)
{
    if (room < 4) {
        return false;
    }
    UINT32 bound = (UINT32)LZ4_compressBound((int)length);
    UINT32 capacity = room - 4 >= bound ? bound : room - 4 < length - 1 ? room - 4 : length - 1;
    int compressed = capacity == 0 ? 0 : LZ4_compress_default((const char*)block, (char*)at + 4, (int)length,
        (int)capacity);
    if (compressed > 0 && (UINT32)compressed < length) {
        putU32(at, (UINT32)compressed);
        *written = 4 + (UINT32)compressed;
        return true;
    }
    if (room - 4 < length) {
        return false;
    }
    putU32(at, length | lz4StoredBlock);
    std::memcpy(at + 4, block, length);
    *written = 4 + length;
    return true;
}

}

int swlz4Version(UINT32* major, UINT32* minor, UINT32* patch)
{
    UINT32 version = (UINT32)LZ4_versionNumber();
    if (version == 0) {
        return HZ_FAILED;
    }
    *major = (version % 10000000) / 10000;
    *minor = (version % 10000) / 100;
    *patch = version % 100;
    return HZ_OK;
}

int swlz4Open(const HzInternalParams* params, void** context)
{
    if (params == NULL || context == NULL) {
        return HZ_BAD_PARAMETER;
    }
    UINT32 major = 0;
    UINT32 minor = 0;
    UINT32 patch = 0;
    if (swlz4Version(&major, &minor, &patch) != HZ_OK || major * 10000 + minor * 100 + patch < lz4MinimumVersion) {
        return HZ_FAILED;
    }
    CfSetupBuffer* setup = (CfSetupBuffer*)osAlloc(sizeof(CfSetupBuffer));
    if (setup == NULL) {
        return HZ_FAILED;
    }
    setup->params = *params;
    *context = setup;
    return HZ_OK;
}

int swlz4Close(void* context)
{
    osFree(context);
    return HZ_OK;
}

int swlz4Compress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength)
{
    if (!validCall(context, source, sourceLength, destination, destinationLength)) {
        return HZ_BAD_PARAMETER;
    }
    UINT32 blockSize = blockSizeOf((const CfSetupBuffer*)context);
    UINT8* out = (UINT8*)destination;
    UINT32 room = *destinationLength;
    if (room < sizeof(lz4FrameHeader)) {
        return HZ_FAILED;
    }
    std::memcpy(out, lz4FrameHeader, sizeof(lz4FrameHeader));
    UINT32 total = sizeof(lz4FrameHeader);
    const UINT8* in = (const UINT8*)source;
    for (UINT32 left = *sourceLength; left > 0;) {
        UINT32 length = left < blockSize ? left : blockSize;
        UINT32 written = 0;
        if (!putBlock(in, length, out + total, room - total, &written)) {
            return HZ_FAILED;
        }
        total += written;
        in += length;
        left -= length;
    }
    if (room - total < 4) {
        return HZ_FAILED;
    }
    putU32(out + total, 0);
    *destinationLength = total + 4;
    return HZ_OK;
}

int swlz4CompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64)
{
    int status = swlz4Compress(context, source, sourceLength, destination, destinationLength);
    if (status == HZ_OK && crc64 != NULL) {
        *crc64 = crc64Update(0, (const UINT8*)source, *sourceLength, &((CfSetupBuffer*)context)->params.crc64);
    }
    return status;
}

// Frames one after the other until the input is used up. Success needs the last frame ended:
// input that stops inside a frame, or a destination it does not fit, is a buffer error.
int swlz4Decompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength)
{
    if (!validCall(context, source, sourceLength, destination, destinationLength)) {
        return HZ_BAD_PARAMETER;
    }
    LZ4F_dctx* decoder = NULL;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&decoder, LZ4F_getVersion()))) {
        return HZ_FAILED;
    }
    const UINT8* in = (const UINT8*)source;
    UINT8* out = (UINT8*)destination;
    UINT32 consumed = 0;
    UINT32 produced = 0;
    size_t expected = 1;
    int status = HZ_OK;
    while (consumed < *sourceLength) {
        size_t read = *sourceLength - consumed;
        size_t written = *destinationLength - produced;
        expected = LZ4F_decompress(decoder, out + produced, &written, in + consumed, &read, NULL);
        if (LZ4F_isError(expected)) {
            status = HZ_FAILED;
            break;
        }
        consumed += (UINT32)read;
        produced += (UINT32)written;
        if (read == 0 && written == 0) {
            break;
        }
    }
    if (status == HZ_OK && expected != 0) {
        status = HZ_BUFFER_ERROR;
    }
    *destinationLength = produced;
    LZ4F_freeDecompressionContext(decoder);
    return status;
}

int swlz4DecompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64)
{
    int status = swlz4Decompress(context, source, sourceLength, destination, destinationLength);
    if (status == HZ_OK && crc64 != NULL) {
        *crc64 = crc64Update(0, (const UINT8*)destination, *destinationLength,
            &((CfSetupBuffer*)context)->params.crc64);
    }
    return status;
}
