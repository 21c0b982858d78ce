// OpenSSL's DH on the RFC 3526 2048-bit MODP group, as an independent check of public and agreed
// values both ways.
#pragma once

#include <ntdef.h>

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>

#include <vector>

// The length of the group's p, of each number on it and of an agreed value.
constexpr size_t OpensslDhBytes = 256;

// A number of the key, padded to p's length.
inline std::vector<UCHAR> OpensslDhNumber(const EVP_PKEY* Key, const char* Name)
{
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(Key, Name, &number), 1);
    std::vector<UCHAR> bytes(OpensslDhBytes);
    EXPECT_EQ(BN_bn2binpad(number, bytes.data(), (int)bytes.size()), (int)bytes.size());
    BN_clear_free(number);
    return bytes;
}

// A key of OpenSSL's on the group: a new pair, or the public value Y alone.
inline EVP_PKEY* OpensslDhKey(const std::vector<UCHAR>* Y)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* key = nullptr;
    if (Y == nullptr) {
        EXPECT_EQ(EVP_PKEY_keygen_init(context), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_group_name(context, "modp_2048"), 1);
        EXPECT_EQ(EVP_PKEY_generate(context, &key), 1);
    } else {
        // OSSL_PARAM_construct_BN takes the number's bytes in native order.
        std::vector<UCHAR> native(Y->rbegin(), Y->rend());
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, (char*)"modp_2048", 0),
            OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PUB_KEY, native.data(), native.size()), OSSL_PARAM_construct_end()};
        EXPECT_EQ(EVP_PKEY_fromdata_init(context), 1);
        EXPECT_EQ(EVP_PKEY_fromdata(context, &key, EVP_PKEY_PUBLIC_KEY, params), 1);
    }
    EVP_PKEY_CTX_free(context);
    return key;
}

// OpenSSL's agreed value of its key with the peer's public value, padded to p's length.
inline std::vector<UCHAR> OpensslDhDerive(EVP_PKEY* Key, const std::vector<UCHAR>& PeerY)
{
    EVP_PKEY* peer = OpensslDhKey(&PeerY);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, Key, nullptr);
    std::vector<UCHAR> secret(OpensslDhBytes);
    size_t length = secret.size();
    EXPECT_EQ(EVP_PKEY_derive_init(context), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_dh_pad(context, 1), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(context, peer), 1);
    EXPECT_EQ(EVP_PKEY_derive(context, secret.data(), &length), 1);
    EXPECT_EQ(length, secret.size());
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(peer);
    return secret;
}
