// The zlib Adler-32 (RFC 1950) of the zlib framing's trailer, where no accelerator computed it:
// a stored chunk in the service, a block of the software path, a stream Duskpress refused.
#include "hzinternal.h"

UINT32 adler32Update(UINT32 adler, const UINT8* data, UINT32 length)
{
    const UINT32 base = 65521;
    // The most bytes whose sums cannot overflow 32 bits before they are reduced.
    const UINT32 run = 5552;
    UINT32 a = adler & 0xFFFF;
    UINT32 b = adler >> 16;
    while (length > 0) {
        UINT32 n = length < run ? length : run;
        length -= n;
        for (const UINT8* end = data + n; data < end; data++) {
            a += *data;
            b += a;
        }
        a %= base;
        b %= base;
    }
    return b << 16 | a;
}

UINT32 adler32Of(const UINT8* data, UINT32 length)
{
    return adler32Update(1, data, length);
}
