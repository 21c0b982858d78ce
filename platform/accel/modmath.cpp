// Entries 39, 40 and 41: modular exponentiation, modular inverse and the prime test, over
// OpenSSL's big numbers. Like every crypto entry they complete before they return.
#include "accelbn.h"

#include <atomic>
#include <vector>

namespace {

std::atomic<HYL_ACCEL_WITNESS_RECORDER> WitnessRecorder;

// Trial division tries every prime below this.
constexpr BN_ULONG TrialDivisionLimit = 2000;

// The primes below the trial-division limit.
const std::vector<BN_ULONG>& SmallPrimes()
{
    static const std::vector<BN_ULONG> primes = [] {
        std::vector<BN_ULONG> found;
        std::vector<bool> composite(TrialDivisionLimit);
        for (BN_ULONG p = 2; p < TrialDivisionLimit; p++) {
            if (!composite[p]) {
                found.push_back(p);
                for (BN_ULONG multiple = p * p; multiple < TrialDivisionLimit; multiple += p) {
                    composite[multiple] = true;
                }
            }
        }
        return found;
    }();
    return primes;
}

// False when a small prime other than N itself divides N.
bool PassesTrialDivision(const BIGNUM* N)
{
    for (BN_ULONG p : SmallPrimes()) {
        if (BN_mod_word(N, p) == 0) {
            return BN_is_word(N, p);
        }
    }
    return true;
}

// True when A ^ (N - 1) mod N is 1.
bool PassesFermat(const BIGNUM* N, const BIGNUM* A, BN_CTX* Context, bool* Ok)
{
    AccelBn exponent(BN_dup(N)), power(BN_new());
    *Ok = exponent != nullptr && power != nullptr && BN_sub_word(exponent.get(), 1) &&
          BN_mod_exp(power.get(), A, exponent.get(), N, Context);
    return *Ok && BN_is_one(power.get());
}

// One Miller-Rabin round of an odd N above 3 with the base A in [1, N - 1].
bool PassesMillerRabin(const BIGNUM* N, const BIGNUM* A, BN_CTX* Context, bool* Ok)
{
    AccelBn less(BN_dup(N)), odd(BN_new()), x(BN_new());
    *Ok = less != nullptr && odd != nullptr && x != nullptr && BN_sub_word(less.get(), 1);
    if (!*Ok) {
        return false;
    }
    // N - 1 = odd * 2 ^ shift.
    int shift = 0;
    while (!BN_is_bit_set(less.get(), shift)) {
        shift++;
    }
    *Ok = BN_rshift(odd.get(), less.get(), shift) && BN_mod_exp(x.get(), A, odd.get(), N, Context);
    if (!*Ok) {
        return false;
    }
    if (BN_is_one(x.get()) || BN_cmp(x.get(), less.get()) == 0) {
        return true;
    }
    for (int round = 1; round < shift; round++) {
        *Ok = BN_mod_sqr(x.get(), x.get(), N, Context);
        if (!*Ok || BN_is_one(x.get())) {
            return false;
        }
        if (BN_cmp(x.get(), less.get()) == 0) {
            return true;
        }
    }
    return false;
}

// The caller's witnesses, each checked to lie in [1, N - 1]; false for a malformed list.
bool ReadWitnesses(const ACCEL_PRIME_TEST_OP_DATA* Data, const BIGNUM* N, std::vector<AccelBn>* Witnesses)
{
    if (Data->WitnessCount == 0) {
        return true;
    }
    const ACCEL_FLAT_BUFFER& all = Data->Witnesses;
    if (all.Length == 0 || all.Length % Data->WitnessCount != 0) {
        return false;
    }
    ULONG length = all.Length / Data->WitnessCount;
    for (ULONG i = 0; i < Data->WitnessCount; i++) {
        AccelBn witness(AccelRead(ACCEL_FLAT_BUFFER{length, all.Buffer + (SIZE_T)i * length}));
        if (witness == nullptr || BN_is_zero(witness.get()) || BN_cmp(witness.get(), N) >= 0) {
            return false;
        }
        Witnesses->push_back(std::move(witness));
    }
    return true;
}

// The verdict of every test the operation data asks for; Ok false when OpenSSL failed.
bool PassesTests(const ACCEL_PRIME_TEST_OP_DATA* Data, const BIGNUM* N, const std::vector<AccelBn>& Witnesses,
    BN_CTX* Context, bool* Ok)
{
    *Ok = true;
    if (BN_cmp(N, BN_value_one()) <= 0 || BN_is_word(N, 2) || BN_is_word(N, 3)) {
        return BN_is_word(N, 2) || BN_is_word(N, 3);
    }
    if (!BN_is_odd(N) || (Data->TrialDivision != 0 && !PassesTrialDivision(N))) {
        return false;
    }
    if (Data->FermatTest != 0) {
        AccelBn two(BN_new());
        *Ok = two != nullptr && BN_set_word(two.get(), 2);
        if (!*Ok || !PassesFermat(N, two.get(), Context, Ok)) {
            return false;
        }
    }
    for (const AccelBn& witness : Witnesses) {
        if (!PassesMillerRabin(N, witness.get(), Context, Ok)) {
            return false;
        }
    }
    return true;
}

} // namespace

ACCEL_STATUS AccelModExp(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(39, Handle, Callback, OperationData, Output, &status)) {
        return status;
    }
    auto* data = (const ACCEL_MOD_EXP_OP_DATA*)OperationData;
    if (!AccelReadable(data->Modulus) || !AccelReadable(data->Base) || !AccelReadable(data->Exponent)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn modulus(AccelRead(data->Modulus)), base(AccelRead(data->Base)), exponent(AccelRead(data->Exponent)),
        result(BN_new());
    AccelBnCtx context(BN_CTX_new());
    if (modulus == nullptr || base == nullptr || exponent == nullptr || result == nullptr || context == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    if (BN_is_zero(modulus.get())) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    // A base at or above the modulus is reduced first; even moduli take OpenSSL's non-Montgomery path.
    if (!BN_mod_exp(result.get(), base.get(), exponent.get(), modulus.get(), context.get())) {
        return AccelFailed(ACCEL_STATUS_FAIL);
    }
    return AccelWriteResult(result.get(), (PACCEL_FLAT_BUFFER)Output);
}

ACCEL_STATUS AccelModInverse(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(40, Handle, Callback, OperationData, Output, &status)) {
        return status;
    }
    auto* data = (const ACCEL_MOD_INV_OP_DATA*)OperationData;
    if (!AccelReadable(data->Value) || !AccelReadable(data->Modulus)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn value(AccelRead(data->Value)), modulus(AccelRead(data->Modulus)), result(BN_new());
    AccelBnCtx context(BN_CTX_new());
    if (value == nullptr || modulus == nullptr || result == nullptr || context == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    if (BN_is_zero(modulus.get())) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    // No inverse exists when the value and the modulus share a factor.
    if (BN_mod_inverse(result.get(), value.get(), modulus.get(), context.get()) == nullptr) {
        return AccelFailed(ACCEL_STATUS_FAIL);
    }
    return AccelWriteResult(result.get(), (PACCEL_FLAT_BUFFER)Output);
}

ACCEL_STATUS AccelPrimeTest(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(41, Handle, Callback, OperationData, Output, &status)) {
        return status;
    }
    // The caller flag is carried for the caller; the tests do not depend on it.
    auto* data = (const ACCEL_PRIME_TEST_OP_DATA*)OperationData;
    if (HYL_ACCEL_WITNESS_RECORDER recorder = WitnessRecorder.load()) {
        recorder(data->WitnessCount);
    }
    if (!AccelReadable(data->Candidate) || !AccelReadable(data->Witnesses)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn candidate(AccelRead(data->Candidate));
    AccelBnCtx context(BN_CTX_new());
    if (candidate == nullptr || context == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    std::vector<AccelBn> witnesses;
    if (!ReadWitnesses(data, candidate.get(), &witnesses)) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    bool ok = true;
    INT verdict = PassesTests(data, candidate.get(), witnesses, context.get(), &ok) ? 1 : 0;
    if (!ok) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    *(INT*)Output = verdict;
    return ACCEL_STATUS_SUCCESS;
}

void HylAccelSetWitnessRecorder(HYL_ACCEL_WITNESS_RECORDER Recorder)
{
    WitnessRecorder.store(Recorder);
}
