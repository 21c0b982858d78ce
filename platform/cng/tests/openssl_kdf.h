// OpenSSL's digests, HMACs, SP 800-56A concatenation KDF (SSKDF) and TLS PRF, as the known
// answers of the key-derivation tests.
#pragma once

#include <ntdef.h>

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <initializer_list>
#include <string>
#include <vector>

// Copies the characters one for one and adds no terminator, so "key" gives three bytes, as the
// labels and messages of a KDF need.
inline std::vector<UCHAR> Text(const std::string& Value)
{
    return std::vector<UCHAR>(Value.begin(), Value.end());
}

inline std::vector<UCHAR> Join(std::initializer_list<std::vector<UCHAR>> Parts)
{
    std::vector<UCHAR> joined;
    for (const std::vector<UCHAR>& part : Parts) {
        joined.insert(joined.end(), part.begin(), part.end());
    }
    return joined;
}

inline std::vector<UCHAR> OpensslDigest(const char* Name, const std::vector<UCHAR>& Data)
{
    // Sized for the largest digest OpenSSL has, then cut to the size it reports; SHA256 leaves 32
    // bytes.
    std::vector<UCHAR> digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(Data.data(), Data.size(), digest.data(), &size, EVP_get_digestbyname(Name), nullptr), 1);
    digest.resize(size);
    return digest;
}

inline std::vector<UCHAR> OpensslHmac(const char* Name, const std::vector<UCHAR>& Key, const std::vector<UCHAR>& Data)
{
    std::vector<UCHAR> mac(EVP_MAX_MD_SIZE);
    size_t size = 0;
    UCHAR empty = 0;
    // An empty vector may give a null data pointer, and OpenSSL takes a null key as no key set. A
    // pointer to a spare byte with length 0 passes a real empty key instead.
    EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, Name, nullptr, Key.empty() ? &empty : Key.data(), Key.size(),
                  Data.data(), Data.size(), mac.data(), mac.size(), &size),
        nullptr);
    mac.resize(size);
    return mac;
}

// Length bytes of the named EVP_KDF under the digest, the key and the other parameter.
inline std::vector<UCHAR> OpensslKdf(const char* Kdf, const char* Digest, const char* KeyName,
    const std::vector<UCHAR>& Key, const char* OtherName, const std::vector<UCHAR>& Other, size_t Length)
{
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, Kdf, nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    // The parameters hold pointers rather than copies, so Digest, Key and Other must stay alive
    // until the derivation returns. A length of 0 for the digest name makes OpenSSL measure the
    // string itself, and the end entry stops its walk of the array.
    OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char*)Digest, 0),
        OSSL_PARAM_construct_octet_string(KeyName, (void*)Key.data(), Key.size()),
        OSSL_PARAM_construct_octet_string(OtherName, (void*)Other.data(), Other.size()),
        OSSL_PARAM_construct_end(),
    };
    std::vector<UCHAR> key(Length);
    EXPECT_EQ(EVP_KDF_derive(context, key.data(), Length, parameters), 1);
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    return key;
}

inline std::vector<UCHAR> OpensslSskdf(const char* Name, const std::vector<UCHAR>& Z,
    const std::vector<UCHAR>& OtherInfo, size_t Length)
{
    // The shared secret goes in as the key and OtherInfo as the info.
    return OpensslKdf("SSKDF", Name, OSSL_KDF_PARAM_KEY, Z, OSSL_KDF_PARAM_INFO, OtherInfo, Length);
}

// TLS 1.2's PRF under the digest, or TLS 1.0 and 1.1's with "MD5-SHA1".
inline std::vector<UCHAR> OpensslTlsPrf(const char* Digest, const std::vector<UCHAR>& Secret,
    const std::vector<UCHAR>& Label, const std::vector<UCHAR>& Seed, size_t Length)
{
    // The PRF works on label and seed as one run of bytes, so they are joined in that order into a
    // single seed parameter.
    return OpensslKdf("TLS1-PRF", Digest, OSSL_KDF_PARAM_SECRET, Secret, OSSL_KDF_PARAM_SEED, Join({Label, Seed}),
        Length);
}
