// Duskpress's block walkers: they read the framing of a compressed stream (lengths, headers,
// trailers) to size a destination and to cut whole units that one library call can decode.
// Estimates take every block as decoding to the chunk size; an LZ4 block as what it can hold, at
// most that; a plain gzip member, which carries no length, is read through its deflate stream,
// whose end is the member's and whose output is its size.
#pragma once

#include <hzsession.h>

typedef struct BlockInfo {
    UINT32 consumed; // bytes of compressed input the whole units found cover
    UINT32 estimate; // decompressed size expected for them
    UINT32 count;    // blocks or members found
} BlockInfo;
static_assert(sizeof(BlockInfo) == 12);
static_assert(offsetof(BlockInfo, estimate) == 4 && offsetof(BlockInfo, count) == 8);

// The hwBufferSize of a session whose every call is one request of its whole input.
#define HZ_WHOLE_INPUT 0x80000000U

// Sizes and marks of the framings the walkers and the fault finder both read.
const UINT32 lz4Magic = 0x184D2204;
const UINT32 lz4StoredBit = 0x80000000U; // a block's size word: its bytes are stored as they are
const UINT32 gzipTrailerSize = 8;
const UINT32 gzipExtHeaderSize = 24;
const UINT32 gzipExtSizeAt = 16; // the HZ field's u32s: the member's data decompressed
const UINT32 gzipExtLengthAt = 20; // and its deflate data
const UINT32 zlibHeaderSize = 2;

// Walk results.
#define WALK_DONE 0
#define WALK_FEWER 1
#define WALK_BAD_FRAMING (-1)

// The next group of up to wanted whole units of input, by the parameters' algorithm and dataFormat.
int getBlockInfo(BlockInfo* info, const HzParams* params, const UINT8* input, UINT32 length, UINT32 wanted,
    UINT32 chunk);
// The decompressed size estimated for the whole input; 0 on bad framing.
UINT32 calcDecompSize(const HzParams* params, UINT32 chunk, const UINT8* input, UINT32 length);

// After a failed decompression: says which member, block or frame of the stream does not decode
// or fails its check, and which check, or which unit decodes to more than the chunk size gives it;
// false when the tool finds nothing wrong in it.
bool explainStreamFault(const HzParams* params, UINT32 chunk, const UINT8* input, UINT32 length);

// Why the walk refused the LZ4 frame at Input, frame Number at Offset of the whole input: where
// its header or a block is cut and how many bytes it lacks, which field or size word does not
// fit, or which check fails in what the frame decoder reads before that.
void explainLz4FrameRefusal(const UINT8* input, UINT32 length, UINT32 number, UINT64 offset, bool wholeInput);

// The largest block the LZ4 frame at Input allows (its BD byte); 0 when no frame begins there.
UINT32 lz4FrameBlockMaximum(const UINT8* input, UINT32 length);

int walk4ByteBlocks(BlockInfo* info, const UINT8* input, UINT32 length, UINT32 wanted, UINT32 chunk);
int walkDeflateBlocks(BlockInfo* info, UINT32 dataFormat, const UINT8* input, UINT32 length, UINT32 wanted,
    UINT32 chunk);
