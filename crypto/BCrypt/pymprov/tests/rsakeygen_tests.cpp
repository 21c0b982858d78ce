// RSA key-pair generation on the simulated accelerator: keys finalized through the fronts pass
// OpenSSL's checks and work with OpenSSL both ways, primes carry their auxiliary primes and the
// rounds of the generation table, a busy entry 14 is asked again for the same primes a bounded
// number of times while any other failure ends the generation at once, and nothing of a failed
// generation stays behind.
#include "rsatest.h"

#include <algorithm>
#include <string>

namespace {

class RsaKeyGen : public RsaFamilyTest {
protected:
    static constexpr ULONG KeyEntry = 14;

    void SetUp() override
    {
        RsaFamilyTest::SetUp();
        HylAccelSetFault(Device, KeyEntry, ACCEL_STATUS_SUCCESS, 0);
        Recorded.clear();
    }

    void TearDown() override
    {
        HylAccelSetWitnessRecorder(nullptr);
        HylCngSetRandomBytes(nullptr, 0);
        RsaFamilyTest::TearDown();
    }

    // A key of Bits made by the fronts, and its full private blob.
    Bytes GenerateAndExport(ULONG Bits, PVOID* Key)
    {
        *Key = nullptr;
        EXPECT_EQ(PymGenerateKeyPair(Open(), Key, Bits, 0), STATUS_SUCCESS);
        if (*Key == nullptr) {
            return {};
        }
        Keys.push_back(*Key);
        EXPECT_EQ(PymFinalizeKeyPair(*Key, 0), STATUS_SUCCESS);
        ULONG size = 0;
        EXPECT_EQ(PymExportKey(*Key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0), STATUS_SUCCESS);
        Bytes blob(size);
        EXPECT_EQ(PymExportKey(*Key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, blob.data(), size, &size, 0), STATUS_SUCCESS);
        return blob;
    }

    static bool OpensslCallsPrime(const Bytes& Number)
    {
        return Cli->Output("prime -hex " + Hex(Number)).find(") is prime") != std::string::npos;
    }

    // The bit length of a number without leading zero bytes.
    static size_t Bits(const Bytes& Number) { return mpz_sizeinbase(ValueOf(Number).get_mpz_t(), 2); }

    static void ExpectNoNumber(const PYM_RSA_KEY_OBJECT& Key)
    {
        const ACCEL_FLAT_BUFFER* numbers[] = {&Key.PublicKey.Modulus, &Key.PublicKey.PublicExponent,
            &Key.PrivateKey.Modulus, &Key.PrivateKey.PrivateExponent, &Key.PrivateKey.Prime1, &Key.PrivateKey.Prime2,
            &Key.PrivateKey.Exponent1, &Key.PrivateKey.Exponent2, &Key.PrivateKey.Coefficient};
        for (const ACCEL_FLAT_BUFFER* number : numbers) {
            EXPECT_EQ(number->Buffer, nullptr);
            EXPECT_EQ(number->Length, 0u);
        }
    }

    static void Record(ULONG WitnessCount) { Recorded.push_back(WitnessCount); }
    // The witness counts of the Miller-Rabin passes, the trial-division passes (0) left out.
    static std::vector<ULONG> MillerRabinRounds()
    {
        std::vector<ULONG> rounds;
        for (ULONG count : Recorded) {
            if (count != 0) {
                rounds.push_back(count);
            }
        }
        return rounds;
    }
    static inline std::vector<ULONG> Recorded;
};

const UCHAR Exponent[] = {0x01, 0x00, 0x01};

TEST_F(RsaKeyGen, FamilyKeysPassOpensslChecksAndWorkWithOpensslBothWays)
{
    for (ULONG bits : {2048u, 3072u}) {
        SCOPED_TRACE(bits);
        ULONG64 before = Calls(KeyEntry);
        PVOID key = nullptr;
        Bytes blob = GenerateAndExport(bits, &key);
        ASSERT_FALSE(blob.empty());
        EXPECT_FALSE(AsRsa(key)->Key.Header.SoftwareOnly);
        EXPECT_GE(Calls(KeyEntry), before + 1);
        RsaNumbers numbers = ParseFullBlob(blob);
        EXPECT_EQ(Bits(numbers.N), bits);
        EXPECT_EQ(numbers.E, Bytes(Exponent, Exponent + sizeof(Exponent)));
        for (const Bytes* prime : {&numbers.P, &numbers.Q}) {
            EXPECT_EQ(Bits(*prime), bits / 2);
            EXPECT_TRUE(OpensslCallsPrime(*prime)) << Hex(*prime);
            mpz_class gcd;
            mpz_class less = ValueOf(*prime) - 1;
            mpz_gcd_ui(gcd.get_mpz_t(), less.get_mpz_t(), 65537);
            EXPECT_EQ(gcd, 1);
        }
        mpz_class distance = abs(ValueOf(numbers.P) - ValueOf(numbers.Q));
        EXPECT_GT(mpz_sizeinbase(distance.get_mpz_t(), 2), bits / 2 - 100);

        std::string name = "generated" + std::to_string(bits);
        ASSERT_NO_FATAL_FAILURE(WriteOpensslKey(*Cli, numbers, name));
        EXPECT_NE(Cli->Output("rsa -check -noout -inform DER -in " + name + ".der").find("RSA key ok"),
            std::string::npos);

        // A signature here verified by OpenSSL; a message OpenSSL encrypted decrypted here.
        Bytes hash = Pattern(32, 9);
        Bytes signature(bits / 8);
        ULONG size = 0;
        BCRYPT_PKCS1_PADDING_INFO pkcs1 = {BCRYPT_SHA256_ALGORITHM};
        ASSERT_EQ(PymSignHash(key, &pkcs1, hash.data(), 32, signature.data(), bits / 8, &size, BCRYPT_PAD_PKCS1),
            STATUS_SUCCESS);
        Cli->Write("hash", hash);
        Cli->Write("signature", signature);
        EXPECT_TRUE(Cli->Run("pkeyutl -verify -pubin -inkey " + name + ".pub -in hash -sigfile signature "
                                                                      "-pkeyopt digest:sha256"));
        Bytes message = Pattern(40, 3);
        Cli->Write("message", message);
        ASSERT_TRUE(Cli->Run("pkeyutl -encrypt -pubin -inkey " + name + ".pub -in message -out ciphertext"));
        EXPECT_EQ(Crypt(PymDecrypt, key, Cli->Read("ciphertext"), nullptr, BCRYPT_PAD_PKCS1), message);
    }
}

// For a prime generated on its own: r1 | p - 1, r2 | p + 1, gcd(p - 1, e) = 1, both auxiliary
// primes of the table's length, p of half the modulus and from its starting value up; the
// rounds are the table's, in the order r1, r2, p.
TEST_F(RsaKeyGen, PrimesCarryTheirAuxiliaryPrimesAndTheTablesRounds)
{
    const struct {
        ULONG Bits;
        size_t AuxiliaryBits;
        std::vector<ULONG> Rounds;
    } cases[] = {
        {2048, 496, {22, 22, 2}},
        {3072, 496, {2, 2, 2}},
    };
    HylAccelSetWitnessRecorder(Record);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Bits);
        Recorded.clear();
        ULONG k = c.Bits / 8;
        Bytes x(k), r1(k), r2(k), prime(k / 2), e(Exponent, Exponent + sizeof(Exponent));
        PYM_FLAT_BUFFER flatX = Flat(x), flatR1 = Flat(r1), flatR2 = Flat(r2), flatPrime = Flat(prime), flatE = Flat(e);
        ASSERT_EQ(RsaKeyGenGeneratePrime(&flatX, &flatR1, &flatR2, &flatPrime, &flatE, c.Bits), 0);
        EXPECT_EQ(MillerRabinRounds(), c.Rounds);

        mpz_class p = ValueOf(prime);
        EXPECT_EQ(mpz_sizeinbase(p.get_mpz_t(), 2), c.Bits / 2);
        EXPECT_TRUE(OpensslCallsPrime(prime));
        EXPECT_GE(p, ValueOf(x));
        for (const Bytes* auxiliary : {&r1, &r2}) {
            EXPECT_EQ(Bits(*auxiliary), c.AuxiliaryBits);
            EXPECT_TRUE(OpensslCallsPrime(*auxiliary));
        }
        EXPECT_TRUE(mpz_divisible_p(mpz_class(p - 1).get_mpz_t(), ValueOf(r1).get_mpz_t()));
        EXPECT_TRUE(mpz_divisible_p(mpz_class(p + 1).get_mpz_t(), ValueOf(r2).get_mpz_t()));
        mpz_class gcd;
        mpz_class less = p - 1;
        mpz_gcd_ui(gcd.get_mpz_t(), less.get_mpz_t(), 65537);
        EXPECT_EQ(gcd, 1);
    }
}

TEST_F(RsaKeyGen, DistanceNeedsMoreThanHalfTheLengthLessAHundredBits)
{
    const ULONG bits = 2048, least = bits / 2 - 100;
    mpz_class base = (mpz_class(1) << 1023) + 12345;
    auto number = [](const mpz_class& Value) {
        Bytes bytes(128);
        EXPECT_TRUE(ToBytes(Value, bytes.size(), bytes.data()));
        return bytes;
    };
    Bytes a = number(base), same = number(base), near = number(base + (mpz_class(1) << (least - 1))),
          far = number(base + (mpz_class(1) << least)), farther = number(base - (mpz_class(1) << (least + 5)));
    PYM_FLAT_BUFFER flatA = Flat(a), flatSame = Flat(same), flatNear = Flat(near), flatFar = Flat(far),
                    flatFarther = Flat(farther);
    EXPECT_EQ(RsaKeyGenDifferenceBits(&flatA, &flatSame), 0u);
    EXPECT_EQ(RsaKeyGenDifferenceBits(&flatA, &flatNear), least);
    EXPECT_EQ(RsaKeyGenDifferenceBits(&flatFar, &flatA), least + 1);
    EXPECT_EQ(RsaKeyGenDifferenceBits(&flatA, &flatFarther), least + 6);

    const struct {
        PYM_FLAT_BUFFER *Xq, *Q;
        bool Distant;
    } cases[] = {
        {&flatFar, &flatFarther, true},
        {&flatSame, &flatFar, false},
        {&flatFar, &flatSame, false},
        {&flatNear, &flatFar, false},
        {&flatFar, &flatNear, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RsaKeyGenCheckDistance(&flatA, c.Xq, &flatA, c.Q, bits) != FALSE, c.Distant);
    }
}

// Entry 14 on its way to the simulator while the scope lasts: the primes of each call, and the
// kernel's clock as it came.
struct KeyEntryCall {
    Bytes P, Q;
    ULONGLONG Time;
};
std::vector<KeyEntryCall> KeyEntryCalls;
PACCEL_CRYPTO_OP2 ForwardKeyEntry;

ACCEL_STATUS RecordKeyEntry(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID Operation,
    PVOID Private, PVOID Public)
{
    auto* operation = (const ACCEL_RSA_KEYGEN_OP*)Operation;
    const ACCEL_FLAT_BUFFER &p = operation->Prime1, &q = operation->Prime2;
    KeyEntryCalls.push_back({Bytes(p.Buffer, p.Buffer + p.Length), Bytes(q.Buffer, q.Buffer + q.Length),
        KeQueryInterruptTime()});
    return ForwardKeyEntry(Handle, Callback, Tag, Operation, Private, Public);
}

struct KeyEntryRecording {
    PACCEL_DEVICE_RECORD Record;
    KeyEntryRecording()
    {
        PACCEL_INSTANCE_RECORD instance = AcceleratorPickLeastLoaded(AccelLoadAsymmetric);
        Record = instance->Device;
        AcceleratorReleaseInstance(instance, AccelLoadAsymmetric);
        ForwardKeyEntry = Record->Interface.RsaGenerateKey;
        Record->Interface.RsaGenerateKey = RecordKeyEntry;
        KeyEntryCalls.clear();
    }
    ~KeyEntryRecording() { Record->Interface.RsaGenerateKey = ForwardKeyEntry; }

    // Every call with the first call's primes, all within a second of the kernel's clock.
    static void ExpectOnePairWithinASecond()
    {
        ASSERT_FALSE(KeyEntryCalls.empty());
        size_t fresh = std::count_if(KeyEntryCalls.begin(), KeyEntryCalls.end(),
            [](const KeyEntryCall& Call) { return Call.P != KeyEntryCalls[0].P || Call.Q != KeyEntryCalls[0].Q; });
        EXPECT_EQ(fresh, 0u) << "calls with fresh primes";
        EXPECT_LT(KeyEntryCalls.back().Time - KeyEntryCalls[0].Time, 10000000u) << "a second, in 100 ns";
    }
};

// The generator's own 512-bit row: entry 14 answering busy three times is asked again for the
// same primes, and its fourth call makes the key; one that stays busy is asked a hundred times
// for them, and the generation ends with STATUS_RETRY; any other failure ends it at the first
// call. A failed generation leaves no number and wipes every block.
TEST_F(RsaKeyGen, ABusyEntryFourteenIsAskedAgainForTheSamePrimesABoundedNumberOfTimes)
{
    const struct {
        ACCEL_STATUS Answer;
        ULONG Count;
        NTSTATUS Expected;
        ULONG Calls;
    } cases[] = {
        {ACCEL_STATUS_RETRY, 3, STATUS_SUCCESS, 4},
        {ACCEL_STATUS_RETRY, HYL_ACCEL_ALWAYS, STATUS_RETRY, 100},
        {ACCEL_STATUS_TIMEOUT, 1, AcceleratorStatusToNtStatus(ACCEL_STATUS_TIMEOUT), 1},
        {ACCEL_STATUS_FAIL, HYL_ACCEL_ALWAYS, STATUS_UNSUCCESSFUL, 1},
        {ACCEL_STATUS_NO_MEMORY, HYL_ACCEL_ALWAYS, STATUS_NO_MEMORY, 1},
        {ACCEL_STATUS_INVALID_PARAM, HYL_ACCEL_ALWAYS, STATUS_INVALID_PARAMETER, 1},
    };
    // About a third of all pairs make a modulus a bit short, which costs a further pair; from
    // this seed the first pair makes a full-length one.
    static const UCHAR seed[] = "fresh primes 2";
    HylCngSetRandomSeed(seed, sizeof(seed) - 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Answer << " for " << c.Count << " calls");
        KeyEntryRecording recording;
        HylAccelSetFault(Device, KeyEntry, c.Answer, c.Count);
        PYM_RSA_KEY_OBJECT key = {};
        ASSERT_EQ(RsaKeyGenGenerateKeyPair(&key, 512), c.Expected);
        HylAccelSetFault(Device, KeyEntry, ACCEL_STATUS_SUCCESS, 0);
        EXPECT_EQ(KeyEntryCalls.size(), c.Calls);
        KeyEntryRecording::ExpectOnePairWithinASecond();
        if (c.Expected != STATUS_SUCCESS) {
            ExpectNoNumber(key);
            ExpectEveryBlockWiped();
            continue;
        }
        EXPECT_EQ(key.KeyBytes, 64u);
        EXPECT_NE(key.PublicKey.Modulus.Buffer[0] & 0x80, 0);
        EXPECT_EQ(key.PrivateKey.Representation, (ULONG)ACCEL_RSA_REPRESENTATION_CRT);
        RsaFreeKeyNumbers(&key);
    }
}

// A 2048-bit key whose entry 14 is down (no instance answers it) or busy for good costs one pair
// of primes, where it cost a thousand (over 180 s), before the fronts fail over: the software
// twin makes the key, which OpenSSL's check accepts.
TEST_F(RsaKeyGen, AKeyWhoseEntryFourteenIsDownOrBusyFailsOverAfterOnePairOfPrimes)
{
    for (auto [answer, calls] : {std::pair{ACCEL_STATUS_FAIL, 1u}, std::pair{ACCEL_STATUS_RETRY, 100u}}) {
        SCOPED_TRACE(answer);
        KeyEntryRecording recording;
        ASSERT_EQ(HylAccelSetFault(Device, KeyEntry, answer, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
        PVOID key = nullptr;
        Bytes blob = GenerateAndExport(2048, &key);
        HylAccelSetFault(Device, KeyEntry, ACCEL_STATUS_SUCCESS, 0);
        EXPECT_EQ(KeyEntryCalls.size(), calls);
        KeyEntryRecording::ExpectOnePairWithinASecond();
        ASSERT_FALSE(blob.empty());
        EXPECT_TRUE(AsRsa(key)->Key.Header.SoftwareOnly);
        ASSERT_NO_FATAL_FAILURE(WriteOpensslKey(*Cli, ParseFullBlob(blob), "down"));
        EXPECT_NE(Cli->Output("rsa -check -noout -inform DER -in down.der").find("RSA key ok"), std::string::npos);
    }
}

// A random source that repeats itself makes the generation fail, not hang: one that gives the same
// bytes every time makes equal auxiliary primes; one that repeats the bytes of a whole prime
// makes q equal to p at every draw, until the draws of q for one p are used up.
TEST_F(RsaKeyGen, ARepeatingRandomSourceEndsTheGeneration)
{
    const ULONG bits = 512, k = bits / 8;
    // The bytes one prime takes: a prime from a known stream, then where the stream goes on.
    Bytes stream(1 << 16);
    ASSERT_EQ(BCryptGenRandom(PymSoftwareProviders.Rng, stream.data(), (ULONG)stream.size(), 0), STATUS_SUCCESS);
    HylCngSetRandomBytes(stream.data(), (ULONG)stream.size());
    Bytes x(k), r1(k), r2(k), prime(k / 2), e(Exponent, Exponent + sizeof(Exponent)), next(32);
    PYM_FLAT_BUFFER flatX = Flat(x), flatR1 = Flat(r1), flatR2 = Flat(r2), flatPrime = Flat(prime), flatE = Flat(e);
    ASSERT_EQ(RsaKeyGenGeneratePrime(&flatX, &flatR1, &flatR2, &flatPrime, &flatE, bits), 0);
    ASSERT_EQ(BCryptGenRandom(PymSoftwareProviders.Rng, next.data(), (ULONG)next.size(), 0), STATUS_SUCCESS);
    auto at = std::search(stream.begin(), stream.end(), next.begin(), next.end());
    ASSERT_NE(at, stream.end());
    Bytes onePrime(stream.begin(), at);

    Bytes zeros(1 << 16), repeated;
    for (int copy = 0; copy < 40; copy++) {
        repeated.insert(repeated.end(), onePrime.begin(), onePrime.end());
    }
    for (const Bytes* source : {&zeros, &repeated}) {
        HylCngSetRandomBytes(source->data(), (ULONG)source->size());
        ULONG64 before = Calls(KeyEntry);
        PYM_RSA_KEY_OBJECT key = {};
        EXPECT_EQ(RsaKeyGenGenerateKeyPair(&key, bits), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(Calls(KeyEntry), before);
        ExpectNoNumber(key);
        ExpectEveryBlockWiped();
    }
}

} // namespace
