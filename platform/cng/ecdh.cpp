// The ECDH families: ECDH_P256, ECDH_P384 and ECDH_P521, agreeing on the shared point's
// x-coordinate, and "ECDH", whose keys take a named curve.
#include "ecc.h"

#include <winnt.h>

#include <algorithm>
#include <cstdlib>

namespace {

// The agreed value is the shared point's x-coordinate, big-endian at the coordinate length, or
// X25519's little-endian result. Only the neutral point gives no secret (x = 0 is a point like
// any other), and on curve25519 an all-zero result, of a peer of small order. Peers are of the
// private key's algorithm, so on its curve: one off its curve never imports.
NTSTATUS EcdhSecretAgreement(const CNG_KEY_OBJECT* Private, const CNG_KEY_OBJECT* Public, CNG_SECRET_OBJECT* Secret)
{
    const CNG_ECC_CURVE& curve = CngEccCurveOf(Private);
    ULONG coordinate = CngEccCoordinateBytes(curve);
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_pkey(nullptr, Private->Pkey, nullptr));
    Secret->Value = (UCHAR*)std::calloc(1, coordinate);
    if (context == nullptr || Secret->Value == nullptr) {
        return STATUS_NO_MEMORY;
    }
    Secret->Length = coordinate;
    Secret->RawOrder = CngEccIsX25519(curve) ? CngRawSecretLittleEndian : CngRawSecretBigEndian;
    size_t length = coordinate;
    if (EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), Public->Pkey) != 1 ||
        EVP_PKEY_derive(context.get(), Secret->Value, &length) != 1 || length != coordinate) {
        return STATUS_UNSUCCESSFUL;
    }
    bool zero = std::all_of(Secret->Value, Secret->Value + coordinate, [](UCHAR Byte) { return Byte == 0; });
    return zero && CngEccIsX25519(curve) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

constexpr CNG_KEY_OPS EcdhKeyOps(ULONG Bits)
{
    return {Bits, Bits, 0, CngEccFinalize, CngEccImport, CngEccExport, nullptr, nullptr, nullptr, nullptr, nullptr,
        EcdhSecretAgreement};
}

const CNG_KEY_OPS EcdhP256KeyOps = EcdhKeyOps(256);
const CNG_KEY_OPS EcdhP384KeyOps = EcdhKeyOps(384);
const CNG_KEY_OPS EcdhP521KeyOps = EcdhKeyOps(521);

// "ECDH": both keys on one curve.
NTSTATUS EcdhCurveSecretAgreement(const CNG_KEY_OBJECT* Private, const CNG_KEY_OBJECT* Public,
    CNG_SECRET_OBJECT* Secret)
{
    if (Private->Curve == nullptr || Private->Curve != Public->Curve) {
        return STATUS_INVALID_PARAMETER;
    }
    return EcdhSecretAgreement(Private, Public, Secret);
}

// Keys of length 0 (their curve set on the key later), or on the curve the handle chose.
const CNG_KEY_OPS EcdhCurveKeyOps = {
    0,
    0,
    0,
    CngEccNamedFinalize,
    CngEccNamedImport,
    CngEccNamedExport,
    CngEccNamedKeyGetProperty,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    EcdhCurveSecretAgreement,
    CngEccNamedKeySetProperty,
};

} // namespace

// One family per curve, as each takes only its curve's key length.
const CNG_FAMILY CngEcdhFamilies[3] = {
    {0, nullptr, nullptr, &EcdhP256KeyOps},
    {0, nullptr, nullptr, &EcdhP384KeyOps},
    {0, nullptr, nullptr, &EcdhP521KeyOps},
};
const CNG_FAMILY CngEcdhCurveFamily = {0, nullptr, CngEccNamedAlgorithmGetProperty, &EcdhCurveKeyOps,
    CngEccNamedAlgorithmSetProperty};
