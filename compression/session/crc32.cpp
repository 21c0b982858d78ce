// The gzip CRC-32 (RFC 1952) of the gzip framing's trailer, where no accelerator computed it: a
// stored chunk in the service, a stream Duskpress refused.
#include "hzinternal.h"

namespace {

constexpr UINT32 crc32Entry(UINT32 byte)
{
    UINT32 value = byte;
    for (int bit = 0; bit < 8; bit++) {
        value = (value & 1) != 0 ? 0xEDB88320U ^ (value >> 1) : value >> 1;
    }
    return value;
}

struct Crc32Table {
    UINT32 entries[256];
    constexpr Crc32Table() : entries()
    {
        for (UINT32 i = 0; i < 256; i++) {
            entries[i] = crc32Entry(i);
        }
    }
};
constexpr Crc32Table crc32Values;

}

UINT32 crc32Update(UINT32 crc, const UINT8* data, UINT32 length)
{
    crc = ~crc;
    for (UINT32 i = 0; i < length; i++) {
        crc = crc32Values.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    }
    return ~crc;
}
