// Shared by the finite-field families, DH and DSA: the numbers of their keys as OpenSSL holds them.
#pragma once

#include "cng.h"

#include <openssl/bn.h>
#include <openssl/param_build.h>

#include <memory>

struct CngBnFree {
    void operator()(BIGNUM* Number) const { BN_clear_free(Number); }
};
typedef std::unique_ptr<BIGNUM, CngBnFree> CNG_BN_PTR;

// A number of a key: OpenSSL's parameter name and where it is read to.
struct CNG_FFC_FIELD {
    const char* Name;
    CNG_BN_PTR* Number;
};

// Reads the first Count fields from the key; FALSE when it lacks one.
BOOLEAN CngFfcReadNumbers(const EVP_PKEY* Pkey, const CNG_FFC_FIELD* Fields, ULONG Count);

// The family's key from the group's numbers already on Builder, with y and x where there are
// any: a key pair with x, a public key with y alone, else parameters alone. None when OpenSSL
// refuses them. The caller frees Builder.
EVP_PKEY* CngFfcBuildKey(const char* Family, OSSL_PARAM_BLD* Builder, const BIGNUM* Y, const BIGNUM* X);

// 1 < Value < P - 1: neither 0, 1 nor P - 1, whose powers give away a secret.
bool CngFfcInGroupRange(const BIGNUM* Value, const BIGNUM* P);
