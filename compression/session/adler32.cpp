// The zlib Adler-32 (RFC 1950) of the zlib framing's trailer, where no accelerator computed it:
// a stored chunk in the service, a block of the software path.
#include "hzinternal.h"

UINT32 adler32Of(const UINT8* data, UINT32 length)
{
    const UINT32 base = 65521;
    // The most bytes whose sums cannot overflow 32 bits before they are reduced.
    const UINT32 run = 5552;
    UINT32 a = 1;
    UINT32 b = 0;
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
