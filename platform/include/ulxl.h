// The software deflate library ulx-l.dll: the two call records it works on and its entry points,
// which a program resolves by name after loading the image. The records' other bytes are the
// library's own.
#pragma once

#include <windows.h>

extern "C" {

// Deflate of one whole piece into a complete, independent deflate stream.
typedef struct UlxlDeflateState {
    const UINT8* nextIn;
    UINT32 availIn;
    UINT32 totalIn; // consumed by the call
    UINT8* nextOut;
    UINT32 availOut;
    UINT32 totalOut; // produced by the call
    UINT8 reserved0[8];
    UINT32 level; // 1..3
    UINT32 levelBufferSize;
    UINT8* levelBuffer;
    UINT16 endOfStream;
    UINT16 flush;
    UINT8 reserved1[82384 - 60];
} UlxlDeflateState;
static_assert(sizeof(UlxlDeflateState) == 82384);
static_assert(offsetof(UlxlDeflateState, availIn) == 8 && offsetof(UlxlDeflateState, totalIn) == 12
    && offsetof(UlxlDeflateState, nextOut) == 16 && offsetof(UlxlDeflateState, availOut) == 24
    && offsetof(UlxlDeflateState, totalOut) == 28 && offsetof(UlxlDeflateState, level) == 40
    && offsetof(UlxlDeflateState, levelBufferSize) == 44 && offsetof(UlxlDeflateState, levelBuffer) == 48
    && offsetof(UlxlDeflateState, endOfStream) == 56 && offsetof(UlxlDeflateState, flush) == 58);

// Inflate of one deflate stream from the start of the input.
typedef struct UlxlInflateState {
    UINT8* nextOut;
    UINT32 availOut; // room left after the call
    UINT32 totalOut; // produced by the call
    const UINT8* nextIn;
    UINT8 reserved0[8];
    UINT32 availIn; // bytes left after the call
    UINT8 reserved1[11056 - 36];
    UINT32 crcFlag; // 0: bare deflate data
    UINT8 reserved2[77248 - 11060];
} UlxlInflateState;
static_assert(sizeof(UlxlInflateState) == 77248);
static_assert(offsetof(UlxlInflateState, availOut) == 8 && offsetof(UlxlInflateState, totalOut) == 12
    && offsetof(UlxlInflateState, nextIn) == 16 && offsetof(UlxlInflateState, availIn) == 32
    && offsetof(UlxlInflateState, crcFlag) == 11056);

// ulxl_deflate_stateless: 0 when the piece was compressed completely.
#define ULXL_COMP_OK 0
#define ULXL_COMP_FAILED 1
// ulxl_inflate_stateless: 0 for one complete stream, above 0 when input or output ran out,
// below 0 for bad data.
#define ULXL_DECOMP_OK 0
#define ULXL_END_INPUT 1
#define ULXL_OUT_OVERFLOW 2
#define ULXL_INVALID_BLOCK (-1)

// Level buffer sizes by level.
#define ULXL_LEVEL1_BUFFER_SIZE 282624
#define ULXL_LEVEL2_BUFFER_SIZE 331776
#define ULXL_LEVEL3_BUFFER_SIZE 348160

typedef void (*UlxlDeflateStatelessInit)(UlxlDeflateState* state);
typedef void (*UlxlUpdateHistogram)(const UINT8* data, UINT32 length, void* histogram);
typedef int (*UlxlDeflateStateless)(UlxlDeflateState* state);
typedef void (*UlxlDeflateReset)(UlxlDeflateState* state);
typedef void (*UlxlInflateInit)(UlxlInflateState* state);
typedef int (*UlxlInflateStateless)(UlxlInflateState* state);
typedef UINT32 (*UlxlCrc32GzipRefl)(UINT32 initial, const UINT8* data, UINT64 length);

}
