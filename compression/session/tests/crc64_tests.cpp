/*
 * Checks the CRC-64 engine against a slow bitwise model, published check values and liblzma. The
 * parameterised tests run the same input through the table path and the folding path, while the
 * plain ones cover reflection, combine multipliers, fold constants and the joining of separately
 * computed block CRCs. Each test builds its own zeroed block around a configuration; the engine
 * then keeps its table and fold constants in that block, so a block belongs to one polynomial.
 * Random data comes from fixed seeds, so a failure repeats.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

const UINT64 ecmaPolynomial = 0x42F0E1EBA9EA3693ULL;
const UINT8 checkInput[] = { '1', '2', '3', '4', '5', '6', '7', '8', '9' };

// Clearing the whole block leaves tableReady and foldReady at 0, which makes the engine build both
// for this configuration when first needed.
HzCrc64Block blockFor(const HzCrc64Config& config)
{
    HzCrc64Block block;
    std::memset(&block, 0, sizeof(block));
    block.config = config;
    return block;
}

const HzCrc64Config ecma = { ecmaPolynomial, 0, 0, 0, 0 };
const HzCrc64Config xz = { ecmaPolynomial, ~0ULL, 1, 1, ~0ULL };
// Reflecting only one side, here and in the next model, exposes code that treats the two flags as
// one. The uneven initial and final values expose a swap between them.
const HzCrc64Config reflectInOnly = { 0xAD93D23594C935A9ULL, 0x0123456789ABCDEFULL, 1, 0, 0x55AA55AA55AA55AAULL };
const HzCrc64Config reflectOutOnly = { 0x000000000000001BULL, 0xFFFF0000FFFF0000ULL, 0, 1, 0 };
// Without the x^0 term: x has no inverse modulo these.
const HzCrc64Config evenPolynomial = { 0x42F0E1EBA9EA3690ULL, 0x1111111111111111ULL, 1, 1, 0x2222222222222222ULL };
// With a zero polynomial no data bit ever enters the register; the initial value is just shifted
// out. One byte leaves 0x100, and eight or more bytes leave 0.
const HzCrc64Config powerOfX = { 0, 0x8000000000000001ULL, 0, 0, 0 };

// Bit-at-a-time CRC of the parameter model, independent of the engine's table.
UINT64 referenceCrc(const HzCrc64Config& config, const UINT8* data, size_t length)
{
    UINT64 r = config.initial;
    for (size_t i = 0; i < length; i++) {
        for (int bit = 0; bit < 8; bit++) {
            // Reflected input feeds each byte lowest bit first, otherwise highest bit first. The
            // register itself shifts left in both cases.
            int inputBit = config.reflectIn ? (data[i] >> bit) & 1 : (data[i] >> (7 - bit)) & 1;
            // The polynomial is applied when the bit leaving the register differs from the
            // incoming one, which spares appending 64 zero bits to the message.
            UINT64 top = (r >> 63) ^ (UINT64)inputBit;
            r <<= 1;
            if (top) {
                r ^= config.polynomial;
            }
        }
    }
    if (config.reflectOut) {
        UINT64 reflected = 0;
        for (int bit = 0; bit < 64; bit++) {
            reflected |= ((r >> bit) & 1) << (63 - bit);
        }
        r = reflected;
    }
    return r ^ config.xorOut;
}

std::vector<UINT8> randomBytes(size_t length, std::mt19937& random)
{
    std::vector<UINT8> bytes(length);
    for (UINT8& b : bytes) {
        b = (UINT8)random();
    }
    return bytes;
}

// Joins the CRCs of consecutive blocks of the given lengths, each computed from start 0.
UINT64 joinedCrc(const HzCrc64Config& config, const std::vector<UINT8>& data, const std::vector<int>& lengths)
{
    HzCrc64Block block = blockFor(config);
    UINT64 accumulator = 0;
    size_t offset = 0;
    for (size_t i = 0; i < lengths.size(); i++) {
        UINT64 blockCrc = crc64Update(0, data.data() + offset, (UINT32)lengths[i], &block);
        // The multiplier depends on the length of the block being appended, not on what has been
        // joined so far.
        UINT64 multiplier = crc64CombineMultiplier(lengths[i], &block);
        // Only the last block sets the final flag. Until then the accumulator is an unfinished
        // register, and finishing it early would spoil the following joins.
        accumulator = crc64Combine(accumulator, blockCrc, multiplier, &block, i + 1 == lengths.size());
        offset += lengths[i];
    }
    return accumulator;
}

// The engine's tests run through the table and through folding alike.
class Crc64Paths : public ::testing::TestWithParam<Crc64Path> {
protected:
    // A skip raised in SetUp also keeps the test body from running, so folding is not called on a
    // processor without the instruction.
    void SetUp() override
    {
        if (GetParam() == crc64PathFolding && !crc64CanFold()) {
            GTEST_SKIP() << "no carry-less multiply on this processor";
        }
    }
    UINT64 update(UINT64 start, const UINT8* data, size_t length, HzCrc64Block* block)
    {
        return crc64UpdateOn(GetParam(), start, data, (UINT32)length, block);
    }
};

// The prefix is left empty, and the generator labels each run Table or Folding, so a failing path
// can be read from the test name.
INSTANTIATE_TEST_SUITE_P(, Crc64Paths, ::testing::Values(crc64PathTable, crc64PathFolding),
    [](const ::testing::TestParamInfo<Crc64Path>& info) { return info.param == crc64PathTable ? "Table" : "Folding"; });

TEST_P(Crc64Paths, PublishedCheckValues)
{
    HzCrc64Block block = blockFor(hzDefaultCrc64Config);
    EXPECT_EQ(update(0, checkInput, sizeof(checkInput), &block), 0x6C40DF5F0B497347ULL);
    HzCrc64Block xzBlock = blockFor(xz);
    EXPECT_EQ(update(0, checkInput, sizeof(checkInput), &xzBlock), 0x995DC9BBDF1939FAULL);
}

TEST_P(Crc64Paths, EngineMatchesTheBitwiseModel)
{
    std::mt19937 random(11);
    // An odd length leaves a remainder after any even chunk size, so the tail handling is
    // exercised too.
    std::vector<UINT8> data = randomBytes(777, random);
    for (const HzCrc64Config& config : { ecma, xz, reflectInOnly, reflectOutOnly, evenPolynomial, powerOfX }) {
        HzCrc64Block block = blockFor(config);
        EXPECT_EQ(update(0, data.data(), (UINT32)data.size(), &block),
            referenceCrc(config, data.data(), data.size()))
            << std::hex << config.polynomial;
    }
}

// Every length around the fold's chunks and its tail, from an unaligned start, and one long
// input continued from a start value.
TEST_P(Crc64Paths, EveryLengthAndAlignmentMatchesTheBitwiseModel)
{
    std::mt19937 random(13);
    std::vector<UINT8> data = randomBytes(70000, random);
    for (const HzCrc64Config& config : { ecma, xz, reflectInOnly, reflectOutOnly, evenPolynomial, powerOfX }) {
        HzCrc64Block block = blockFor(config);
        for (size_t length = 0; length <= 260; length++) {
            // The offset runs from 1 to 15 and is never 0; length 16, for example, starts at
            // offset 2. Length and alignment therefore vary together, and the longest read stays
            // well inside the data.
            const UINT8* at = data.data() + 1 + length % 15;
            ASSERT_EQ(update(0, at, length, &block), referenceCrc(config, at, length))
                << std::hex << config.polynomial << std::dec << " length " << length;
        }
        UINT64 whole = referenceCrc(config, data.data(), data.size());
        EXPECT_EQ(update(0, data.data(), data.size(), &block), whole) << std::hex << config.polynomial;
    }
    // The xz model is liblzma's.
    HzCrc64Block xzBlock = blockFor(xz);
    EXPECT_EQ(update(0, data.data(), data.size(), &xzBlock), lzma_crc64(data.data(), data.size(), 0));
    HzCrc64Block block = blockFor(hzDefaultCrc64Config);
    // In the default model, with zero initial and final values, a finished CRC can serve directly
    // as the start for the bytes that follow.
    UINT64 first = update(0, data.data(), 1000, &block);
    EXPECT_EQ(update(first, data.data() + 1000, data.size() - 1000, &block),
        referenceCrc(hzDefaultCrc64Config, data.data(), data.size()));
}

// With no data the result is the initial value, reflected if asked, combined with the final XOR.
// For xz the two all-ones values cancel to 0. A null pointer must be accepted when the length is
// 0.
TEST_P(Crc64Paths, EmptyInputGivesTheTransformedStart)
{
    HzCrc64Block block = blockFor(hzDefaultCrc64Config);
    EXPECT_EQ(update(0, checkInput, 0, &block), 0u);
    HzCrc64Block xzBlock = blockFor(xz);
    EXPECT_EQ(update(0, NULL, 0, &xzBlock), 0u);
    HzCrc64Block mixed = blockFor(reflectInOnly);
    EXPECT_EQ(update(0, NULL, 0, &mixed), reflectInOnly.initial ^ reflectInOnly.xorOut);
}

TEST_P(Crc64Paths, StartValueContinuesTheDefaultModel)
{
    HzCrc64Block block = blockFor(hzDefaultCrc64Config);
    UINT64 first = update(0, checkInput, 4, &block);
    EXPECT_EQ(update(first, checkInput + 4, 5, &block), 0x6C40DF5F0B497347ULL);
}

TEST(Crc64, ReflectReversesAllSixtyFourBits)
{
    EXPECT_EQ(crc64Reflect(1), 0x8000000000000000ULL);
    EXPECT_EQ(crc64Reflect(0x8000000000000000ULL), 1u);
    // Bits 4 to 7 move to bits 59 to 56, which shows that the reversal spans the whole word and
    // not each byte.
    EXPECT_EQ(crc64Reflect(0x00000000000000F0ULL), 0x0F00000000000000ULL);
    EXPECT_EQ(crc64Reflect(crc64Reflect(0x0123456789ABCDEFULL)), 0x0123456789ABCDEFULL);
}

TEST(Crc64, MultiplierOfThirtyTwoIsXTo192)
{
    // The register of the default model after x^128 (a 1 followed by 16 zero bytes) is x^192 mod P.
    UINT8 message[17] = { 1 };
    HzCrc64Block block = blockFor(hzDefaultCrc64Config);
    // The first byte is 0x01, so the 17 bytes stand for x^128, and the CRC multiplies by a further
    // x^64. That matches 8 * 32 - 64 = 192.
    EXPECT_EQ(crc64CombineMultiplier(32, &block), crc64Update(0, message, sizeof(message), &block));
    // The same formula gives x^0 = 1 for 8 bytes and x^8 = 0x100 for 9.
    EXPECT_EQ(crc64CombineMultiplier(8, &block), 1u);
    EXPECT_EQ(crc64CombineMultiplier(9, &block), 0x100u);
}

TEST(Crc64, MultipliersOfLongBlocksArePowersOfX)
{
    // x^(8n - 64) mod P is the default model's register after a 1 followed by n - 16 zero bytes.
    HzCrc64Block block = blockFor(hzDefaultCrc64Config);
    for (int n : { 16, 17, 100, 4096, 65537, 1 << 20 }) {
        // One byte for the leading 1 plus n - 16 zeros. The formula needs n to be at least 16; at
        // 16 the message is the single byte 1 and the result is x^64 mod P.
        std::vector<UINT8> message((size_t)n - 15);
        message[0] = 1;
        // The expected value is pinned to the table path, so it does not rest on folding.
        EXPECT_EQ(crc64CombineMultiplier(n, &block),
            crc64UpdateOn(crc64PathTable, 0, message.data(), (UINT32)message.size(), &block))
            << n;
    }
    // Without the x^0 term the multiplier is x^(8n) mod P: a 1 followed by n - 8 zero bytes.
    HzCrc64Block even = blockFor({ evenPolynomial.polynomial, 0, 0, 0, 0 });
    for (int n : { 8, 9, 1000, 1 << 16 }) {
        std::vector<UINT8> message((size_t)n - 7);
        message[0] = 1;
        EXPECT_EQ(crc64CombineMultiplier(n, &even),
            crc64UpdateOn(crc64PathTable, 0, message.data(), (UINT32)message.size(), &even))
            << n;
    }
}

// Carry-less product a * b as {high, low}, one bit at a time.
std::pair<UINT64, UINT64> slowCarrylessMultiply(UINT64 a, UINT64 b)
{
    UINT64 high = 0, low = 0;
    for (int bit = 0; bit < 64; bit++) {
        if ((b >> bit) & 1) {
            low ^= a << bit;
            // Bit 0 is handled apart because shifting a 64-bit value by 64 is undefined in C++.
            high ^= bit == 0 ? 0 : a >> (64 - bit);
        }
    }
    return { high, low };
}

TEST(Crc64, FoldConstantsDivideXTo128)
{
    for (const HzCrc64Config& config : { ecma, reflectOutOnly, evenPolynomial }) {
        HzCrc64Block block = blockFor(config);
        crc64FoldConstants(&block);
        EXPECT_EQ(block.foldReady, 1u);
        EXPECT_EQ(block.foldPoly, config.polynomial);
        // x^128 = (x^64 + foldMu) * (x^64 + P) + foldK
        auto [high, low] = slowCarrylessMultiply(block.foldMu, config.polynomial);
        // Multiplying out gives x^128 + (foldMu + P) * x^64 + foldMu * P. The x^64 terms must
        // cancel against the high half of foldMu * P, and the low half is what remains as foldK.
        EXPECT_EQ(config.polynomial ^ block.foldMu ^ high, 0u);
        EXPECT_EQ(low, block.foldK);
    }
    // x^128 mod P is the default model's register after a 1 followed by 8 zero bytes.
    HzCrc64Block block = blockFor(hzDefaultCrc64Config);
    crc64FoldConstants(&block);
    UINT8 message[9] = { 1 };
    EXPECT_EQ(block.foldK, crc64Update(0, message, sizeof(message), &block));
    // 1 * 1 * x^64 mod P
    EXPECT_EQ(crc64FoldMultiply(1, 1, &block), ecmaPolynomial);
}

TEST(Crc64, ThreeBlocksOfOneHundredJoinToTheWhole)
{
    std::mt19937 random(3);
    std::vector<UINT8> data = randomBytes(300, random);
    for (const HzCrc64Config& config : { ecma, xz }) {
        EXPECT_EQ(joinedCrc(config, data, { 100, 100, 100 }), referenceCrc(config, data.data(), data.size()));
    }
}

TEST(Crc64, RandomSplitsWithShortBlocksJoinToTheWhole)
{
    std::mt19937 random(5);
    std::vector<UINT8> data = randomBytes(3000, random);
    for (const HzCrc64Config& config : { ecma, xz, reflectInOnly, reflectOutOnly, evenPolynomial, powerOfX }) {
        for (int trial = 0; trial < 40; trial++) {
            std::vector<int> lengths;
            size_t total = 0;
            size_t wanted = 1 + random() % data.size();
            while (total < wanted) {
                // About a quarter of the blocks may reach 299 bytes and the rest stay below 40, so
                // lengths shorter than the 8-byte register are common. A length of 0 is possible
                // too and simply adds an empty block.
                int length = (int)(random() % 4 == 0 ? random() % 300 : random() % 40);
                length = (int)std::min<size_t>((size_t)length, wanted - total);
                lengths.push_back(length);
                total += (size_t)length;
            }
            lengths.push_back((int)(random() % 32)); // a short last block, possibly empty
            total += (size_t)lengths.back();
            EXPECT_EQ(joinedCrc(config, data, lengths), referenceCrc(config, data.data(), total))
                << std::hex << config.polynomial << std::dec << " trial " << trial;
        }
    }
}

TEST(Crc64, EveryShortLastBlockJoins)
{
    std::mt19937 random(7);
    std::vector<UINT8> data = randomBytes(200, random);
    for (const HzCrc64Config& config : { ecma, xz, evenPolynomial }) {
        // Runs from an empty last block through lengths on both sides of 8, 16 and 32 bytes.
        for (int last = 0; last < 40; last++) {
            EXPECT_EQ(joinedCrc(config, data, { 64, 64, last }), referenceCrc(config, data.data(), 128 + last))
                << std::hex << config.polynomial << std::dec << " last " << last;
        }
    }
}

TEST(Crc64, FinaliseAndUnfinaliseAreInverse)
{
    for (const HzCrc64Config& config : { ecma, xz, reflectInOnly, reflectOutOnly }) {
        HzCrc64Block block = blockFor(config);
        UINT64 crc = crc64Update(0, checkInput, sizeof(checkInput), &block);
        EXPECT_EQ(crc64Finalize(crc64Unfinalize(crc, &block), &block), crc);
        // The accumulator of the whole input, finalised, is its CRC.
        EXPECT_EQ(crc64Combine(0, crc, 0, &block, 1), crc);
    }
}

// Threads of one session share its block: the first to need the table or the fold constants
// makes them, and none reads them half made (the thread sanitizer watches this one).
TEST(Crc64, ThreadsSharingABlockMakeItsTableAndConstantsOnce)
{
    HzCrc64Block block = blockFor(xz);
    UINT64 expected = referenceCrc(xz, checkInput, sizeof(checkInput));
    std::atomic<bool> go { false };
    // Both vectors get their full size before any thread starts. Each thread writes only its own
    // element, so the block is the only data they contend for.
    std::vector<UINT64> crcs(8), joined(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < crcs.size(); i++) {
        threads.emplace_back([&, i] {
            // Holds every thread until all have been created, so that their first uses of the
            // block overlap as closely as possible.
            while (!go.load()) {
            }
            crcs[i] = crc64Update(0, checkInput, sizeof(checkInput), &block);
            // The combine step is what needs the fold constants, while the update before it needs
            // the table.
            joined[i] = crc64Combine(0, crcs[i], 0, &block, 1);
        });
    }
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(crcs, std::vector<UINT64>(8, expected));
    EXPECT_EQ(joined, std::vector<UINT64>(8, expected));
    EXPECT_EQ(block.tableReady, 1u);
    EXPECT_EQ(block.foldReady, 1u);
}

// The table is built once and not compared with the configuration afterwards. Changing the
// polynomial has no effect on this nine-byte input until tableReady is cleared, so code that
// alters a live block must clear it.
TEST_P(Crc64Paths, ChangedPolynomialKeepsTheBuiltTable)
{
    HzCrc64Block block = blockFor(hzDefaultCrc64Config);
    UINT64 before = update(0, checkInput, sizeof(checkInput), &block);
    block.config.polynomial = 0x1B;
    EXPECT_EQ(update(0, checkInput, sizeof(checkInput), &block), before);
    block.tableReady = 0;
    EXPECT_NE(update(0, checkInput, sizeof(checkInput), &block), before);
}

} // namespace
