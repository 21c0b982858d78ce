// Key pairs on the NIST curves and CNG's ECC blobs, over OpenSSL, for the ECDH and ECDSA
// families.
#include "ecc.h"

#include <winnt.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

const CNG_ECC_CURVE CngEccCurves[] = {
    {"P-256", 256, BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC},
    {"P-256", 256, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC},
    {"P-384", 384, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC},
    {"P-521", 521, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC},
    {"P-384", 384, BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC},
    {"P-521", 521, BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC},
};

const CNG_ECC_CURVE& CngEccCurveOf(const CNG_KEY_OBJECT* Key)
{
    return Key->Curve != nullptr ? *Key->Curve : CngEccCurves[Key->Algorithm->Index];
}

ULONG CngEccCoordinateBytes(const CNG_ECC_CURVE& Curve)
{
    return (Curve.Bits + 7) / 8;
}

NTSTATUS CngEccFinalize(CNG_KEY_OBJECT* Key)
{
    Key->Pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CngEccCurveOf(Key).GroupName);
    return Key->Pkey != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

namespace {

// 1 private, 0 public, -1 a type these families do not know.
int BlobKind(PCWSTR BlobType)
{
    if (CngNameEquals(BlobType, BCRYPT_ECCPRIVATE_BLOB)) {
        return 1;
    }
    return CngNameEquals(BlobType, BCRYPT_ECCPUBLIC_BLOB) ? 0 : -1;
}

EVP_PKEY* BuildKey(const CNG_ECC_CURVE& Curve, const UCHAR* Point, ULONG PointLength, const BIGNUM* Private)
{
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (builder == nullptr) {
        return nullptr;
    }
    BOOLEAN built = OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, Curve.GroupName, 0) == 1 &&
                    OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, Point, PointLength) == 1 &&
                    (Private == nullptr || OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, Private) == 1);
    OSSL_PARAM* parameters = built ? OSSL_PARAM_BLD_to_param(builder) : nullptr;
    OSSL_PARAM_BLD_free(builder);
    EVP_PKEY* pkey = nullptr;
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (parameters != nullptr && context != nullptr && EVP_PKEY_fromdata_init(context.get()) == 1) {
        EVP_PKEY_fromdata(context.get(), &pkey, Private != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
            parameters);
    }
    OSSL_PARAM_free(parameters);
    return pkey;
}

// A point off the curve is refused always; a private value that does not give the point only
// when the key is validated.
BOOLEAN KeyValid(EVP_PKEY* Pkey, BOOLEAN Private, ULONG Flags)
{
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_pkey(nullptr, Pkey, nullptr));
    if (context == nullptr || EVP_PKEY_public_check(context.get()) != 1) {
        return FALSE;
    }
    return !Private || (Flags & BCRYPT_NO_KEY_VALIDATION) != 0 || EVP_PKEY_pairwise_check(context.get()) == 1;
}

} // namespace

NTSTATUS CngEccImport(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags)
{
    int kind = BlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    const CNG_ECC_CURVE& curve = CngEccCurveOf(Key);
    ULONG coordinate = CngEccCoordinateBytes(curve);
    BCRYPT_ECCKEY_BLOB header;
    if (Length < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Blob, sizeof(header));
    if (header.dwMagic != (kind == 1 ? curve.PrivateMagic : curve.PublicMagic) || header.cbKey != coordinate ||
        Length < sizeof(header) + (2 + kind) * coordinate) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* fields = Blob + sizeof(header);
    CNG_SECRET_BYTES point(1 + 2 * coordinate);
    point[0] = 0x04; // uncompressed
    RtlCopyMemory(point.data() + 1, fields, 2 * coordinate);
    BIGNUM* secret = nullptr;
    if (kind == 1) {
        secret = BN_secure_new();
        if (secret == nullptr || BN_bin2bn(fields + 2 * coordinate, (int)coordinate, secret) == nullptr) {
            BN_clear_free(secret);
            return STATUS_NO_MEMORY;
        }
    }
    Key->Pkey = BuildKey(curve, point.data(), (ULONG)point.size(), secret);
    BN_clear_free(secret);
    if (Key->Pkey == nullptr || !KeyValid(Key->Pkey, kind == 1, Flags)) {
        return STATUS_INVALID_PARAMETER;
    }
    Key->Length = curve.Bits;
    Key->Private = kind == 1;
    return STATUS_SUCCESS;
}

NTSTATUS CngEccExport(const CNG_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length, ULONG* Result)
{
    int kind = BlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (kind == 1 && !Key->Private) {
        return STATUS_INVALID_PARAMETER;
    }
    const CNG_ECC_CURVE& curve = CngEccCurveOf(Key);
    ULONG coordinate = CngEccCoordinateBytes(curve);
    BCRYPT_ECCKEY_BLOB header = {kind == 1 ? curve.PrivateMagic : curve.PublicMagic, coordinate};
    CNG_SECRET_BYTES blob(sizeof(header) + (2 + kind) * coordinate);
    RtlCopyMemory(blob.data(), &header, sizeof(header));
    UCHAR point[1 + 2 * 66];
    size_t pointLength = 0;
    if (EVP_PKEY_get_octet_string_param(Key->Pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &pointLength) != 1 ||
        pointLength != 1 + 2 * coordinate || point[0] != 0x04) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(blob.data() + sizeof(header), point + 1, 2 * coordinate);
    if (kind == 1) {
        BIGNUM* secret = nullptr;
        BOOLEAN written = EVP_PKEY_get_bn_param(Key->Pkey, OSSL_PKEY_PARAM_PRIV_KEY, &secret) == 1 &&
                          BN_bn2binpad(secret, blob.data() + sizeof(header) + 2 * coordinate, (int)coordinate) >= 0;
        BN_clear_free(secret);
        if (!written) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return CngCopyOut(blob.data(), (ULONG)blob.size(), Output, Length, Result);
}
