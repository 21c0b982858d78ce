// CRC-64 engine: a table-driven CRC of the parameter model (polynomial, initial value,
// reflections, final XOR) and a combine step that joins block CRCs with carry-less multiplies.
#include "hzinternal.h"

#include <wmmintrin.h>

const HzCrc64Config hzDefaultCrc64Config = { 0x42F0E1EBA9EA3693ULL, 0, 0, 0, 0 };

#define CRC64_TOP_BIT 0x8000000000000000ULL

// v * x modulo P, with P's x^64 term implicit.
static UINT64 multiplyByX(UINT64 v, UINT64 polynomial)
{
    return (v << 1) ^ ((v & CRC64_TOP_BIT) ? polynomial : 0);
}

// v / x modulo P; x has an inverse only when P has its x^0 term.
static UINT64 divideByX(UINT64 v, UINT64 polynomial)
{
    return (v & 1) ? ((v ^ polynomial) >> 1) | CRC64_TOP_BIT : v >> 1;
}

static bool hasInverseOfX(UINT64 polynomial)
{
    return (polynomial & 1) != 0;
}

static UINT8 reflect8(UINT8 b)
{
    b = (UINT8)((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = (UINT8)((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return (UINT8)((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

UINT64 crc64Reflect(UINT64 value)
{
    value = __builtin_bswap64(value);
    value = (value & 0xF0F0F0F0F0F0F0F0ULL) >> 4 | (value & 0x0F0F0F0F0F0F0F0FULL) << 4;
    value = (value & 0xCCCCCCCCCCCCCCCCULL) >> 2 | (value & 0x3333333333333333ULL) << 2;
    return (value & 0xAAAAAAAAAAAAAAAAULL) >> 1 | (value & 0x5555555555555555ULL) << 1;
}

static void buildTable(HzCrc64Block* block)
{
    for (UINT32 i = 0; i < 256; i++) {
        UINT64 v = (UINT64)i << 56;
        for (int bit = 0; bit < 8; bit++) {
            v = multiplyByX(v, block->config.polynomial);
        }
        block->table[i] = v;
    }
    block->tableReady = 1;
}

UINT64 crc64Update(UINT64 start, const UINT8* data, UINT32 length, HzCrc64Block* block)
{
    if (!block->tableReady) {
        buildTable(block);
    }
    UINT64 r = start ^ block->config.initial;
    if (block->config.reflectIn) {
        for (UINT32 i = 0; i < length; i++) {
            r = (r << 8) ^ block->table[(r >> 56) ^ reflect8(data[i])];
        }
    } else {
        for (UINT32 i = 0; i < length; i++) {
            r = (r << 8) ^ block->table[(r >> 56) ^ data[i]];
        }
    }
    if (block->config.reflectOut) {
        r = crc64Reflect(r);
    }
    return r ^ block->config.xorOut;
}

UINT64 crc64Finalize(UINT64 accumulator, const HzCrc64Block* block)
{
    UINT64 r = accumulator ^ block->config.initial;
    if (block->config.reflectOut) {
        r = crc64Reflect(r);
    }
    return r ^ block->config.xorOut;
}

UINT64 crc64Unfinalize(UINT64 crc, const HzCrc64Block* block)
{
    UINT64 r = crc ^ block->config.xorOut;
    if (block->config.reflectOut) {
        r = crc64Reflect(r);
    }
    return r ^ block->config.initial;
}

// The multiplier brings in x^(8n) for a following block of n bytes. Where x is invertible it
// is x^(8n - 64) mod P, the fold multiply adding the other x^64 (for n below 8 a negative
// power, reached by dividing by x); without the x^0 term it is x^(8n) mod P itself.
UINT64 crc64CombineMultiplier(int length, HzCrc64Block* block)
{
    if (length < 0) {
        return 0;
    }
    UINT64 polynomial = block->config.polynomial;
    INT64 exponent = 8 * (INT64)length - (hasInverseOfX(polynomial) ? 64 : 0);
    UINT64 v = 1;
    for (INT64 i = 0; i < exponent; i++) {
        v = multiplyByX(v, polynomial);
    }
    for (INT64 i = exponent; i < 0; i++) {
        v = divideByX(v, polynomial);
    }
    return v;
}

void crc64FoldConstants(HzCrc64Block* block)
{
    UINT64 polynomial = block->config.polynomial;
    UINT64 v = CRC64_TOP_BIT;
    UINT64 q = 0;
    for (int i = 0; i < 65; i++) {
        q = (q << 1) | (v >> 63);
        v = multiplyByX(v, polynomial);
    }
    block->foldK = v;
    block->foldMu = q;
    block->foldPoly = polynomial;
    block->foldReady = 1;
}

typedef struct Clmul128 {
    UINT64 high;
    UINT64 low;
} Clmul128;

static Clmul128 carrylessMultiply(UINT64 a, UINT64 b)
{
    __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128((long long)a),
        _mm_cvtsi64_si128((long long)b), 0x00);
    return { (UINT64)_mm_cvtsi128_si64(_mm_unpackhi_epi64(product, product)),
        (UINT64)_mm_cvtsi128_si64(product) };
}

// accumulator * multiplier * x^64 mod P (accumulator * multiplier mod P where x has no
// inverse), by Barrett reduction with the fold constants.
UINT64 crc64FoldMultiply(UINT64 accumulator, UINT64 multiplier, const HzCrc64Block* block)
{
    Clmul128 w = carrylessMultiply(accumulator, multiplier);
    if (hasInverseOfX(block->foldPoly)) {
        // H*x^128 + L*x^64 with x^128 replaced by foldK.
        Clmul128 folded = carrylessMultiply(w.high, block->foldK);
        w = { folded.high ^ w.low, folded.low };
    }
    UINT64 q = w.high ^ carrylessMultiply(w.high, block->foldMu).high;
    return w.low ^ carrylessMultiply(q, block->foldPoly).low;
}

UINT64 crc64Combine(UINT64 accumulator, UINT64 blockCrc, UINT64 multiplier, HzCrc64Block* block,
    int finalise)
{
    UINT64 b = crc64Unfinalize(blockCrc, block);
    if (!block->foldReady) {
        crc64FoldConstants(block);
    }
    UINT64 r = crc64FoldMultiply(accumulator, multiplier, block) ^ b;
    return finalise ? crc64Finalize(r, block) : r;
}
