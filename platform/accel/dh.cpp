// Entries 18 and 19: the two phases of finite-field Diffie-Hellman, over OpenSSL's big numbers.
// Like every crypto entry they complete before they return; neither checks that p is prime.
#include "accelbn.h"

namespace {

// Base ^ X mod P over all of the output's bytes. P must be odd and above 2, Base in
// [1, P - 1] and X non-zero: a base of zero would make a zero value.
ACCEL_STATUS Power(const ACCEL_FLAT_BUFFER& P, const ACCEL_FLAT_BUFFER& Base, const ACCEL_FLAT_BUFFER& X,
    PACCEL_FLAT_BUFFER Output)
{
    if (!AccelReadable(P) || !AccelReadable(Base) || !AccelReadable(X)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn p(AccelRead(P)), base(AccelRead(Base)), x(AccelRead(X)), result(BN_new());
    AccelBnCtx context(BN_CTX_new());
    if (p == nullptr || base == nullptr || x == nullptr || result == nullptr || context == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    if (!BN_is_odd(p.get()) || BN_is_one(p.get()) || BN_is_zero(base.get()) || BN_cmp(base.get(), p.get()) >= 0 ||
        BN_is_zero(x.get())) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (!AccelSecretPower(result.get(), base.get(), x.get(), p.get(), context.get())) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    return AccelWriteResult(result.get(), Output);
}

} // namespace

// Entry 18: the public value y = g ^ x mod p.
ACCEL_STATUS AccelDhPhase1(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(18, Handle, Callback, OperationData, Output, &status)) {
        return status;
    }
    auto* data = (const ACCEL_DH_PHASE1_OP*)OperationData;
    return Power(data->P, data->G, data->X, (PACCEL_FLAT_BUFFER)Output);
}

// Entry 19: the agreed value (peer y) ^ x mod p.
ACCEL_STATUS AccelDhPhase2(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(19, Handle, Callback, OperationData, Output, &status)) {
        return status;
    }
    auto* data = (const ACCEL_DH_PHASE2_OP*)OperationData;
    return Power(data->P, data->PeerPublic, data->X, (PACCEL_FLAT_BUFFER)Output);
}
