// The session library's user-mode platform hooks and the five hardware providers, which carry
// sessions and buffers to CfHyl through its control device. One overlapped handle serves every
// session and thread of the process; each request has its own event and OVERLAPPED record.
#include "providers.h"

#include <cfprotocol.h>

#include <cstring>

namespace {

// Opened by cfInit and closed by cfShutdown. INVALID_HANDLE_VALUE means not open, which is how
// both tell whether there is anything to open or close.
HANDLE cfDeviceHandle = INVALID_HANDLE_VALUE;
// Starts as absent, so until cfInit has opened the device, setups and most data requests are
// turned away without a call to the system.
INT8 cfDeviceStatus = HZ_HW_ABSENT;
// HZ_FAILED stands for both "not checked yet" and "failed last time", so cfCheckSoftware tries
// again after a failure.
int softwareCheck = HZ_FAILED;

// How this thread's last device request failed, until it is taken.
thread_local CfRequestFailure lastFailure;

// Must stay a power of two: cfHwMsZipCompress uses the value less one as a bit mask.
const UINT32 msZipBlock = 0x8000;
const UINT32 setupRefusedNoInstance = CF_ERROR_NO_INSTANCE;
const UINT32 setupRefusedHwAbsent = CF_ERROR_HW_ABSENT;

// The caller owns the handle and gets INVALID_HANDLE_VALUE on failure. Because it is opened
// overlapped, requests of several threads can be outstanding at once, and each one must bring an
// OVERLAPPED record.
HANDLE openControlDevice()
{
    return CreateFileW(CF_HYL_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
}

// Sends a request; TRUE when the device took it (done or pending), else FALSE with the error.
BOOL issueRequest(HANDLE device, HANDLE event, ULONG code, void* input, DWORD inputLength, void* output,
    DWORD outputLength, OVERLAPPED* overlapped, DWORD* transferred)
{
    *overlapped = OVERLAPPED{};
    // The wait must be on this request's own event. The handle is shared, so its state says
    // nothing about which thread's request has ended.
    overlapped->hEvent = event;
    // A pending request still uses the record, the event and the buffers, so the caller must keep
    // them alive until GetOverlappedResult has waited for the end.
    return DeviceIoControl(device, code, input, inputLength, output, outputLength, transferred, overlapped)
        || GetLastError() == ERROR_IO_PENDING;
}

// A request waited for to its end: TRUE on success, else FALSE with the last error.
BOOL sendRequest(HANDLE device, HANDLE event, ULONG code, void* input, DWORD inputLength, void* output,
    DWORD outputLength, OVERLAPPED* overlapped, DWORD* transferred)
{
    // The wait is skipped when the device did not take the request, as there is then nothing to
    // wait for and the error of DeviceIoControl must stay the last error.
    return issueRequest(device, event, code, input, inputLength, output, outputLength, overlapped, transferred)
        && GetOverlappedResult(device, overlapped, transferred, TRUE);
}

// The session travels in the control code itself, which leaves the input and output buffers of a
// data request free for data and descriptors.
ULONG sessionCode(ULONG code, const CfSetupBuffer* context)
{
    return CfHylCodeForSession(code, (ULONG)context->sessionIndex);
}

// How a data request reports a failure, and what it does while the service works.
enum RequestKind { RESULT_CODE, SYSTEM_ERROR, HOST_CRC64 };

// The shared pattern of the data operations after the device check: the produced length, or
// the service's result word with -5 for its time-out and -2 for anything else (the system's
// error code for SYSTEM_ERROR). HOST_CRC64 computes the input's CRC-64 into *crc64 while the
// request runs.
int dataRequest(const CfSetupBuffer* context, ULONG code, const void* input, DWORD inputLength, void* output,
    DWORD outputLength, UINT32* destinationLength, RequestKind kind, UINT64* crc64)
{
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (event == NULL) {
        // Nothing has been sent yet: *destinationLength keeps the caller's value and lastFailure
        // is not touched.
        return kind == SYSTEM_ERROR ? (int)GetLastError() : HZ_FAILED;
    }
    OVERLAPPED overlapped;
    DWORD transferred = 0;
    UINT64 crc = 0;
    BOOL done = issueRequest(cfDeviceHandle, event, sessionCode(code, context), (void*)input, inputLength, output,
        outputLength, &overlapped, &transferred);
    // This must stand between the issue and the wait, so that the processor works on the checksum
    // while the request runs. The result stays in a local variable until the request is known to
    // have succeeded.
    if (done && kind == HOST_CRC64) {
        crc = crc64Update(0, (const UINT8*)input, inputLength, (HzCrc64Block*)&context->params.crc64);
    }
    done = done && GetOverlappedResult(cfDeviceHandle, &overlapped, &transferred, TRUE);
    int status = HZ_OK;
    if (done) {
        *destinationLength = transferred;
        if (kind == HOST_CRC64 && crc64 != NULL) {
            *crc64 = crc;
        }
    } else {
        // The error is read before any other system call can replace it. InternalHigh carries the
        // service's result word here; issueRequest cleared the record, so it is zero if nothing
        // was filled in.
        lastFailure = {GetLastError(), (UINT32)overlapped.InternalHigh};
        if (kind == SYSTEM_ERROR) {
            status = (int)lastFailure.error;
            *destinationLength = 0;
        } else {
            // On this path *destinationLength receives the result word and not a length, so a
            // caller must look at the status before using it. A time-out, for example, gives
            // HZ_TIMEOUT with the word beside it.
            status = lastFailure.error == ERROR_SEM_TIMEOUT ? HZ_TIMEOUT : HZ_FAILED;
            *destinationLength = lastFailure.word;
        }
    }
    // Closed only after the request has ended or was never taken, and after the error was read,
    // since the system may signal the event until then.
    CloseHandle(event);
    return status;
}

// The source as input, the descriptor of the destination (and of the CRC-64 the service writes
// when ServiceCrc64 is set) as output.
int bufferRequest(void* context, ULONG code, const void* source, const UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* serviceCrc64, RequestKind kind = RESULT_CODE, UINT64* crc64 = NULL)
{
    // MS-ZIP compression sends whatever the device's state.
    if (kind != SYSTEM_ERROR && cfDeviceStatus == HZ_HW_ABSENT) {
        return HZ_FAILED;
    }
    // Addresses are widened to 64 bits, so the fields have the same size in 32-bit and 64-bit
    // processes. The descriptor can live on the stack because dataRequest does not return before
    // the request has ended.
    CfBufferDescriptor descriptor = {(UINT64)(ULONG_PTR)destination, (UINT64)(ULONG_PTR)destinationLength,
        (UINT64)(ULONG_PTR)serviceCrc64};
    return dataRequest((const CfSetupBuffer*)context, code, source, *sourceLength, &descriptor, sizeof(descriptor),
        destinationLength, kind, crc64);
}

// Decides who owns the context. With HZ_OK, HZ_NO_INSTANCE and HZ_HW_ABSENT the caller gets a
// context and must pass it to cfHwTeardown. With HZ_FAILED it is freed and *context is NULL; with
// HZ_NO_MEMORY *context is not written.
int cfHwSetup(const HzInternalParams* params, INT32 code, void** context)
{
    CfSetupBuffer* setup = (CfSetupBuffer*)osAlloc(sizeof(CfSetupBuffer));
    if (setup == NULL) {
        return HZ_NO_MEMORY;
    }
    setup->CfSetupCode = code;
    osCopyBounded(&setup->params, sizeof(setup->params), params, sizeof(*params));
    // Marks the context as having no session in the service, so that cfHwTeardown sends no request
    // for it. It is replaced only when the setup succeeds.
    setup->sessionIndex = CF_NO_SESSION;
    *context = setup;
    if (cfDeviceStatus == HZ_HW_ABSENT) {
        return HZ_HW_ABSENT;
    }
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (event == NULL) {
        osFree(setup);
        *context = NULL;
        return HZ_FAILED;
    }
    // One word with two meanings: the session index when the request succeeds, a refusal code when
    // it fails. It starts at zero so that a failure without a reply is not read from uninitialized
    // memory.
    UINT32 reply = 0;
    OVERLAPPED overlapped;
    DWORD transferred = 0;
    BOOL done = sendRequest(cfDeviceHandle, event, IOCTL_CF_HYL_SETUP, setup, sizeof(*setup), &reply,
        sizeof(reply), &overlapped, &transferred);
    CloseHandle(event);
    if (done) {
        setup->sessionIndex = (INT32)reply;
        return HZ_OK;
    }
    // Both refusals keep the context, still marked CF_NO_SESSION, where any other failure frees
    // it.
    if (reply == setupRefusedNoInstance) {
        return HZ_NO_INSTANCE;
    }
    if (reply == setupRefusedHwAbsent) {
        return HZ_HW_ABSENT;
    }
    osFree(setup);
    *context = NULL;
    return HZ_FAILED;
}

int cfHwOpen(const HzInternalParams* params, void** context)
{
    // Indexed by dataFormat, so the order matters: 0 gives CF_SETUP_DEFLATE_BLOCKS and 3 gives
    // CF_SETUP_RAW_DEFLATE. A value of 4 is refused below before a context exists.
    static const INT32 codeByFormat[] = {CF_SETUP_DEFLATE_BLOCKS, CF_SETUP_GZIP, CF_SETUP_GZIP_EXTRA,
        CF_SETUP_RAW_DEFLATE};
    if (params->dataFormat >= sizeof(codeByFormat) / sizeof(codeByFormat[0])) {
        return HZ_BAD_PARAMETER;
    }
    return cfHwSetup(params, codeByFormat[params->dataFormat], context);
}

int cfHwZlibOpen(const HzInternalParams* params, void** context)
{
    return cfHwSetup(params, CF_SETUP_ZLIB, context);
}

// The session keeps 32 KB buffers: MS-ZIP blocks are 32 KB.
int cfHwMsZipOpen(const HzInternalParams* params, void** context)
{
    ((HzInternalParams*)params)->hwBufferSize = msZipBlock;
    // The buffer size has to be set before this call, because cfHwSetup copies the parameters into
    // the context and sends that copy.
    return cfHwSetup(params, CF_SETUP_MSZIP, context);
}

int cfHwLz4Open(const HzInternalParams* params, void** context)
{
    return cfHwSetup(params, CF_SETUP_LZ4_FRAME, context);
}

int cfHwLz4sOpen(const HzInternalParams* params, void** context)
{
    return cfHwSetup(params, CF_SETUP_LZ4S, context);
}

// The context is freed whatever the request's outcome, so a failed teardown cannot be repeated
// with it. The result is HZ_OK or the system's error code.
int cfHwTeardown(void* context)
{
    CfSetupBuffer* setup = (CfSetupBuffer*)context;
    int status = HZ_OK;
    if (cfDeviceStatus != HZ_HW_ABSENT && setup->sessionIndex != CF_NO_SESSION) {
        HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
        OVERLAPPED overlapped;
        DWORD transferred = 0;
        if (event == NULL
            || !sendRequest(cfDeviceHandle, event, sessionCode(IOCTL_CF_HYL_TEARDOWN, setup), setup,
                sizeof(*setup), NULL, 0, &overlapped, &transferred)) {
            // Read before CloseHandle below, which could change the last error.
            status = (int)GetLastError();
        }
        if (event != NULL) {
            CloseHandle(event);
        }
    }
    // The software provider's handle is kept as an integer in the context's own copy of the
    // parameters, with 0 for none. It has to be closed before the context that holds it is freed.
    if (setup->params.swProvider != 0) {
        cfCloseProvider((CfProviderHandle*)(ULONG_PTR)setup->params.swProvider);
    }
    osFree(setup);
    return status;
}

int cfHwCompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength)
{
    return bufferRequest(context, IOCTL_CF_HYL_COMPRESS_BUFFER, source, sourceLength, destination,
        destinationLength, NULL);
}

int cfHwDecompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength)
{
    return bufferRequest(context, IOCTL_CF_HYL_DECOMPRESS_BUFFER, source, sourceLength, destination,
        destinationLength, NULL);
}

int cfHwCompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64)
{
    return bufferRequest(context, IOCTL_CF_HYL_COMPRESS_CRC64_BUFFER, source, sourceLength, destination,
        destinationLength, crc64);
}

int cfHwDecompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64)
{
    return bufferRequest(context, IOCTL_CF_HYL_DECOMPRESS_CRC64_BUFFER, source, sourceLength, destination,
        destinationLength, crc64);
}

// The CRC-64 of the input is computed here while the service compresses it.
int cfHwLz4CompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64)
{
    return bufferRequest(context, IOCTL_CF_HYL_COMPRESS_CRC64_BUFFER, source, sourceLength, destination,
        destinationLength, NULL, HOST_CRC64, crc64);
}

// The roles are turned round compared with bufferRequest: the descriptor, naming source and
// metadata, is the input, and the destination itself is the output buffer. *destinationLength is
// therefore read as the capacity before dataRequest overwrites it with the produced length.
int cfHwLz4CompressMeta(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, HzBlockMetadata* metadata)
{
    if (cfDeviceStatus == HZ_HW_ABSENT) {
        return HZ_FAILED;
    }
    CfBufferDescriptor descriptor = {(UINT64)(ULONG_PTR)source, (UINT64)(ULONG_PTR)sourceLength,
        (UINT64)(ULONG_PTR)metadata};
    return dataRequest((const CfSetupBuffer*)context, IOCTL_CF_HYL_COMPRESS_META_BUFFER, &descriptor,
        sizeof(descriptor), destination, *destinationLength, destinationLength, RESULT_CODE, NULL);
}

// Only whole 32 KB blocks are sent, whatever the device's state; failures are the system's
// error codes.
int cfHwMsZipCompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength)
{
    HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (event == NULL) {
        return (int)GetLastError();
    }
    CloseHandle(event);
    // The mask keeps the remainder of a division by 32 KB: 0x18000 leaves 0 and passes, 0x18001
    // leaves 1 and is refused. A length of zero passes too.
    if ((*sourceLength & (msZipBlock - 1)) != 0) {
        return HZ_FAILED;
    }
    return bufferRequest(context, IOCTL_CF_HYL_COMPRESS_BUFFER, source, sourceLength, destination,
        destinationLength, NULL, SYSTEM_ERROR);
}

// NULL marks an operation the provider does not have, such as decompression for hyllz4s. The rows
// must keep the order of the enum below, and the table must outlive the registrations, which are
// made with pointers into it.
CfProvider cfProviders[] = {
    {"hyl", cfHwOpen, cfHwTeardown, cfHwCompress, cfHwDecompress, cfHwCompressCrc64, cfHwDecompressCrc64, NULL},
    {"hylms", cfHwMsZipOpen, cfHwTeardown, cfHwMsZipCompress, cfHwDecompress, NULL, NULL, NULL},
    {"hylzlib", cfHwZlibOpen, cfHwTeardown, cfHwCompress, cfHwDecompress, cfHwCompressCrc64, cfHwDecompressCrc64,
        NULL},
    {"hyllz4", cfHwLz4Open, cfHwTeardown, cfHwCompress, cfHwDecompress, cfHwLz4CompressCrc64, cfHwDecompressCrc64,
        cfHwLz4CompressMeta},
    {"hyllz4s", cfHwLz4sOpen, cfHwTeardown, cfHwCompress, NULL, cfHwCompressCrc64, NULL, NULL},
    {"ogzip", ogzipOpen, ogzipClose, ogzipCompress, ogzipDecompress, ogzipCompressCrc64, ogzipDecompressCrc64,
        NULL},
    {"swlz4", swlz4Open, swlz4Close, swlz4Compress, swlz4Decompress, swlz4CompressCrc64, swlz4DecompressCrc64,
        NULL},
};
enum { HYL, HYLMS, HYLZLIB, HYLLZ4, HYLLZ4S, OGZIP, SWLZ4 };
// Names each row once; a provider added to the table needs an entry here as well, or cfShutdown
// leaves it registered.
const int unregisterOrder[] = {HYLMS, HYL, HYLZLIB, OGZIP, HYLLZ4, HYLLZ4S, SWLZ4};

// Opens a software provider once to see that it works, and frees what it opened.
bool softwareOpens(CfProviderOpen open, const HzInternalParams* params)
{
    void* context = NULL;
    if (open(params, &context) != HZ_OK) {
        return false;
    }
    osFree(context);
    return true;
}

}

// Registers the providers even when the device is absent: the software ones do not need it, and
// the hardware ones then answer an open with HZ_HW_ABSENT. A later call keeps an open handle and
// retries a failed open.
int cfInit()
{
    if (cfDeviceHandle == INVALID_HANDLE_VALUE) {
        cfDeviceHandle = openControlDevice();
    }
    cfDeviceStatus = cfDeviceHandle != INVALID_HANDLE_VALUE ? HZ_OK : HZ_HW_ABSENT;
    for (CfProvider& provider : cfProviders) {
        cfRegisterProvider(&provider);
    }
    return cfDeviceStatus;
}

// Sessions should be torn down before this, as their teardown requests go through the handle
// closed here.
int cfShutdown()
{
    for (int index : unregisterOrder) {
        cfUnregisterProvider(&cfProviders[index]);
    }
    if (cfDeviceHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(cfDeviceHandle);
        cfDeviceHandle = INVALID_HANDLE_VALUE;
    }
    return HZ_OK;
}

// A check that passed once holds for the life of the process.
int cfCheckSoftware()
{
    if (softwareCheck != HZ_FAILED) {
        return HZ_OK;
    }
    static const HzInternalParams zeroed = {};
    // The second provider is not tried when the first fails; both must open for the check to pass.
    if (!softwareOpens(ogzipOpen, &zeroed) || !softwareOpens(swlz4Open, &zeroed)) {
        softwareCheck = HZ_FAILED;
        return HZ_SOFTWARE_ABSENT;
    }
    softwareCheck = HZ_OK;
    return HZ_OK;
}

// Has to be called on the thread that made the request. Only dataRequest fills the record and a
// success does not clear it, so what is taken may belong to an earlier request than the last.
CfRequestFailure cfTakeRequestFailure(void)
{
    CfRequestFailure failure = lastFailure;
    lastFailure = {};
    return failure;
}

int cfGetUlxlVersion(UINT32* major, UINT32* minor)
{
    return ulxlImageVersion(major, minor);
}

int cfGetLz4Version(UINT32* major, UINT32* minor, UINT32* patch)
{
    return swlz4Version(major, minor, patch);
}

// Uses a handle of its own, so it works without cfInit. HZ_UNAVAILABLE means the device did not
// open, HZ_FAILED that the request failed.
int cfQueryDriverInfo(CfDriverInfo* info)
{
    const size_t algorithmBytes = sizeof(info->algorithms);
    CfDriverInfo reply = {};
    // Without a reply the major and minor versions stay all ones, while patch and build stay zero.
    reply.versionMajor = 0xFFFFFFFFU;
    reply.versionMinor = 0xFFFFFFFFU;
    UINT16 query = 1;
    int status = HZ_UNAVAILABLE;
    HANDLE device = openControlDevice();
    if (device != INVALID_HANDLE_VALUE) {
        status = HZ_FAILED;
        HANDLE event = CreateEventW(NULL, TRUE, FALSE, NULL);
        OVERLAPPED overlapped;
        DWORD transferred = 0;
        if (event != NULL && sendRequest(device, event, IOCTL_CF_HYL_SETUP, &query, sizeof(query), &reply,
                sizeof(reply), &overlapped, &transferred)) {
            // The length is bounded because the text may fill the array without a terminator. Only
            // the characters are copied, so the caller must have zeroed info->algorithms for the
            // text to end properly.
            size_t length = strnlen((const char*)reply.algorithms, algorithmBytes);
            std::memcpy(info->algorithms, reply.algorithms, length);
            status = HZ_OK;
        }
        if (event != NULL) {
            CloseHandle(event);
        }
        CloseHandle(device);
    }
    info->versionMajor = reply.versionMajor;
    info->versionMinor = reply.versionMinor;
    info->versionPatch = reply.versionPatch;
    info->versionBuild = reply.versionBuild;
    // The driver's own report of no instances takes precedence over HZ_OK from a request that
    // succeeded.
    return reply.driverStatus == HZ_NO_ACCEL_INSTANCES ? HZ_NO_ACCEL_INSTANCES : status;
}
