// The number helpers and call checks shared by the simulator's crypto entries.
#include "accelbn.h"

#include <openssl/err.h>

#include <climits>
#include <cstdio>

// A null buffer passes only with length 0, which reads as the number zero. The INT_MAX limit is
// there because BN_bin2bn takes its length as an int, so AccelRead's cast relies on this check
// having passed first.
bool AccelReadable(const ACCEL_FLAT_BUFFER& Number)
{
    return (Number.Buffer != nullptr || Number.Length == 0) && Number.Length <= INT_MAX;
}

AccelBn AccelRead(const ACCEL_FLAT_BUFFER& Number)
{
    // The bytes are big-endian. The result is null when OpenSSL can't allocate, so test it before
    // use.
    return AccelBn(BN_bin2bn(Number.Buffer, (int)Number.Length, nullptr));
}

ACCEL_STATUS AccelWriteResult(const BIGNUM* Result, PACCEL_FLAT_BUFFER Output)
{
    if (Output->Buffer == nullptr || Output->Length == 0 || Output->Length > INT_MAX) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    // BN_bn2binpad fills the whole buffer, with zeros in front: 0x1234 into 4 bytes gives 00 00 12
    // 34. It returns -1 if the number needs more bytes.
    return BN_bn2binpad(Result, Output->Buffer, (int)Output->Length) < 0 ? ACCEL_STATUS_BUFFER_TOO_SMALL
                                                                           : ACCEL_STATUS_SUCCESS;
}

bool AccelSecretPower(BIGNUM* Result, const BIGNUM* Base, BIGNUM* Exponent, const BIGNUM* Modulus, BN_CTX* Context)
{
    // The flag stays set on the caller's number after the call, which is why Exponent isn't const.
    BN_set_flags(Exponent, BN_FLG_CONSTTIME);
    return BN_mod_exp_mont_consttime(Result, Base, Exponent, Modulus, Context, nullptr) == 1;
}

ACCEL_STATUS AccelWriteSignature(const BIGNUM* R, const BIGNUM* S, PVOID OutR, PVOID OutS, PBOOLEAN Flag)
{
    *Flag = FALSE;
    // This still counts as success, so a caller must look at the flag as well as the status.
    if (BN_is_zero(R) || BN_is_zero(S)) {
        return ACCEL_STATUS_SUCCESS;
    }
    ACCEL_STATUS status = AccelWriteResult(R, (PACCEL_FLAT_BUFFER)OutR);
    if (status == ACCEL_STATUS_SUCCESS) {
        // If S doesn't fit, R has already been written, but the flag stays clear.
        status = AccelWriteResult(S, (PACCEL_FLAT_BUFFER)OutS);
    }
    *Flag = status == ACCEL_STATUS_SUCCESS;
    return status;
}

namespace {

ACCEL_STATUS CheckCall(ULONG Entry, ACCEL_SERVICE_TYPE Type, const AccelCall& Call, ACCEL_CALLBACK Callback,
    PVOID OperationData, PVOID Output)
{
    // Service() is used here without a check, so this runs only for a call the plan left
    // unanswered.
    if (Call.Service()->Type != Type || OperationData == nullptr || Output == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (Callback != nullptr) {
        std::fprintf(stderr, "hyl: accelerator entry %u: a completion routine is not implemented\n", (unsigned)Entry);
        return ACCEL_STATUS_UNSUPPORTED;
    }
    return ACCEL_STATUS_SUCCESS;
}

} // namespace

bool AccelAdmittedOn(ULONG Entry, ACCEL_SERVICE_TYPE Type, ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback,
    PVOID OperationData, PVOID Output, ACCEL_STATUS* Status)
{
    AccelCall call(Entry, Handle, true);
    *Status = call.Answered() ? call.Status() : CheckCall(Entry, Type, call, Callback, OperationData, Output);
    // An answer from the plan stops the entry even when that answer is success; the caller then
    // returns *Status as it is.
    return !call.Answered() && *Status == ACCEL_STATUS_SUCCESS;
}

bool AccelAdmitted(ULONG Entry, ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID OperationData,
    PVOID Output, ACCEL_STATUS* Status)
{
    return AccelAdmittedOn(Entry, AccelServiceAsymmetric, Handle, Callback, OperationData, Output, Status);
}

ACCEL_STATUS AccelFailed(ACCEL_STATUS Status)
{
    // This empties the thread's whole queue, including errors queued before the entry ran.
    ERR_clear_error();
    return Status;
}
