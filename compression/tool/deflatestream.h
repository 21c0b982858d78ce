// Where a deflate stream ends: its blocks are read as a decoder reads them, without writing the
// output, so the end is the stream's own and never a guess from bytes inside compressed data.
#pragma once

#include <hzsession.h>

// True when Input begins with a whole, valid deflate stream: *End is the byte after its last
// block, *Produced what it decodes to.
bool deflateStreamEnd(const UINT8* input, UINT32 length, UINT32* end, UINT64* produced);
