// Big numbers: the edge cases of every operation, absent arguments, records kept as they came,
// and a randomised cross-check against GMP with a fixed seed.
#include <hyl/kernel.h>

#include <random>

#include "mathtest.h"

namespace {

// Feeds big-endian byte strings to the flat-buffer arithmetic through records that point into
// local vectors, so a result computed in place is read back from the vector. Table rows pass
// through one switch that turns each return value into a LONG, which lets truth values, counts and
// statuses share one expected column. The random part computes its reference values in GMP from
// the untouched inputs. All its draws come from one seeded engine, so an added or removed draw
// changes every later case.
enum class Op { Compare, IsZero, IsOne, IsOdd, LeadingZeros, SmallSum, Add, AddUint32, SubtractSmall, Subtract,
    Multiply, Reverse };

// Expected is the operation's result or status; After the first operand (the result of a
// multiplication, the destination of a reversal) afterwards, when given.
struct EdgeCase {
    const char* Name;
    Op Operation;
    const char* A;
    const char* B;
    LONG Value; // AddUint32, SubtractSmall, SmallSum; the result length of Multiply
    LONG Expected;
    const char* After;
};

// The width of an operand is part of the case. A sum must fit the bytes of A: FFFF + 01 fails and
// leaves 0000, while 01 + 000001 succeeds because the extra bytes of B are zero. Subtract wants A
// strictly greater than B and otherwise leaves A alone. Multiply asks for the sum of the
// significant lengths: 01 x 01 needs 1 + 1 bytes, so one byte is refused although the product
// would fit in it.
const EdgeCase EdgeCases[] = {
    {"000005 < 05", Op::Compare, "000005", "05", 0, 0, nullptr},
    {"05 < 000005", Op::Compare, "05", "000005", 0, 0, nullptr},
    {"04 < 0005", Op::Compare, "04", "0005", 0, 1, nullptr},
    {"0005 < 04", Op::Compare, "0005", "04", 0, 0, nullptr},
    {"empty < 00", Op::Compare, "", "00", 0, 0, nullptr},
    {"00 < empty", Op::Compare, "00", "", 0, 0, nullptr},
    {"0100 < 00FF", Op::Compare, "0100", "00FF", 0, 0, nullptr},
    {"empty is zero", Op::IsZero, "", nullptr, 0, 1, nullptr},
    {"0000 is zero", Op::IsZero, "0000", nullptr, 0, 1, nullptr},
    {"0001 is not zero", Op::IsZero, "0001", nullptr, 0, 0, nullptr},
    {"000001 is one", Op::IsOne, "000001", nullptr, 0, 1, nullptr},
    {"0101 is not one", Op::IsOne, "0101", nullptr, 0, 0, nullptr},
    {"0103 is odd", Op::IsOdd, "0103", nullptr, 0, 1, nullptr},
    {"0300 is even", Op::IsOdd, "0300", nullptr, 0, 0, nullptr},
    {"zeros before 01", Op::LeadingZeros, "000001", nullptr, 0, 2, nullptr},
    {"zeros of 0000", Op::LeadingZeros, "0000", nullptr, 0, 2, nullptr},
    {"0002 - 1", Op::SmallSum, "0002", nullptr, -1, 1, nullptr},
    {"0001 - 1", Op::SmallSum, "0001", nullptr, -1, 0, nullptr},
    {"0100 is large", Op::SmallSum, "0100", nullptr, -1, 1, nullptr},
    {"FFFF + 01 carries out", Op::Add, "FFFF", "01", 0, STATUS_UNSUCCESSFUL, "0000"},
    {"00FF + 01", Op::Add, "00FF", "01", 0, STATUS_SUCCESS, "0100"},
    {"FF + 0100 has no room", Op::Add, "FF", "0100", 0, STATUS_UNSUCCESSFUL, "FF"},
    {"01 + 000001", Op::Add, "01", "000001", 0, STATUS_SUCCESS, "02"},
    {"+ 0x01000000", Op::AddUint32, "0000000000", nullptr, 0x01000000, STATUS_SUCCESS, "0001000000"},
    {"+ 0 to empty", Op::AddUint32, "", nullptr, 0, STATUS_SUCCESS, ""},
    {"+ 1 to empty", Op::AddUint32, "", nullptr, 1, STATUS_UNSUCCESSFUL, ""},
    {"0100 - 01", Op::SubtractSmall, "0100", nullptr, 1, STATUS_SUCCESS, "00FF"},
    {"0000 - 01 wraps", Op::SubtractSmall, "0000", nullptr, 1, STATUS_UNSUCCESSFUL, "FFFF"},
    {"empty - 01", Op::SubtractSmall, "", nullptr, 1, STATUS_UNSUCCESSFUL, ""},
    {"empty - 0", Op::SubtractSmall, "", nullptr, 0, STATUS_SUCCESS, ""},
    {"0100 - 01", Op::Subtract, "0100", "01", 0, STATUS_SUCCESS, "00FF"},
    {"05 - 05 fails", Op::Subtract, "05", "05", 0, STATUS_UNSUCCESSFUL, "05"},
    {"05 - 06 fails", Op::Subtract, "05", "0006", 0, STATUS_UNSUCCESSFUL, "05"},
    {"00 - empty fails", Op::Subtract, "00", "", 0, STATUS_UNSUCCESSFUL, "00"},
    {"000100 - 0000FF", Op::Subtract, "000100", "0000FF", 0, STATUS_SUCCESS, "000001"},
    {"FF x FF into 2", Op::Multiply, "FF", "FF", 2, STATUS_SUCCESS, "FE01"},
    {"FF x FF into 1", Op::Multiply, "FF", "FF", 1, STATUS_UNSUCCESSFUL, "00"},
    {"00 x FF", Op::Multiply, "00", "FF", 2, STATUS_SUCCESS, "0000"},
    {"empty x 0102", Op::Multiply, "", "0102", 1, STATUS_SUCCESS, "00"},
    {"0003 x 000102 into 3", Op::Multiply, "0003", "000102", 3, STATUS_SUCCESS, "000306"},
    {"01 x 01 into 1", Op::Multiply, "01", "01", 1, STATUS_UNSUCCESSFUL, "00"},
    {"empty x empty", Op::Multiply, "", "", 1, STATUS_UNSUCCESSFUL, "FF"},
    {"reverse 010203", Op::Reverse, "010203", nullptr, 0, 0, "030201"},
};

// Operations that work in place change the bytes of A through the record, so the caller finds
// their result in the vector it passed.
LONG RunEdgeCase(const EdgeCase& Case, Bytes& A, Bytes& B, Bytes& Out)
{
    PYM_FLAT_BUFFER a = Flat(A);
    PYM_FLAT_BUFFER b = Flat(B);
    PYM_FLAT_BUFFER out = Flat(Out);
    switch (Case.Operation) {
    case Op::Compare: return (LONG)FlatBufferCompare(&a, &b);
    case Op::IsZero: return (LONG)FlatBufferIsZero(&a);
    case Op::IsOne: return (LONG)FlatBufferIsOne(&a);
    case Op::IsOdd: return (LONG)FlatBufferIsOdd(&a);
    case Op::LeadingZeros: return (LONG)FlatBufferLeadingZeroBytes(&a);
    case Op::SmallSum: return FlatBufferSmallSum(&a, Case.Value);
    case Op::Add: return FlatBufferAdd(&a, &b);
    case Op::AddUint32: return FlatBufferAddUint32(&a, (ULONG)Case.Value);
    case Op::SubtractSmall: return FlatBufferSubtractSmall(&a, (UCHAR)Case.Value);
    case Op::Subtract: return FlatBufferSubtract(&a, &b);
    case Op::Multiply: return FlatBufferMultiply(&out, &a, &b);
    // The reversal takes bare pointers and its result is not looked at; the fixed 0 only satisfies
    // the Expected column, and After carries the check.
    case Op::Reverse: ReverseBytes(Out.data(), A.data(), (ULONG)A.size()); return 0;
    }
    // No row expects -1, so an operation added to the enum without a case here fails its row.
    return -1;
}

TEST(FlatBuffer, EdgeCases)
{
    for (const EdgeCase& c : EdgeCases) {
        SCOPED_TRACE(c.Name);
        Bytes a = FromHex(c.A);
        // Rows with one operand get an empty vector, because a record is built for B whatever the
        // operation.
        Bytes b = FromHex(c.B != nullptr ? c.B : "");
        // The result of a multiplication starts as FF bytes, so the zero fill shows.
        Bytes out(c.Operation == Op::Multiply ? (size_t)c.Value : a.size(), 0xFF);
        EXPECT_EQ(RunEdgeCase(c, a, b, out), c.Expected);
        if (c.After != nullptr) {
            const Bytes& changed = c.Operation == Op::Multiply || c.Operation == Op::Reverse ? out : a;
            EXPECT_EQ(changed, FromHex(c.After));
        }
    }
}

// Two absent records compare as 1, although two equal numbers give 0; one absent record gives 0 on
// either side.
TEST(FlatBuffer, AbsentArguments)
{
    Bytes five = FromHex("05");
    PYM_FLAT_BUFFER a = Flat(five);
    // A length of 1 without bytes is refused, whereas a length of 0 without bytes is a valid zero
    // that can be tested and added.
    PYM_FLAT_BUFFER noBytes = {1, nullptr};
    PYM_FLAT_BUFFER empty = {0, nullptr};
    EXPECT_EQ(FlatBufferCompare(nullptr, nullptr), 1u);
    EXPECT_EQ(FlatBufferCompare(nullptr, &a), 0u);
    EXPECT_EQ(FlatBufferCompare(&a, nullptr), 0u);
    EXPECT_EQ(FlatBufferLeadingZeroBytes(nullptr), 0u);
    EXPECT_EQ(FlatBufferIsZero(&empty), 1u);
    EXPECT_EQ(FlatBufferAdd(nullptr, &a), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlatBufferAdd(&a, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlatBufferAdd(&a, &noBytes), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlatBufferAdd(&a, &empty), STATUS_SUCCESS);
    EXPECT_EQ(FlatBufferAddUint32(nullptr, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlatBufferSubtractSmall(nullptr, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlatBufferSubtract(nullptr, &a), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlatBufferSubtract(&a, nullptr), STATUS_INVALID_PARAMETER);
    // Nothing above may have changed the operand, not even the addition of the empty number that
    // succeeded.
    EXPECT_EQ(five, FromHex("05"));

    Bytes result(2);
    PYM_FLAT_BUFFER out = Flat(result);
    PYM_FLAT_BUFFER outWithoutBytes = {2, nullptr};
    // Here the pointer is good and only the length is 0, so the refusal must come from the length.
    PYM_FLAT_BUFFER outEmpty = {0, result.data()};
    EXPECT_EQ(FlatBufferMultiply(nullptr, &a, &a), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlatBufferMultiply(&outWithoutBytes, &a, &a), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlatBufferMultiply(&outEmpty, &a, &a), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlatBufferMultiply(&out, nullptr, &a), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FlatBufferMultiply(&out, &a, nullptr), STATUS_INVALID_PARAMETER);
}

TEST(FlatBuffer, SubtractGivesBackTheRecordsAsTheyCame)
{
    // Only the first pair can be subtracted (0x10000 - 1); equal values, two zeros and 3 - 4 are
    // refused. The record fields must come back on both paths, also where leading zeros differ in
    // number.
    const char* cases[][2] = {{"0000010000", "000001"}, {"000005", "0005"}, {"00", "0000"}, {"0003", "000004"}};
    for (const auto& c : cases) {
        Bytes a = FromHex(c[0]);
        Bytes b = FromHex(c[1]);
        PYM_FLAT_BUFFER x = Flat(a);
        PYM_FLAT_BUFFER y = Flat(b);
        (VOID) FlatBufferSubtract(&x, &y);
        EXPECT_EQ(x.Buffer, a.data());
        EXPECT_EQ(x.Length, a.size());
        EXPECT_EQ(y.Buffer, b.data());
        EXPECT_EQ(y.Length, b.size());
    }
}

TEST(FlatBuffer, MultiplyTakesItsScratchAndGivesItBack)
{
    // 0xFFFF x 0x0102 is 0x0101FEFE. The significant lengths are 2 + 2, so the four result bytes
    // are just enough; the leading 00 of the first factor does not count.
    Bytes x = FromHex("00FFFF");
    Bytes y = FromHex("0102");
    Bytes result(4, 0xEE);
    PYM_FLAT_BUFFER a = Flat(x), b = Flat(y), out = Flat(result);
    HYL_POOL_TAG_USAGE before = ContiguousUsage();
    ASSERT_EQ(FlatBufferMultiply(&out, &a, &b), STATUS_SUCCESS);
    EXPECT_EQ(result, FromHex("0101FEFE"));
    EXPECT_EQ(ContiguousUsage().Allocations, before.Allocations + 1);
    EXPECT_EQ(ContiguousUsage().BlocksInUse, before.BlocksInUse);

    HylPoolInjectFailure(HYL_CONTIGUOUS_TAG, 0, 1);
    EXPECT_EQ(FlatBufferMultiply(&out, &a, &b), STATUS_INSUFFICIENT_RESOURCES);
    HylPoolClearFailure();
    // The product of the first call is still there: a call that gets no scratch memory leaves the
    // destination as it was.
    EXPECT_EQ(result, FromHex("0101FEFE"));
    EXPECT_EQ(ContiguousUsage().BlocksInUse, before.BlocksInUse);
}

// Numbers of up to MaxLength bytes with leading zeros, runs of 00 and FF, and equal values.
class NumberSource {
public:
    explicit NumberSource(ULONG Seed) : Engine(Seed) {}

    Bytes Next(size_t MaxLength)
    {
        Bytes number(Uniform(0, MaxLength));
        // One number in four gets a prefix of zeros, which may cover the whole number.
        size_t zeros = Uniform(0, 3) == 0 ? Uniform(0, number.size()) : 0;
        for (size_t i = 0; i < number.size(); i++) {
            size_t kind = Uniform(0, 7);
            // Outside the prefix, one byte in eight is forced to 00 and one in eight to FF, so
            // that carries and borrows run across several bytes far more often than with uniform
            // bytes.
            number[i] = i < zeros || kind == 0 ? 0x00 : kind == 1 ? 0xFF : (UCHAR)Uniform(0, 255);
        }
        return number;
    }

    // Another writing of Number's value: with more or fewer leading zeros.
    Bytes Repadded(const Bytes& Number)
    {
        // 000005 becomes 05 and then gets 0 to 3 zeros in front. A zero loses all its bytes here,
        // so it may come back empty.
        Bytes significant(std::find_if(Number.begin(), Number.end(), [](UCHAR b) { return b != 0; }), Number.end());
        significant.insert(significant.begin(), Uniform(0, 3), 0);
        return significant;
    }

    // Both ends are included. The standard leaves the algorithm of the distribution to the
    // library, so the seed repeats the same cases only with the same standard library.
    size_t Uniform(size_t Low, size_t High) { return std::uniform_int_distribution<size_t>(Low, High)(Engine); }

private:
    std::mt19937 Engine;
};

// The first value that no longer fits Length bytes: 65536 for 2. For length 0 it is 1, so only
// zero fits an empty number.
mpz_class Power256(size_t Length)
{
    mpz_class power = 1;
    power <<= 8 * Length;
    return power;
}

size_t SignificantLength(const Bytes& Number)
{
    return Number.end() - std::find_if(Number.begin(), Number.end(), [](UCHAR b) { return b != 0; });
}

void CheckSmallOperations(const Bytes& Number, NumberSource& Source)
{
    Bytes copy = Number;
    PYM_FLAT_BUFFER n = Flat(copy);
    mpz_class value = ValueOf(Number);
    EXPECT_EQ(FlatBufferIsZero(&n), value == 0 ? 1u : 0u);
    EXPECT_EQ(FlatBufferLeadingZeroBytes(&n), Number.size() - SignificantLength(Number));
    // IsOne, IsOdd and SmallSum are not asked about an empty number, and the draws below are not
    // made for it.
    if (Number.empty()) {
        return;
    }
    EXPECT_EQ(FlatBufferIsOne(&n), value == 1 ? 1u : 0u);
    EXPECT_EQ(FlatBufferIsOdd(&n), mpz_odd_p(value.get_mpz_t()) ? 1u : 0u);
    LONG v = (LONG)Source.Uniform(0, 4) - 2;
    // Above 255 the answer is 1 whatever v is; otherwise it is the exact sum, which may be
    // negative: 0 with v = -2 gives -2.
    EXPECT_EQ(FlatBufferSmallSum(&n, v), value > 255 ? 1 : (LONG)value.get_ui() + v);

    UCHAR small = (UCHAR)Source.Uniform(0, 255);
    NTSTATUS status = FlatBufferSubtractSmall(&n, small);
    EXPECT_EQ(status, value >= small ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    mpz_class wrapped = value - small;
    // A borrow out of the top byte wraps modulo 256^length, and the bytes are checked on failure
    // too: 0000 - 01 fails and leaves FFFF.
    if (wrapped < 0) {
        wrapped += Power256(Number.size());
    }
    EXPECT_EQ(ValueOf(copy), wrapped);

    // Restores the number for the addition. The record n is not rebuilt, which relies on the
    // vector keeping its storage when it is assigned one of equal size.
    copy = Number;
    ULONG word = Source.Uniform(0, 3) == 0 ? 0 : (ULONG)Source.Uniform(0, MAXULONG);
    mpz_class sum = value + word;
    status = FlatBufferAddUint32(&n, word);
    EXPECT_EQ(status, sum < Power256(Number.size()) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(ValueOf(copy), sum);
    }
}

void CheckPair(const Bytes& A, const Bytes& B, NumberSource& Source)
{
    mpz_class a = ValueOf(A), b = ValueOf(B);
    Bytes x = A, y = B;
    PYM_FLAT_BUFFER fx = Flat(x), fy = Flat(y);

    EXPECT_EQ(FlatBufferCompare(&fx, &fy), a < b ? 1u : 0u);

    NTSTATUS status = FlatBufferAdd(&fx, &fy);
    // Only the width of A counts: a longer B is accepted as long as the sum fits.
    EXPECT_EQ(status, a + b < Power256(A.size()) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    if (NT_SUCCESS(status)) {
        EXPECT_EQ(ValueOf(x), a + b);
    }
    EXPECT_EQ(y, B);

    x = A;
    status = FlatBufferSubtract(&fx, &fy);
    EXPECT_EQ(status, b < a ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    // The cast gives both branches one type, as a - b is an expression template in GMP's C++
    // interface.
    EXPECT_EQ(ValueOf(x), b < a ? mpz_class(a - b) : a);
    EXPECT_EQ(y, B);

    x = A;
    // This pair is refused by Multiply, though the rule for fits below would accept it because of
    // its zero factor.
    if (A.empty() && B.empty()) {
        return;
    }
    size_t needed = SignificantLength(A) + SignificantLength(B);
    // One byte too few, just enough, or more.
    size_t length = needed + Source.Uniform(0, 3);
    // With needed = 4 the result has 3 to 6 bytes, and never fewer than one. The FF fill exposes
    // bytes that the product did not write.
    Bytes result(length > 1 ? length - 1 : 1, 0xFF);
    PYM_FLAT_BUFFER out = Flat(result);
    // A zero factor fits any result that has bytes; otherwise the sum of the significant lengths
    // decides, even when the product is one byte shorter.
    bool fits = a == 0 || b == 0 || result.size() >= needed;
    EXPECT_EQ(FlatBufferMultiply(&out, &fx, &fy), fits ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
    if (fits) {
        EXPECT_EQ(ValueOf(result), a * b);
    }
    EXPECT_EQ(x, A);
    EXPECT_EQ(y, B);
}

TEST(FlatBuffer, AgreesWithGmpOnRandomNumbers)
{
    NumberSource source(20240611);
    // Stops after the first failing case, so the log shows one pair and not thousands.
    for (int i = 0; i < 3000 && !HasFailure(); i++) {
        Bytes a = source.Next(20);
        // One pair in ten has equal values in different writings, which independent draws would
        // hardly produce.
        Bytes b = source.Uniform(0, 9) == 0 ? source.Repadded(a) : source.Next(20);
        SCOPED_TRACE(testing::Message() << "case " << i << ": " << Hex(a) << " and " << Hex(b));
        CheckSmallOperations(a, source);
        CheckPair(a, b, source);
    }
}

}  // namespace
