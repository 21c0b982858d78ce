// Entries 39, 40 and 41: known answers, agreement with OpenSSL on random operands, results
// right-aligned in the caller's buffer, the prime test's passes on primes, Carmichael numbers
// and strong pseudoprimes with the caller's witnesses, argument checks and the fault plan.
#include "accel_fixture.h"

#include <openssl/bn.h>

#include <random>
#include <string>

namespace {

// OpenSSL's value of a byte string, and the bytes of a value in Length bytes.
struct Number {
    // The bytes are read big-endian, so leading zero bytes leave the value unchanged and an empty
    // string becomes 0. BN_bin2bn allocates the BIGNUM here, and the destructor frees it.
    explicit Number(const Bytes& Data) : Value(BN_bin2bn(Data.data(), (int)Data.size(), nullptr)) {}
    // A zero, used as the place where an OpenSSL call writes its answer.
    Number() : Value(BN_new()) {}
    ~Number() { BN_free(Value); }
    // A copy would hold the same BIGNUM, and both destructors would free it.
    Number(const Number&) = delete;
    Number& operator=(const Number&) = delete;

    Bytes ToBytes(size_t Length) const
    {
        Bytes bytes(Length);
        // BN_bn2binpad fills on the left with zeros, the layout expected of the entries' results:
        // 0x01BD in 5 bytes is 00 00 00 01 BD. It returns -1 when the value needs more than Length
        // bytes, so a value that is too long fails here rather than being cut.
        EXPECT_GE(BN_bn2binpad(Value, bytes.data(), (int)Length), 0);
        return bytes;
    }

    BIGNUM* Value;
};

// Gives a test its own device, interface table and asymmetric handle. The helpers wrap vectors in
// flat buffers and call the table with a null callback, so the outcome is the returned status;
// EntriesCheckTheirCallAndFollowThePlan covers a callback that is not null.
class AccelModMath : public AccelTest {
protected:
    void SetUp() override
    {
        // The device comes first, since both the table and the handle are looked up by its number.
        Device = Add(0, 1, 1);
        Table = Interface(Device);
        Asymmetric = Handle(Device, AccelServiceAsymmetric, 0);
        Context = BN_CTX_new();
    }

    void TearDown() override
    {
        // BN_CTX_free accepts null, so this also holds when SetUp stopped before making the
        // context. The base TearDown has to be called by hand because this override replaces it.
        BN_CTX_free(Context);
        AccelTest::TearDown();
    }

    // The operands come by value, which gives the call local, modifiable vectors that live until
    // it returns. Result comes by reference, and its size on entry is the room offered to the
    // entry.
    ACCEL_STATUS ModExp(Bytes Modulus, Bytes Base, Bytes Exponent, Bytes& Result)
    {
        ACCEL_MOD_EXP_OP_DATA data = {Flat(Modulus), Flat(Base), Flat(Exponent)};
        ACCEL_FLAT_BUFFER result = Flat(Result);
        return Table.ModExp(Asymmetric, nullptr, nullptr, &data, &result);
    }

    ACCEL_STATUS ModInverse(Bytes Value, Bytes Modulus, Bytes& Result)
    {
        // The value goes first and the modulus second, whereas ModExp's record starts with the
        // modulus.
        ACCEL_MOD_INV_OP_DATA data = {Flat(Value), Flat(Modulus)};
        ACCEL_FLAT_BUFFER result = Flat(Result);
        return Table.ModInverse(Asymmetric, nullptr, nullptr, &data, &result);
    }

    // Witnesses of Length bytes each, one after another.
    ACCEL_STATUS PrimeTest(Bytes Candidate, ULONG TrialDivision, ULONG Fermat, const std::vector<ULONG>& Witnesses,
        size_t Length, INT* Verdict)
    {
        Bytes all;
        for (ULONG witness : Witnesses) {
            Bytes bytes(Length);
            // Writes the witness big-endian at the end of its field, one byte per step from the
            // lowest. 2046 (0x07FE) in 4 bytes becomes 00 00 07 FE, and in 64 bytes it gets 62
            // zeros in front. The bound of 4 is the size of a ULONG; a Length below 4 would drop
            // the high bytes.
            for (size_t i = 0; i < Length && i < 4; i++) {
                bytes[Length - 1 - i] = (UCHAR)(witness >> (8 * i));
            }
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        // The record carries the number of witnesses and their joined bytes but no width, so the
        // width follows from dividing the two. An empty list gives a count of 0 and an empty
        // buffer.
        ACCEL_PRIME_TEST_OP_DATA data = {Flat(Candidate), TrialDivision, Fermat, (ULONG)Witnesses.size(), Flat(all), 1};
        return Table.PrimeTest(Asymmetric, nullptr, nullptr, &data, Verdict);
    }

    ULONG Device = 0;
    ACCEL_INTERFACE Table{};
    ACCEL_SERVICE_HANDLE Asymmetric = nullptr;
    // Scratch space that BN_mod_exp, BN_gcd and BN_mod_mul need, used again by each call within a
    // test.
    BN_CTX* Context = nullptr;
};

// The status, and the result when one is expected.
void ExpectAnswer(ACCEL_STATUS Status, const Bytes& Result, ACCEL_STATUS ExpectedStatus, const char* Expected)
{
    // EXPECT rather than ASSERT, so both the status and the bytes are reported for a failing row.
    EXPECT_EQ(Status, ExpectedStatus);
    if (Expected != nullptr) {
        EXPECT_EQ(Result, FromHex(Expected));
    }
}

// One row of the table, with numbers as big-endian hex. A null Result means that the status alone
// is compared, as in the rows that expect an error.
struct ModExpCase {
    const char* Name;
    const char* Modulus;
    const char* Base;
    const char* Exponent;
    // The size of the caller's buffer, which may exceed what the value needs but not fall below
    // the modulus: 5 bytes for 497 are padded, 1 byte is refused.
    size_t ResultLength;
    ACCEL_STATUS Status;
    const char* Result;
};

TEST_F(AccelModMath, ModExpKnownAnswers)
{
    // 4^13 is 67108864 = 135027 * 497 + 445, and 445 is 01BD. The base 07956C is 497004 = 1000 *
    // 497 + 4, so it must give the same answer as base 4. With the even modulus, 3^5 = 243 leaves
    // 43 (2B) modulo 100. Exponent 1 still has to reduce: 1000 = 142 * 7 + 6. Modulo 1 the answer
    // is 0, whatever the exponent.
    const ModExpCase cases[] = {
        {"4^13 mod 497", "01F1", "04", "0D", 2, ACCEL_STATUS_SUCCESS, "01BD"},
        {"right-aligned", "01F1", "04", "0D", 5, ACCEL_STATUS_SUCCESS, "00000001BD"},
        {"base above the modulus", "01F1", "07956C", "0D", 2, ACCEL_STATUS_SUCCESS, "01BD"},
        {"padded operands", "000001F1", "0000000004", "000D", 2, ACCEL_STATUS_SUCCESS, "01BD"},
        {"even modulus", "64", "03", "05", 1, ACCEL_STATUS_SUCCESS, "2B"},
        {"modulus 2^64", "010000000000000000", "03", "40", 9, ACCEL_STATUS_SUCCESS, "007932278C797EBD01"},
        {"exponent 1 reduces", "07", "03E8", "01", 1, ACCEL_STATUS_SUCCESS, "06"},
        {"exponent 0", "07", "05", "00", 1, ACCEL_STATUS_SUCCESS, "01"},
        {"empty exponent", "07", "05", "", 1, ACCEL_STATUS_SUCCESS, "01"},
        {"modulus 1", "01", "05", "03", 1, ACCEL_STATUS_SUCCESS, "00"},
        {"result too short", "01F1", "04", "0D", 1, ACCEL_STATUS_BUFFER_TOO_SMALL, nullptr},
        {"modulus 0", "0000", "04", "0D", 2, ACCEL_STATUS_INVALID_PARAM, nullptr},
        {"empty modulus", "", "04", "0D", 2, ACCEL_STATUS_INVALID_PARAM, nullptr},
    };
    for (const ModExpCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Filled with 0xEE rather than zeros, so leading bytes that the entry leaves unwritten
        // show up in the comparison.
        Bytes result(c.ResultLength, 0xEE);
        ACCEL_STATUS status = ModExp(FromHex(c.Modulus), FromHex(c.Base), FromHex(c.Exponent), result);
        ExpectAnswer(status, result, c.Status, c.Result);
    }
}

// Draws one byte at a time from the caller's engine, so the order of calls decides the operands.
// Length 0 gives an empty vector and draws nothing.
Bytes RandomBytes(std::mt19937& Engine, size_t Length)
{
    Bytes bytes(Length);
    for (UCHAR& byte : bytes) {
        byte = (UCHAR)std::uniform_int_distribution<int>(0, 255)(Engine);
    }
    return bytes;
}

TEST_F(AccelModMath, ModExpAgreesWithOpenSsl)
{
    // A fixed seed repeats the same operands on each run with the same standard library, so the
    // round number printed on failure is enough to find them again.
    std::mt19937 engine(39);
    for (int i = 0; i < 300; i++) {
        Bytes modulus = RandomBytes(engine, 1 + engine() % 64);
        // Sets a bit in the most significant byte, which keeps the modulus from being 0 and its
        // length exact. The last byte decides parity, so moduli of two bytes or more may still be
        // even.
        modulus[0] |= 1;
        // The base has 0 to 99 bytes and may be longer than the modulus; the exponent has 0 to 23.
        // Empty operands count as 0 on both sides.
        Bytes base = RandomBytes(engine, engine() % 100), exponent = RandomBytes(engine, engine() % 24);
        Number m(modulus), b(base), e(exponent), expected;
        ASSERT_TRUE(BN_mod_exp(expected.Value, b.Value, e.Value, m.Value, Context));
        // Up to two bytes more than the modulus, so that the left padding is compared as well.
        size_t length = modulus.size() + engine() % 3;
        Bytes result(length, 0xEE);
        ASSERT_EQ(ModExp(modulus, base, exponent, result), ACCEL_STATUS_SUCCESS) << i;
        ASSERT_EQ(result, expected.ToBytes(length)) << i;
    }
}

// One row, with numbers in hex as in ModExpCase and a null Result for rows that expect an error.
struct ModInverseCase {
    const char* Name;
    const char* Value;
    const char* Modulus;
    size_t ResultLength;
    ACCEL_STATUS Status;
    const char* Result;
};

TEST_F(AccelModMath, ModInverseKnownAnswers)
{
    // 3 * 4 = 12 = 11 + 1, and 17 * 2753 = 46801 = 15 * 3120 + 1, where 2753 is 0AC1. The value
    // 003A is 58 = 5 * 11 + 3, so it shares 3's inverse. 6 and 9 share the factor 3, which leaves
    // no inverse: that is a failure of the operation, not a bad parameter like modulus 0.
    const ModInverseCase cases[] = {
        {"3 mod 11", "03", "0B", 1, ACCEL_STATUS_SUCCESS, "04"},
        {"17 mod 3120", "11", "0C30", 3, ACCEL_STATUS_SUCCESS, "000AC1"},
        {"value above the modulus", "003A", "0B", 1, ACCEL_STATUS_SUCCESS, "04"},
        {"a common factor", "06", "09", 1, ACCEL_STATUS_FAIL, nullptr},
        {"zero has none", "00", "09", 1, ACCEL_STATUS_FAIL, nullptr},
        {"result too short", "11", "0C30", 1, ACCEL_STATUS_BUFFER_TOO_SMALL, nullptr},
        {"modulus 0", "03", "00", 1, ACCEL_STATUS_INVALID_PARAM, nullptr},
    };
    for (const ModInverseCase& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes result(c.ResultLength, 0xEE);
        ExpectAnswer(ModInverse(FromHex(c.Value), FromHex(c.Modulus), result), result, c.Status, c.Result);
    }
}

TEST_F(AccelModMath, ModInverseAgreesWithOpenSsl)
{
    std::mt19937 engine(40);
    int inverted = 0;
    for (int i = 0; i < 300; i++) {
        // Unlike in the ModExp test, no bit is forced here, so a short modulus can come out as 0.
        Bytes modulus = RandomBytes(engine, 1 + engine() % 64), value = RandomBytes(engine, engine() % 80);
        Number m(modulus), v(value), gcd, product;
        ASSERT_TRUE(BN_gcd(gcd.Value, v.Value, m.Value, Context));
        Bytes result(modulus.size(), 0xEE);
        ACCEL_STATUS status = ModInverse(value, modulus, result);
        // Tested before the gcd, because gcd(v, 0) is v: a value of 1 would look invertible
        // although the modulus is refused.
        if (BN_is_zero(m.Value)) {
            EXPECT_EQ(status, ACCEL_STATUS_INVALID_PARAM);
            continue;
        }
        if (!BN_is_one(gcd.Value)) {
            EXPECT_EQ(status, ACCEL_STATUS_FAIL) << i;
            continue;
        }
        ASSERT_EQ(status, ACCEL_STATUS_SUCCESS) << i;
        Number r(result);
        ASSERT_TRUE(BN_mod_mul(product.Value, r.Value, v.Value, m.Value, Context));
        // Checks the property instead of a second inverse: the result is reduced and its product
        // with the value is 1. Modulo 1 that product is 0, hence the exception for m = 1.
        EXPECT_TRUE(BN_cmp(r.Value, m.Value) < 0 && (BN_is_one(product.Value) || BN_is_one(m.Value))) << i;
        inverted++;
    }
    // Two random numbers are coprime about 61 times in 100, so some 180 of the 300 rounds should
    // get here. The bound keeps the test from passing with nearly all rounds ending in the error
    // branches.
    EXPECT_GT(inverted, 100);
}

// Verdict 1 means that none of the requested tests rejected the candidate, not that it is prime:
// several composites in the table expect 1. TrialDivision and Fermat switch those two tests on or
// off, and Witnesses are the bases of the strong test.
struct PrimeCase {
    const char* Name;
    const char* Candidate;
    ULONG TrialDivision;
    ULONG Fermat;
    std::vector<ULONG> Witnesses;
    INT Verdict;
};

TEST_F(AccelModMath, PrimeTestVerdicts)
{
    const char* p256 = "FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF";
    // Here p - 1 is 2556, 5112 and 7668, that is 1, 2 and 3 times 2556, which makes the product a
    // Carmichael number. Trial division would catch it on reaching 2557, so the rows that expect 1
    // rely on it stopping earlier.
    const char* carmichael = "1758340B19";                         // 2557 * 5113 * 7669
    const char* bigCarmichael = "051000003A254C00DE9CB3051C17833091"; // three primes near 2^43
    // 561 = 3 * 11 * 17 falls to trial division but passes Fermat. For base 2, 560 = 16 * 35 and
    // the squarings run 263, 166, 67, 1; as 67 is not 560, it is composite. 2047 = 23 * 89 lies to
    // base 2 because 2^11 = 2048 leaves 1 and 11 divides 1023. Bases 1 and n - 1 give 1 and -1 for
    // an odd exponent. The rows for 0 and the even number switch the tests off, so their rejection
    // depends on none of them.
    const PrimeCase cases[] = {
        {"2", "02", 1, 1, {1}, 1},
        {"3", "03", 1, 1, {2}, 1},
        {"7919 is a small prime", "1EEF", 1, 1, {2, 3}, 1},
        {"65537", "010001", 1, 1, {2, 3, 5}, 1},
        {"2^61 - 1", "1FFFFFFFFFFFFFFF", 1, 1, {2, 3, 5, 7}, 1},
        {"2^127 - 1", "7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", 1, 1, {2, 0x12345678}, 1},
        {"the P-256 prime", p256, 1, 1, {2, 3, 0xDEADBEEF}, 1},
        {"0", "00", 0, 0, {}, 0},
        {"1", "01", 1, 1, {}, 0},
        {"an even number", "0100000000000000000000", 0, 0, {}, 0},
        {"561 by trial division", "0231", 1, 0, {}, 0},
        {"561 passes Fermat", "0231", 0, 1, {}, 1},
        {"561 by a witness", "0231", 0, 0, {2}, 0},
        {"Carmichael passes both pre-tests", carmichael, 1, 1, {}, 1},
        {"Carmichael lies to base 3", carmichael, 1, 1, {3}, 1},
        {"Carmichael by base 2", carmichael, 1, 1, {3, 2}, 0},
        {"large Carmichael passes both pre-tests", bigCarmichael, 1, 1, {}, 1},
        {"large Carmichael by a witness", bigCarmichael, 0, 0, {2}, 0},
        {"2047 by trial division", "07FF", 1, 1, {}, 0},
        {"2047 lies to base 2", "07FF", 0, 1, {2}, 1},
        {"2047 by base 3", "07FF", 0, 1, {2, 3}, 0},
        {"3215031751 lies to 2, 3, 5 and 7", "BFA17DC7", 0, 1, {2, 3, 5, 7}, 1},
        {"3215031751 by base 11", "BFA17DC7", 0, 1, {2, 3, 5, 7, 11}, 0},
        {"bases 1 and n - 1 prove nothing", "07FF", 0, 0, {1, 2046}, 1},
        {"two primes near 2^61 and 2^31", "0FFFFFFFDFFFFFFF80000001", 1, 1, {}, 0},
    };
    for (const PrimeCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The same bases in short and in zero-padded wide fields, the latter wider than the
        // candidates, so the width must not be taken from the candidate's length.
        for (size_t length : {4, 64}) {
            // Neither verdict, so an entry that succeeds without writing one is noticed.
            INT verdict = -1;
            ASSERT_EQ(PrimeTest(FromHex(c.Candidate), c.TrialDivision, c.Fermat, c.Witnesses, length, &verdict),
                ACCEL_STATUS_SUCCESS);
            EXPECT_EQ(verdict, c.Verdict) << length << "-byte witnesses";
        }
    }
}

TEST_F(AccelModMath, PrimeTestRefusesMalformedWitnesses)
{
    // Not a verdict either; the last line checks that no refused call wrote to it.
    INT verdict = 7;
    // Bases of 0 and of the candidate itself lie outside [1, candidate - 1].
    EXPECT_EQ(PrimeTest(FromHex("07FF"), 1, 1, {0}, 4, &verdict), ACCEL_STATUS_INVALID_PARAM);
    // Base 2 is valid, so one bad base is enough to refuse the list. Trial division is on and 23
    // divides 2047, yet the answer is an error and not a composite verdict.
    EXPECT_EQ(PrimeTest(FromHex("07FF"), 1, 1, {2, 2047}, 4, &verdict), ACCEL_STATUS_INVALID_PARAM);
    // Five bytes cannot be shared evenly between two witnesses.
    Bytes candidate = FromHex("07FF"), witnesses = FromHex("0002000003");
    ACCEL_PRIME_TEST_OP_DATA data = {Flat(candidate), 1, 1, 2, Flat(witnesses), 1};
    EXPECT_EQ(Table.PrimeTest(Asymmetric, nullptr, nullptr, &data, &verdict), ACCEL_STATUS_INVALID_PARAM);
    data.Witnesses = ACCEL_FLAT_BUFFER{0, nullptr};
    EXPECT_EQ(Table.PrimeTest(Asymmetric, nullptr, nullptr, &data, &verdict), ACCEL_STATUS_INVALID_PARAM);
    // With no witnesses the empty buffer is no longer at fault, which leaves the candidate, two
    // bytes long at a null address, as the reason for the refusal.
    data.WitnessCount = 0;
    data.Candidate = ACCEL_FLAT_BUFFER{2, nullptr};
    EXPECT_EQ(Table.PrimeTest(Asymmetric, nullptr, nullptr, &data, &verdict), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(verdict, 7);
}

// Every modular entry: the same argument checks, then the fault plan before any work.
TEST_F(AccelModMath, EntriesCheckTheirCallAndFollowThePlan)
{
    Bytes modulus = FromHex("0B"), base = FromHex("03"), exponent = FromHex("02"), out(1);
    ACCEL_MOD_EXP_OP_DATA exp = {Flat(modulus), Flat(base), Flat(exponent)};
    ACCEL_MOD_INV_OP_DATA inverse = {Flat(base), Flat(modulus)};
    ACCEL_PRIME_TEST_OP_DATA prime = {Flat(modulus), 1, 1, 0, {}, 1};
    ACCEL_FLAT_BUFFER result = Flat(out);
    INT verdict = 0;
    // The three entries share one call signature with untyped data and output: a flat buffer for
    // the first two, an INT for the prime test.
    struct Entry {
        ULONG Number;
        PACCEL_CRYPTO_OP Call;
        PVOID Data;
        PVOID Output;
    } entries[] = {
        {39, Table.ModExp, &exp, &result},
        {40, Table.ModInverse, &inverse, &result},
        {41, Table.PrimeTest, &prime, &verdict},
    };
    ACCEL_SERVICE_HANDLE symmetric = Handle(Device, AccelServiceSymmetric, 0);
    // Its address merely serves as a callback that is not null.
    int callback = 0;
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.Number);
        EXPECT_EQ(e.Call(nullptr, nullptr, nullptr, e.Data, e.Output), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(e.Call(symmetric, nullptr, nullptr, e.Data, e.Output), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(e.Call(Asymmetric, nullptr, nullptr, nullptr, e.Output), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(e.Call(Asymmetric, nullptr, nullptr, e.Data, nullptr), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(e.Call(Asymmetric, &callback, nullptr, e.Data, e.Output), ACCEL_STATUS_UNSUPPORTED);

        // Read after the refused calls above, so the difference covers just the planned calls and
        // the one that follows them.
        ULONG64 before = Calls(Device, e.Number);
        ASSERT_EQ(HylAccelSetFault(Device, e.Number, ACCEL_STATUS_RETRY, 100), STATUS_SUCCESS);
        for (int call = 0; call < 100; call++) {
            ASSERT_EQ(e.Call(Asymmetric, nullptr, nullptr, e.Data, e.Output), ACCEL_STATUS_RETRY);
        }
        EXPECT_EQ(e.Call(Asymmetric, nullptr, nullptr, e.Data, e.Output), ACCEL_STATUS_SUCCESS);
        // 100 calls answered by the fault and one that did the work: planned faults are counted
        // too.
        EXPECT_EQ(Calls(Device, e.Number), before + 101);
    }
    // Entries 39 and 40 share this buffer. 3^2 mod 11 is 9, then the inverse of 3 replaces it with
    // 4, so the expected byte depends on the order of the table.
    EXPECT_EQ(out, FromHex("04"));
    EXPECT_EQ(verdict, 1);
}

}  // namespace
