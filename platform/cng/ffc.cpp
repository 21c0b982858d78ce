// The key numbers that the DH and DSA families share, over OpenSSL.
#include "ffc.h"

#include "ecc.h"

#include <openssl/core_names.h>

// On FALSE the fields before the missing one already hold new numbers, while that one and the
// later ones keep their old contents.
BOOLEAN CngFfcReadNumbers(const EVP_PKEY* Pkey, const CNG_FFC_FIELD* Fields, ULONG Count)
{
    for (ULONG i = 0; i < Count; i++) {
        // Starting from null makes OpenSSL allocate the number, which the field's pointer then
        // owns and wipes when freed.
        BIGNUM* number = nullptr;
        if (EVP_PKEY_get_bn_param(Pkey, Fields[i].Name, &number) != 1) {
            return FALSE;
        }
        Fields[i].Number->reset(number);
    }
    return TRUE;
}

EVP_PKEY* CngFfcBuildKey(const char* Family, OSSL_PARAM_BLD* Builder, const BIGNUM* Y, const BIGNUM* X)
{
    // The builder keeps pointers to these numbers, so Y and X must outlive the conversion below.
    if ((Y != nullptr && OSSL_PARAM_BLD_push_BN(Builder, OSSL_PKEY_PARAM_PUB_KEY, Y) != 1) ||
        (X != nullptr && OSSL_PARAM_BLD_push_BN(Builder, OSSL_PKEY_PARAM_PRIV_KEY, X) != 1)) {
        return nullptr;
    }
    OSSL_PARAM* parameters = OSSL_PARAM_BLD_to_param(Builder);
    int selection = X != nullptr ? EVP_PKEY_KEYPAIR : Y != nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS;
    EVP_PKEY* pkey = nullptr;
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_name(nullptr, Family, nullptr));
    if (parameters != nullptr && context != nullptr && EVP_PKEY_fromdata_init(context.get()) == 1) {
        // The result is not checked because pkey stays null on failure, which is what the caller
        // gets.
        EVP_PKEY_fromdata(context.get(), &pkey, selection, parameters);
    }
    OSSL_PARAM_free(parameters);
    return pkey;
}

// For P = 23 the limit is 22, so 2 to 21 pass. Running out of memory counts as out of range.
bool CngFfcInGroupRange(const BIGNUM* Value, const BIGNUM* P)
{
    CNG_BN_PTR limit(BN_dup(P));
    return limit != nullptr && BN_sub_word(limit.get(), 1) == 1 && BN_cmp(Value, BN_value_one()) > 0 &&
           BN_cmp(Value, limit.get()) < 0;
}
