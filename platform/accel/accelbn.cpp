// The number helpers and call checks shared by the simulator's crypto entries.
#include "accelbn.h"

#include <openssl/err.h>

#include <climits>
#include <cstdio>

bool AccelReadable(const ACCEL_FLAT_BUFFER& Number)
{
    return (Number.Buffer != nullptr || Number.Length == 0) && Number.Length <= INT_MAX;
}

AccelBn AccelRead(const ACCEL_FLAT_BUFFER& Number)
{
    return AccelBn(BN_bin2bn(Number.Buffer, (int)Number.Length, nullptr));
}

ACCEL_STATUS AccelWriteResult(const BIGNUM* Result, PACCEL_FLAT_BUFFER Output)
{
    if (Output->Buffer == nullptr || Output->Length == 0 || Output->Length > INT_MAX) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    return BN_bn2binpad(Result, Output->Buffer, (int)Output->Length) < 0 ? ACCEL_STATUS_BUFFER_TOO_SMALL
                                                                           : ACCEL_STATUS_SUCCESS;
}

namespace {

ACCEL_STATUS CheckCall(ULONG Entry, const AccelCall& Call, ACCEL_CALLBACK Callback, PVOID OperationData, PVOID Output)
{
    if (Call.Service()->Type != AccelServiceAsymmetric || OperationData == nullptr || Output == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (Callback != nullptr) {
        std::fprintf(stderr, "hyl: accelerator entry %u: a completion routine is not implemented\n", (unsigned)Entry);
        return ACCEL_STATUS_UNSUPPORTED;
    }
    return ACCEL_STATUS_SUCCESS;
}

} // namespace

bool AccelAdmitted(ULONG Entry, ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID OperationData,
    PVOID Output, ACCEL_STATUS* Status)
{
    AccelCall call(Entry, Handle, true);
    *Status = call.Answered() ? call.Status() : CheckCall(Entry, call, Callback, OperationData, Output);
    return !call.Answered() && *Status == ACCEL_STATUS_SUCCESS;
}

ACCEL_STATUS AccelFailed(ACCEL_STATUS Status)
{
    ERR_clear_error();
    return Status;
}
