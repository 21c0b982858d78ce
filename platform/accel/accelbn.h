// Shared by the simulator's crypto entries: OpenSSL numbers over the caller's flat buffers,
// results written right-aligned, and the checks every synchronous crypto entry makes.
#pragma once

#include "accelp.h"

#include <openssl/bn.h>

#include <memory>

struct AccelBnFree {
    void operator()(BIGNUM* Number) const { BN_clear_free(Number); }
};
using AccelBn = std::unique_ptr<BIGNUM, AccelBnFree>;

struct AccelBnCtxFree {
    void operator()(BN_CTX* Context) const { BN_CTX_free(Context); }
};
using AccelBnCtx = std::unique_ptr<BN_CTX, AccelBnCtxFree>;

// An operand the entry can read: its bytes are there unless it is empty.
bool AccelReadable(const ACCEL_FLAT_BUFFER& Number);
AccelBn AccelRead(const ACCEL_FLAT_BUFFER& Number);
// The result over all of the caller's bytes; -11 when it does not fit.
ACCEL_STATUS AccelWriteResult(const BIGNUM* Result, PACCEL_FLAT_BUFFER Output);
// A call that the plan lets through on an asymmetric instance, with no completion routine (never
// asked for by a crypto caller), operation data and an output; otherwise false with the answer.
bool AccelAdmitted(ULONG Entry, ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID OperationData,
    PVOID Output, ACCEL_STATUS* Status);
// The same on an instance of the type.
bool AccelAdmittedOn(ULONG Entry, ACCEL_SERVICE_TYPE Type, ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback,
    PVOID OperationData, PVOID Output, ACCEL_STATUS* Status);
// Base ^ Exponent mod an odd Modulus, the exponent kept secret.
bool AccelSecretPower(BIGNUM* Result, const BIGNUM* Base, BIGNUM* Exponent, const BIGNUM* Modulus, BN_CTX* Context);
// A signature's two halves over the outputs R and S, the flag set once both are written; a zero
// half writes nothing and leaves the flag clear.
ACCEL_STATUS AccelWriteSignature(const BIGNUM* R, const BIGNUM* S, PVOID OutR, PVOID OutS, PBOOLEAN Flag);
// OpenSSL's failures leave nothing behind in the thread's error queue.
ACCEL_STATUS AccelFailed(ACCEL_STATUS Status);
