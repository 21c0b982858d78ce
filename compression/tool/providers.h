// Duskpress's user-mode providers: the software providers' slots and version routines, which the
// device layer registers and reports beside its hardware providers.
#pragma once

#include <hzsession.h>

// ogzip: deflate framings over the run-time deflate library ulx-l.dll.
int ogzipOpen(const HzInternalParams* params, void** context);
int ogzipClose(void* context);
int ogzipCompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength);
int ogzipDecompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength);
int ogzipCompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64);
int ogzipDecompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64);
int ulxlImageVersion(UINT32* major, UINT32* minor);

// swlz4: LZ4 frames over liblz4.
int swlz4Open(const HzInternalParams* params, void** context);
int swlz4Close(void* context);
int swlz4Compress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength);
int swlz4Decompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength);
int swlz4CompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64);
int swlz4DecompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64);
int swlz4Version(UINT32* major, UINT32* minor, UINT32* patch);
