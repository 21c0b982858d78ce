// OpenSSL's curves and ECDSA on raw numbers, as an independent check of products and of
// signatures both ways.
#pragma once

#include <ntdef.h>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <utility>
#include <vector>

// Big-endian and zero-filled on the left. A value longer than Length makes BN_bn2binpad return -1
// and fails the expectation.
inline std::vector<UCHAR> BnBytes(const BIGNUM* Value, size_t Length)
{
    std::vector<UCHAR> bytes(Length);
    EXPECT_GE(BN_bn2binpad(Value, bytes.data(), (int)Length), 0);
    return bytes;
}

// OpenSSL's numbers of a curve at its coordinate length, and its products of the base point.
struct OpensslCurve {
    // Length is set before the body runs, because the BnBytes calls there cut each number to it.
    OpensslCurve(int Nid, size_t Bytes) : Length(Bytes), Group(EC_GROUP_new_by_curve_name(Nid))
    {
        BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
        EXPECT_EQ(EC_GROUP_get_curve(Group, p, a, b, nullptr), 1);
        EXPECT_EQ(EC_POINT_get_affine_coordinates(Group, EC_GROUP_get0_generator(Group), x, y, nullptr), 1);
        P = BnBytes(p, Length), A = BnBytes(a, Length), B = BnBytes(b, Length);
        // The generator and the order are borrowed from Group by the get0 calls and must not be
        // freed here. N is padded to the coordinate length as well, so that length has to hold the
        // order too.
        Gx = BnBytes(x, Length), Gy = BnBytes(y, Length), N = BnBytes(EC_GROUP_get0_order(Group), Length);
        for (BIGNUM* number : {p, a, b, x, y}) {
            BN_free(number);
        }
    }
    ~OpensslCurve() { EC_GROUP_free(Group); }
    // The object owns Group; a copy would free it a second time.
    OpensslCurve(const OpensslCurve&) = delete;
    OpensslCurve& operator=(const OpensslCurve&) = delete;

    // Scalar times the base point.
    std::pair<std::vector<UCHAR>, std::vector<UCHAR>> Times(const std::vector<UCHAR>& Scalar) const
    {
        EC_POINT* point = EC_POINT_new(Group);
        BIGNUM *k = BN_bin2bn(Scalar.data(), (int)Scalar.size(), nullptr), *x = BN_new(), *y = BN_new();
        // With the point and its scalar null, EC_POINT_mul computes k times the generator. A
        // scalar that is 0 or a multiple of n gives the point at infinity, which has no affine
        // coordinates, so the next expectation would fail.
        EXPECT_EQ(EC_POINT_mul(Group, point, k, nullptr, nullptr, nullptr), 1);
        EXPECT_EQ(EC_POINT_get_affine_coordinates(Group, point, x, y, nullptr), 1);
        std::pair<std::vector<UCHAR>, std::vector<UCHAR>> product(BnBytes(x, Length), BnBytes(y, Length));
        EC_POINT_free(point);
        BN_free(k), BN_free(x), BN_free(y);
        return product;
    }

    // Uniform in [1, n - 1].
    std::vector<UCHAR> RandomScalar() const
    {
        BIGNUM* k = BN_new();
        // BN_rand_range draws from [0, n - 1]; drawing again on 0 leaves the remaining values
        // equally likely.
        do {
            EXPECT_EQ(BN_rand_range(k, EC_GROUP_get0_order(Group)), 1);
        } while (BN_is_zero(k));
        std::vector<UCHAR> bytes = BnBytes(k, Length);
        BN_free(k);
        return bytes;
    }

    size_t Length;
    EC_GROUP* Group;
    std::vector<UCHAR> P, A, B, Gx, Gy, N;
};

// The key (X, Y) on the named group ("P-256", "P-384", "P-521"), with d when given.
inline EVP_PKEY* OpensslEcKey(const char* Group, const std::vector<UCHAR>& X, const std::vector<UCHAR>& Y,
    const std::vector<UCHAR>* D = nullptr)
{
    // 0x04 marks an uncompressed point, followed by X and Y. Both must be padded to the full
    // coordinate length, because the encoding has no lengths of its own. The caller frees the key
    // that is returned.
    std::vector<UCHAR> point = {0x04};
    point.insert(point.end(), X.begin(), X.end());
    point.insert(point.end(), Y.begin(), Y.end());
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    // Without D there is no private number, and the same null later selects a public key alone.
    BIGNUM* d = D != nullptr ? BN_bin2bn(D->data(), (int)D->size(), nullptr) : nullptr;
    EXPECT_EQ(OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, Group, 0), 1);
    EXPECT_EQ(OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()), 1);
    if (d != nullptr) {
        EXPECT_EQ(OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, d), 1);
    }
    // The builder keeps references to the pushed point and number until this call, so neither may
    // be released earlier.
    OSSL_PARAM* parameters = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(context), 1);
    EXPECT_EQ(EVP_PKEY_fromdata(context, &key, d != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, parameters), 1);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(parameters);
    OSSL_PARAM_BLD_free(builder);
    // Wipes the private number before freeing it, and does nothing when d is null.
    BN_clear_free(d);
    return key;
}

// OpenSSL's signature of the hash as r and s, each Length bytes.
inline std::pair<std::vector<UCHAR>, std::vector<UCHAR>> OpensslSign(EVP_PKEY* Key, const std::vector<UCHAR>& Hash,
    size_t Length)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, Key, nullptr);
    // Room enough for P-521: two numbers of 66 bytes and their DER headers take at most 139 bytes.
    // EVP_PKEY_sign reads size as the capacity and sets it to the length written.
    std::vector<UCHAR> der(256);
    size_t size = der.size();
    EXPECT_EQ(EVP_PKEY_sign_init(context), 1);
    EXPECT_EQ(EVP_PKEY_sign(context, der.data(), &size, Hash.data(), Hash.size()), 1);
    EVP_PKEY_CTX_free(context);
    // The decoder moves this pointer forward, so it gets one of its own. DER drops leading zeros
    // from r and s, which is why both are padded again below.
    const UCHAR* cursor = der.data();
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, (long)size);
    std::pair<std::vector<UCHAR>, std::vector<UCHAR>> rs{std::vector<UCHAR>(Length), std::vector<UCHAR>(Length)};
    EXPECT_GE(BN_bn2binpad(ECDSA_SIG_get0_r(signature), rs.first.data(), (int)Length), 0);
    EXPECT_GE(BN_bn2binpad(ECDSA_SIG_get0_s(signature), rs.second.data(), (int)Length), 0);
    ECDSA_SIG_free(signature);
    return rs;
}

// True when OpenSSL takes (R, S) as a signature of the hash.
inline bool OpensslVerify(EVP_PKEY* Key, const std::vector<UCHAR>& Hash, const std::vector<UCHAR>& R,
    const std::vector<UCHAR>& S)
{
    ECDSA_SIG* signature = ECDSA_SIG_new();
    // On success set0 hands both numbers to the signature, so freeing the signature frees them
    // too.
    ECDSA_SIG_set0(signature, BN_bin2bn(R.data(), (int)R.size(), nullptr), BN_bin2bn(S.data(), (int)S.size(), nullptr));
    // A null pointer makes i2d_ECDSA_SIG allocate the output, which OPENSSL_free releases below.
    UCHAR* der = nullptr;
    int size = i2d_ECDSA_SIG(signature, &der);
    ECDSA_SIG_free(signature);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, Key, nullptr);
    EXPECT_EQ(EVP_PKEY_verify_init(context), 1);
    // 1 means valid; 0 for a mismatch and a negative error both come back as false.
    bool verified = EVP_PKEY_verify(context, der, (size_t)size, Hash.data(), Hash.size()) == 1;
    EVP_PKEY_CTX_free(context);
    OPENSSL_free(der);
    return verified;
}

// OpenSSL's ECDH secret of a private key and a peer.
inline std::vector<UCHAR> OpensslDerive(EVP_PKEY* Private, EVP_PKEY* Public)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, Private, nullptr);
    // 66 bytes hold a P-521 coordinate (521 bits rounded up), the longest secret of the three
    // named groups. The resize below cuts it to the length derived, 32 for P-256.
    std::vector<UCHAR> secret(66);
    size_t size = secret.size();
    EXPECT_EQ(EVP_PKEY_derive_init(context), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(context, Public), 1);
    EXPECT_EQ(EVP_PKEY_derive(context, secret.data(), &size), 1);
    EVP_PKEY_CTX_free(context);
    secret.resize(size);
    return secret;
}
