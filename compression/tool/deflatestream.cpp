// A deflate stream read block by block, its Huffman codes decoded as a decoder decodes them: what
// it yields is where the stream ends and how much it decodes to, or what is wrong with it, and
// with an output record the checksum of what it decodes to. Every read is checked against the
// input, every code and distance against what a decoder accepts.
#include "deflatestream.h"

#include <cstdio>
#include <cstring>

namespace {

const UINT32 maxCodeLength = 15;
const UINT32 fastBits = 9;
const UINT32 literalSymbols = 288;
const UINT32 distanceSymbols = 32;
const UINT32 lengthCodes = 19;
const UINT32 endOfBlock = 256;
const UINT32 windowMask = sizeof(DeflateOutput::window) - 1;
// What decoding a symbol gives beside the symbol.
const int invalidCode = -1;
const int inputCut = -2;

const UINT16 lengthBase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99,
    115, 131, 163, 195, 227, 258};
const UINT8 lengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
const UINT16 distanceBase[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025,
    1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
const UINT8 distanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12,
    12, 13, 13};
const UINT8 lengthCodeOrder[lengthCodes] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// The input's bits, least significant first, through a 64-bit buffer.
struct Bits {
    const UINT8* input;
    UINT32 length;
    UINT32 at; // the next byte to load
    UINT64 buffer;
    UINT32 count; // bits in the buffer
};

void refill(Bits* bits)
{
    while (bits->count <= 56 && bits->at < bits->length) {
        bits->buffer |= (UINT64)bits->input[bits->at++] << bits->count;
        bits->count += 8;
    }
}

// The next N bits (at most 16); false when the input ends first.
bool take(Bits* bits, UINT32 n, UINT32* value)
{
    if (bits->count < n) {
        refill(bits);
        if (bits->count < n) {
            return false;
        }
    }
    *value = (UINT32)(bits->buffer & ((1ULL << n) - 1));
    bits->buffer >>= n;
    bits->count -= n;
    return true;
}

// The byte after the bits taken so far, once the rest of the current byte is dropped.
UINT32 alignToByte(Bits* bits)
{
    bits->buffer >>= bits->count & 7;
    bits->count -= bits->count & 7;
    return bits->at - bits->count / 8;
}

// A canonical Huffman code: the number of codes of each length, the symbols in code order, and
// a table of the codes of up to fastBits bits (length << 9 | symbol; 0 for a longer code).
struct Huffman {
    UINT16 count[maxCodeLength + 1];
    UINT16 symbol[literalSymbols];
    UINT16 fast[1U << fastBits];
};

UINT32 reversed(UINT32 code, UINT32 length)
{
    UINT32 result = 0;
    for (UINT32 i = 0; i < length; i++) {
        result = result << 1 | (code >> i & 1);
    }
    return result;
}

// The code of the lengths, as a decoder takes it: never over-subscribed; incomplete only as the
// one code of one bit, or without any code where ForLengths is false (a block of literals only).
bool build(Huffman* code, const UINT8* lengths, UINT32 n, bool forLengths)
{
    std::memset(code->count, 0, sizeof(code->count));
    for (UINT32 i = 0; i < n; i++) {
        code->count[lengths[i]]++;
    }
    if (code->count[0] == n) {
        std::memset(code->fast, 0, sizeof(code->fast));
        return !forLengths;
    }
    INT32 left = 1;
    for (UINT32 length = 1; length <= maxCodeLength; length++) {
        left = (left << 1) - code->count[length];
        if (left < 0) {
            return false;
        }
    }
    if (left > 0 && (forLengths || code->count[1] != 1 || code->count[0] != n - 1)) {
        return false;
    }
    UINT16 offset[maxCodeLength + 2] = {};
    for (UINT32 length = 1; length <= maxCodeLength; length++) {
        offset[length + 1] = (UINT16)(offset[length] + code->count[length]);
    }
    for (UINT32 i = 0; i < n; i++) {
        if (lengths[i] != 0) {
            code->symbol[offset[lengths[i]]++] = (UINT16)i;
        }
    }
    std::memset(code->fast, 0, sizeof(code->fast));
    UINT32 next = 0;
    UINT32 index = 0;
    for (UINT32 length = 1; length <= fastBits; length++) {
        for (UINT32 k = 0; k < code->count[length]; k++, next++) {
            UINT16 entry = (UINT16)(length << 9 | code->symbol[index++]);
            for (UINT32 at = reversed(next, length); at < (1U << fastBits); at += 1U << length) {
                code->fast[at] = entry;
            }
        }
        next <<= 1;
    }
    return true;
}

// A code longer than the table's, or one at the input's end, bit by bit.
int decodeSlowly(Bits* bits, const Huffman* code)
{
    INT32 value = 0;
    INT32 first = 0;
    INT32 index = 0;
    for (UINT32 length = 1; length <= maxCodeLength; length++) {
        UINT32 bit = 0;
        if (!take(bits, 1, &bit)) {
            return inputCut;
        }
        value |= (INT32)bit;
        INT32 count = code->count[length];
        if (value - count < first) {
            return code->symbol[index + (value - first)];
        }
        index += count;
        first = (first + count) << 1;
        value <<= 1;
    }
    return invalidCode;
}

// The next symbol, invalidCode for a code the block's code does not hold, or inputCut.
int decode(Bits* bits, const Huffman* code)
{
    if (bits->count < fastBits) {
        refill(bits);
    }
    UINT32 entry = code->fast[bits->buffer & ((1U << fastBits) - 1)];
    UINT32 length = entry >> 9;
    if (entry == 0 || length > bits->count) {
        return decodeSlowly(bits, code);
    }
    bits->buffer >>= length;
    bits->count -= length;
    return (int)(entry & 0x1FF);
}

struct Codes {
    Huffman literals;
    Huffman distances;
};

Codes fixedCodes()
{
    UINT8 lengths[literalSymbols];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    Codes codes;
    build(&codes.literals, lengths, literalSymbols, false);
    std::memset(lengths, 5, distanceSymbols);
    build(&codes.distances, lengths, distanceSymbols, false);
    return codes;
}

DeflateFault symbolFault(int symbol, DeflateFault invalid)
{
    return symbol == inputCut ? deflateCut : invalid;
}

// The code lengths of a dynamic block, and its two codes from them.
DeflateFault readDynamicCodes(Bits* bits, Codes* codes)
{
    UINT32 literals = 0;
    UINT32 distances = 0;
    UINT32 lengthCount = 0;
    if (!take(bits, 5, &literals) || !take(bits, 5, &distances) || !take(bits, 4, &lengthCount)) {
        return deflateCut;
    }
    literals += 257;
    distances += 1;
    lengthCount += 4;
    if (literals > 286 || distances > 30) {
        return deflateCodeLengths;
    }
    UINT8 lengths[literalSymbols + distanceSymbols] = {};
    for (UINT32 i = 0; i < lengthCount; i++) {
        UINT32 length = 0;
        if (!take(bits, 3, &length)) {
            return deflateCut;
        }
        lengths[lengthCodeOrder[i]] = (UINT8)length;
    }
    Huffman lengthCode;
    if (!build(&lengthCode, lengths, lengthCodes, true)) {
        return deflateCodeLengths;
    }
    UINT32 total = literals + distances;
    for (UINT32 index = 0; index < total;) {
        int symbol = decode(bits, &lengthCode);
        if (symbol < 0) {
            return symbol == inputCut ? deflateCut : deflateCodeLengths;
        }
        if (symbol < 16) {
            lengths[index++] = (UINT8)symbol;
            continue;
        }
        UINT8 repeated = 0;
        UINT32 extra = 0;
        UINT32 times = 0;
        if (symbol == 16) {
            if (index == 0) {
                return deflateCodeLengths;
            }
            if (!take(bits, 2, &extra)) {
                return deflateCut;
            }
            repeated = lengths[index - 1];
            times = 3 + extra;
        } else if (symbol == 17) {
            if (!take(bits, 3, &extra)) {
                return deflateCut;
            }
            times = 3 + extra;
        } else {
            if (!take(bits, 7, &extra)) {
                return deflateCut;
            }
            times = 11 + extra;
        }
        if (times > total - index) {
            return deflateCodeLengths;
        }
        std::memset(lengths + index, repeated, times);
        index += times;
    }
    bool built = lengths[endOfBlock] != 0 && build(&codes->literals, lengths, literals, false)
        && build(&codes->distances, lengths + literals, distances, false);
    return built ? deflateValid : deflateCodeLengths;
}

// The output up to Produced into the checksum: at each turn of the window, and at the end.
void sumOutput(DeflateOutput* output, UINT64 produced)
{
    UINT32 from = (UINT32)(output->summed & windowMask);
    output->checksum = output->update(output->checksum, output->window + from, (UINT32)(produced - output->summed));
    output->summed = produced;
}

void emit(DeflateOutput* output, UINT64* produced, UINT8 byte)
{
    output->window[*produced & windowMask] = byte;
    (*produced)++;
    if ((*produced & windowMask) == 0) {
        sumOutput(output, *produced);
    }
}

// A block's literals and matches up to its end code; no match reaches before the stream began.
DeflateFault readCodedBlock(Bits* bits, const Codes* codes, UINT64* produced, DeflateOutput* output)
{
    for (;;) {
        int symbol = decode(bits, &codes->literals);
        if (symbol < 0) {
            return symbolFault(symbol, deflateLengthCode);
        }
        if (symbol < (int)endOfBlock) {
            if (output != NULL) {
                emit(output, produced, (UINT8)symbol);
            } else {
                (*produced)++;
            }
            continue;
        }
        if (symbol == (int)endOfBlock) {
            return deflateValid;
        }
        UINT32 lengthSymbol = (UINT32)symbol - 257;
        UINT32 extra = 0;
        if (lengthSymbol >= 29) {
            return deflateLengthCode;
        }
        if (!take(bits, lengthExtra[lengthSymbol], &extra)) {
            return deflateCut;
        }
        UINT32 length = lengthBase[lengthSymbol] + extra;
        int distanceSymbol = decode(bits, &codes->distances);
        if (distanceSymbol < 0 || distanceSymbol >= 30) {
            return symbolFault(distanceSymbol, deflateDistanceCode);
        }
        if (!take(bits, distanceExtra[distanceSymbol], &extra)) {
            return deflateCut;
        }
        UINT32 distance = distanceBase[distanceSymbol] + extra;
        if (distance > *produced) {
            return deflateFarDistance;
        }
        if (output == NULL) {
            *produced += length;
            continue;
        }
        for (UINT32 i = 0; i < length; i++) {
            emit(output, produced, output->window[(*produced - distance) & windowMask]);
        }
    }
}

// A stored block: its length, checked against its complement, and its bytes skipped or kept.
DeflateFault readStoredBlock(Bits* bits, UINT64* produced, DeflateOutput* output)
{
    UINT32 at = alignToByte(bits);
    bits->buffer = 0;
    bits->count = 0;
    if (bits->length - at < 4) {
        return deflateCut;
    }
    UINT32 length = (UINT32)bits->input[at] | (UINT32)bits->input[at + 1] << 8;
    UINT32 complement = (UINT32)bits->input[at + 2] | (UINT32)bits->input[at + 3] << 8;
    if (length != (~complement & 0xFFFF)) {
        return deflateStoredLength;
    }
    if (bits->length - at - 4 < length) {
        return deflateCut;
    }
    bits->at = at + 4 + length;
    if (output == NULL) {
        *produced += length;
        return deflateValid;
    }
    for (UINT32 i = 0; i < length; i++) {
        emit(output, produced, bits->input[at + 4 + i]);
    }
    return deflateValid;
}

}

DeflateFault deflateStreamRead(const UINT8* input, UINT32 length, UINT32* end, UINT64* produced, UINT32* blocks,
    DeflateOutput* output)
{
    static const Codes fixed = fixedCodes();
    Bits bits = {input, length, 0, 0, 0};
    *produced = 0;
    *blocks = 0;
    UINT32 last = 0;
    while (last == 0) {
        UINT32 type = 0;
        if (!take(&bits, 1, &last) || !take(&bits, 2, &type)) {
            return deflateCut;
        }
        (*blocks)++;
        DeflateFault fault = deflateBlockType;
        if (type == 0) {
            fault = readStoredBlock(&bits, produced, output);
        } else if (type == 1) {
            fault = readCodedBlock(&bits, &fixed, produced, output);
        } else if (type == 2) {
            Codes codes;
            fault = readDynamicCodes(&bits, &codes);
            if (fault == deflateValid) {
                fault = readCodedBlock(&bits, &codes, produced, output);
            }
        }
        if (fault != deflateValid) {
            return fault;
        }
    }
    if (output != NULL) {
        sumOutput(output, *produced);
    }
    *end = alignToByte(&bits);
    return deflateValid;
}

bool deflateStreamEnd(const UINT8* input, UINT32 length, UINT32* end, UINT64* produced)
{
    UINT32 blocks = 0;
    return deflateStreamRead(input, length, end, produced, &blocks, NULL) == deflateValid;
}

const char* deflateFaultText(DeflateFault fault)
{
    switch (fault) {
    case deflateValid: return "a valid deflate stream";
    case deflateCut: return "the input ends inside its deflate data";
    case deflateBlockType: return "a block of the reserved type 3";
    case deflateCodeLengths: return "code lengths that make no valid Huffman code";
    case deflateLengthCode: return "an invalid literal/length code";
    case deflateDistanceCode: return "an invalid distance code";
    case deflateFarDistance: return "a distance too far back, before the start of its data";
    default: return "a stored block whose LEN is not the complement of its NLEN";
    }
}

namespace {

// What is wrong with the deflate data of a unit, as deflateStreamRead found it.
void sayUnitFault(DeflateFault fault, const char* unit, UINT32 number, UINT64 offset, UINT32 blocks)
{
    std::printf("Error: The deflate data of %s %u (at offset %llu) does not decode: %s", unit, number,
        (unsigned long long)offset, deflateFaultText(fault));
    if (blocks != 0) {
        std::printf(", in its deflate block %u", blocks);
    }
    std::printf("\n");
}

}

bool deflateUnitDecodes(const char* unit, UINT32 number, UINT64 offset, const UINT8* data, UINT32 length,
    DeflateOutput* output, UINT32* end, UINT64* produced)
{
    UINT32 blocks = 0;
    DeflateFault fault = deflateStreamRead(data, length, end, produced, &blocks, output);
    if (fault == deflateValid) {
        return true;
    }
    sayUnitFault(fault, unit, number, offset, blocks);
    return false;
}

bool deflateUnitFills(const char* unit, UINT32 number, UINT64 offset, const UINT8* data, UINT32 length,
    const char* bound, DeflateOutput* output, UINT64* produced)
{
    UINT32 blocks = 0;
    UINT32 end = 0;
    DeflateFault fault = deflateStreamRead(data, length, &end, produced, &blocks, output);
    if (fault == deflateCut) {
        std::printf("Error: The deflate data of %s %u (at offset %llu) does not end before %s: its %u bytes end "
                    "inside its deflate block %u, and no final deflate block ends before that\n", unit, number,
            (unsigned long long)offset, bound, length, blocks);
        return false;
    }
    if (fault != deflateValid) {
        sayUnitFault(fault, unit, number, offset, blocks);
        return false;
    }
    if (end != length) {
        std::printf("Error: The deflate data of %s %u (at offset %llu) ends before %s: %u bytes stand behind its "
                    "final deflate block (its deflate block %u), which a decoder leaves unread\n", unit, number,
            (unsigned long long)offset, bound, length - end, blocks);
        return false;
    }
    return true;
}
