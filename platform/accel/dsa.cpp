// Entries 21, 22, 23, 26 and 27: the steps of DSA domain parameter and key generation, and DSA
// signatures and their verification, over OpenSSL's big numbers. Like every crypto entry they
// complete before they return; none checks that the parameters are prime.
#include "accelbn.h"

#include <initializer_list>
#include <utility>

namespace {

// The operands, each readable and non-zero; false (with the answer) otherwise or when OpenSSL
// runs out of memory.
bool ReadNonZero(std::initializer_list<std::pair<const ACCEL_FLAT_BUFFER*, AccelBn*>> Operands, ACCEL_STATUS* Status)
{
    for (const auto& [number, value] : Operands) {
        if (!AccelReadable(*number) || number->Length == 0) {
            *Status = ACCEL_STATUS_INVALID_PARAM;
            return false;
        }
        *value = AccelRead(*number);
        if (*value == nullptr) {
            *Status = AccelFailed(ACCEL_STATUS_NO_MEMORY);
            return false;
        }
        if (BN_is_zero(value->get())) {
            *Status = ACCEL_STATUS_INVALID_PARAM;
            return false;
        }
    }
    return true;
}

// 1 <= Value <= Q - 1.
bool InGroupRange(const BIGNUM* Value, const BIGNUM* Q)
{
    return !BN_is_zero(Value) && BN_cmp(Value, Q) < 0;
}

// The hash as a number: its leftmost bits up to q's length.
AccelBn HashNumber(const ACCEL_FLAT_BUFFER& Z, const BIGNUM* Q)
{
    if (!AccelReadable(Z)) {
        return nullptr;
    }
    AccelBn z(AccelRead(Z));
    int excess = (int)(8 * Z.Length) - BN_num_bits(Q);
    if (z != nullptr && excess > 0 && BN_rshift(z.get(), z.get(), excess) != 1) {
        return nullptr;
    }
    return z;
}

// The value written to Output and the flag set when Valid; a value that does not fit leaves the
// flag clear.
ACCEL_STATUS WriteFlagged(const BIGNUM* Value, bool Valid, PVOID Output, PBOOLEAN Flag)
{
    *Flag = FALSE;
    if (!Valid) {
        return ACCEL_STATUS_SUCCESS;
    }
    ACCEL_STATUS status = AccelWriteResult(Value, (PACCEL_FLAT_BUFFER)Output);
    *Flag = status == ACCEL_STATUS_SUCCESS;
    return status;
}

} // namespace

// Entry 21: p = X - (X mod 2q - 1), flagged when it keeps bit L - 1 of its L/8-byte output.
ACCEL_STATUS AccelDsaGenerateP(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID P)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(21, Handle, Callback, OperationData, Flag, &status)) {
        return status;
    }
    auto* data = (const ACCEL_DSA_P_OP*)OperationData;
    auto* output = (PACCEL_FLAT_BUFFER)P;
    AccelBn x, q;
    if (output == nullptr || !ReadNonZero({{&data->X, &x}, {&data->Q, &q}}, &status)) {
        return output == nullptr ? ACCEL_STATUS_INVALID_PARAM : status;
    }
    AccelBn twoQ(BN_new()), c(BN_new()), p(BN_new());
    AccelBnCtx context(BN_CTX_new());
    if (twoQ == nullptr || c == nullptr || p == nullptr || context == nullptr || BN_lshift1(twoQ.get(), q.get()) != 1 ||
        BN_nnmod(c.get(), x.get(), twoQ.get(), context.get()) != 1 || BN_sub(p.get(), x.get(), c.get()) != 1 ||
        BN_add_word(p.get(), 1) != 1) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    return WriteFlagged(p.get(), (ULONG64)BN_num_bits(p.get()) >= 8 * (ULONG64)output->Length, P, Flag);
}

// Entry 22: g = h ^ ((p - 1) / q) mod p, flagged when above 1.
ACCEL_STATUS AccelDsaGenerateG(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID G)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(22, Handle, Callback, OperationData, Flag, &status)) {
        return status;
    }
    auto* data = (const ACCEL_DSA_G_OP*)OperationData;
    AccelBn p, q, h;
    if (G == nullptr || !ReadNonZero({{&data->P, &p}, {&data->Q, &q}, {&data->H, &h}}, &status)) {
        return G == nullptr ? ACCEL_STATUS_INVALID_PARAM : status;
    }
    if (!BN_is_odd(p.get())) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn exponent(BN_dup(p.get())), g(BN_new());
    AccelBnCtx context(BN_CTX_new());
    if (exponent == nullptr || g == nullptr || context == nullptr || BN_sub_word(exponent.get(), 1) != 1 ||
        BN_div(exponent.get(), nullptr, exponent.get(), q.get(), context.get()) != 1 ||
        BN_mod_exp_mont(g.get(), h.get(), exponent.get(), p.get(), context.get(), nullptr) != 1) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    return WriteFlagged(g.get(), BN_cmp(g.get(), BN_value_one()) > 0, G, Flag);
}

// Entry 23: y = g ^ x mod p, flagged when above 1.
ACCEL_STATUS AccelDsaGenerateY(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID Y)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(23, Handle, Callback, OperationData, Flag, &status)) {
        return status;
    }
    auto* data = (const ACCEL_DSA_Y_OP*)OperationData;
    AccelBn p, g, x;
    if (Y == nullptr || !ReadNonZero({{&data->P, &p}, {&data->G, &g}, {&data->X, &x}}, &status)) {
        return Y == nullptr ? ACCEL_STATUS_INVALID_PARAM : status;
    }
    if (!BN_is_odd(p.get())) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn y(BN_new());
    AccelBnCtx context(BN_CTX_new());
    if (y == nullptr || context == nullptr ||
        !AccelSecretPower(y.get(), g.get(), x.get(), p.get(), context.get())) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    return WriteFlagged(y.get(), BN_cmp(y.get(), BN_value_one()) > 0, Y, Flag);
}

// Entry 26: r = (g ^ k mod p) mod q, s = k ^ -1 (z + x r) mod q; a zero r or s leaves the flag
// clear.
ACCEL_STATUS AccelDsaSign(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID R, PVOID S)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(26, Handle, Callback, OperationData, Flag, &status)) {
        return status;
    }
    auto* data = (const ACCEL_DSA_SIGN_OP*)OperationData;
    AccelBn p, q, g, x, k;
    if (R == nullptr || S == nullptr ||
        !ReadNonZero({{&data->P, &p}, {&data->Q, &q}, {&data->G, &g}, {&data->X, &x}, {&data->K, &k}}, &status)) {
        return R == nullptr || S == nullptr ? ACCEL_STATUS_INVALID_PARAM : status;
    }
    AccelBn z(HashNumber(data->Z, q.get()));
    if (z == nullptr || !BN_is_odd(p.get()) || !InGroupRange(k.get(), q.get()) || !InGroupRange(x.get(), q.get())) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    AccelBn r(BN_new()), s(BN_new()), inverse(BN_new());
    AccelBnCtx context(BN_CTX_new());
    BN_CTX* bn = context.get();
    if (r == nullptr || s == nullptr || inverse == nullptr || bn == nullptr ||
        !AccelSecretPower(r.get(), g.get(), k.get(), p.get(), bn) || BN_nnmod(r.get(), r.get(), q.get(), bn) != 1 ||
        BN_mod_inverse(inverse.get(), k.get(), q.get(), bn) == nullptr ||
        BN_mod_mul(s.get(), x.get(), r.get(), q.get(), bn) != 1 ||
        BN_mod_add(s.get(), s.get(), z.get(), q.get(), bn) != 1 ||
        BN_mod_mul(s.get(), s.get(), inverse.get(), q.get(), bn) != 1) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    return AccelWriteSignature(r.get(), s.get(), R, S, Flag);
}

// Entry 27: with w = s ^ -1 mod q, the signature holds when (g ^ (z w) y ^ (r w) mod p) mod q is r.
ACCEL_STATUS AccelDsaVerify(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Verified)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(27, Handle, Callback, OperationData, Verified, &status)) {
        return status;
    }
    auto* data = (const ACCEL_DSA_VERIFY_OP*)OperationData;
    AccelBn p, q, g, y;
    if (!ReadNonZero({{&data->P, &p}, {&data->Q, &q}, {&data->G, &g}, {&data->Y, &y}}, &status)) {
        return status;
    }
    AccelBn z(HashNumber(data->Z, q.get()));
    if (z == nullptr || !BN_is_odd(p.get()) || !AccelReadable(data->R) || !AccelReadable(data->S)) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    AccelBn r(AccelRead(data->R)), s(AccelRead(data->S)), w(BN_new()), u1(BN_new()), u2(BN_new()), v(BN_new()),
        t(BN_new());
    AccelBnCtx context(BN_CTX_new());
    BN_CTX* bn = context.get();
    if (r == nullptr || s == nullptr || w == nullptr || u1 == nullptr || u2 == nullptr || v == nullptr ||
        t == nullptr || bn == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    *Verified = FALSE;
    if (!InGroupRange(r.get(), q.get()) || !InGroupRange(s.get(), q.get())) {
        return ACCEL_STATUS_SUCCESS;
    }
    if (BN_mod_inverse(w.get(), s.get(), q.get(), bn) == nullptr) {
        return AccelFailed(ACCEL_STATUS_SUCCESS);
    }
    if (BN_mod_mul(u1.get(), z.get(), w.get(), q.get(), bn) != 1 ||
        BN_mod_mul(u2.get(), r.get(), w.get(), q.get(), bn) != 1 ||
        BN_mod_exp_mont(v.get(), g.get(), u1.get(), p.get(), bn, nullptr) != 1 ||
        BN_mod_exp_mont(t.get(), y.get(), u2.get(), p.get(), bn, nullptr) != 1 ||
        BN_mod_mul(v.get(), v.get(), t.get(), p.get(), bn) != 1 || BN_nnmod(v.get(), v.get(), q.get(), bn) != 1) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    *Verified = BN_cmp(v.get(), r.get()) == 0;
    return ACCEL_STATUS_SUCCESS;
}
