// RFC 7748's X25519 known answers, shared by the tests of both agreement paths: section 5.2's
// scalar and u-coordinate pairs, and section 6.1's two parties each way; every number
// little-endian, as the RFC writes it.
#pragma once

#include <ntdef.h>

#include <openssl/evp.h>

#include <vector>

struct X25519Vector {
    const char *Scalar, *U, *K;
};

inline const X25519Vector Rfc7748Vectors[] = {
    {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
        "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
        "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
        "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
        "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
        "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
        "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
        "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
        "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
};

// The u-coordinate of the scalar's public key, which a private blob carries beside it.
inline std::vector<UCHAR> X25519PublicOf(const std::vector<UCHAR>& Scalar)
{
    std::vector<UCHAR> u(32);
    size_t length = u.size();
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, Scalar.data(), Scalar.size());
    if (key == nullptr || EVP_PKEY_get_raw_public_key(key, u.data(), &length) != 1) {
        u.clear();
    }
    EVP_PKEY_free(key);
    return u;
}
