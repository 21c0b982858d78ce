// Compression session library: the hz* session API, the provider registry, the CRC-64
// engine, and the records it shares with the kernel service and the providers.
// One source, two builds: user mode (Duskpress) and kernel mode (_KERNEL_MODE, CfHyl).
#pragma once

#ifdef _KERNEL_MODE
#include <ntddk.h>
#else
#include <windows.h>
#endif

extern "C" {

// Status codes of every hz* and cf* entry point.
#define HZ_OK 0
#define HZ_ALREADY 1
#define HZ_BAD_PARAMETER (-1)
#define HZ_FAILED (-2)
#define HZ_BUFFER_ERROR (-3)
#define HZ_DATA_ERROR (-4)
#define HZ_TIMEOUT (-5)
#define HZ_HW_ABSENT 11
#define HZ_NO_INSTANCE 13
#define HZ_NO_MEMORY 14
#define HZ_UNAVAILABLE (-101)
#define HZ_NO_ACCEL_INSTANCES (-103)
#define HZ_INIT_NO_MEMORY (-104)
#define HZ_SOFTWARE_ABSENT (-105)
#define HZ_METADATA_TOO_SHORT (-118)
#define HZ_METADATA_INDEX (-119)
#define HZ_NOT_LZ4 (-200)

// hzInitSession flags.
#define HZ_INIT_HARDWARE 0
#define HZ_INIT_HARDWARE_SOFTWARE_BACKUP 1
#define HZ_INIT_SOFTWARE_ONLY 2

// Algorithm codes.
#define HZ_ALGORITHM_DEFLATE 8
#define HZ_ALGORITHM_LZ4 '4'
#define HZ_ALGORITHM_LZ4S 's'
#define HZ_ALGORITHM_ZLIB 'Z'
#define HZ_ALGORITHM_MSZIP 'Q'
#define HZ_ALGORITHM_SW_DEFLATE 'I'
#define HZ_ALGORITHM_SW_LZ4 'L'
#define HZ_ALGORITHM_XPRESS 'X'

// Result flags of the data calls.
#define HZ_RESULT_SOFTWARE 0x10ULL
#define HZ_RESULT_HW_TIMEOUT 0x100ULL

// Pool tag of every kernel-build allocation ("GTFC" in memory).
#define HZ_POOL_TAG 0x43465447UL

struct HzSessionInternal;

// The caller's description of the blocks of an LZ4 stream: this header, then blockCount
// entries, one per block in stream order.
typedef struct HzBlockMetadata {
    UINT32 version;
    UINT32 bufferSize; // the longest payload a block keeps compressed
    UINT32 blockSize;
    UINT32 reserved;
    UINT64 blockCount;
    UINT64 blocksRecorded;
} HzBlockMetadata;
static_assert(sizeof(HzBlockMetadata) == 32);
static_assert(offsetof(HzBlockMetadata, bufferSize) == 4 && offsetof(HzBlockMetadata, blockCount) == 16
    && offsetof(HzBlockMetadata, blocksRecorded) == 24);

typedef struct HzBlockMetadataEntry {
    UINT32 compressed; // 1 unless the block is stored
    UINT32 previousSize;
    UINT32 compressedSize; // the payload's length in the stream
    UINT32 checksum;
} HzBlockMetadataEntry;
static_assert(sizeof(HzBlockMetadataEntry) == 16 && offsetof(HzBlockMetadataEntry, checksum) == 12);

inline HzBlockMetadataEntry* hzBlockMetadataEntries(HzBlockMetadata* list)
{
    return (HzBlockMetadataEntry*)(list + 1);
}

// The caller's session record; kernel clients pass it through the function table.
typedef struct HzSession {
    INT32 hwStatus;
    UINT32 reserved0;
    HzSessionInternal* internal;
    UINT64 reserved1;
} HzSession;
static_assert(sizeof(HzSession) == 24);
static_assert(offsetof(HzSession, hwStatus) == 0 && offsetof(HzSession, internal) == 8
    && offsetof(HzSession, reserved1) == 16);

typedef struct HzParams {
    UINT32 huffmanHeader;
    UINT32 direction;
    UINT32 dataFormat;
    UINT32 level;
    UINT8 algorithm;
    UINT8 padding0[3];
    UINT32 maxJobs;
    UINT8 swFallback;
    UINT8 padding1[3];
    UINT32 hwBufferSize;
    UINT32 auxBufferSize;
    UINT32 inputSizeThreshold;
    UINT32 auxCount;
    UINT32 auxValue;
} HzParams;
static_assert(sizeof(HzParams) == 48);
static_assert(offsetof(HzParams, level) == 12 && offsetof(HzParams, algorithm) == 16
    && offsetof(HzParams, maxJobs) == 20 && offsetof(HzParams, swFallback) == 24
    && offsetof(HzParams, hwBufferSize) == 28 && offsetof(HzParams, auxBufferSize) == 32
    && offsetof(HzParams, inputSizeThreshold) == 36 && offsetof(HzParams, auxCount) == 40
    && offsetof(HzParams, auxValue) == 44);

// The block that opens every per-algorithm parameter record.
typedef struct HzCommonParams {
    UINT32 direction;
    UINT32 level;
    UINT8 algorithm;
    UINT8 padding0[3];
    UINT32 maxJobs;
    UINT8 swFallback;
    UINT8 padding1[3];
    UINT32 hwBufferSize;
    UINT32 auxBufferSize;
    UINT32 inputSizeThreshold;
    UINT32 auxCount;
    UINT32 auxValue;
} HzCommonParams;
static_assert(sizeof(HzCommonParams) == 40);
static_assert(offsetof(HzCommonParams, level) == 4 && offsetof(HzCommonParams, algorithm) == 8
    && offsetof(HzCommonParams, maxJobs) == 12 && offsetof(HzCommonParams, swFallback) == 16
    && offsetof(HzCommonParams, hwBufferSize) == 20 && offsetof(HzCommonParams, auxBufferSize) == 24
    && offsetof(HzCommonParams, inputSizeThreshold) == 28 && offsetof(HzCommonParams, auxCount) == 32
    && offsetof(HzCommonParams, auxValue) == 36);

typedef struct HzDeflateExtParams {
    HzCommonParams common;
    UINT32 reserved0;
    UINT32 reserved1;
    UINT32 huffmanHeader;
    UINT32 dataFormat;
} HzDeflateExtParams;
static_assert(sizeof(HzDeflateExtParams) == 56);
static_assert(offsetof(HzDeflateExtParams, huffmanHeader) == 48
    && offsetof(HzDeflateExtParams, dataFormat) == 52);

typedef struct HzLz4Params {
    HzCommonParams common;
    UINT32 reserved0;
    UINT32 reserved1;
} HzLz4Params;
static_assert(sizeof(HzLz4Params) == 48);

// Post-processing of an LZ4s compression: (context, source, source length, destination,
// destination length, detail).
typedef int (*HzLz4sCallback)(void* context, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength, int* detail);

typedef struct HzLz4sParams {
    HzCommonParams common;
    UINT64 reserved0;
    HzLz4sCallback lz4sCallback;
    void* lz4sCallbackContext;
    UINT32 minMatch;
    UINT32 padding;
} HzLz4sParams;
static_assert(sizeof(HzLz4sParams) == 72);
static_assert(offsetof(HzLz4sParams, lz4sCallback) == 48
    && offsetof(HzLz4sParams, lz4sCallbackContext) == 56 && offsetof(HzLz4sParams, minMatch) == 64);

typedef struct HzCrc64Config {
    UINT64 polynomial;
    UINT64 initial;
    UINT32 reflectIn;
    UINT32 reflectOut;
    UINT64 xorOut;
} HzCrc64Config;
static_assert(sizeof(HzCrc64Config) == 32);
static_assert(offsetof(HzCrc64Config, reflectIn) == 16 && offsetof(HzCrc64Config, reflectOut) == 20
    && offsetof(HzCrc64Config, xorOut) == 24);

// A CRC-64 configuration with its lazily built table and fold constants.
typedef struct HzCrc64Block {
    HzCrc64Config config;
    UINT64 table[256];
    UINT32 tableReady;
    UINT32 padding0;
    UINT32 foldReady;
    UINT32 padding1;
    UINT64 foldK;
    UINT64 foldMu;
    UINT64 foldPoly;
} HzCrc64Block;
static_assert(sizeof(HzCrc64Block) == 2120);
static_assert(offsetof(HzCrc64Block, table) == 32 && offsetof(HzCrc64Block, tableReady) == 2080
    && offsetof(HzCrc64Block, foldReady) == 2088 && offsetof(HzCrc64Block, foldK) == 2096
    && offsetof(HzCrc64Block, foldMu) == 2104 && offsetof(HzCrc64Block, foldPoly) == 2112);

// The library-owned parameters of a set-up session, sent to the service inside CfSetupBuffer.
typedef struct HzInternalParams {
    UINT32 level;
    UINT32 dynamicHuffman;
    UINT32 hwBufferSize;
    UINT32 maxJobs;
    UINT32 direction;
    UINT32 reserved;
    UINT8 swFallback;
    UINT8 padding0[3];
    UINT32 inputSizeThreshold;
    UINT64 swProvider;
    UINT32 dataFormat;
    UINT32 padding1;
    HzCrc64Block crc64;
    UINT8 algorithm;
    UINT8 padding2[3];
    UINT32 lz4sMinMatch;
} HzInternalParams;
static_assert(sizeof(HzInternalParams) == 2176);
static_assert(offsetof(HzInternalParams, dynamicHuffman) == 4
    && offsetof(HzInternalParams, hwBufferSize) == 8 && offsetof(HzInternalParams, maxJobs) == 12
    && offsetof(HzInternalParams, direction) == 16 && offsetof(HzInternalParams, swFallback) == 24
    && offsetof(HzInternalParams, inputSizeThreshold) == 28
    && offsetof(HzInternalParams, swProvider) == 32 && offsetof(HzInternalParams, dataFormat) == 40
    && offsetof(HzInternalParams, crc64) == 48 && offsetof(HzInternalParams, algorithm) == 2168
    && offsetof(HzInternalParams, lz4sMinMatch) == 2172);

// Stream framing of a session, the second word of the set-up record.
typedef enum CfSetupCodeValue {
    CF_SETUP_DEFLATE_BLOCKS = 0,
    CF_SETUP_ZLIB = 1,
    CF_SETUP_MSZIP = 2,
    CF_SETUP_GZIP = 3,
    CF_SETUP_GZIP_EXTRA = 4,
    CF_SETUP_RAW_DEFLATE = 5,
    CF_SETUP_LZ4_FRAME = 6,
    CF_SETUP_LZ4S = 7,
} CfSetupCodeValue;
#define CF_SETUP_CODE_LAST CF_SETUP_LZ4S

// The set-up record: sent to the service, and the start of every provider context.
typedef struct CfSetupBuffer {
    INT32 sessionIndex;
    INT32 CfSetupCode;
    HzInternalParams params;
} CfSetupBuffer;
static_assert(sizeof(CfSetupBuffer) == 2184);
static_assert(offsetof(CfSetupBuffer, CfSetupCode) == 4 && offsetof(CfSetupBuffer, params) == 8
    && offsetof(CfSetupBuffer, params.crc64) == 56 && offsetof(CfSetupBuffer, params.algorithm) == 2176);

// The service's answer to the driver-information query.
typedef struct CfDriverInfo {
    UINT8 algorithms[255];
    UINT8 padding[5];
    UINT32 versionMajor;
    UINT32 versionMinor;
    UINT32 versionPatch;
    UINT32 versionBuild;
    INT32 driverStatus;
} CfDriverInfo;
static_assert(sizeof(CfDriverInfo) == 280);
static_assert(offsetof(CfDriverInfo, versionMajor) == 260 && offsetof(CfDriverInfo, versionBuild) == 272
    && offsetof(CfDriverInfo, driverStatus) == 276);

// A session's status as hzQueryStatus reports it; callers provide at least 530 bytes.
#pragma pack(push, 1)
typedef struct HzStatus {
    UINT16 reserved0;
    UINT8 libraryActive;
    UINT8 reserved1;
    UINT8 sessionSetUp;
    UINT8 unwritten0[3];
    UINT32 reserved2;
    UINT8 reserved3;
    UINT8 unwritten1[3];
    INT32 sessionStatus;
    UINT8 libraryAlgorithms[255];
    UINT8 acceleratorAlgorithms[255];
} HzStatus;
#pragma pack(pop)
static_assert(sizeof(HzStatus) == 530);
static_assert(offsetof(HzStatus, libraryActive) == 2 && offsetof(HzStatus, sessionSetUp) == 4
    && offsetof(HzStatus, reserved2) == 8 && offsetof(HzStatus, reserved3) == 12
    && offsetof(HzStatus, sessionStatus) == 16 && offsetof(HzStatus, libraryAlgorithms) == 20
    && offsetof(HzStatus, acceleratorAlgorithms) == 275);

// Component kinds of the version list.
#define HZ_COMPONENT_DRIVER 1
#define HZ_COMPONENT_LIBRARY 3
#define HZ_COMPONENT_SOFTWARE 4

typedef struct HzComponentVersion {
    UINT32 kind;
    char name[64];
    UINT32 major;
    UINT32 minor;
    UINT32 patch;
    UINT32 build;
    UINT8 reserved[52];
} HzComponentVersion;
static_assert(sizeof(HzComponentVersion) == 136);
static_assert(offsetof(HzComponentVersion, name) == 4 && offsetof(HzComponentVersion, major) == 68
    && offsetof(HzComponentVersion, build) == 80 && offsetof(HzComponentVersion, reserved) == 84);

typedef int (*CfProviderOpen)(const HzInternalParams* params, void** context);
typedef int (*CfProviderClose)(void* context);
typedef int (*CfProviderData)(void* context, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength);
typedef int (*CfProviderDataCrc64)(void* context, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength, UINT64* crc64);
typedef int (*CfProviderCompressMeta)(void* context, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength, HzBlockMetadata* metadata);

// A compression back end: a named record of seven operations, owned by its registrant.
typedef struct CfProvider {
    const char* name;
    CfProviderOpen open;
    CfProviderClose close;
    CfProviderData compress;
    CfProviderData decompress;
    CfProviderDataCrc64 compressCrc64;
    CfProviderDataCrc64 decompressCrc64;
    CfProviderCompressMeta compressMeta;
} CfProvider;
static_assert(sizeof(CfProvider) == 64);
static_assert(offsetof(CfProvider, open) == 8 && offsetof(CfProvider, compress) == 24
    && offsetof(CfProvider, compressMeta) == 56);

// An open provider: the record and the context its open created.
typedef struct CfProviderHandle {
    CfProvider* provider;
    void* context;
} CfProviderHandle;

// Session API.
int hzInitSession(HzSession* session, UINT8 flags);
int hzEndSession(HzSession* session);
int hzReleaseSession(HzSession* session);

// Set-up and the CRC-64 configuration of a set-up session.
int hzSetupSession(HzSession* session, const HzParams* params);
int hzSetupDeflateExtSession(HzSession* session, const HzDeflateExtParams* params);
int hzSetupLz4Session(HzSession* session, const HzLz4Params* params);
int hzSetupLz4sSession(HzSession* session, const HzLz4sParams* params);
int hzSetSessionCrc64Config(HzSession* session, const HzCrc64Config* config);
int hzGetSessionCrc64Config(HzSession* session, HzCrc64Config* config);

// Data calls: the destination length is the capacity on entry and the produced length on
// return; last is ignored; flags receives HZ_RESULT_* bits.
int hzCompress(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, int last);
int hzCompressExt(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, int last, UINT64* flags);
int hzCompressCrc64(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, int last, UINT64* crc64);
int hzCompressCrc64Ext(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, int last, UINT64* crc64, UINT64* flags);
int hzDecompress(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength);
int hzDecompressExt(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* flags);
int hzDecompressCrc64(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64);
int hzDecompressCrc64Ext(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64, UINT64* flags);

// Reserved entry points: they hold their places in the kernel function table.
int hzUnsupported3(void);
int hzUnsupported13(void);
int hzUnsupported14(void);
int hzUnsupported15(void);
int hzUnsupported16(void);
int hzUnsupported32(void);
int hzUnsupported33(void);
#ifdef _KERNEL_MODE
int hzUnsupported43(void);
#endif

// Block-metadata lists of LZ4 compressions.
int hzAllocBlockMetadata(HzBlockMetadata** list, UINT64 dataLength, UINT32 blockSize);
int hzFreeBlockMetadata(HzBlockMetadata* list);
int hzGetBlockMetadata(UINT32 index, const HzBlockMetadata* list, UINT32* previousSize,
    UINT32* compressedSize, UINT32* compressed, UINT32* checksum);
int hzSetBlockMetadata(UINT32 index, HzBlockMetadata* list, const UINT32* previousSize,
    const UINT32* compressedSize, const UINT32* compressed, const UINT32* checksum);
int hzCompressWithMetadata(HzSession* session, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT32 last, UINT64* flags, HzBlockMetadata* list, UINT32 blockSize,
    UINT32 bufferSize);

// Status, component versions, bound and buffers.
int hzQueryStatus(HzSession* session, HzStatus* status);
int hzGetComponentVersions(HzComponentVersion* list, UINT32* count);
int hzGetComponentCount(UINT32* count);
UINT32 hzCompressBound(UINT32 sourceLength, HzSession* session);
void* hzAllocBuffer(UINT64 size, UINT32 unused0, UINT32 unused1);
void hzFreeBuffer(void* buffer);

// Parameters and defaults.
int hzGetDefaultParams(HzParams* params);
int hzGetDefaultDeflateExtParams(HzDeflateExtParams* params);
int hzGetDefaultLz4Params(HzLz4Params* params);
int hzGetDefaultLz4sParams(HzLz4sParams* params);
int hzSetDefaultParams(const HzParams* params);
int hzSetDefaultDeflateExtParams(const HzDeflateExtParams* params);
int hzSetDefaultLz4Params(const HzLz4Params* params);
int hzSetDefaultLz4sParams(const HzLz4sParams* params);

// Provider registry.
int cfRegisterProvider(CfProvider* provider);
int cfUnregisterProvider(CfProvider* provider);
int cfOpenProvider(const char* name, const HzInternalParams* params, CfProviderHandle** handle);
int cfCloseProvider(CfProviderHandle* handle);
int cfCompress(CfProviderHandle* handle, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength, UINT64* crc64);
int cfDecompress(CfProviderHandle* handle, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength, UINT64* crc64);
int cfCompressMeta(CfProviderHandle* handle, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength, HzBlockMetadata* metadata);

// CRC-64 engine. crc64Update folds with carry-less multiplies where the processor has them
// (crc64CanFold), through the table otherwise; crc64UpdateOn takes the path it is given, which
// gives the same CRC.
typedef enum Crc64Path { crc64PathTable = 0, crc64PathFolding = 1 } Crc64Path;
int crc64CanFold(void);
UINT64 crc64UpdateOn(Crc64Path path, UINT64 start, const UINT8* data, UINT32 length, HzCrc64Block* block);
UINT64 crc64Update(UINT64 start, const UINT8* data, UINT32 length, HzCrc64Block* block);
UINT64 crc64CombineMultiplier(int length, HzCrc64Block* block);
UINT64 crc64Combine(UINT64 accumulator, UINT64 blockCrc, UINT64 multiplier, HzCrc64Block* block,
    int finalise);
UINT64 crc64Reflect(UINT64 value);
UINT64 crc64Finalize(UINT64 accumulator, const HzCrc64Block* block);
UINT64 crc64Unfinalize(UINT64 crc, const HzCrc64Block* block);

// The zlib Adler-32 of the data; Update goes on from the Adler-32 of the data before (1 for none).
UINT32 adler32Of(const UINT8* data, UINT32 length);
UINT32 adler32Update(UINT32 adler, const UINT8* data, UINT32 length);
// The gzip CRC-32 (RFC 1952), going on from the CRC-32 of the data before (0 for none).
UINT32 crc32Update(UINT32 crc, const UINT8* data, UINT32 length);
void crc64FoldConstants(HzCrc64Block* block);
UINT64 crc64FoldMultiply(UINT64 accumulator, UINT64 multiplier, const HzCrc64Block* block);

// Platform memory and copy, also used by the providers.
void* osAlloc(UINT32 size);
void osFree(void* block);
int osCopyBounded(void* destination, UINT32 destinationSize, const void* source, UINT32 count);

// Platform hooks: supplied by the program that embeds the library.
#ifdef _KERNEL_MODE
// The kernel build's entry points in the order other kernel drivers call them through.
#define HZ_API_TABLE_ENTRIES 44
typedef void (*HzApiEntry)(void);

int CfRegisterKernelProviders(void);
int CfUnregisterKernelProviders(void);
int CfKernelCheckSoftware(void);
int CfKernelUlxlVersion(UINT32* major, UINT32* minor);
int CfKernelLz4Version(UINT32* major, UINT32* minor, UINT32* patch);
int CfQueryDriverPresence(CfDriverInfo* info);
#else
int cfInit(void);
int cfShutdown(void);
int cfCheckSoftware(void);
int cfGetUlxlVersion(UINT32* major, UINT32* minor);
int cfGetLz4Version(UINT32* major, UINT32* minor, UINT32* patch);
int cfQueryDriverInfo(CfDriverInfo* info);
#endif

}
