// Compress and decompress paths: the argument check and prologue of every data call, the
// choice between the hardware and the software provider, and the software retry.
#include "hzinternal.h"

#include <cstring>

#define HZ_MAX_SOURCE_LENGTH 0x3FFFFFFF
#define HZ_MAX_DESTINATION_LENGTH 1396395220
// What a compression may write, a decompression may read.
#define HZ_MAX_COMPRESSED_SOURCE_LENGTH HZ_MAX_DESTINATION_LENGTH
#define HZ_LZ4_HW_BUFFER_LIMIT 65536
#define HZ_CLASS_BUFFER_TOO_SMALL 3
#define HZ_CLASS_ACCELERATOR 4
#define HZ_DETAIL_ACCEL_BUFFER_TOO_SMALL 11
#define HZ_DETAIL_MASK 0x0FFFFFFF

// The buffers of one data call.
typedef struct HzBuffers {
    const void* source;
    UINT32* sourceLength;
    void* destination;
    UINT32* destinationLength;
    UINT64* crc64;
} HzBuffers;

// One data call in progress; zeroed at its start.
typedef struct HzCallContext {
    // The caller's room for output, kept because a failed attempt leaves a result word in
    // *destinationLength.
    UINT32 savedDestinationLength;
    // These two flags record what the call did on the caller's behalf, so that undoImplicitSession
    // reverts that and nothing the caller set up.
    UINT8 initialisedSession;
    UINT8 setUpSession;
    HzSessionInternal* internal;
    CfProviderHandle* provider;
    UINT64 flags;
    UINT8 softwareEligible;
} HzCallContext;

typedef int (*HzDispatch)(CfProviderHandle* handle, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength, UINT64* crc64);

// Stops at the first bad argument; a length out of range is also set to 0 for the caller. Both
// lengths are read as signed, so 0x80000000 and above turn negative and fail the test against 1.
static int checkDataCallArgs(const HzSession* session, const HzBuffers* buffers, bool compress)
{
    if (session == NULL || buffers->source == NULL || buffers->sourceLength == NULL
        || buffers->destination == NULL || buffers->destinationLength == NULL) {
        return HZ_BAD_PARAMETER;
    }
    INT32 sourceLength = (INT32)*buffers->sourceLength;
    if (sourceLength < 1 || sourceLength > (compress ? HZ_MAX_SOURCE_LENGTH : HZ_MAX_COMPRESSED_SOURCE_LENGTH)) {
        *buffers->sourceLength = 0;
        return HZ_BAD_PARAMETER;
    }
    INT32 destinationLength = (INT32)*buffers->destinationLength;
    if (destinationLength < 1 || destinationLength > HZ_MAX_DESTINATION_LENGTH) {
        *buffers->destinationLength = 0;
        return HZ_BAD_PARAMETER;
    }
    return HZ_OK;
}

// Ends and releases again what the call itself set up and initialised.
static void undoImplicitSession(HzSession* session, const HzCallContext* call)
{
    // The reverse of the order in beginDataCall: the setup is ended before the session is
    // released.
    if (call->setUpSession) {
        hzEndSession(session);
    }
    if (call->initialisedSession) {
        hzReleaseSession(session);
    }
}

// Initialises and sets up the session when the caller did not, makes it ACTIVE and counts
// the call in flight; a failure undoes what the call did.
static int beginDataCall(HzSession* session, HzCallContext* call)
{
    if (session->internal == NULL) {
        if (hzInitSession(session, HZ_INIT_HARDWARE_SOFTWARE_BACKUP) != HZ_OK) {
            return HZ_FAILED;
        }
        call->initialisedSession = 1;
    }
    int status = HZ_OK;
    if (!session->internal->setUp) {
        if (session->hwStatus != HZ_OK) {
            status = HZ_FAILED;
        } else {
            int setup = hzSetupSession(session, NULL);
            // HZ_ALREADY is as good as HZ_OK here, but either counts only if setUp is now really
            // set.
            if ((setup == HZ_OK || setup == HZ_ALREADY) && session->internal->setUp) {
                call->setUpSession = 1;
            } else {
                status = HZ_FAILED;
            }
        }
    }
    if (status == HZ_OK) {
        status = sessionSetState(session, HZ_STATE_ACTIVE);
    }
    // Counting comes last, so the failure path below has no count to take back. It fails once the
    // counter is at its 16-bit maximum.
    if (status == HZ_OK && atomicIncrement16(&session->internal->inFlight) != HZ_OK) {
        status = HZ_FAILED;
    }
    if (status != HZ_OK) {
        undoImplicitSession(session, call);
        return status;
    }
    // Filled in only on success: after a failure call->internal is still NULL, so endDataCall must
    // not be run.
    call->internal = session->internal;
    call->provider = call->internal->provider;
    return HZ_OK;
}

static int checkSessionReady(const HzCallContext* call)
{
    const HzSessionInternal* internal = call->internal;
    if (internal->provider == NULL || internal->params == NULL) {
        return HZ_BAD_PARAMETER;
    }
    if (internal->softwareOnly && !internal->softwareMain && internal->params->swFallback == 0) {
        return HZ_FAILED;
    }
    return HZ_OK;
}

// Pairs with a successful beginDataCall; without it the in-flight count would stay too high and an
// implicit session would stay open.
static void endDataCall(HzSession* session, const HzCallContext* call, UINT64* flags)
{
    // The count lives in the session's internal state, so it is lowered before the undo can
    // release the session.
    atomicDecrement16(&call->internal->inFlight);
    if (flags != NULL) {
        *flags = call->flags;
    }
    undoImplicitSession(session, call);
}

static bool providerNamed(const CfProviderHandle* handle, const char* name)
{
    return std::strcmp(handle->provider->name, name) == 0;
}

static bool isHardwareMain(const CfProviderHandle* handle)
{
    return providerNamed(handle, "hyl") || providerNamed(handle, "hyllz4");
}

static bool isSoftwareProvider(const CfProviderHandle* handle)
{
    return providerNamed(handle, "ogzip") || providerNamed(handle, "swlz4");
}

// A provider's time-out never reaches the caller: it becomes a failure with its flag.
static int dispatch(HzCallContext* call, HzDispatch operation, CfProviderHandle* handle, const HzBuffers* buffers)
{
    int status = operation(handle, buffers->source, buffers->sourceLength, buffers->destination,
        buffers->destinationLength, buffers->crc64);
    if (status == HZ_TIMEOUT) {
        call->flags |= HZ_RESULT_HW_TIMEOUT;
        status = HZ_FAILED;
    }
    return status;
}

static int dispatchSoftware(HzCallContext* call, HzDispatch operation, const HzBuffers* buffers)
{
    // The handle is kept as a 64-bit integer. openSoftwareFallback must have succeeded first,
    // since it is what stores the handle.
    CfProviderHandle* software = (CfProviderHandle*)(ULONG_PTR)call->internal->params->swProvider;
    call->flags |= HZ_RESULT_SOFTWARE;
    return dispatch(call, operation, software, buffers);
}

// A result word of the buffer-too-small class, or the accelerator's own buffer-too-small
// detail, is a buffer error that software cannot mend.
static int softwareRetryAllowed(UINT32 word)
{
    // The class is the top four bits and the detail the low 28: 0x30000000 is class 3, and
    // 0x4000000B is class 4 with detail 11, so both end in HZ_BUFFER_ERROR. The shift keeps the
    // sign, so a word with its top bit set matches neither class.
    INT32 errorClass = (INT32)word >> 28;
    if (errorClass == HZ_CLASS_BUFFER_TOO_SMALL
        || (errorClass == HZ_CLASS_ACCELERATOR && (word & HZ_DETAIL_MASK) == HZ_DETAIL_ACCEL_BUFFER_TOO_SMALL)) {
        return HZ_BUFFER_ERROR;
    }
    return HZ_OK;
}

// Any provider other than "hyl" and "hyllz4" does the work itself, with no fallback.
static int runOnMainProvider(HzCallContext* call, HzDispatch operation, const HzBuffers* buffers, bool compress)
{
    int status = dispatch(call, operation, call->provider, buffers);
    if (isSoftwareProvider(call->provider)) {
        call->flags |= HZ_RESULT_SOFTWARE;
    }
    HzSessionInternal* internal = call->internal;
    // Runs only after a successful compression. A non-zero answer turns the success into
    // HZ_FAILED, and the detail is dropped.
    if (compress && status == HZ_OK && internal->lz4sCallback != NULL) {
        int detail = 0;
        if (internal->lz4sCallback(internal->lz4sCallbackContext, buffers->source, buffers->sourceLength,
                buffers->destination, buffers->destinationLength, &detail) != 0) {
            status = HZ_FAILED;
        }
    }
    return status;
}

static bool gzipFramed(const CfProviderHandle* handle)
{
    // Reads through the provider's context, which must not be NULL; runDataCall turns away a
    // decompression without one before this is reached.
    INT32 code = ((const CfSetupBuffer*)handle->context)->CfSetupCode;
    return code == CF_SETUP_GZIP || code == CF_SETUP_RAW_DEFLATE;
}

// "hyl" and "hyllz4": small buffers, software-only sessions and large LZ4 buffers go to
// software first; a hardware failure is redone in software when the session allows it.
static int runOnHardwareMain(HzCallContext* call, HzDispatch operation, const HzBuffers* buffers, bool compress)
{
    HzSessionInternal* internal = call->internal;
    HzInternalParams* params = internal->params;
    // The uncompressed side is measured both ways: the input when compressing, the room for output
    // when decompressing.
    UINT32 length = compress ? *buffers->sourceLength : *buffers->destinationLength;
    bool belowThreshold = length < params->inputSizeThreshold;
    // A small buffer may go to software even with the fallback off, provided softwareStatus is
    // HZ_OK.
    call->softwareEligible = softwareStatus == HZ_OK && (params->swFallback != 0 || belowThreshold);
    // With the limit at 65536, a buffer size of 128 KiB counts as large, while exactly 64 KiB or
    // the whole-input value does not.
    bool lz4LargeBuffer = params->algorithm == HZ_ALGORITHM_LZ4 && params->hwBufferSize > HZ_LZ4_HW_BUFFER_LIMIT
        && params->hwBufferSize != HZ_WHOLE_INPUT_BUFFER;
    // Decompression of gzip or raw deflate also starts in software, whatever its size.
    bool softwareFirst = (belowThreshold && call->softwareEligible) || internal->softwareOnly || lz4LargeBuffer
        || (!compress && gzipFramed(call->provider));
    if (softwareFirst) {
        int status = openSoftwareFallback(internal);
        if (status == HZ_OK) {
            return dispatchSoftware(call, operation, buffers);
        }
        // Only a large LZ4 buffer stops here when software cannot be opened; the other cases go on
        // to the main provider.
        if (lz4LargeBuffer) {
            return status;
        }
    }

    call->savedDestinationLength = *buffers->destinationLength;
    int status = dispatch(call, operation, call->provider, buffers);
    if (status == HZ_OK) {
        return status;
    }
    // A failed LZ4 decompression lets the rest of the session retry in software.
    if (!compress && providerNamed(call->provider, "hyllz4")) {
        // Written to the session's parameters, so it outlasts this call. The eligibility found
        // above is overridden too, which leaves openSoftwareFallback to decide.
        params->swFallback = 1;
        call->softwareEligible = 1;
    }
    // Both are needed: a small buffer can be eligible with the fallback off, yet its hardware
    // failure is returned as it is.
    if (params->swFallback == 0 || !call->softwareEligible) {
        return status;
    }
    // After the failure *destinationLength holds the result word, so it must be read before the
    // caller's length is put back.
    if (softwareRetryAllowed(*buffers->destinationLength) != HZ_OK) {
        return HZ_BUFFER_ERROR;
    }
    int opened = openSoftwareFallback(internal);
    if (opened != HZ_OK) {
        return opened;
    }
    *buffers->destinationLength = call->savedDestinationLength;
    return dispatchSoftware(call, operation, buffers);
}

// The shared path of the compress and decompress calls without metadata: arguments first, then the
// session, its readiness, and the provider chosen by name. *flags is written only once
// beginDataCall has succeeded, so an earlier refusal leaves it as it was.
static int runDataCall(HzSession* session, const HzBuffers* buffers, UINT64* flags, bool compress)
{
    int status = checkDataCallArgs(session, buffers, compress);
    if (status != HZ_OK) {
        return status;
    }
    // The failure path of beginDataCall reads the two undo flags, so they must start at 0.
    HzCallContext call = {};
    status = beginDataCall(session, &call);
    if (status != HZ_OK) {
        return status;
    }
    status = checkSessionReady(&call);
    if (status == HZ_OK) {
        HzDispatch operation = compress ? cfCompress : cfDecompress;
        if (!isHardwareMain(call.provider)) {
            status = runOnMainProvider(&call, operation, buffers, compress);
        } else if (!compress && call.provider->context == NULL) {
            status = HZ_BAD_PARAMETER;
        } else {
            status = runOnHardwareMain(&call, operation, buffers, compress);
        }
    }
    endDataCall(session, &call, flags);
    return status;
}

// The other hzCompress calls without metadata end here, with NULL for the checksum or flags they
// do not offer.
int hzCompressCrc64Ext(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, int, UINT64* crc64, UINT64* flags)
{
    HzBuffers buffers = { source, sourceLength, destination, destinationLength, crc64 };
    return runDataCall(session, &buffers, flags, true);
}

int hzCompress(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, int last)
{
    return hzCompressCrc64Ext(session, source, sourceLength, destination, destinationLength, last, NULL, NULL);
}

int hzCompressExt(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, int last, UINT64* flags)
{
    return hzCompressCrc64Ext(session, source, sourceLength, destination, destinationLength, last, NULL, flags);
}

int hzCompressCrc64(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, int last, UINT64* crc64)
{
    return hzCompressCrc64Ext(session, source, sourceLength, destination, destinationLength, last, crc64, NULL);
}

// Takes the same path with compress false, which raises the source limit and measures the
// small-buffer threshold on the destination.
int hzDecompressCrc64Ext(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64, UINT64* flags)
{
    HzBuffers buffers = { source, sourceLength, destination, destinationLength, crc64 };
    return runDataCall(session, &buffers, flags, false);
}

int hzDecompress(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength)
{
    return hzDecompressCrc64Ext(session, source, sourceLength, destination, destinationLength, NULL, NULL);
}

int hzDecompressExt(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* flags)
{
    return hzDecompressCrc64Ext(session, source, sourceLength, destination, destinationLength, NULL, flags);
}

int hzDecompressCrc64(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64)
{
    return hzDecompressCrc64Ext(session, source, sourceLength, destination, destinationLength, crc64, NULL);
}

// The block size the call may use: at most 64 KiB and not above the session's buffer size,
// compared as signed values, so that 0 and the whole input pass.
static int checkMetadataBlockSize(const HzSessionInternal* internal, UINT32 blockSize)
{
    if (internal->params == NULL) {
        return HZ_BAD_PARAMETER;
    }
    INT32 hwBufferSize = (INT32)internal->params->hwBufferSize;
    // A 32 KiB block passes for a 64 KiB session, while a 128 KiB block is refused even if the
    // session's size is 1 MiB.
    if (hwBufferSize < (INT32)blockSize || (INT32)blockSize > HZ_LZ4_HW_BUFFER_LIMIT) {
        return HZ_BAD_PARAMETER;
    }
    return HZ_OK;
}

// Fills the list's header for this call and compresses through the session's provider.
static int compressWithList(HzCallContext* call, const HzBuffers* buffers, HzBlockMetadata* list,
    UINT32 blockSize, UINT32 bufferSize)
{
    int status = checkSessionReady(call);
    if (status != HZ_OK) {
        return status;
    }
    const HzInternalParams* params = call->internal->params;
    if (params->algorithm != HZ_ALGORITHM_LZ4) {
        return HZ_NOT_LZ4;
    }
    list->bufferSize = bufferSize != 0 ? bufferSize : params->hwBufferSize;
    if (list->version != HZ_METADATA_VERSION) {
        return HZ_BAD_PARAMETER;
    }
    // Here 0 stands for the session's buffer size; the value must be non-zero before it divides
    // the source length.
    if (blockSize == 0) {
        blockSize = params->hwBufferSize;
    }
    list->blockSize = blockSize;
    // Rounds up without a sum that could overflow: 100000 bytes in blocks of 32768 give 3 and a
    // remainder, so 4 blocks.
    UINT32 blocks = *buffers->sourceLength / blockSize + (*buffers->sourceLength % blockSize != 0);
    // blockCount is taken as the room in the caller's list, so it is tested before the provider is
    // given the list.
    if (blocks > list->blockCount) {
        return HZ_METADATA_TOO_SHORT;
    }
    // A failure here is returned without a software retry, unlike in runOnHardwareMain.
    status = cfCompressMeta(call->provider, buffers->source, buffers->sourceLength, buffers->destination,
        buffers->destinationLength, list);
    if (status == HZ_TIMEOUT) {
        call->flags |= HZ_RESULT_HW_TIMEOUT;
        status = HZ_FAILED;
    }
    return status;
}

// A failure while the driver is absent or has no accelerator says so.
static int driverPresenceResult(int status)
{
    CfDriverInfo info = {};
    int presence = platformDriverInfo(&info);
    // Other presence results keep the status given. Callers must pass only failures, as a success
    // would be replaced too when the driver is absent.
    return presence == HZ_NO_ACCEL_INSTANCES || presence == HZ_UNAVAILABLE ? presence : status;
}

int hzCompressWithMetadata(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT32 last, UINT64* flags, HzBlockMetadata* list, UINT32 blockSize,
    UINT32 bufferSize)
{
    HzBuffers buffers = { source, sourceLength, destination, destinationLength, NULL };
    int status = checkDataCallArgs(session, &buffers, true);
    if (status != HZ_OK) {
        return status;
    }
    if (list == NULL || last > 1 || (blockSize != 0 && !metadataBlockSizeValid(blockSize))) {
        return HZ_BAD_PARAMETER;
    }
    HzCallContext call = {};
    status = beginDataCall(session, &call);
    if (status != HZ_OK) {
        return driverPresenceResult(status);
    }
    status = checkMetadataBlockSize(call.internal, blockSize);
    if (status != HZ_OK) {
        // Undone by hand, because endDataCall would also write *flags, which this refusal leaves
        // alone.
        atomicDecrement16(&call.internal->inFlight);
        undoImplicitSession(session, &call);
        return driverPresenceResult(status);
    }
    status = compressWithList(&call, &buffers, list, blockSize, bufferSize);
    if (status != HZ_OK) {
        status = driverPresenceResult(status);
    }
    endDataCall(session, &call, flags);
    return status;
}

// The caller must hold the global lock, since swProvider is tested and set in separate steps.
static int openSoftwareFallbackLocked(HzInternalParams* params)
{
    if (params == NULL) {
        return HZ_BAD_PARAMETER;
    }
    if (params->swProvider != 0) {
        return HZ_OK;
    }
    const char* name = params->algorithm == HZ_ALGORITHM_LZ4 ? "swlz4" : "ogzip";
    CfProviderHandle* handle = NULL;
    int status = cfOpenProvider(name, params, &handle);
    if (status != HZ_OK) {
        // A failed open may still hand back a handle, which has to be closed here because nothing
        // else keeps it.
        if (handle != NULL) {
            cfCloseProvider(handle);
        }
        return status;
    }
    // Stored only after success, so a failed open leaves 0 and the next call tries again.
    params->swProvider = (UINT64)(ULONG_PTR)handle;
    return HZ_OK;
}

// Without the lock, two threads of one session could each open a provider, and one handle would be
// lost.
int openSoftwareFallback(HzSessionInternal* internal)
{
    globalLockAcquire();
    int status = openSoftwareFallbackLocked(internal->params);
    globalLockRelease();
    return status;
}

// These entry points take no arguments and answer HZ_FAILED without touching a session.
int hzUnsupported3(void) { return HZ_FAILED; }
int hzUnsupported13(void) { return HZ_FAILED; }
int hzUnsupported14(void) { return HZ_FAILED; }
int hzUnsupported15(void) { return HZ_FAILED; }
int hzUnsupported16(void) { return HZ_FAILED; }
int hzUnsupported32(void) { return HZ_FAILED; }
int hzUnsupported33(void) { return HZ_FAILED; }
#ifdef _KERNEL_MODE
int hzUnsupported43(void) { return HZ_FAILED; }
#endif
