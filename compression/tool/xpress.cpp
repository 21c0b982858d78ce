// xpress: raw XPRESS blocks of 64 KiB through the Compression API, each behind its u32 length,
// and after a last block shorter than 64 KiB the u32 count of its input bytes. The library never
// opens it by name: xpressSetupSession builds the session's state with an "xpress" handle, and
// the library's data calls reach the slots through that handle.
#include "providers.h"

#include "hzinternal.h"

#include <compressapi.h>

#include <cstdio>
#include <mutex>
#include <unordered_set>

namespace {

const UINT32 xpressBlockSize = 65536;
const UINT32 xpressTrailerSize = 4;
const DWORD xpressAlgorithm = COMPRESS_ALGORITHM_XPRESS | COMPRESS_RAW;
const UINT32 xpressMaxJobs = 32;

// The context of every "xpress" handle: it names the provider and holds no state. It has the
// shape of a set-up record, as the library may write the CRC-64 block of a session's context.
CfSetupBuffer xpressContext;
CfProvider xpressProvider;
LONG xpressHandles;

// The session states xpressSetupSession built, which only xpressCloseSession takes apart.
std::mutex xpressStatesLock;
std::unordered_set<HzSessionInternal*> xpressStates;

int insufficientBuffer()
{
    std::printf("\nERROR_INSUFFICIENT_BUFFER error.\n");
    return HZ_FAILED;
}

int decompressionError(SIZE_T produced, DWORD error)
{
    std::printf("\nDecompression error, %zu bytes written, error %u.\n", (size_t)produced, (unsigned)error);
    return HZ_FAILED;
}

bool validCall(const void* context, const void* source, const UINT32* sourceLength, const void* destination,
    const UINT32* destinationLength)
{
    return context == &xpressContext && source != NULL && sourceLength != NULL && destination != NULL
        && destinationLength != NULL && *sourceLength != 0;
}

// The parameters of an xpress session from the caller's record or the library's defaults.
int xpressParams(const HzParams* from, HzInternalParams* params)
{
    HzParams defaults = {};
    hzGetDefaultParams(&defaults);
    const HzParams* source = from != NULL ? from : &defaults;
    if (source->huffmanHeader > 1 || source->direction > 2) {
        return HZ_BAD_PARAMETER;
    }
    params->level = source->level != 0 ? source->level : 1;
    params->dynamicHuffman = !source->huffmanHeader;
    params->hwBufferSize = source->hwBufferSize != 0 ? source->hwBufferSize : xpressBlockSize;
    params->maxJobs = source->maxJobs != 0 ? source->maxJobs : xpressMaxJobs;
    if (from != NULL) {
        params->direction = from->direction;
        params->swFallback = from->swFallback;
        params->inputSizeThreshold = from->inputSizeThreshold;
    }
    params->dataFormat = defaults.dataFormat;
    params->algorithm = HZ_ALGORITHM_XPRESS;
    return params->hwBufferSize == xpressBlockSize ? HZ_OK : HZ_BAD_PARAMETER;
}

void fillProvider()
{
    xpressProvider.name = "xpress";
    xpressProvider.open = xpressOpenSlot;
    xpressProvider.close = xpressCloseSlot;
    xpressProvider.compress = xpressCompress;
    xpressProvider.decompress = xpressDecompress;
}

CfProviderHandle* openHandle(const HzInternalParams* params)
{
    if (InterlockedCompareExchange(&xpressHandles, 0, 0) == 0) {
        fillProvider();
    }
    CfProviderHandle* handle = (CfProviderHandle*)osAlloc(sizeof(CfProviderHandle));
    if (handle == NULL) {
        return NULL;
    }
    InterlockedIncrement(&xpressHandles);
    handle->provider = &xpressProvider;
    xpressOpenSlot(params, &handle->context);
    return handle;
}

void closeHandle(CfProviderHandle* handle)
{
    xpressCloseSlot(handle->context);
    InterlockedDecrement(&xpressHandles);
    osFree(handle);
}

bool forgetState(HzSessionInternal* internal)
{
    std::lock_guard<std::mutex> hold(xpressStatesLock);
    return internal != NULL && xpressStates.erase(internal) == 1;
}

void freeState(HzSessionInternal* internal, HzLock* lock, HzInternalParams* params)
{
    osFree(params);
    osFree(lock);
    osFree(internal);
}

// What a session had before: released as hzReleaseSession releases it, so that neither its
// state nor its count of initialised sessions is left behind. A session still set up is refused.
int releaseReplacedState(HzSession* session)
{
    HzSessionInternal* replaced = session->internal;
    if (replaced == NULL) {
        return HZ_OK;
    }
    if (hzReleaseSession(session) != HZ_OK) {
        return HZ_BAD_PARAMETER;
    }
    forgetState(replaced);
    return HZ_OK;
}

}

int xpressOpenSlot(const HzInternalParams* params, void** context)
{
    if (context == NULL) {
        return HZ_BAD_PARAMETER;
    }
    *context = &xpressContext;
    return HZ_OK;
}

int xpressCloseSlot(void* context)
{
    return HZ_OK;
}

// The state has a session lock of its own: data calls from many threads change its state.
int xpressSetupSession(HzSession* session, const HzParams* params)
{
    if (session == NULL) {
        return HZ_BAD_PARAMETER;
    }
    HzSessionInternal* internal = (HzSessionInternal*)osAlloc(sizeof(HzSessionInternal));
    HzLock* lock = (HzLock*)osAlloc(sizeof(HzLock));
    HzInternalParams* internalParams = (HzInternalParams*)osAlloc(sizeof(HzInternalParams));
    if (internal == NULL || lock == NULL || internalParams == NULL) {
        std::printf(internalParams != NULL ? "Error! Failed to allocate pHzPrivateCtx structure \n"
                                           : "Error! Failed to allocate pCfParams structure \n");
        freeState(internal, lock, internalParams);
        return HZ_NO_MEMORY;
    }
    int status = xpressParams(params, internalParams);
    CfProviderHandle* handle = NULL;
    if (status == HZ_OK) {
        handle = openHandle(internalParams);
        status = handle != NULL ? HZ_OK : HZ_FAILED;
    }
    if (status == HZ_OK) {
        status = releaseReplacedState(session);
        if (status != HZ_OK) {
            closeHandle(handle);
        }
    }
    if (status != HZ_OK) {
        freeState(internal, lock, internalParams);
        return status;
    }
    osLockInit(lock);
    internal->lock = lock;
    internal->provider = handle;
    internal->params = internalParams;
    internal->setUp = 1;
    internal->softwareMain = 1;
    internal->state = HZ_STATE_SETUP;
    {
        std::lock_guard<std::mutex> hold(xpressStatesLock);
        xpressStates.insert(internal);
    }
    session->internal = internal;
    session->hwStatus = HZ_HW_ABSENT;
    return HZ_OK;
}

// A state that is not one of xpressSetupSession's is left as it is; one of them goes whole, even
// when its handle was lost.
int xpressCloseSession(HzSession* session)
{
    if (session == NULL || !forgetState(session->internal)) {
        std::printf("Error! Failed to close provider.\n");
        return HZ_BAD_PARAMETER;
    }
    HzSessionInternal* internal = session->internal;
    CfProviderHandle* handle = internal->provider;
    int status = HZ_OK;
    if (handle != NULL && handle->provider == &xpressProvider) {
        closeHandle(handle);
    } else {
        std::printf("Error! Failed to close provider.\n");
        status = HZ_FAILED;
    }
    freeState(internal, internal->lock, internal->params);
    session->internal = NULL;
    return status;
}

// The room xpressCompress can need for these bytes: each block's length word and the room the
// Compression API's size query gives for it, and the trailer behind a short last block; 0 when
// the API gives none.
UINT64 xpressCompressBound(const UINT8* source, UINT32 length)
{
    COMPRESSOR_HANDLE compressor = NULL;
    if (!CreateCompressor(xpressAlgorithm, NULL, &compressor)) {
        return 0;
    }
    UINT64 bound = 0;
    for (UINT32 at = 0; at < length; at += xpressBlockSize) {
        UINT32 block = length - at < xpressBlockSize ? length - at : xpressBlockSize;
        SIZE_T needed = 0;
        if (Compress(compressor, source + at, block, NULL, 0, &needed) || GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            bound = 0;
            break;
        }
        bound += 4 + needed + (block < xpressBlockSize ? xpressTrailerSize : 0);
    }
    CloseCompressor(compressor);
    return bound;
}

// Running out of room fails the call: a block, its length word or the trailer that does not fit
// is -2, never a shorter stream reported as whole.
int xpressCompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength)
{
    if (!validCall(context, source, sourceLength, destination, destinationLength)) {
        return HZ_FAILED;
    }
    COMPRESSOR_HANDLE compressor = NULL;
    if (!CreateCompressor(xpressAlgorithm, NULL, &compressor)) {
        return HZ_FAILED;
    }
    const UINT8* in = (const UINT8*)source;
    UINT8* out = (UINT8*)destination;
    UINT32 room = *destinationLength;
    UINT32 left = *sourceLength;
    UINT32 written = 0;
    UINT32 block = 0;
    int status = HZ_OK;
    while (left > 0) {
        block = left < xpressBlockSize ? left : xpressBlockSize;
        if (room - written < 4) {
            status = insufficientBuffer();
            break;
        }
        ResetCompressor(compressor);
        SIZE_T size = 0;
        if (!Compress(compressor, in, block, out + written + 4, room - written - 4, &size)) {
            DWORD error = GetLastError();
            if (error == ERROR_INSUFFICIENT_BUFFER) {
                status = insufficientBuffer();
            } else {
                std::printf("\nCompression error, %u bytes written, error %u.\n", (unsigned)size, (unsigned)error);
                status = HZ_FAILED;
            }
            break;
        }
        putU32(out + written, (UINT32)size);
        written += 4 + (UINT32)size;
        in += block;
        left -= block;
    }
    if (status == HZ_OK && block < xpressBlockSize) {
        if (room - written < xpressTrailerSize) {
            status = insufficientBuffer();
        } else {
            putU32(out + written, block);
            written += xpressTrailerSize;
        }
    }
    *destinationLength = written;
    *sourceLength -= left;
    CloseCompressor(compressor);
    return status;
}

// The input is outside input: a length word or block that runs past it, a trailer out of range,
// a block that decodes to other than its expected size or does not fit is -2.
int xpressDecompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength)
{
    if (!validCall(context, source, sourceLength, destination, destinationLength)) {
        return HZ_FAILED;
    }
    DECOMPRESSOR_HANDLE decompressor = NULL;
    if (!CreateDecompressor(xpressAlgorithm, NULL, &decompressor)) {
        return HZ_FAILED;
    }
    const UINT8* in = (const UINT8*)source;
    UINT8* out = (UINT8*)destination;
    UINT32 room = *destinationLength;
    UINT32 left = *sourceLength;
    UINT32 produced = 0;
    int status = HZ_OK;
    while (left > 0 && status == HZ_OK) {
        UINT32 length = left >= 4 ? getU32(in) : 0;
        if (left < 4 || length > left - 4) {
            status = decompressionError(produced, ERROR_BAD_COMPRESSION_BUFFER);
            break;
        }
        bool trailerFollows = left >= 8 && length == left - 8;
        UINT32 expected = trailerFollows ? getU32(in + 4 + length) : xpressBlockSize;
        if (expected == 0 || expected > xpressBlockSize) {
            status = decompressionError(produced, ERROR_BAD_COMPRESSION_BUFFER);
            break;
        }
        ResetDecompressor(decompressor);
        SIZE_T size = 0;
        UINT32 outSize = room - produced < expected ? room - produced : expected;
        if (!Decompress(decompressor, in + 4, length, out + produced, outSize, &size)) {
            status = decompressionError(produced, GetLastError());
            break;
        }
        if (size != expected) {
            status = decompressionError(produced, ERROR_BAD_COMPRESSION_BUFFER);
            break;
        }
        produced += (UINT32)size;
        in += 4 + length;
        left -= 4 + length;
        // The trailer's count is already in the block's output.
        if (trailerFollows) {
            left -= xpressTrailerSize;
        }
    }
    *destinationLength = produced;
    *sourceLength -= left;
    CloseDecompressor(decompressor);
    return status;
}
