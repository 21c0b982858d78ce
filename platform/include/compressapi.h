// The Compression API of this machine (cabinet.dll): raw XPRESS streams in the plain LZ77 format,
// without allocation routines. Errors come back through GetLastError.
#pragma once

#include <winnt.h>

typedef struct CompressApiObject* COMPRESSOR_HANDLE;
typedef COMPRESSOR_HANDLE* PCOMPRESSOR_HANDLE;
typedef COMPRESSOR_HANDLE DECOMPRESSOR_HANDLE;
typedef COMPRESSOR_HANDLE* PDECOMPRESSOR_HANDLE;

typedef PVOID (*PFN_COMPRESS_ALLOCATE)(PVOID UserContext, SIZE_T Size);
typedef VOID (*PFN_COMPRESS_FREE)(PVOID UserContext, PVOID Memory);

typedef struct _COMPRESS_ALLOCATION_ROUTINES {
    PFN_COMPRESS_ALLOCATE Allocate;
    PFN_COMPRESS_FREE Free;
    PVOID UserContext;
} COMPRESS_ALLOCATION_ROUTINES, *PCOMPRESS_ALLOCATION_ROUTINES;

#define COMPRESS_ALGORITHM_XPRESS 3
#define COMPRESS_RAW (1UL << 29)

// A compressor or decompressor for Algorithm; only COMPRESS_ALGORITHM_XPRESS | COMPRESS_RAW and
// no allocation routines are reproduced (anything else: ERROR_NOT_SUPPORTED).
HYL_PLATFORM_API BOOL CreateCompressor(DWORD Algorithm, PCOMPRESS_ALLOCATION_ROUTINES AllocationRoutines,
    PCOMPRESSOR_HANDLE CompressorHandle);
HYL_PLATFORM_API BOOL CreateDecompressor(DWORD Algorithm, PCOMPRESS_ALLOCATION_ROUTINES AllocationRoutines,
    PDECOMPRESSOR_HANDLE DecompressorHandle);

// The whole input as one raw stream; a buffer it does not fit gives ERROR_INSUFFICIENT_BUFFER and
// a CompressedDataSize of 0. No buffer (NULL, size 0) is the size query: ERROR_INSUFFICIENT_BUFFER
// with CompressedDataSize the room the input can need.
HYL_PLATFORM_API BOOL Compress(COMPRESSOR_HANDLE CompressorHandle, LPCVOID UncompressedData,
    SIZE_T UncompressedDataSize, PVOID CompressedBuffer, SIZE_T CompressedBufferSize, PSIZE_T CompressedDataSize);
// One whole raw stream: output that would pass UncompressedBufferSize gives ERROR_INSUFFICIENT_BUFFER,
// damaged input ERROR_BAD_COMPRESSION_BUFFER; either way UncompressedDataSize is 0.
HYL_PLATFORM_API BOOL Decompress(DECOMPRESSOR_HANDLE DecompressorHandle, LPCVOID CompressedData,
    SIZE_T CompressedDataSize, PVOID UncompressedBuffer, SIZE_T UncompressedBufferSize,
    PSIZE_T UncompressedDataSize);

// Raw streams carry nothing from one call to the next: a reset only checks the handle.
HYL_PLATFORM_API BOOL ResetCompressor(COMPRESSOR_HANDLE CompressorHandle);
HYL_PLATFORM_API BOOL ResetDecompressor(DECOMPRESSOR_HANDLE DecompressorHandle);
HYL_PLATFORM_API BOOL CloseCompressor(COMPRESSOR_HANDLE CompressorHandle);
HYL_PLATFORM_API BOOL CloseDecompressor(DECOMPRESSOR_HANDLE DecompressorHandle);
