// The kernel build of the session library inside CfHyl: its four providers over CfHyl sessions
// and the per-buffer path, the platform hooks it calls, and the function table other kernel
// drivers obtain with IOCTL_CF_HYL_GET_API_TABLE.
#include "cfhyl.h"

namespace {

// Every failed request leaves a class word in the destination length, so that the library
// never reads the capacity it handed in as one.
ULONG CfFailureWord(ULONG_PTR Information)
{
    // A value with nothing above its low 28 bits has no class, so it is replaced: 0 or 0x1000
    // becomes 0x20000000, while 0x4000000D passes through unchanged.
    return (Information & ~(ULONG_PTR)CF_ERROR_DETAIL_MASK) != 0 ? (ULONG)Information : (ULONG)CF_ERROR_FAILED;
}

// One buffer through the per-buffer path in kernel mode.
int CfKernelProcess(void* Context, UCHAR Direction, const void* Source, UINT32* SourceLength, void* Destination,
    UINT32* DestinationLength, UINT64* Crc64, HzBlockMetadata* Metadata)
{
    // The context is the set-up record made by CfKernelOpenAs. It is the one argument checked
    // here; both length pointers are read unconditionally, so a caller must supply them.
    if (Context == NULL) {
        return HZ_BAD_PARAMETER;
    }
    CfSetupBuffer* setup = (CfSetupBuffer*)Context;
    IO_STATUS_BLOCK result = {};
    // The source length goes in by value, so the caller's *SourceLength keeps its value. The
    // outcome comes back in the status block: on success Information is the produced length, on
    // failure it may hold a class word.
    CfProcessBuffer(KernelMode, Direction, setup->sessionIndex, (PVOID)Source, *SourceLength, Destination,
        *DestinationLength, &result, (PULONG64)Crc64, Metadata);
    if (!NT_SUCCESS(result.Status)) {
        *DestinationLength = CfFailureWord(result.Information);
        // The return value is the same for every failure; the cause survives only in the class
        // word just stored in the destination length.
        return HZ_FAILED;
    }
    *DestinationLength = (UINT32)result.Information;
    return HZ_OK;
}

// Direction 1 compresses and 0 decompresses. The wrappers differ only in that flag and in which of
// the CRC and metadata pointers they pass on.
int CfKernelCompress(void* Context, const void* Source, UINT32* SourceLength, void* Destination,
    UINT32* DestinationLength)
{
    return CfKernelProcess(Context, 1, Source, SourceLength, Destination, DestinationLength, NULL, NULL);
}

int CfKernelDecompress(void* Context, const void* Source, UINT32* SourceLength, void* Destination,
    UINT32* DestinationLength)
{
    return CfKernelProcess(Context, 0, Source, SourceLength, Destination, DestinationLength, NULL, NULL);
}

int CfKernelCompressCrc64(void* Context, const void* Source, UINT32* SourceLength, void* Destination,
    UINT32* DestinationLength, UINT64* Crc64)
{
    return CfKernelProcess(Context, 1, Source, SourceLength, Destination, DestinationLength, Crc64, NULL);
}

int CfKernelDecompressCrc64(void* Context, const void* Source, UINT32* SourceLength, void* Destination,
    UINT32* DestinationLength, UINT64* Crc64)
{
    return CfKernelProcess(Context, 0, Source, SourceLength, Destination, DestinationLength, Crc64, NULL);
}

int CfKernelCompressMeta(void* Context, const void* Source, UINT32* SourceLength, void* Destination,
    UINT32* DestinationLength, HzBlockMetadata* Metadata)
{
    return CfKernelProcess(Context, 1, Source, SourceLength, Destination, DestinationLength, NULL, Metadata);
}

// The CRC-64 of an LZ4 compression is the host's, over the input, under the session's model.
int CfKernelLz4CompressCrc64(void* Context, const void* Source, UINT32* SourceLength, void* Destination,
    UINT32* DestinationLength, UINT64* Crc64)
{
    int status = CfKernelCompress(Context, Source, SourceLength, Destination, DestinationLength);
    // A failed compression leaves *Crc64 untouched. The CRC starts at 0 and covers all
    // *SourceLength input bytes, since the compression did not change that length.
    if (status == HZ_OK && Crc64 != NULL) {
        CfSetupBuffer* setup = (CfSetupBuffer*)Context;
        *Crc64 = crc64Update(0, (const UINT8*)Source, *SourceLength, &setup->params.crc64);
    }
    return status;
}

// The context holds the set-up record of the session; a failed open leaves nothing behind.
int CfKernelOpenAs(INT SetupCode, const HzInternalParams* Params, void** Context)
{
    if (Params == NULL || Context == NULL) {
        return HZ_BAD_PARAMETER;
    }
    CfSetupBuffer* setup = (CfSetupBuffer*)osAlloc(sizeof(CfSetupBuffer));
    if (setup == NULL) {
        return HZ_FAILED;
    }
    // 256 is one past the last slot, 255, so it marks a record that has claimed no slot. The
    // clean-up after a failed create tests for this same value.
    setup->sessionIndex = CF_SESSION_COUNT;
    setup->CfSetupCode = SetupCode;
    // The record keeps its own copy of the parameters; the LZ4 CRC later reads its model from
    // there, not from the caller's structure.
    RtlCopyMemory(&setup->params, Params, sizeof(HzInternalParams));
    *Context = setup;
    INT result = CfSessionCreate(setup);
    // Any non-negative result counts as an open session and is returned as it is, with the record
    // left in *Context for CfKernelClose to free.
    if (result >= 0) {
        return result;
    }
    // A record left in a claimed slot by a failed build goes with the open.
    if (setup->sessionIndex != CF_SESSION_COUNT) {
        // The slot index is read from the record, so the discard has to come before the record is
        // freed.
        CfSessionDiscard((ULONG)setup->sessionIndex);
    }
    osFree(setup);
    *Context = NULL;
    return result;
}

// Indexed by dataFormat, so the order matters: 0 gives deflate blocks, 1 gzip, 2 gzip with extra
// field, 3 raw deflate.
const INT CfDataFormatSetupCodes[] = {CF_SETUP_DEFLATE_BLOCKS, CF_SETUP_GZIP, CF_SETUP_GZIP_EXTRA, CF_SETUP_RAW_DEFLATE};

int CfKernelOpen(const HzInternalParams* Params, void** Context)
{
    // Params is tested before its dataFormat is read. Formats 0 to 3 pass; 4 is already past the
    // table and is refused.
    if (Params == NULL || Params->dataFormat >= ARRAYSIZE(CfDataFormatSetupCodes)) {
        return HZ_BAD_PARAMETER;
    }
    return CfKernelOpenAs(CfDataFormatSetupCodes[Params->dataFormat], Params, Context);
}

// This open and the two LZ4 ones below use a fixed set-up code and do not look at dataFormat;
// CfKernelOpenAs does their NULL checks.
int CfKernelZlibOpen(const HzInternalParams* Params, void** Context)
{
    return CfKernelOpenAs(CF_SETUP_ZLIB, Params, Context);
}

int CfKernelLz4Open(const HzInternalParams* Params, void** Context)
{
    return CfKernelOpenAs(CF_SETUP_LZ4_FRAME, Params, Context);
}

int CfKernelLz4sOpen(const HzInternalParams* Params, void** Context)
{
    return CfKernelOpenAs(CF_SETUP_LZ4S, Params, Context);
}

int CfKernelClose(void* Context)
{
    if (Context == NULL) {
        return HZ_BAD_PARAMETER;
    }
    // The destroy reads the record, so the free follows it. The record is freed whatever the
    // result, so the context must not be used or closed again even after an error.
    INT result = CfSessionDestroy((const CfSetupBuffer*)Context);
    osFree(Context);
    return result;
}

// NULL marks an operation a provider does not offer: hyllz4s cannot decompress, and only hyllz4
// takes block metadata. hyllz4 also computes its compression CRC on the host.
CfProvider CfKernelProviders[] = {
    {"hyl", CfKernelOpen, CfKernelClose, CfKernelCompress, CfKernelDecompress, CfKernelCompressCrc64,
        CfKernelDecompressCrc64, NULL},
    {"hylzlib", CfKernelZlibOpen, CfKernelClose, CfKernelCompress, CfKernelDecompress, CfKernelCompressCrc64,
        CfKernelDecompressCrc64, NULL},
    {"hyllz4", CfKernelLz4Open, CfKernelClose, CfKernelCompress, CfKernelDecompress, CfKernelLz4CompressCrc64,
        CfKernelDecompressCrc64, CfKernelCompressMeta},
    {"hyllz4s", CfKernelLz4sOpen, CfKernelClose, CfKernelCompress, NULL, CfKernelCompressCrc64, NULL, NULL},
};

} // namespace

int CfRegisterKernelProviders(void)
{
    // Iterating by reference hands over the address of the static table entry; a loop copy would
    // give a stack address. Unregistering passes the same addresses.
    for (CfProvider& provider : CfKernelProviders) {
        cfRegisterProvider(&provider);
    }
    return HZ_OK;
}

int CfUnregisterKernelProviders(void)
{
    for (CfProvider& provider : CfKernelProviders) {
        cfUnregisterProvider(&provider);
    }
    return HZ_OK;
}

// No software provider or component exists in the kernel.
int CfKernelCheckSoftware(void)
{
    return HZ_SOFTWARE_ABSENT;
}

// The version outputs are left unwritten here and in the LZ4 query below.
int CfKernelUlxlVersion(UINT32*, UINT32*)
{
    return HZ_SOFTWARE_ABSENT;
}

int CfKernelLz4Version(UINT32*, UINT32*, UINT32*)
{
    return HZ_SOFTWARE_ABSENT;
}

// Tells three situations apart: information filled in, driver present without an instance, and
// driver not reachable. Only the no-instance result leads on to the device probe; other failures
// end as HZ_FAILED.
int CfQueryDriverPresence(CfDriverInfo* Info)
{
    PAGED_CODE();

    if (Info == NULL) {
        return HZ_FAILED;
    }
    INT result = CfFillDriverInfo(Info);
    if (result == 0) {
        return HZ_OK;
    }
    if (result != CF_INFO_NO_INSTANCE) {
        return HZ_FAILED;
    }
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, CF_HYL_DEVICE_NAME);
    PFILE_OBJECT file = NULL;
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device);
    if (file != NULL) {
        // The lookup returns a referenced file object, which must be dropped or the device stays
        // held. The device pointer has no reference of its own, so afterwards it is only compared
        // with NULL.
        ObDereferenceObject(file);
    }
    return NT_SUCCESS(status) && device != NULL ? HZ_NO_ACCEL_INSTANCES : HZ_UNAVAILABLE;
}

// The entries have different signatures, so each is cast to one common pointer type; a caller must
// cast it back to the real signature before calling.
#define HZ_API_ENTRY(Function) reinterpret_cast<HzApiEntry>(Function)

// Clients find a function by its position, so entries must not be moved or removed. The
// hzUnsupported names carry their own index, such as 3, 13 and 43, and keep those places filled.
extern "C" const HzApiEntry hzApiTable[HZ_API_TABLE_ENTRIES] = {
    HZ_API_ENTRY(hzInitSession),
    HZ_API_ENTRY(hzSetupSession),
    HZ_API_ENTRY(hzCompress),
    HZ_API_ENTRY(hzUnsupported3),
    HZ_API_ENTRY(hzDecompress),
    HZ_API_ENTRY(hzEndSession),
    HZ_API_ENTRY(hzReleaseSession),
    HZ_API_ENTRY(hzQueryStatus),
    HZ_API_ENTRY(hzCompressBound),
    HZ_API_ENTRY(hzSetDefaultParams),
    HZ_API_ENTRY(hzGetDefaultParams),
    HZ_API_ENTRY(hzAllocBuffer),
    HZ_API_ENTRY(hzFreeBuffer),
    HZ_API_ENTRY(hzUnsupported13),
    HZ_API_ENTRY(hzUnsupported14),
    HZ_API_ENTRY(hzUnsupported15),
    HZ_API_ENTRY(hzUnsupported16),
    HZ_API_ENTRY(hzGetComponentVersions),
    HZ_API_ENTRY(hzGetComponentCount),
    HZ_API_ENTRY(hzSetupDeflateExtSession),
    HZ_API_ENTRY(hzSetupLz4Session),
    HZ_API_ENTRY(hzSetupLz4sSession),
    HZ_API_ENTRY(hzSetDefaultDeflateExtParams),
    HZ_API_ENTRY(hzSetDefaultLz4Params),
    HZ_API_ENTRY(hzSetDefaultLz4sParams),
    HZ_API_ENTRY(hzGetDefaultDeflateExtParams),
    HZ_API_ENTRY(hzGetDefaultLz4Params),
    HZ_API_ENTRY(hzGetDefaultLz4sParams),
    HZ_API_ENTRY(hzCompressExt),
    HZ_API_ENTRY(hzDecompressExt),
    HZ_API_ENTRY(hzCompressCrc64),
    HZ_API_ENTRY(hzCompressCrc64Ext),
    HZ_API_ENTRY(hzUnsupported32),
    HZ_API_ENTRY(hzUnsupported33),
    HZ_API_ENTRY(hzDecompressCrc64),
    HZ_API_ENTRY(hzDecompressCrc64Ext),
    HZ_API_ENTRY(hzGetSessionCrc64Config),
    HZ_API_ENTRY(hzSetSessionCrc64Config),
    HZ_API_ENTRY(hzAllocBlockMetadata),
    HZ_API_ENTRY(hzFreeBlockMetadata),
    HZ_API_ENTRY(hzGetBlockMetadata),
    HZ_API_ENTRY(hzSetBlockMetadata),
    HZ_API_ENTRY(hzCompressWithMetadata),
    HZ_API_ENTRY(hzUnsupported43),
};
