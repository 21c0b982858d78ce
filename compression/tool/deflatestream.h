// Where a deflate stream ends: its blocks are read as a decoder reads them, without writing the
// output, so the end is the stream's own and never a guess from bytes inside compressed data. A
// stream Duskpress refused is read again with its output, to say what in it is wrong.
#pragma once

#include <hzsession.h>

// True when Input begins with a whole, valid deflate stream: *End is the byte after its last
// block, *Produced what it decodes to.
bool deflateStreamEnd(const UINT8* input, UINT32 length, UINT32* end, UINT64* produced);

// What a decoder finds wrong in a deflate stream.
typedef enum DeflateFault {
    deflateValid = 0,
    deflateCut,           // the input ends inside the stream
    deflateBlockType,     // a block of the reserved type 3
    deflateCodeLengths,   // code lengths of a dynamic block that make no code a decoder takes
    deflateLengthCode,    // a literal/length code the block's codes do not define
    deflateDistanceCode,  // a distance code the block's codes do not define
    deflateFarDistance,   // a distance reaching back before the stream's start
    deflateStoredLength,  // a stored block whose LEN is not the complement of its NLEN
} DeflateFault;

// What a stream decodes to, kept as it is made: the last 32 KiB, which matches copy from, and a
// checksum of all of it (Update as adler32Update or crc32Update, Checksum its start value).
typedef struct DeflateOutput {
    UINT32 (*update)(UINT32 checksum, const UINT8* data, UINT32 length);
    UINT32 checksum;
    UINT64 summed; // the output the checksum covers
    UINT8 window[32768];
} DeflateOutput;

// The stream at Input decoded with its output into Output: what is wrong with it, *End and
// *Produced as for deflateStreamEnd, and *Blocks the blocks read (the one at fault among them).
DeflateFault deflateStreamRead(const UINT8* input, UINT32 length, UINT32* end, UINT64* produced, UINT32* blocks,
    DeflateOutput* output);
// A fault as a decoder would name it.
const char* deflateFaultText(DeflateFault fault);
// The deflate data of one unit of a framing (Unit Number, at Offset in the input) read as by
// deflateStreamRead; false after saying what does not decode.
bool deflateUnitDecodes(const char* unit, UINT32 number, UINT64 offset, const UINT8* data, UINT32 length,
    DeflateOutput* output, UINT32* end, UINT64* produced);
// The deflate data of a unit whose framing gives its length: it must end at Bound, Length bytes
// on, where the framing's next field or unit stands. False after saying that it ends before
// Bound, does not end by it, or does not decode.
bool deflateUnitFills(const char* unit, UINT32 number, UINT64 offset, const UINT8* data, UINT32 length,
    const char* bound, DeflateOutput* output, UINT64* produced);
