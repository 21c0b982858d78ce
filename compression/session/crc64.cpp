// CRC-64 engine of the parameter model (polynomial, initial value, reflections, final XOR):
// long inputs folded 64 bytes at a time with carry-less multiplies where the processor has them,
// short ones and tails through a table; a combine step joins block CRCs with the same multiplies.
#include "hzinternal.h"

#include <cpuid.h>
#include <tmmintrin.h>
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
    __atomic_store_n(&block->tableReady, 1, __ATOMIC_RELEASE);
}

// A model's table and fold constants are made once, by the first caller that needs them; threads
// sharing the session meanwhile wait the few microseconds it takes (2 marks the making).
static void makeOnce(UINT32* ready, void (*make)(HzCrc64Block*), HzCrc64Block* block)
{
    for (;;) {
        UINT32 state = __atomic_load_n(ready, __ATOMIC_ACQUIRE);
        if (state == 1) {
            return;
        }
        UINT32 unmade = 0;
        if (state == 0 && __atomic_compare_exchange_n(ready, &unmade, 2, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
            make(block);
            return;
        }
        __builtin_ia32_pause();
    }
}

// The register r (unreflected, most significant bit first) carried over the bytes.
static UINT64 tableUpdate(UINT64 r, const UINT8* data, UINT32 length, const HzCrc64Block* block)
{
    if (block->config.reflectIn) {
        for (UINT32 i = 0; i < length; i++) {
            r = (r << 8) ^ block->table[(r >> 56) ^ reflect8(data[i])];
        }
    } else {
        for (UINT32 i = 0; i < length; i++) {
            r = (r << 8) ^ block->table[(r >> 56) ^ data[i]];
        }
    }
    return r;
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

// x^128 mod P and the low word of x^128 / P (its x^64 term implicit).
static void divideXTo128(UINT64 polynomial, UINT64* remainder, UINT64* quotient)
{
    UINT64 v = CRC64_TOP_BIT;
    UINT64 q = 0;
    for (int i = 0; i < 65; i++) {
        q = (q << 1) | (v >> 63);
        v = multiplyByX(v, polynomial);
    }
    *remainder = v;
    *quotient = q;
}

// high * x^64 + low modulo P, by Barrett reduction with mu = x^128 / P.
static UINT64 reduce128(Clmul128 w, UINT64 mu, UINT64 polynomial)
{
    UINT64 q = w.high ^ carrylessMultiply(w.high, mu).high;
    return w.low ^ carrylessMultiply(q, polynomial).low;
}

// What folding needs of one polynomial: x^k mod P for the fold distances, and Barrett's mu.
typedef struct FoldConstants {
    UINT64 polynomial;
    UINT64 mu;
    UINT64 x128;
    UINT64 x192;
    UINT64 x512;
    UINT64 x576;
    int ready;
} FoldConstants;

static UINT64 multiplyModulo(UINT64 a, UINT64 b, const FoldConstants* k)
{
    return reduce128(carrylessMultiply(a, b), k->mu, k->polynomial);
}

// Made once per thread for the last polynomial it folded with (a block's layout is shared with
// the service and has no room for them).
static const FoldConstants* foldConstantsFor(UINT64 polynomial)
{
    static thread_local FoldConstants cached;
    if (!cached.ready || cached.polynomial != polynomial) {
        FoldConstants k;
        k.polynomial = polynomial;
        divideXTo128(polynomial, &k.x128, &k.mu);
        k.x192 = multiplyModulo(k.x128, polynomial, &k); // x^64 mod P is P
        UINT64 x256 = multiplyModulo(k.x128, k.x128, &k);
        k.x512 = multiplyModulo(x256, x256, &k);
        k.x576 = multiplyModulo(k.x512, polynomial, &k);
        k.ready = 1;
        cached = k;
    }
    return &cached;
}

#define CRC64_FOLD_TARGET __attribute__((target("pclmul,ssse3")))

// 16 bytes as a polynomial of degree below 128, the first byte's leading bit highest; each byte
// bit-reversed first for a reflected input.
CRC64_FOLD_TARGET static __m128i loadChunk(const UINT8* data, int reflectIn)
{
    __m128i v = _mm_loadu_si128((const __m128i*)data);
    if (reflectIn) {
        const __m128i reversedHigh = _mm_setr_epi8(0x00, (char)0x80, 0x40, (char)0xC0, 0x20, (char)0xA0, 0x60,
            (char)0xE0, 0x10, (char)0x90, 0x50, (char)0xD0, 0x30, (char)0xB0, 0x70, (char)0xF0);
        const __m128i reversedLow = _mm_setr_epi8(0x0, 0x8, 0x4, 0xC, 0x2, 0xA, 0x6, 0xE, 0x1, 0x9, 0x5, 0xD, 0x3,
            0xB, 0x7, 0xF);
        const __m128i nibble = _mm_set1_epi8(0x0F);
        v = _mm_or_si128(_mm_shuffle_epi8(reversedHigh, _mm_and_si128(v, nibble)),
            _mm_shuffle_epi8(reversedLow, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
    }
    const __m128i byteOrder = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(v, byteOrder);
}

// x * x^d + next, x^d carried by its constants {high: x^(d+64) mod P, low: x^d mod P}.
CRC64_FOLD_TARGET static __m128i foldChunk(__m128i x, __m128i distance, __m128i next)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, distance, 0x11),
                             _mm_clmulepi64_si128(x, distance, 0x00)),
        next);
}

// The register carried over Length bytes (at least 64), four chunks of 16 at once.
CRC64_FOLD_TARGET static UINT64 foldUpdate(UINT64 r, const UINT8* data, UINT32 length, const HzCrc64Block* block)
{
    // The table's entry 1 is x^64 mod P: the polynomial the table was made for.
    const FoldConstants* k = foldConstantsFor(block->table[1]);
    int reflectIn = block->config.reflectIn != 0;
    const __m128i by512 = _mm_set_epi64x((long long)k->x576, (long long)k->x512);
    const __m128i by128 = _mm_set_epi64x((long long)k->x192, (long long)k->x128);
    __m128i x0 = _mm_xor_si128(loadChunk(data, reflectIn), _mm_set_epi64x((long long)r, 0));
    __m128i x1 = loadChunk(data + 16, reflectIn);
    __m128i x2 = loadChunk(data + 32, reflectIn);
    __m128i x3 = loadChunk(data + 48, reflectIn);
    UINT32 done = 64;
    for (; length - done >= 64; done += 64) {
        x0 = foldChunk(x0, by512, loadChunk(data + done, reflectIn));
        x1 = foldChunk(x1, by512, loadChunk(data + done + 16, reflectIn));
        x2 = foldChunk(x2, by512, loadChunk(data + done + 32, reflectIn));
        x3 = foldChunk(x3, by512, loadChunk(data + done + 48, reflectIn));
    }
    __m128i x = foldChunk(foldChunk(foldChunk(x0, by128, x1), by128, x2), by128, x3);
    for (; length - done >= 16; done += 16) {
        x = foldChunk(x, by128, loadChunk(data + done, reflectIn));
    }
    // The register so far is x * x^64 mod P.
    UINT64 high = (UINT64)_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x));
    UINT64 low = (UINT64)_mm_cvtsi128_si64(x);
    Clmul128 folded = carrylessMultiply(high, k->x128);
    r = reduce128({ folded.high ^ low, folded.low }, k->mu, k->polynomial);
    return tableUpdate(r, data + done, length - done, block);
}

#define CRC64_FOLD_MINIMUM 64

// Asked of the processor when first needed, not by a constructor in every program's start.
static int processorCanFold(void)
{
    unsigned int a, b, c, d;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_PCLMUL) != 0 && (c & bit_SSSE3) != 0;
}

int crc64CanFold(void)
{
    static const int available = processorCanFold();
    return available;
}

UINT64 crc64UpdateOn(Crc64Path path, UINT64 start, const UINT8* data, UINT32 length, HzCrc64Block* block)
{
    makeOnce(&block->tableReady, buildTable, block);
    UINT64 r = start ^ block->config.initial;
    r = path == crc64PathFolding && length >= CRC64_FOLD_MINIMUM ? foldUpdate(r, data, length, block)
                                                                  : tableUpdate(r, data, length, block);
    if (block->config.reflectOut) {
        r = crc64Reflect(r);
    }
    return r ^ block->config.xorOut;
}

UINT64 crc64Update(UINT64 start, const UINT8* data, UINT32 length, HzCrc64Block* block)
{
    return crc64UpdateOn(crc64CanFold() ? crc64PathFolding : crc64PathTable, start, data, length, block);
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

// x^Exponent mod P, by square-and-multiply.
static UINT64 powerOfX(UINT64 exponent, UINT64 polynomial)
{
    const FoldConstants* k = foldConstantsFor(polynomial);
    UINT64 v = 1;
    for (int bit = 63 - __builtin_clzll(exponent | 1); bit >= 0; bit--) {
        v = multiplyModulo(v, v, k);
        if ((exponent >> bit) & 1) {
            v = multiplyByX(v, polynomial);
        }
    }
    return v;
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
    if (exponent >= 0) {
        return powerOfX((UINT64)exponent, polynomial);
    }
    UINT64 v = 1;
    for (INT64 i = exponent; i < 0; i++) {
        v = divideByX(v, polynomial);
    }
    return v;
}

void crc64FoldConstants(HzCrc64Block* block)
{
    divideXTo128(block->config.polynomial, &block->foldK, &block->foldMu);
    block->foldPoly = block->config.polynomial;
    __atomic_store_n(&block->foldReady, 1, __ATOMIC_RELEASE);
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
    return reduce128(w, block->foldMu, block->foldPoly);
}

UINT64 crc64Combine(UINT64 accumulator, UINT64 blockCrc, UINT64 multiplier, HzCrc64Block* block,
    int finalise)
{
    UINT64 b = crc64Unfinalize(blockCrc, block);
    makeOnce(&block->foldReady, crc64FoldConstants, block);
    UINT64 r = crc64FoldMultiply(accumulator, multiplier, block) ^ b;
    return finalise ? crc64Finalize(r, block) : r;
}
