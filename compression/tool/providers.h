// Duskpress's user-mode providers: the software providers' slots and version routines, which the
// device layer registers and reports beside its hardware providers, and the xpress provider.
#pragma once

#include <hzsession.h>

// Little-endian words of the streams' framings.
inline void putU16(UINT8* at, UINT32 value)
{
    at[0] = (UINT8)value;
    at[1] = (UINT8)(value >> 8);
}

inline void putU32(UINT8* at, UINT32 value)
{
    putU16(at, value);
    putU16(at + 2, value >> 16);
}

inline UINT32 getU32(const UINT8* at)
{
    return (UINT32)at[0] | (UINT32)at[1] << 8 | (UINT32)at[2] << 16 | (UINT32)at[3] << 24;
}

inline UINT64 getU64(const UINT8* at)
{
    return (UINT64)getU32(at) | (UINT64)getU32(at + 4) << 32;
}

// The zlib trailer's word order.
inline UINT32 getU32BigEndian(const UINT8* at)
{
    return (UINT32)at[0] << 24 | (UINT32)at[1] << 16 | (UINT32)at[2] << 8 | (UINT32)at[3];
}

// How a request to CfHyl's device failed: the system's error code (0 when none failed) and the
// service's result word, which is 0 for a request that never reached the service.
typedef struct CfRequestFailure {
    DWORD error;
    UINT32 word;
} CfRequestFailure;

// The failure of this thread's last request to the device since the last take, which forgets it.
CfRequestFailure cfTakeRequestFailure(void);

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
// The length of the gzip member header at In, with whatever fields its flags name:
// HZ_BUFFER_ERROR when the input ends inside it, HZ_FAILED when it is no gzip deflate member,
// sets a reserved flag or carries a header CRC-16 that does not match it.
int gzipHeaderLength(const UINT8* in, UINT32 left, UINT32* length);
// Whether a gzip deflate member begins at In: 1F 8B and method 8.
bool gzipMemberBegins(const UINT8* in, UINT32 left);
// The reserved FLG bits (0x20, 0x40, 0x80) that the gzip deflate member at In sets; 0 for none,
// or when no member header begins there. A reader refuses such a member: a reserved bit may
// announce a field that changes how the rest of it reads.
UINT8 gzipReservedFlags(const UINT8* in, UINT32 left);
// Whether the whole gzip member header at In carries a header CRC-16 (FHCRC) that does not match it.
bool gzipHeaderCrcFails(const UINT8* in, UINT32 left);
// Why the 2-byte zlib header at At is not one of deflate with a window of at most 32 KiB and no
// preset dictionary, whose check bits hold; NULL when it is.
const char* zlibHeaderFault(const UINT8* at);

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

// xpress: raw XPRESS blocks of 64 KiB through the Compression API. Not registered with the
// library: Duskpress sets the session up and closes it itself.
int xpressSetupSession(HzSession* session, const HzParams* params);
int xpressCloseSession(HzSession* session);
int xpressOpenSlot(const HzInternalParams* params, void** context);
int xpressCloseSlot(void* context);
// The room an xpressCompress call can need for Length bytes of Source; 0 when it is not known.
UINT64 xpressCompressBound(const UINT8* source, UINT32 length);
int xpressCompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength);
int xpressDecompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength);
