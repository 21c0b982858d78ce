// DSA domain parameters by the generation of probable primes p and q with an approved hash:
// the hash in the software provider through the key's reusable hash object, the reductions
// and prime tests on the accelerator, and the step from the candidate X to p on entry 21.
#include "dsa.h"

#include <accellib.h>

#include "cryptoutil.h"

#define PYM_DSA_SEEDS 1000
#define PYM_DSA_Q_VALUES 1000
// Entry 21 is asked at most this often for one candidate while it is busy.
#define PYM_DSA_P_CALLS 100

INT DsaHashDigestLength(ULONG HashAlgorithm, PULONG Length)
{
    switch (HashAlgorithm) {
    case DSA_HASH_ALGORITHM_SHA1:
        *Length = 20;
        return 0;
    case DSA_HASH_ALGORITHM_SHA256:
        *Length = 32;
        return 0;
    case DSA_HASH_ALGORITHM_SHA512:
        *Length = 64;
        return 0;
    default:
        return -1;
    }
}

// The number's bytes hashed with the key's hash object, the number overwritten with the first
// bytes of the digest.
static INT DsaParamHash(_Inout_ PPYM_DSA_KEY_OBJECT Key, _Inout_ PPYM_FLAT_BUFFER Number, _In_ ULONG OutLength)
{
    PUCHAR digest = ScratchAllocate();
    INT result = -1;
    if (digest != NULL && Number->Length <= OutLength &&
        NT_SUCCESS(BCryptHashData(Key->HashObject, Number->Buffer, Number->Length, 0)) &&
        NT_SUCCESS(BCryptFinishHash(Key->HashObject, digest, OutLength, 0))) {
        RtlCopyMemory(Number->Buffer, digest, Number->Length);
        result = 0;
    }
    ScratchFree(digest, OutLength);
    return result;
}

// Witness counts of the prime tests of q and of p, by L.
static INT DsaParamPrimeTest(_In_ const PYM_DSA_KEY_OBJECT* Key, _In_ const PYM_FLAT_BUFFER* Candidate,
    _In_ BOOLEAN IsP, _Out_ PLONG IsPrime)
{
    ULONG rounds;
    switch (Key->L) {
    case 1024:
        rounds = IsP ? 3 : 19;
        break;
    case 2048:
        rounds = IsP ? 3 : 27;
        break;
    case 3072:
        rounds = IsP ? 2 : 27;
        break;
    default:
        return -1;
    }
    return NT_SUCCESS(PrimeTest(Candidate, rounds, 1, IsPrime)) ? 0 : -1;
}

// A fresh seed, copied into the key, and the q it yields: 2^(N-1) + U + 1 - (U mod 2) with
// U = Hash(seed) mod 2^(N-1); up to 1000 seeds until q is prime.
static INT DsaGenerateQ(_Inout_ PPYM_DSA_KEY_OBJECT Key, _In_ ULONG SeedLength, _In_ ULONG OutLength)
{
    ULONG qLength = Key->N / 8;
    ULONG blockLength = SeedLength + 2 * qLength;
    PUCHAR block = (PUCHAR)ContiguousAllocate(blockLength, PYM_CONTIGUOUS_ALIGNMENT);
    if (block == NULL) {
        return -1;
    }
    PYM_FLAT_BUFFER work = {SeedLength, block};
    PYM_FLAT_BUFFER power = {qLength, block + SeedLength};
    PYM_FLAT_BUFFER candidate = {qLength, block + SeedLength + qLength};
    RtlZeroMemory(block, blockLength);
    power.Buffer[0] = 0x80;
    INT result = -1;
    for (ULONG seeds = 0; seeds < PYM_DSA_SEEDS; seeds++) {
        if (!RandomBytesTopBitSet(work.Buffer, (LONG)SeedLength)) {
            break;
        }
        RtlCopyMemory(Key->Seed.Buffer, work.Buffer, SeedLength);
        Key->Seed.Length = SeedLength;
        if (DsaParamHash(Key, &work, OutLength) != 0 || !NT_SUCCESS(ModExp(&work, NULL, &power, &candidate))) {
            break;
        }
        candidate.Buffer[0] |= 0x80;
        candidate.Buffer[qLength - 1] |= 1;
        LONG isPrime = 0;
        if (DsaParamPrimeTest(Key, &candidate, FALSE, &isPrime) != 0) {
            break;
        }
        if (isPrime) {
            RtlCopyMemory(Key->Q.Buffer, candidate.Buffer, qLength);
            result = 0;
            break;
        }
    }
    RtlSecureZeroMemory(block, blockLength);
    ContiguousFree(block);
    return result;
}

// W = V_0 + V_1 2^outlen + ... + (V_n mod 2^b) 2^(n outlen) with V_j = Hash(seed + Offset + j),
// V_0 the last outlen bytes of W.
static INT FillW(_Inout_ PPYM_DSA_KEY_OBJECT Key, _Out_ PUCHAR W, _In_ PUCHAR Work, _In_ ULONG SeedLength,
    _In_ ULONG OutLength, _In_ ULONG Offset, _In_ ULONG N)
{
    ULONG b = Key->L - 1 - N * 8 * OutLength;
    // 2^b, then V_n mod 2^b, after the seed-length V in the work area.
    PYM_FLAT_BUFFER power = {b / 8 + 1, Work + SeedLength};
    PYM_FLAT_BUFFER reduced = {OutLength, Work + SeedLength + power.Length};
    for (ULONG j = 0; j <= N; j++) {
        PYM_FLAT_BUFFER v = {SeedLength, Work};
        RtlCopyMemory(v.Buffer, Key->Seed.Buffer, SeedLength);
        if (!NT_SUCCESS(FlatBufferAddUint32(&v, Offset + j)) || DsaParamHash(Key, &v, OutLength) != 0) {
            return -1;
        }
        PUCHAR digest = v.Buffer;
        if (j == N) {
            RtlZeroMemory(power.Buffer, power.Length);
            power.Buffer[0] = (UCHAR)(1 << (b % 8));
            if (!NT_SUCCESS(ModExp(&v, NULL, &power, &reduced))) {
                return -1;
            }
            digest = reduced.Buffer;
        }
        RtlCopyMemory(W + (N - j) * OutLength, digest, OutLength);
    }
    return 0;
}

// One candidate p for one counter value: X = W + 2^(L-1), then p = X - (X mod 2q - 1) on
// entry 21, tested when it keeps L bits.
static INT DsaGenerateP(_Inout_ PPYM_DSA_KEY_OBJECT Key, _In_ ULONG SeedLength, _In_ ULONG OutLength,
    _In_ ULONG Offset, _In_ ULONG N, _Out_ PLONG IsPrime)
{
    *IsPrime = 0;
    ULONG wLength = (N + 1) * OutLength;
    ULONG pLength = Key->L / 8;
    PUCHAR w = ScratchAllocate();
    PUCHAR work = ScratchAllocate();
    INT result = -1;
    if (w != NULL && work != NULL && wLength >= pLength) {
        RtlZeroMemory(w, wLength);
        result = FillW(Key, w, work, SeedLength, OutLength, Offset, N);
    }
    if (result == 0) {
        PUCHAR x = w + wLength - pLength;
        x[0] |= 0x80;
        ACCEL_DSA_P_OP operation = {{pLength, x}, {Key->Q.Length, Key->Q.Buffer}};
        ACCEL_FLAT_BUFFER p = {Key->P.Length, Key->P.Buffer};
        BOOLEAN flag = FALSE;
        INT answer;
        ULONG calls = 0;
        do {
            answer = AcceleratorDsaGenerateP(GetAcceleratorInstance(), NULL, NULL, &operation, &flag, &p);
        } while (answer == ACCEL_STATUS_RETRY && ++calls < PYM_DSA_P_CALLS);
        if (answer != ACCEL_STATUS_SUCCESS) {
            result = -1;
        } else if (flag) {
            result = DsaParamPrimeTest(Key, &Key->P, TRUE, IsPrime);
        }
    }
    ScratchFree(w, wLength);
    ScratchFree(work, PYM_SCRATCH_BLOCK_SIZE);
    return result;
}

BOOLEAN DsaGenerateDomainParameters(PPYM_DSA_KEY_OBJECT Key)
{
    PAGED_CODE();
    ULONG outLength;
    ULONG seedLength = Key->Seed.Length;
    if (Key->P.Buffer == NULL || Key->Q.Buffer == NULL || Key->P.Length < Key->L / 8 || Key->Q.Length < Key->N / 8 ||
        seedLength == 0 || DsaHashDigestLength(Key->HashAlgorithm, &outLength) != 0 || 8 * seedLength < Key->N) {
        return FALSE;
    }
    Key->P.Length = Key->L / 8;
    Key->Q.Length = Key->N / 8;
    ULONG outBits = 8 * outLength;
    ULONG n = (Key->L + outBits - 1) / outBits - 1;
    for (ULONG values = 0; values < PYM_DSA_Q_VALUES; values++) {
        if (DsaGenerateQ(Key, seedLength, outLength) != 0) {
            return FALSE;
        }
        ULONG offset = 1;
        for (ULONG counter = 0; counter < 4 * Key->L; counter++) {
            LONG isPrime = 0;
            if (DsaGenerateP(Key, seedLength, outLength, offset, n, &isPrime) != 0) {
                return FALSE;
            }
            if (isPrime) {
                Key->Counter = counter;
                return TRUE;
            }
            offset += n + 1;
        }
    }
    return FALSE;
}
