// Modular exponentiation, inverse and the prime test through the simulated accelerator: answers
// against GMP, argument checks, resubmission on retry (exactly 100 calls), failures, and the
// prime test's passes and witnesses.
#include "accelmath.h"

#include <random>

namespace {

class ModularMath : public AcceleratedMathTest {
protected:
    // A random number of Length bytes, the first byte non-zero when Full.
    Bytes RandomNumber(size_t Length, bool Full = true)
    {
        Bytes bytes(Length);
        for (UCHAR& byte : bytes) {
            byte = (UCHAR)Random();
        }
        if (Full && Length > 0) {
            bytes[0] |= 0x80;
        }
        return bytes;
    }

    // The verdict of PrimeTest on the number with the given witness count, and its status.
    static NTSTATUS Test(const mpz_class& Candidate, ULONG Count, LONG* IsPrime, size_t Length = 0)
    {
        Bytes bytes(Length != 0 ? Length : (mpz_sizeinbase(Candidate.get_mpz_t(), 2) + 7) / 8);
        EXPECT_TRUE(ToBytes(Candidate, bytes.size(), bytes.data()));
        PYM_FLAT_BUFFER candidate = Flat(bytes);
        return PrimeTest(&candidate, Count, 1, IsPrime);
    }

    std::mt19937 Random{20261215};
};

TEST_F(ModularMath, ExponentiationAndInverseAgreeWithGmp)
{
    // Modulus, base and exponent lengths: odd and even moduli, a base longer than the modulus,
    // an exponent of one byte, results right-aligned in a result as long as the modulus.
    const size_t shapes[][3] = {{1, 1, 1}, {8, 8, 8}, {16, 40, 3}, {64, 64, 64}, {128, 128, 1}, {256, 20, 256}};
    for (const auto& shape : shapes) {
        for (int round = 0; round < 4; round++) {
            Bytes modulus = RandomNumber(shape[0]), base = RandomNumber(shape[1], false),
                  exponent = RandomNumber(shape[2], false);
            modulus.back() = round % 2 == 0 ? (modulus.back() | 1) : (modulus.back() & 0xFE);
            mpz_class m = ValueOf(modulus), b = ValueOf(base), e = ValueOf(exponent), expected;
            SCOPED_TRACE(testing::Message() << "m=" << m.get_str(16) << " b=" << b.get_str(16));
            Bytes result(modulus.size(), 0xEE);
            PYM_FLAT_BUFFER mod = Flat(modulus), bas = Flat(base), exp = Flat(exponent), res = Flat(result);
            ASSERT_EQ(ModExp(&bas, &exp, &mod, &res), STATUS_SUCCESS);
            mpz_powm(expected.get_mpz_t(), b.get_mpz_t(), e.get_mpz_t(), m.get_mpz_t());
            EXPECT_EQ(ValueOf(result), expected);

            // No exponent reduces the base.
            std::fill(result.begin(), result.end(), 0xEE);
            ASSERT_EQ(ModExp(&bas, nullptr, &mod, &res), STATUS_SUCCESS);
            EXPECT_EQ(ValueOf(result), b % m);

            mpz_class inverse;
            if (m > 1 && mpz_invert(inverse.get_mpz_t(), b.get_mpz_t(), m.get_mpz_t()) != 0) {
                std::fill(result.begin(), result.end(), 0xEE);
                ASSERT_EQ(ModInverse(&bas, &mod, &res), STATUS_SUCCESS);
                EXPECT_EQ(ValueOf(result), inverse);
            }
        }
    }
}

TEST_F(ModularMath, MissingOperandsAreRefusedWithoutACall)
{
    Bytes number = FromHex("0B");
    Bytes result(1);
    PYM_FLAT_BUFFER n = Flat(number), r = Flat(result);
    ULONG64 exp = Calls(ModExpEntry), inv = Calls(ModInverseEntry), prime = Calls(PrimeTestEntry);
    EXPECT_EQ(ModExp(nullptr, &n, &n, &r), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ModExp(&n, &n, nullptr, &r), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ModExp(&n, &n, &n, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ModInverse(nullptr, &n, &r), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ModInverse(&n, nullptr, &r), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ModInverse(&n, &n, nullptr), STATUS_INVALID_PARAMETER);
    LONG isPrime = 7;
    EXPECT_EQ(PrimeTest(&n, 1, 1, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PrimeTest(nullptr, 1, 1, &isPrime), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Test(0, 1, &isPrime, 4), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Test(11, 39, &isPrime), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(isPrime, 0);
    EXPECT_EQ(Calls(ModExpEntry), exp);
    EXPECT_EQ(Calls(ModInverseEntry), inv);
    EXPECT_EQ(Calls(PrimeTestEntry), prime);
}

TEST_F(ModularMath, RetriesAreSubmittedAgainAtMostAHundredTimes)
{
    Bytes modulus = FromHex("0B"), base = FromHex("07"), result(1);
    PYM_FLAT_BUFFER m = Flat(modulus), b = Flat(base), r = Flat(result);
    LONG isPrime = 0;
    const struct {
        ULONG Entry;
        std::function<NTSTATUS()> Run;
    } operations[] = {
        {ModExpEntry, [&] { return ModExp(&b, &b, &m, &r); }},
        {ModInverseEntry, [&] { return ModInverse(&b, &m, &r); }},
        // 11 passes the first pass; its second pass is the call after it.
        {PrimeTestEntry, [&] { return PrimeTest(&m, 0, 1, &isPrime); }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.Entry);
        // 99 retries, then the answer; 100 retries fail; any other failure fails at once.
        const struct {
            ACCEL_STATUS Answer;
            ULONG Count;
            NTSTATUS Status;
            ULONG64 Calls;
        } cases[] = {
            {ACCEL_STATUS_RETRY, 99, STATUS_SUCCESS, 100},
            {ACCEL_STATUS_RETRY, 100, STATUS_UNSUCCESSFUL, 100},
            {ACCEL_STATUS_FAIL, 1, STATUS_UNSUCCESSFUL, 1},
            {ACCEL_STATUS_TIMEOUT, 1, STATUS_UNSUCCESSFUL, 1},
        };
        for (const auto& c : cases) {
            HylAccelSetFault(Device, operation.Entry, c.Answer, c.Count);
            ULONG64 before = Calls(operation.Entry);
            NTSTATUS status = operation.Run();
            EXPECT_EQ(status, c.Status) << c.Answer << " x" << c.Count;
            ULONG64 secondPass = operation.Entry == PrimeTestEntry && NT_SUCCESS(status) ? 1 : 0;
            EXPECT_EQ(Calls(operation.Entry) - before, c.Calls + secondPass) << c.Answer << " x" << c.Count;
            HylAccelSetFault(Device, operation.Entry, ACCEL_STATUS_SUCCESS, 0);
        }
    }
    EXPECT_EQ(isPrime, 0);
}

TEST_F(ModularMath, WithoutAnAcceleratorEveryOperationFails)
{
    HylAccelSuspendDevice(Device);
    HylPnpWaitIdle();
    Bytes modulus = FromHex("0B"), base = FromHex("07"), result(1);
    PYM_FLAT_BUFFER m = Flat(modulus), b = Flat(base), r = Flat(result);
    LONG isPrime = 1;
    EXPECT_EQ(ModExp(&b, &b, &m, &r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ModInverse(&b, &m, &r), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(PrimeTest(&m, 2, 1, &isPrime), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(isPrime, 0);
    HylAccelRestartDevice(Device);
    HylPnpWaitIdle();
    EXPECT_EQ(ModExp(&b, &b, &m, &r), STATUS_SUCCESS);
}

TEST_F(ModularMath, PrimesPassAndCompositesFail)
{
    // The smallest Carmichael number of Chernick's form whose factors all lie above the trial
    // division's bound: it passes trial division and the Fermat test, and only Miller-Rabin
    // shows it composite.
    mpz_class carmichael;
    for (unsigned long k = 334;; k++) {
        mpz_class a = 6 * k + 1, b = 12 * k + 1, c = 18 * k + 1;
        if (mpz_probab_prime_p(a.get_mpz_t(), 30) && mpz_probab_prime_p(b.get_mpz_t(), 30) &&
            mpz_probab_prime_p(c.get_mpz_t(), 30)) {
            carmichael = a * b * c;
            break;
        }
    }
    mpz_class mersenne127 = (mpz_class(1) << 127) - 1, mersenne521 = (mpz_class(1) << 521) - 1;
    mpz_class semiprime = mpz_class("1000000000000000000000000000057") * mpz_class("1000000007");
    const struct {
        mpz_class Candidate;
        ULONG Count;
        LONG IsPrime;
        ULONG64 Calls; // of entry 41
    } cases[] = {
        {2, 5, 0, 0},
        {1000000, 5, 0, 0},
        {mersenne127, 10, 1, 2},
        {mersenne521, 5, 1, 2},
        {mpz_class("1000000000000000000000000000057"), 0, 1, 2},
        {561, 5, 0, 1},
        {semiprime, 5, 0, 1},
        {carmichael, 10, 0, 2},
        {carmichael, 0, 1, 2}, // without witnesses nothing tells it apart
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Candidate.get_str());
        ULONG64 before = Calls(PrimeTestEntry);
        LONG isPrime = -1;
        EXPECT_EQ(Test(c.Candidate, c.Count, &isPrime), STATUS_SUCCESS);
        EXPECT_EQ(isPrime, c.IsPrime);
        EXPECT_EQ(Calls(PrimeTestEntry) - before, c.Calls);
    }
}

TEST_F(ModularMath, WitnessesAreAtLeast64BytesEachAndWipedAfterUse)
{
    // A 20-byte prime: ten witnesses of 64 bytes, each in [1, candidate - 1], which the
    // accelerator checks, in one block wiped over the 640 bytes used.
    mpz_class prime = mpz_class("1000000000000000000000000000000000000000000000193");
    ASSERT_EQ(mpz_sizeinbase(prime.get_mpz_t(), 256), 20u);
    ASSERT_NE(mpz_probab_prime_p(prime.get_mpz_t(), 30), 0);
    StopScratchList();
    StartScratchList();
    LONG isPrime = 1;
    // No block for the witnesses.
    HylPoolInjectFailure(PYM_SCRATCH_TAG, 0, 1);
    EXPECT_EQ(Test(prime, 10, &isPrime, 24), STATUS_NO_MEMORY);
    HylPoolClearFailure();
    EXPECT_EQ(isPrime, 0);
    ASSERT_EQ(Test(prime, 10, &isPrime, 24), STATUS_SUCCESS);
    EXPECT_EQ(isPrime, 1);
    // The witness block, then the draws' bound, random value and exponent blocks.
    ASSERT_EQ(FreshBlocks.size(), 4u);
    ExpectWiped(FreshBlocks[0], sizeof(PVOID), 640);

    // A prime of 276 bytes: 29 witnesses fit in a block, 30 do not.
    mpz_class mersenne2203 = (mpz_class(1) << 2203) - 1;
    EXPECT_EQ(Test(mersenne2203, 29, &isPrime), STATUS_SUCCESS);
    EXPECT_EQ(isPrime, 1);
    EXPECT_EQ(Test(mersenne2203, 30, &isPrime), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(isPrime, 0);
}

}  // namespace
