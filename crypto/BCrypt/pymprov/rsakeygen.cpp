// RSA key-pair generation: the primes p and q as probable primes built around auxiliary primes,
// with the random numbers, additions and multiplications on the host and the reductions,
// inverses and prime tests on the accelerator; then n, d and the CRT values from the
// accelerator's key entry (14).
#include "rsa.h"

#include <accellib.h>

#include "cryptoutil.h"

// The public exponent of every generated key: 65537.
static const UCHAR RsaPublicExponent[] = {0x01, 0x00, 0x01};

// Pairs of primes given to the accelerator before the generation gives up.
#define PYM_RSA_KEYGEN_ATTEMPTS 1000
// Calls of entry 14 for one pair of primes while it answers busy.
#define PYM_RSA_KEYGEN_BUSY_CALLS 100
// Draws of q for one p while the two lie too close, and fresh starting values of one prime's
// search: far more than a working random source needs, so that one repeating itself ends the
// generation instead of holding it.
#define PYM_RSA_DISTANCE_DRAWS 16
#define PYM_RSA_SEARCH_STARTS 64

// Per modulus length: the auxiliary primes' length and the Miller-Rabin rounds of the large
// and the small set.
typedef struct _PYM_RSA_KEYGEN_ROW {
    ULONG Bits;
    ULONG AuxiliaryBytes;
    ULONG LargeRounds;
    ULONG SmallRounds;
} PYM_RSA_KEYGEN_ROW;

static const PYM_RSA_KEYGEN_ROW PymRsaKeyGenRows[] = {
    {512, 15, 38, 7},
    {1024, 31, 32, 4},
    {1536, 31, 27, 3},
    {2048, 62, 22, 2},
    {3072, 62, 22, 2},
    {4096, 96, 22, 2},
    {8192, 240, 22, 2},
};

static const PYM_RSA_KEYGEN_ROW* RsaKeyGenRow(_In_ ULONG Bits)
{
    for (const PYM_RSA_KEYGEN_ROW& row : PymRsaKeyGenRows) {
        if (row.Bits == Bits) {
            return &row;
        }
    }
    return NULL;
}

// A number of Length zero bytes in a scratch block of its own.
static NTSTATUS TakeNumber(_Out_ PPYM_FLAT_BUFFER Number, _In_ ULONG Length)
{
    *Number = PYM_FLAT_BUFFER{0, NULL};
    PUCHAR block = Length <= PYM_SCRATCH_BLOCK_SIZE ? ScratchAllocate() : NULL;
    if (block == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(block, Length);
    *Number = PYM_FLAT_BUFFER{Length, block};
    return STATUS_SUCCESS;
}

static VOID ReturnNumber(_Inout_ PPYM_FLAT_BUFFER Number)
{
    ScratchFree(Number->Buffer, Number->Length);
    *Number = PYM_FLAT_BUFFER{0, NULL};
}

// The value of Source over all of Destination's bytes; FALSE when it does not fit.
static BOOLEAN CopyValue(_Inout_ PPYM_FLAT_BUFFER Destination, _In_ const PYM_FLAT_BUFFER* Source)
{
    ULONG zeros = FlatBufferLeadingZeroBytes(Source);
    ULONG significant = Source->Length - zeros;
    if (significant > Destination->Length) {
        return FALSE;
    }
    ULONG lead = Destination->Length - significant;
    RtlZeroMemory(Destination->Buffer, lead);
    RtlCopyMemory(Destination->Buffer + lead, Source->Buffer + zeros, significant);
    return TRUE;
}

static ULONG SignificantBytes(_In_ const PYM_FLAT_BUFFER* Number)
{
    return Number->Length - FlatBufferLeadingZeroBytes(Number);
}

LONG RsaKeyGenPrimeTest(ULONG Bits, const PYM_FLAT_BUFFER* Candidate, BOOLEAN SmallSet, PULONG IsPrime)
{
    const PYM_RSA_KEYGEN_ROW* row = RsaKeyGenRow(Bits);
    if (row == NULL) {
        return -1;
    }
    LONG verdict = 0;
    if (!NT_SUCCESS(PrimeTest(Candidate, SmallSet ? row->SmallRounds : row->LargeRounds, 1, &verdict))) {
        return -1;
    }
    *IsPrime = verdict == 1 ? 1 : 0;
    return 0;
}

ULONG RsaKeyGenDifferenceBits(const PYM_FLAT_BUFFER* A, const PYM_FLAT_BUFFER* B)
{
    const PYM_FLAT_BUFFER* larger = FlatBufferCompare(A, B) ? B : A;
    const PYM_FLAT_BUFFER* smaller = larger == A ? B : A;
    if (larger->Length == 0) {
        return 0;
    }
    PUCHAR copy = (PUCHAR)PoolAllocateZeroed(larger->Length, NonPagedPoolNx);
    if (copy == NULL) {
        return 0;
    }
    RtlCopyMemory(copy, larger->Buffer, larger->Length);
    PYM_FLAT_BUFFER difference = {larger->Length, copy};
    ULONG bits = 0;
    // Equal numbers leave no difference: the subtraction refuses a result of 0.
    if (NT_SUCCESS(FlatBufferSubtract(&difference, smaller))) {
        ULONG zeros = FlatBufferLeadingZeroBytes(&difference);
        bits = 8 * (difference.Length - zeros);
        for (UCHAR first = copy[zeros]; (first & 0x80) == 0; first <<= 1) {
            bits--;
        }
    }
    PoolWipeAndFree(copy);
    return bits;
}

BOOLEAN RsaKeyGenCheckDistance(const PYM_FLAT_BUFFER* Xp, const PYM_FLAT_BUFFER* Xq, const PYM_FLAT_BUFFER* P,
    const PYM_FLAT_BUFFER* Q, ULONG Bits)
{
    ULONG least = Bits / 2 - 100;
    return RsaKeyGenDifferenceBits(Xp, Xq) > least && RsaKeyGenDifferenceBits(P, Q) > least;
}

// Flag 1 when gcd(A, B) = 1, by Euclid's algorithm with the remainders on the accelerator; -3
// without a scratch block.
static LONG RsaKeyGenIsCoprime(_In_ const PYM_FLAT_BUFFER* A, _In_ const PYM_FLAT_BUFFER* B, _Out_ PULONG Flag)
{
    *Flag = 0;
    ULONG length = SignificantBytes(A) > SignificantBytes(B) ? SignificantBytes(A) : SignificantBytes(B);
    if (length == 0 || length > PYM_SCRATCH_BLOCK_SIZE / 3) {
        return -1;
    }
    PUCHAR block = ScratchAllocate();
    if (block == NULL) {
        return -3;
    }
    PYM_FLAT_BUFFER a = {length, block}, b = {length, block + length}, c = {length, block + 2 * length};
    (VOID) CopyValue(&a, A);
    (VOID) CopyValue(&b, B);
    LONG result = 0;
    while (!FlatBufferIsZero(&b)) {
        // A remainder not below its divisor would never end the loop.
        if (!NT_SUCCESS(ModExp(&a, NULL, &b, &c)) || !FlatBufferCompare(&c, &b)) {
            result = -1;
            break;
        }
        PYM_FLAT_BUFFER divided = a;
        a = b;
        b = c;
        c = divided;
    }
    if (result == 0) {
        *Flag = FlatBufferIsOne(&a);
    }
    ScratchFree(block, 3 * length);
    return result;
}

// Out = B * (B ^ -1 mod M).
static LONG RsaKeyGenTimesInverse(_Inout_ PPYM_FLAT_BUFFER Out, _In_ const PYM_FLAT_BUFFER* B,
    _In_ const PYM_FLAT_BUFFER* M)
{
    PYM_FLAT_BUFFER inverse;
    if (!NT_SUCCESS(TakeNumber(&inverse, M->Length))) {
        return -1;
    }
    LONG result = NT_SUCCESS(ModInverse(B, M, &inverse)) && NT_SUCCESS(FlatBufferMultiply(Out, B, &inverse)) ? 0 : -1;
    ReturnNumber(&inverse);
    return result;
}

// R with R = 1 mod 2r1 and R = -1 mod r2, as its magnitude and sign (1 negative).
static LONG RsaKeyGenCrtValue(_Inout_ PPYM_FLAT_BUFFER R, _Out_ PULONG Sign, _In_ const PYM_FLAT_BUFFER* TwoR1,
    _In_ const PYM_FLAT_BUFFER* R2)
{
    *Sign = 0;
    PYM_FLAT_BUFFER r1, t;
    LONG result = -1;
    if (NT_SUCCESS(TakeNumber(&r1, TwoR1->Length + R2->Length)) &&
        NT_SUCCESS(TakeNumber(&t, TwoR1->Length + R2->Length)) && RsaKeyGenTimesInverse(&r1, R2, TwoR1) == 0 &&
        RsaKeyGenTimesInverse(&t, TwoR1, R2) == 0) {
        PPYM_FLAT_BUFFER magnitude = &r1;
        if (FlatBufferCompare(&r1, &t)) {
            *Sign = 1;
            magnitude = &t;
        }
        if (NT_SUCCESS(FlatBufferSubtract(magnitude, magnitude == &t ? &r1 : &t)) && FlatBufferIsOdd(magnitude) &&
            CopyValue(R, magnitude)) {
            result = 0;
        }
    }
    ReturnNumber(&r1);
    ReturnNumber(&t);
    return result;
}

// X: Bits / 16 random bytes at the end of its buffer, top bit set and lowest bit clear.
static LONG RsaKeyGenStartingValue(_Inout_ PPYM_FLAT_BUFFER X, _In_ ULONG Bits)
{
    ULONG length = Bits / 16;
    if (X->Length < length) {
        return -1;
    }
    RtlZeroMemory(X->Buffer, X->Length - length);
    PUCHAR value = X->Buffer + X->Length - length;
    if (!RandomBytesTopBitSet(value, (LONG)length)) {
        return -1;
    }
    value[length - 1] &= 0xFE;
    return 0;
}

// Difference = (R - X) mod P, R's sign taken into account; A and B are working numbers of P's
// length.
static LONG RsaKeyGenOffset(_In_ const PYM_FLAT_BUFFER* R, _In_ ULONG Sign, _In_ const PYM_FLAT_BUFFER* X,
    _In_ const PYM_FLAT_BUFFER* P, _Inout_ PPYM_FLAT_BUFFER A, _Inout_ PPYM_FLAT_BUFFER B)
{
    if (Sign == 0) {
        // A = R mod P, B = X mod P; A - B, or A + P - B when A is below B.
        if (!NT_SUCCESS(ModExp(R, NULL, P, A)) || !NT_SUCCESS(ModExp(X, NULL, P, B))) {
            return -1;
        }
        if (FlatBufferCompare(A, B) && !NT_SUCCESS(FlatBufferAdd(A, P))) {
            return -1;
        }
        if (FlatBufferCompare(B, A)) {
            return NT_SUCCESS(FlatBufferSubtract(A, B)) ? 0 : -1;
        }
        RtlZeroMemory(A->Buffer, A->Length);
        return 0;
    }
    // -(|R| + X) mod P: B = |R| + X, A = B mod P, then P - A unless A is 0.
    if (!CopyValue(B, R) || !NT_SUCCESS(FlatBufferAdd(B, X)) || !NT_SUCCESS(ModExp(B, NULL, P, A))) {
        return -1;
    }
    if (FlatBufferIsZero(A)) {
        return 0;
    }
    if (!CopyValue(B, A) || !CopyValue(A, P) || !NT_SUCCESS(FlatBufferSubtract(A, B))) {
        return -1;
    }
    return 0;
}

// Y = X + ((R - X) mod P) for a fresh X.
static LONG RsaKeyGenFirstCandidate(_Inout_ PPYM_FLAT_BUFFER Y, _Inout_ PPYM_FLAT_BUFFER X,
    _In_ const PYM_FLAT_BUFFER* R, _In_ ULONG Sign, _In_ const PYM_FLAT_BUFFER* P, _In_ ULONG Bits)
{
    if (RsaKeyGenStartingValue(X, Bits) != 0) {
        return -1;
    }
    PYM_FLAT_BUFFER a, b;
    LONG result = -1;
    if (NT_SUCCESS(TakeNumber(&a, P->Length)) && NT_SUCCESS(TakeNumber(&b, P->Length)) &&
        RsaKeyGenOffset(R, Sign, X, P, &a, &b) == 0 && CopyValue(Y, X) && NT_SUCCESS(FlatBufferAdd(Y, &a))) {
        result = 0;
    }
    ReturnNumber(&a);
    ReturnNumber(&b);
    return result;
}

// Candidates Y, Y + P, Y + 2P, ... until one is prime with gcd(Y - 1, e) = 1 (NewX 0), or one
// passes 2 ^ (Bits / 2) (NewX 1).
static LONG RsaKeyGenWalk(_Inout_ PPYM_FLAT_BUFFER Y, _In_ const PYM_FLAT_BUFFER* P, _In_ const PYM_FLAT_BUFFER* E,
    _In_ ULONG Bits, _Out_ PULONG NewX)
{
    for (ULONG i = 0; i < 5 * (Bits / 2); i++) {
        if (SignificantBytes(Y) > Bits / 16) {
            *NewX = 1;
            return 0;
        }
        // Y is odd: without its lowest bit it is Y - 1.
        UCHAR last = Y->Buffer[Y->Length - 1];
        Y->Buffer[Y->Length - 1] = last & 0xFE;
        ULONG coprime = 0;
        LONG result = RsaKeyGenIsCoprime(Y, E, &coprime);
        Y->Buffer[Y->Length - 1] = last;
        if (result != 0) {
            return -1;
        }
        ULONG isPrime = 0;
        if (coprime == 1 && RsaKeyGenPrimeTest(Bits, Y, TRUE, &isPrime) != 0) {
            return -1;
        }
        if (isPrime == 1) {
            *NewX = 0;
            return 0;
        }
        if (!NT_SUCCESS(FlatBufferAdd(Y, P))) {
            return -1;
        }
    }
    return -1;
}

// One search from a fresh X: P = 2r1 * r2, the first candidate, then the walk.
static LONG RsaKeyGenSearchProbablePrime(_Inout_ PPYM_FLAT_BUFFER Y, _Inout_ PPYM_FLAT_BUFFER X,
    _In_ const PYM_FLAT_BUFFER* TwoR1, _In_ const PYM_FLAT_BUFFER* R2, _In_ const PYM_FLAT_BUFFER* R, _In_ ULONG Sign,
    _In_ const PYM_FLAT_BUFFER* E, _In_ ULONG Bits, _Out_ PULONG NewX)
{
    *NewX = 0;
    PYM_FLAT_BUFFER p;
    LONG result = -1;
    if (NT_SUCCESS(TakeNumber(&p, TwoR1->Length + R2->Length)) && NT_SUCCESS(FlatBufferMultiply(&p, TwoR1, R2)) &&
        RsaKeyGenFirstCandidate(Y, X, R, Sign, &p, Bits) == 0) {
        result = RsaKeyGenWalk(Y, &p, E, Bits, NewX);
    }
    ReturnNumber(&p);
    return result;
}

// The prime around R from the auxiliary primes, into Prime (Bits / 16 bytes).
static LONG RsaKeyGenPrimeFromAuxiliaries(_Inout_ PPYM_FLAT_BUFFER X, _In_ const PYM_FLAT_BUFFER* R1,
    _In_ const PYM_FLAT_BUFFER* R2, _Inout_ PPYM_FLAT_BUFFER Prime, _In_ const PYM_FLAT_BUFFER* E, _In_ ULONG Bits)
{
    ULONG k = X->Length;
    PYM_FLAT_BUFFER twoR1, r, y;
    LONG result = -1;
    ULONG coprime = 0, sign = 0;
    if (NT_SUCCESS(TakeNumber(&twoR1, k)) && NT_SUCCESS(TakeNumber(&r, k)) && NT_SUCCESS(TakeNumber(&y, 2 * k)) &&
        CopyValue(&twoR1, R1) && NT_SUCCESS(FlatBufferAdd(&twoR1, R1)) && RsaKeyGenIsCoprime(&twoR1, R2, &coprime) == 0 &&
        coprime == 1 && RsaKeyGenCrtValue(&r, &sign, &twoR1, R2) == 0) {
        ULONG newX = 1;
        for (ULONG start = 0; start < PYM_RSA_SEARCH_STARTS && newX == 1; start++) {
            if (RsaKeyGenSearchProbablePrime(&y, X, &twoR1, R2, &r, sign, E, Bits, &newX) != 0) {
                break;
            }
        }
        if (newX == 0 && SignificantBytes(&y) == Prime->Length && CopyValue(Prime, &y)) {
            result = 0;
        }
    }
    ReturnNumber(&twoR1);
    ReturnNumber(&r);
    ReturnNumber(&y);
    return result;
}

// An odd auxiliary prime of exactly the row's length, into the low end of Prime.
static LONG RsaKeyGenAuxiliaryPrime(_Inout_ PPYM_FLAT_BUFFER Prime, _In_ ULONG Bits)
{
    const PYM_RSA_KEYGEN_ROW* row = RsaKeyGenRow(Bits);
    if (row == NULL || Prime->Length < row->AuxiliaryBytes) {
        return -1;
    }
    ULONG length = row->AuxiliaryBytes;
    PUCHAR bytes = (PUCHAR)PoolAllocateZeroed(length, NonPagedPoolNx);
    if (bytes == NULL) {
        return -1;
    }
    PYM_FLAT_BUFFER candidate = {length, bytes};
    LONG result = -1;
    if (RandomBytesTopBitSet(bytes, (LONG)length)) {
        bytes[length - 1] |= 1;
        for (ULONG i = 0; i < 32 * length; i++) {
            ULONG isPrime = 0;
            if (RsaKeyGenPrimeTest(Bits, &candidate, Bits > 2048, &isPrime) != 0) {
                break;
            }
            if (isPrime == 1) {
                result = CopyValue(Prime, &candidate) ? 0 : -1;
                break;
            }
            if (!NT_SUCCESS(FlatBufferAddUint32(&candidate, 2))) {
                break;
            }
        }
    }
    PoolWipeAndFree(bytes);
    return result;
}

LONG RsaKeyGenGeneratePrime(PPYM_FLAT_BUFFER X, PPYM_FLAT_BUFFER R1, PPYM_FLAT_BUFFER R2, PPYM_FLAT_BUFFER Prime,
    const PYM_FLAT_BUFFER* E, ULONG Bits)
{
    PAGED_CODE();

    if (RsaKeyGenAuxiliaryPrime(R1, Bits) != 0 || RsaKeyGenAuxiliaryPrime(R2, Bits) != 0) {
        return -1;
    }
    return RsaKeyGenPrimeFromAuxiliaries(X, R1, R2, Prime, E, Bits);
}

// The generation's working numbers: the starting values of p and q and the auxiliary primes.
typedef struct _PYM_RSA_KEYGEN_WORK {
    PYM_FLAT_BUFFER Xp, Xq, R1, R2;
} PYM_RSA_KEYGEN_WORK;

static PYM_FLAT_BUFFER AsFlat(_In_ const ACCEL_FLAT_BUFFER* Number)
{
    return PYM_FLAT_BUFFER{Number->Length, Number->Buffer};
}

// The key's numbers, zero but for e = 65537, in blocks of their own.
static NTSTATUS RsaKeyGenPrepareKey(_Inout_ PPYM_RSA_KEY_OBJECT Key)
{
    ULONG k = Key->KeyBytes;
    const struct {
        PACCEL_FLAT_BUFFER Number;
        ULONG Length;
    } numbers[] = {{&Key->PublicKey.Modulus, k}, {&Key->PrivateKey.Modulus, k}, {&Key->PrivateKey.PrivateExponent, k},
        {&Key->PrivateKey.Prime1, k / 2}, {&Key->PrivateKey.Prime2, k / 2}, {&Key->PrivateKey.Exponent1, k / 2},
        {&Key->PrivateKey.Exponent2, k / 2}, {&Key->PrivateKey.Coefficient, k / 2}};
    for (const auto& number : numbers) {
        PYM_FLAT_BUFFER taken;
        if (!NT_SUCCESS(TakeNumber(&taken, number.Length))) {
            return STATUS_NO_MEMORY;
        }
        *number.Number = ACCEL_FLAT_BUFFER{taken.Length, taken.Buffer};
    }
    Key->PrivateKey.Version = ACCEL_RSA_KEY_VERSION_TWO_PRIME;
    Key->PrivateKey.Representation = ACCEL_RSA_REPRESENTATION_CRT;
    return RsaCopyNumber(&Key->PublicKey.PublicExponent, RsaPublicExponent, sizeof(RsaPublicExponent));
}

// q for the key's p, drawn again while the two lie too close.
static LONG RsaKeyGenDistantPrime(_Inout_ PPYM_RSA_KEY_OBJECT Key, _Inout_ PYM_RSA_KEYGEN_WORK* Work,
    _In_ ULONG Bits)
{
    PYM_FLAT_BUFFER p = AsFlat(&Key->PrivateKey.Prime1), q = AsFlat(&Key->PrivateKey.Prime2),
                    e = AsFlat(&Key->PublicKey.PublicExponent);
    for (ULONG draw = 0; draw < PYM_RSA_DISTANCE_DRAWS; draw++) {
        if (RsaKeyGenGeneratePrime(&Work->Xq, &Work->R1, &Work->R2, &q, &e, Bits) != 0) {
            return -1;
        }
        if (RsaKeyGenCheckDistance(&Work->Xp, &Work->Xq, &p, &q, Bits)) {
            return 0;
        }
    }
    return -1;
}

// Pairs of primes until the accelerator derives a key with a full-length modulus from one. A
// busy accelerator is asked again for the same pair, a bounded number of times: one that stays
// busy, like any other failure, ends the generation at once, and the fronts fail over as they
// are told to.
static NTSTATUS RsaKeyGenAttempts(_Inout_ PPYM_RSA_KEY_OBJECT Key, _Inout_ PYM_RSA_KEYGEN_WORK* Work, _In_ ULONG Bits)
{
    PYM_FLAT_BUFFER p = AsFlat(&Key->PrivateKey.Prime1), e = AsFlat(&Key->PublicKey.PublicExponent);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < PYM_RSA_KEYGEN_ATTEMPTS; attempt++) {
        if (RsaKeyGenGeneratePrime(&Work->Xp, &Work->R1, &Work->R2, &p, &e, Bits) != 0 ||
            RsaKeyGenDistantPrime(Key, Work, Bits) != 0) {
            return STATUS_UNSUCCESSFUL;
        }
        ACCEL_RSA_KEYGEN_OP operation = {Key->PrivateKey.Prime1, Key->PrivateKey.Prime2, Key->KeyBytes,
            ACCEL_RSA_KEY_VERSION_TWO_PRIME, ACCEL_RSA_REPRESENTATION_CRT, 0, Key->PublicKey.PublicExponent};
        INT answer;
        ULONG calls = 0;
        do {
            answer = AcceleratorRsaGenerateKey(NULL, NULL, NULL, &operation, &Key->PrivateKey, &Key->PublicKey);
        } while (answer == ACCEL_STATUS_RETRY && ++calls < PYM_RSA_KEYGEN_BUSY_CALLS);
        if (answer != ACCEL_STATUS_SUCCESS) {
            return AcceleratorStatusToNtStatus(answer);
        }
        if ((Key->PublicKey.Modulus.Buffer[0] & 0x80) != 0) {
            return STATUS_SUCCESS;
        }
        // A modulus a bit short is never a key of the length asked for.
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS RsaKeyGenGenerateKeyPair(PPYM_RSA_KEY_OBJECT Key, ULONG Bits)
{
    PAGED_CODE();

    if (RsaKeyGenRow(Bits) == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    Key->KeyBytes = Bits / 8;
    PYM_RSA_KEYGEN_WORK work = {};
    NTSTATUS status = RsaKeyGenPrepareKey(Key);
    PPYM_FLAT_BUFFER working[] = {&work.Xp, &work.Xq, &work.R1, &work.R2};
    for (PPYM_FLAT_BUFFER number : working) {
        if (NT_SUCCESS(status)) {
            status = TakeNumber(number, Key->KeyBytes);
        }
    }
    if (NT_SUCCESS(status)) {
        status = RsaKeyGenAttempts(Key, &work, Bits);
    }
    for (PPYM_FLAT_BUFFER number : working) {
        ReturnNumber(number);
    }
    // A time-out's status is of the success class, but no key was made.
    if (status != STATUS_SUCCESS) {
        RsaFreeKeyNumbers(Key);
    }
    return status;
}
