// Entries 14, 15 and 16 over OpenSSL's big numbers: a key's numbers derived from its two primes,
// and the RSA public and private operations, the private one by the Chinese remainder theorem
// when the key is in that representation, with the primes' Montgomery contexts kept per key as
// a device keeps a key's precomputation. Like every crypto entry they complete before they
// return; none checks that a key hangs together or that a prime is one.
#include "accelbn.h"

#include <hyl/kernel.h>

#include <openssl/crypto.h>

#include <cstring>
#include <new>
#include <utility>

namespace {

// A number the operation needs: readable and not zero.
AccelBn ReadNonZero(const ACCEL_FLAT_BUFFER& Number)
{
    if (!AccelReadable(Number) || Number.Length == 0) {
        return nullptr;
    }
    AccelBn value(AccelRead(Number));
    if (value != nullptr && BN_is_zero(value.get())) {
        value.reset();
    }
    return value;
}

// The input: exactly the modulus's length and below it; none otherwise.
AccelBn ReadInput(const ACCEL_FLAT_BUFFER& Input, const ACCEL_FLAT_BUFFER& Modulus, const BIGNUM* N)
{
    if (!AccelReadable(Input) || Input.Length != Modulus.Length) {
        return nullptr;
    }
    AccelBn value(AccelRead(Input));
    if (value != nullptr && BN_cmp(value.get(), N) >= 0) {
        value.reset();
    }
    return value;
}

struct AccelMontFree {
    void operator()(BN_MONT_CTX* Context) const { BN_MONT_CTX_free(Context); }
};
using AccelMont = std::unique_ptr<BN_MONT_CTX, AccelMontFree>;

// A secret prime's Montgomery context, computed without branching on the prime.
AccelMont SecretMontgomery(BIGNUM* Prime, BN_CTX* Context)
{
    BN_set_flags(Prime, BN_FLG_CONSTTIME);
    AccelMont mont(BN_MONT_CTX_new());
    if (mont != nullptr && BN_MONT_CTX_set(mont.get(), Prime, Context) != 1) {
        mont.reset();
    }
    return mont;
}

// What the device keeps of a CRT key between its private operations: both primes' Montgomery
// contexts, and where the primes were and what they held when the contexts were made, so that a
// key set up again in the same memory is known. One pool block (HYL_ACCEL_RSA_KEPT_TAG) holding
// the record and a copy of the primes, wiped when it goes.
struct AccelRsaKept {
    ACCEL_FLAT_BUFFER P, Q;
    AccelMont MontP, MontQ;
    PUCHAR Primes; // p's bytes, then q's, just behind the record
};

void FreeKept(AccelRsaKept* Kept)
{
    SIZE_T size = sizeof(AccelRsaKept) + Kept->P.Length + Kept->Q.Length;
    Kept->~AccelRsaKept();
    RtlSecureZeroMemory(Kept, size);
    ExFreePoolWithTag(Kept, HYL_ACCEL_RSA_KEPT_TAG);
}

using AccelKeptKey = std::shared_ptr<const AccelRsaKept>;

// The kept keys by the address of their first prime. Each watches both primes' blocks: when the
// key is destroyed its numbers go back and the key is dropped; an operation still using it holds
// it until it ends.
struct AccelRsaKeys {
    std::mutex Lock;
    std::unordered_map<const void*, AccelKeptKey> ByPrime;
};

AccelRsaKeys& TheKeptKeys()
{
    static auto* keys = new AccelRsaKeys;
    return *keys;
}

// Drops the key kept at First (Lock held), ending the watch of its other prime's block.
void DropKept(AccelRsaKeys& Keys, const void* First)
{
    auto found = Keys.ByPrime.find(First);
    if (found == Keys.ByPrime.end()) {
        return;
    }
    HylUnwatchRelease(found->second->P.Buffer);
    HylUnwatchRelease(found->second->Q.Buffer);
    Keys.ByPrime.erase(found);
}

void PrimeReleased(const void*, void* First)
{
    AccelRsaKeys& keys = TheKeptKeys();
    std::lock_guard guard(keys.Lock);
    DropKept(keys, First);
}

bool SameNumber(const ACCEL_FLAT_BUFFER& Kept, const UCHAR* Bytes, const ACCEL_FLAT_BUFFER& Now)
{
    return Kept.Buffer == Now.Buffer && Kept.Length == Now.Length && CRYPTO_memcmp(Bytes, Now.Buffer, Now.Length) == 0;
}

bool KeptFits(const AccelRsaKept& Kept, const ACCEL_RSA_PRIVATE_KEY* Key)
{
    return SameNumber(Kept.P, Kept.Primes, Key->Prime1) && SameNumber(Kept.Q, Kept.Primes + Kept.P.Length, Key->Prime2);
}

// New contexts of the key's primes P and Q (read from its numbers), kept for its next operations.
AccelKeptKey KeepKey(const ACCEL_RSA_PRIVATE_KEY* Key, BIGNUM* P, BIGNUM* Q, BN_CTX* Context)
{
    const ACCEL_FLAT_BUFFER &p = Key->Prime1, &q = Key->Prime2;
    SIZE_T size = sizeof(AccelRsaKept) + p.Length + q.Length;
    auto* block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, HYL_ACCEL_RSA_KEPT_TAG);
    if (block == nullptr) {
        return nullptr;
    }
    auto* kept = new (block) AccelRsaKept{p, q, SecretMontgomery(P, Context), SecretMontgomery(Q, Context),
        block + sizeof(AccelRsaKept)};
    std::memcpy(kept->Primes, p.Buffer, p.Length);
    std::memcpy(kept->Primes + p.Length, q.Buffer, q.Length);
    AccelKeptKey key(kept, FreeKept);
    if (kept->MontP == nullptr || kept->MontQ == nullptr) {
        return nullptr;
    }
    AccelRsaKeys& keys = TheKeptKeys();
    std::lock_guard guard(keys.Lock);
    DropKept(keys, p.Buffer);
    keys.ByPrime[p.Buffer] = key;
    HylWatchRelease(p.Buffer, PrimeReleased, p.Buffer);
    HylWatchRelease(q.Buffer, PrimeReleased, p.Buffer);
    return key;
}

// The contexts kept for the key, made when it has none or its memory holds other primes now.
AccelKeptKey KeptKey(const ACCEL_RSA_PRIVATE_KEY* Key, BIGNUM* P, BIGNUM* Q, BN_CTX* Context)
{
    AccelRsaKeys& keys = TheKeptKeys();
    {
        std::lock_guard guard(keys.Lock);
        auto found = keys.ByPrime.find(Key->Prime1.Buffer);
        if (found != keys.ByPrime.end() && KeptFits(*found->second, Key)) {
            return found->second;
        }
    }
    return KeepKey(Key, P, Q, Context);
}

// m = m2 + q * (qInv * (m1 - m2) mod p) with m1 = c ^ dp mod p and m2 = c ^ dq mod q, both powers
// taken together as the processor's wide multipliers allow.
ACCEL_STATUS CrtPower(const ACCEL_RSA_PRIVATE_KEY* Key, const BIGNUM* Input, PACCEL_FLAT_BUFFER Output)
{
    AccelBn p(ReadNonZero(Key->Prime1)), q(ReadNonZero(Key->Prime2)), dp(ReadNonZero(Key->Exponent1)),
        dq(ReadNonZero(Key->Exponent2)), qInv(ReadNonZero(Key->Coefficient));
    if (p == nullptr || q == nullptr || dp == nullptr || dq == nullptr || qInv == nullptr || !BN_is_odd(p.get()) ||
        !BN_is_odd(q.get())) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    AccelBn c1(BN_new()), c2(BN_new()), m1(BN_new()), m2(BN_new()), h(BN_new()), m(BN_new());
    AccelBnCtx context(BN_CTX_new());
    if (c1 == nullptr || c2 == nullptr || m1 == nullptr || m2 == nullptr || h == nullptr || m == nullptr ||
        context == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    BN_CTX* bn = context.get();
    BN_set_flags(p.get(), BN_FLG_CONSTTIME);
    BN_set_flags(q.get(), BN_FLG_CONSTTIME);
    AccelKeptKey kept = KeptKey(Key, p.get(), q.get(), bn);
    if (kept == nullptr) {
        return AccelFailed(ACCEL_STATUS_FAIL);
    }
    BN_set_flags(dp.get(), BN_FLG_CONSTTIME);
    BN_set_flags(dq.get(), BN_FLG_CONSTTIME);
    if (!BN_nnmod(c1.get(), Input, p.get(), bn) || !BN_nnmod(c2.get(), Input, q.get(), bn) ||
        !BN_mod_exp_mont_consttime_x2(m1.get(), c1.get(), dp.get(), p.get(), kept->MontP.get(), m2.get(), c2.get(),
            dq.get(), q.get(), kept->MontQ.get(), bn) ||
        !BN_mod_sub(h.get(), m1.get(), m2.get(), p.get(), bn) || !BN_mod_mul(h.get(), h.get(), qInv.get(), p.get(), bn) ||
        !BN_mul(m.get(), h.get(), q.get(), bn) || !BN_add(m.get(), m.get(), m2.get())) {
        return AccelFailed(ACCEL_STATUS_FAIL);
    }
    return AccelWriteResult(m.get(), Output);
}

// A result takes the modulus's whole length, whatever its value: an output shorter than that is
// refused before any work, also when this result would have fitted.
bool ResultFits(PVOID Output, const BIGNUM* N)
{
    auto* output = (const ACCEL_FLAT_BUFFER*)Output;
    return output->Buffer == nullptr || output->Length == 0 || output->Length >= (ULONG)BN_num_bytes(N);
}

// Output = Input ^ Exponent mod N, the exponent secret or not.
ACCEL_STATUS Power(const BIGNUM* Input, BIGNUM* Exponent, const BIGNUM* N, bool Secret, PACCEL_FLAT_BUFFER Output)
{
    AccelBn result(BN_new());
    AccelBnCtx context(BN_CTX_new());
    if (result == nullptr || context == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    bool done = Secret ? AccelSecretPower(result.get(), Input, Exponent, N, context.get())
                       : BN_mod_exp_mont(result.get(), Input, Exponent, N, context.get(), nullptr) == 1;
    if (!done) {
        return AccelFailed(ACCEL_STATUS_FAIL);
    }
    return AccelWriteResult(result.get(), Output);
}

// d = e ^ -1 mod lcm(p - 1, q - 1), dP = d mod (p - 1), dQ = d mod (q - 1), qInv = q ^ -1 mod p
// into the private record, n into both records.
ACCEL_STATUS DeriveKey(BIGNUM* P, BIGNUM* Q, const BIGNUM* E, ULONG ModulusLength, PACCEL_RSA_PRIVATE_KEY Private,
    PACCEL_RSA_PUBLIC_KEY Public)
{
    AccelBn n(BN_new()), p1(BN_new()), q1(BN_new()), gcd(BN_new()), lambda(BN_new()), d(BN_new()), dp(BN_new()),
        dq(BN_new()), qInv(BN_new());
    AccelBnCtx context(BN_CTX_new());
    if (n == nullptr || p1 == nullptr || q1 == nullptr || gcd == nullptr || lambda == nullptr || d == nullptr ||
        dp == nullptr || dq == nullptr || qInv == nullptr || context == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    BN_CTX* bn = context.get();
    BN_set_flags(P, BN_FLG_CONSTTIME);
    BN_set_flags(lambda.get(), BN_FLG_CONSTTIME);
    if (!BN_mul(n.get(), P, Q, bn) || !BN_sub(p1.get(), P, BN_value_one()) || !BN_sub(q1.get(), Q, BN_value_one()) ||
        !BN_gcd(gcd.get(), p1.get(), q1.get(), bn) || !BN_mul(lambda.get(), p1.get(), q1.get(), bn) ||
        !BN_div(lambda.get(), nullptr, lambda.get(), gcd.get(), bn)) {
        return AccelFailed(ACCEL_STATUS_FAIL);
    }
    // No private exponent or coefficient exists when e or q shares a factor with its modulus.
    if (BN_mod_inverse(d.get(), E, lambda.get(), bn) == nullptr || !BN_mod(dp.get(), d.get(), p1.get(), bn) ||
        !BN_mod(dq.get(), d.get(), q1.get(), bn) || BN_mod_inverse(qInv.get(), Q, P, bn) == nullptr) {
        return AccelFailed(ACCEL_STATUS_FAIL);
    }
    if (BN_num_bytes(n.get()) > (int)ModulusLength) {
        return ACCEL_STATUS_BUFFER_TOO_SMALL;
    }
    const std::pair<const BIGNUM*, PACCEL_FLAT_BUFFER> results[] = {{n.get(), &Private->Modulus},
        {n.get(), &Public->Modulus}, {d.get(), &Private->PrivateExponent}, {dp.get(), &Private->Exponent1},
        {dq.get(), &Private->Exponent2}, {qInv.get(), &Private->Coefficient}};
    for (const auto& [value, output] : results) {
        ACCEL_STATUS status = AccelWriteResult(value, output);
        if (status != ACCEL_STATUS_SUCCESS) {
            return status;
        }
    }
    return ACCEL_STATUS_SUCCESS;
}

} // namespace

ACCEL_STATUS AccelRsaGenerateKey(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID PrivateKey, PVOID PublicKey)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(14, Handle, Callback, OperationData, PrivateKey, &status)) {
        return status;
    }
    auto* data = (const ACCEL_RSA_KEYGEN_OP*)OperationData;
    if (PublicKey == nullptr || data->Version != ACCEL_RSA_KEY_VERSION_TWO_PRIME ||
        data->Representation != ACCEL_RSA_REPRESENTATION_CRT || data->ModulusLength == 0) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn p(ReadNonZero(data->Prime1)), q(ReadNonZero(data->Prime2)), e(ReadNonZero(data->PublicExponent));
    if (p == nullptr || q == nullptr || e == nullptr || !BN_is_odd(p.get()) || !BN_is_odd(q.get()) ||
        BN_cmp(p.get(), q.get()) == 0) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    return DeriveKey(p.get(), q.get(), e.get(), data->ModulusLength, (PACCEL_RSA_PRIVATE_KEY)PrivateKey,
        (PACCEL_RSA_PUBLIC_KEY)PublicKey);
}

ACCEL_STATUS AccelRsaPublicOp(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(15, Handle, Callback, OperationData, Output, &status)) {
        return status;
    }
    auto* data = (const ACCEL_RSA_ENCRYPT_OP*)OperationData;
    if (data->PublicKey == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn n(ReadNonZero(data->PublicKey->Modulus)), e(ReadNonZero(data->PublicKey->PublicExponent));
    if (n == nullptr || e == nullptr || !BN_is_odd(n.get())) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    AccelBn input(ReadInput(data->Input, data->PublicKey->Modulus, n.get()));
    if (input == nullptr) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    if (!ResultFits(Output, n.get())) {
        return ACCEL_STATUS_BUFFER_TOO_SMALL;
    }
    return Power(input.get(), e.get(), n.get(), false, (PACCEL_FLAT_BUFFER)Output);
}

ACCEL_STATUS AccelRsaPrivateOp(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(16, Handle, Callback, OperationData, Output, &status)) {
        return status;
    }
    auto* data = (const ACCEL_RSA_DECRYPT_OP*)OperationData;
    const ACCEL_RSA_PRIVATE_KEY* key = data->PrivateKey;
    if (key == nullptr || key->Version != ACCEL_RSA_KEY_VERSION_TWO_PRIME) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn n(ReadNonZero(key->Modulus));
    if (n == nullptr || !BN_is_odd(n.get())) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    AccelBn input(ReadInput(data->Input, key->Modulus, n.get()));
    if (input == nullptr) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    if (!ResultFits(Output, n.get())) {
        return ACCEL_STATUS_BUFFER_TOO_SMALL;
    }
    switch (key->Representation) {
    case ACCEL_RSA_REPRESENTATION_CRT:
        return CrtPower(key, input.get(), (PACCEL_FLAT_BUFFER)Output);
    case ACCEL_RSA_REPRESENTATION_EXPONENT: {
        AccelBn d(ReadNonZero(key->PrivateExponent));
        if (d == nullptr) {
            return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
        }
        return Power(input.get(), d.get(), n.get(), true, (PACCEL_FLAT_BUFFER)Output);
    }
    default:
        return ACCEL_STATUS_INVALID_PARAM;
    }
}
