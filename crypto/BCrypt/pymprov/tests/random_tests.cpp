// Random bytes with the top bit set, and random numbers below a bound: argument rules, the
// range, uniformity for a small bound (chi-square, fixed seed) and wiped scratch blocks, with the
// reduction on the simulated accelerator.
#include "accelmath.h"

namespace {

class RandomNumbers : public AcceleratedMathTest {
protected:
    // Draws below the bound N into Length bytes; the value, or -1 when RandomBelow gives 0.
    static mpz_class Draw(Bytes& N, size_t Length)
    {
        Bytes output(Length, 0xEE);
        PYM_FLAT_BUFFER out = Flat(output), n = Flat(N);
        return RandomBelow(&out, &n) == 1 ? ValueOf(output) : mpz_class(-1);
    }
};

TEST_F(RandomNumbers, RandomBytesComeFromTheRngWithTheTopBitSet)
{
    for (LONG length : {1, 33, 300}) {
        HylCngSetRandomSeed(Seed, sizeof(Seed));
        Bytes expected(length);
        ASSERT_EQ(BCryptGenRandom(PymSoftwareProviders.Rng, expected.data(), length, 0), STATUS_SUCCESS);
        expected[0] |= 0x80;
        HylCngSetRandomSeed(Seed, sizeof(Seed));
        Bytes buffer(length);
        ASSERT_TRUE(RandomBytesTopBitSet(buffer.data(), length));
        EXPECT_EQ(buffer, expected);
    }
}

TEST_F(RandomNumbers, RandomBytesRefuseWhatTheyCannotFill)
{
    Bytes buffer(4, 0x11);
    EXPECT_FALSE(RandomBytesTopBitSet(nullptr, 4));
    EXPECT_FALSE(RandomBytesTopBitSet(buffer.data(), 0));
    EXPECT_FALSE(RandomBytesTopBitSet(buffer.data(), -4));
    BCryptCloseAlgorithmProvider(PymSoftwareProviders.Rng, 0);
    PymSoftwareProviders.Rng = nullptr;
    EXPECT_FALSE(RandomBytesTopBitSet(buffer.data(), 4));
    EXPECT_EQ(buffer, Bytes(4, 0x11));
}

TEST_F(RandomNumbers, BoundsAndOutputsThatCannotHoldADrawFail)
{
    Bytes one = FromHex("01"), paddedOne = FromHex("000001"), zero = FromHex("00"), five = FromHex("05");
    Bytes longBound(PYM_SCRATCH_BLOCK_SIZE + 1, 0xFF), output(4);
    PYM_FLAT_BUFFER out = Flat(output), n = Flat(five), noBytes = {4, nullptr}, empty = {0, output.data()};
    PYM_FLAT_BUFFER longOutput = {PYM_SCRATCH_BLOCK_SIZE - PYM_RANDOM_EXTRA_BYTES + 1, longBound.data()};
    ULONG64 calls = Calls(ModExpEntry);
    for (Bytes* bound : {&one, &paddedOne, &zero, &longBound}) {
        PYM_FLAT_BUFFER b = Flat(*bound);
        EXPECT_EQ(RandomBelow(&out, &b), 0u) << Hex(*bound).substr(0, 8);
    }
    EXPECT_EQ(RandomBelow(&out, nullptr), 0u);
    EXPECT_EQ(RandomBelow(&out, &noBytes), 0u);
    EXPECT_EQ(RandomBelow(&out, &empty), 0u);
    EXPECT_EQ(RandomBelow(nullptr, &n), 0u);
    EXPECT_EQ(RandomBelow(&noBytes, &n), 0u);
    EXPECT_EQ(RandomBelow(&empty, &n), 0u);
    EXPECT_EQ(RandomBelow(&longOutput, &n), 0u);
    EXPECT_EQ(Calls(ModExpEntry), calls);
}

TEST_F(RandomNumbers, ABoundOfTwoAlwaysGivesOne)
{
    Bytes two = FromHex("0002");
    for (int i = 0; i < 200; i++) {
        ASSERT_EQ(Draw(two, 1 + i % 4), 1) << i;
    }
}

TEST_F(RandomNumbers, DrawsStayWithinOneAndTheBoundLessOne)
{
    const std::string bounds[] = {"05", "0100", "0101", "00FFFFFFFF", "8000000000000001",
        "F123456789ABCDEF0123456789ABCDEF01234567", std::string(128, 'F')};
    ULONG64 calls = Calls(ModExpEntry);
    for (const std::string& text : bounds) {
        Bytes n = FromHex(text);
        mpz_class bound = ValueOf(n);
        size_t length = (mpz_sizeinbase(bound.get_mpz_t(), 2) + 7) / 8;
        for (int i = 0; i < 300; i++) {
            mpz_class value = Draw(n, length + i % 2);
            ASSERT_GE(value, 1) << text;
            ASSERT_LT(value, bound) << text;
        }
    }
    // One reduction per draw.
    EXPECT_EQ(Calls(ModExpEntry) - calls, 7u * 300);
}

TEST_F(RandomNumbers, ASmallBoundIsDrawnUniformly)
{
    Bytes five = FromHex("05");
    const int draws = 4000;
    int counts[5] = {};
    for (int i = 0; i < draws; i++) {
        mpz_class value = Draw(five, 1);
        ASSERT_TRUE(value >= 1 && value <= 4) << value;
        counts[value.get_ui()]++;
    }
    double expected = draws / 4.0, chiSquare = 0;
    for (int v = 1; v <= 4; v++) {
        chiSquare += (counts[v] - expected) * (counts[v] - expected) / expected;
    }
    // Three degrees of freedom: 11.34 is exceeded by chance once in a hundred runs.
    EXPECT_LT(chiSquare, 11.34) << counts[1] << " " << counts[2] << " " << counts[3] << " " << counts[4];
}

TEST_F(RandomNumbers, ACarryOutOfTheOutputFailsTheDraw)
{
    // Below 0x101 into one byte: a remainder of 0xFF has no room for its 1.
    Bytes n = FromHex("0101");
    int failures = 0;
    for (int i = 0; i < 2000; i++) {
        mpz_class value = Draw(n, 1);
        failures += value == -1;
        ASSERT_TRUE(value == -1 || (value >= 1 && value <= 255)) << value;
    }
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, 30);
}

TEST_F(RandomNumbers, ScratchBlocksAreWipedAfterEveryDraw)
{
    Bytes n(64, 0xC1);
    for (ACCEL_STATUS answer : {ACCEL_STATUS_SUCCESS, ACCEL_STATUS_NO_MEMORY}) {
        StopScratchList();
        StartScratchList();
        HylAccelSetFault(Device, ModExpEntry, answer, answer == ACCEL_STATUS_SUCCESS ? 0 : 1);
        EXPECT_EQ(Draw(n, 64) != -1, answer == ACCEL_STATUS_SUCCESS);
        // The bound's copy, the random value, then the reduction's exponent of 1; each block's
        // first bytes link it into the list.
        ASSERT_EQ(FreshBlocks.size(), 3u);
        ExpectWiped(FreshBlocks[0], sizeof(PVOID), 64);
        ExpectWiped(FreshBlocks[1], sizeof(PVOID), 64 + PYM_RANDOM_EXTRA_BYTES);
        ExpectWiped(FreshBlocks[2], sizeof(PVOID), sizeof(PVOID));
    }
}

TEST_F(RandomNumbers, NoScratchBlockOrNoRandomValueFailsTheDraw)
{
    Bytes n = FromHex("05");
    ULONG64 calls = Calls(ModExpEntry);
    // The bound's copy, the random value and the reduction's exponent in turn.
    for (ULONG skip : {0u, 1u, 2u}) {
        HylPoolInjectFailure(PYM_SCRATCH_TAG, skip, 1);
        EXPECT_EQ(Draw(n, 1), -1);
        HylPoolClearFailure();
    }
    BCryptCloseAlgorithmProvider(PymSoftwareProviders.Rng, 0);
    PymSoftwareProviders.Rng = nullptr;
    EXPECT_EQ(Draw(n, 1), -1);
    EXPECT_EQ(Calls(ModExpEntry), calls);
}

}  // namespace
