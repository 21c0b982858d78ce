// Key pairs on the NIST curves and CNG's ECC blobs, over OpenSSL, for the ECDH and ECDSA
// families.
#include "ecc.h"

#include <winnt.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

// Makes, imports and exports elliptic-curve key pairs, translating between OpenSSL keys and CNG's
// blob layouts. A key's curve comes from Key->Curve or, when that is null, from the row of this
// table at the algorithm's index, so the row order must match those indexes. Import checks a
// blob's magic and lengths, then hands its fields to LoadKey, which fills Pkey, Length and
// Private; export runs the other way through StoreKey into a temporary blob. The Named functions
// serve keys whose curve is chosen at run time and add the full blobs, which carry the curve's own
// numbers.
const CNG_ECC_CURVE CngEccCurves[] = {
    {"P-256", 256, BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC},
    {"P-256", 256, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC},
    {"P-384", 384, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC},
    {"P-521", 521, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC},
    {"P-384", 384, BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC},
    {"P-521", 521, BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC},
};

// A curve set on the key wins over the table. The fallback does not check the index against the
// table, so an algorithm without a row here needs Key->Curve set before this is called.
const CNG_ECC_CURVE& CngEccCurveOf(const CNG_KEY_OBJECT* Key)
{
    return Key->Curve != nullptr ? *Key->Curve : CngEccCurves[Key->Algorithm->Index];
}

// Rounds up to whole bytes: 256 bits give 32, and 521 bits give (521 + 7) / 8 = 66. Blob sizes and
// field offsets are built from this value.
ULONG CngEccCoordinateBytes(const CNG_ECC_CURVE& Curve)
{
    return (Curve.Bits + 7) / 8;
}

// X25519 is told apart by its group name because OpenSSL treats it as a key type of its own, not
// as a group of "EC"; key generation, loading and storing each branch on this.
bool CngEccIsX25519(const CNG_ECC_CURVE& Curve)
{
    return std::strcmp(Curve.GroupName, "X25519") == 0;
}

NTSTATUS CngEccFinalize(CNG_KEY_OBJECT* Key)
{
    const CNG_ECC_CURVE& curve = CngEccCurveOf(Key);
    // The call is variadic: "EC" needs the group name as a further argument, while "X25519" takes
    // none.
    Key->Pkey = CngEccIsX25519(curve) ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve.GroupName);
    return Key->Pkey != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

namespace {

// 1 private, 0 public, -1 a type these families do not know.
int BlobKind(PCWSTR BlobType)
{
    // The result also serves as a number: a plain blob holds 2 + kind fields of one coordinate
    // each, X and Y for public and X, Y and d for private.
    if (CngNameEquals(BlobType, BCRYPT_ECCPRIVATE_BLOB)) {
        return 1;
    }
    return CngNameEquals(BlobType, BCRYPT_ECCPUBLIC_BLOB) ? 0 : -1;
}

// Makes an "EC" key from an encoded point and, when Private is given, its scalar. Returns null on
// any failure; the caller owns the result and still owns Private.
EVP_PKEY* BuildKey(const CNG_ECC_CURVE& Curve, const UCHAR* Point, ULONG PointLength, const BIGNUM* Private)
{
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (builder == nullptr) {
        return nullptr;
    }
    BOOLEAN built = OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, Curve.GroupName, 0) == 1 &&
                    OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, Point, PointLength) == 1 &&
                    (Private == nullptr || OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_PRIV_KEY, Private) == 1);
    // The builder only refers to the pushed values until this call copies them into the array, so
    // the builder can go right after it while the array must last until the import below.
    OSSL_PARAM* parameters = built ? OSSL_PARAM_BLD_to_param(builder) : nullptr;
    OSSL_PARAM_BLD_free(builder);
    EVP_PKEY* pkey = nullptr;
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (parameters != nullptr && context != nullptr && EVP_PKEY_fromdata_init(context.get()) == 1) {
        // The result is not tested because pkey stays null when the import fails, and null is what
        // the caller checks.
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
    // The pairwise check costs a point multiplication and needs the scalar, so it is skipped for
    // public keys and when the caller asked for no validation.
    return !Private || (Flags & BCRYPT_NO_KEY_VALIDATION) != 0 || EVP_PKEY_pairwise_check(context.get()) == 1;
}

} // namespace

namespace {

// X25519's raw little-endian keys: the u-coordinate as X (Y is not read) and the scalar as given;
// a scalar that does not give X is refused when the key is validated.
EVP_PKEY* BuildX25519Key(const UCHAR* X, const UCHAR* D, ULONG Flags)
{
    // With no scalar, X alone makes the key and nothing is compared.
    if (D == nullptr) {
        return EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, X, 32);
    }
    EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, D, 32);
    UCHAR u[32];
    size_t length = sizeof(u);
    // OpenSSL derives the public half from D, so X serves only for this comparison. Without
    // validation X is ignored, and the key carries the value derived from D.
    if (pkey != nullptr && (Flags & BCRYPT_NO_KEY_VALIDATION) == 0 &&
        (EVP_PKEY_get_raw_public_key(pkey, u, &length) != 1 || std::memcmp(u, X, sizeof(u)) != 0)) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

// X and Y, each a coordinate long, and d (Scalar bytes) when given, on the key's curve.
NTSTATUS LoadKey(CNG_KEY_OBJECT* Key, const UCHAR* Point, const UCHAR* Private, ULONG Scalar, ULONG Flags)
{
    const CNG_ECC_CURVE& curve = CngEccCurveOf(Key);
    ULONG coordinate = CngEccCoordinateBytes(curve);
    if (CngEccIsX25519(curve)) {
        // The raw-key call is told 32 bytes, so a private field of another length is turned into a
        // null key here and ends as STATUS_INVALID_PARAMETER below.
        Key->Pkey = Private == nullptr || Scalar == 32 ? BuildX25519Key(Point, Private, Flags) : nullptr;
    } else {
        // OpenSSL expects one marker byte before X and Y, which the blob lacks: 1 + 2 * 32 = 65
        // bytes for P-256, 133 for P-521.
        CNG_SECRET_BYTES point(1 + 2 * coordinate);
        point[0] = 0x04; // uncompressed
        RtlCopyMemory(point.data() + 1, Point, 2 * coordinate);
        BIGNUM* secret = nullptr;
        if (Private != nullptr) {
            secret = BN_secure_new();
            if (secret == nullptr || BN_bin2bn(Private, (int)Scalar, secret) == nullptr) {
                BN_clear_free(secret);
                return STATUS_NO_MEMORY;
            }
        }
        Key->Pkey = BuildKey(curve, point.data(), (ULONG)point.size(), secret);
        BN_clear_free(secret);
        // The key has to exist before it can be checked; a refused one is freed and set to null so
        // that it takes the same failure exit as one that could not be built.
        if (Key->Pkey != nullptr && !KeyValid(Key->Pkey, Private != nullptr, Flags)) {
            EVP_PKEY_free(Key->Pkey);
            Key->Pkey = nullptr;
        }
    }
    if (Key->Pkey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Length and Private are written only once the key is accepted.
    Key->Length = curve.Bits;
    Key->Private = Private != nullptr;
    return STATUS_SUCCESS;
}

// X, Y (each a coordinate long) and, when asked, d (Scalar bytes) of the key.
NTSTATUS StoreKey(const CNG_KEY_OBJECT* Key, PUCHAR Point, PUCHAR Private, ULONG Scalar)
{
    const CNG_ECC_CURVE& curve = CngEccCurveOf(Key);
    ULONG coordinate = CngEccCoordinateBytes(curve);
    if (CngEccIsX25519(curve)) {
        // Only X is written on this path; the Y field keeps what the caller's buffer held.
        size_t length = coordinate;
        if (EVP_PKEY_get_raw_public_key(Key->Pkey, Point, &length) != 1 ||
            (Private != nullptr && ((length = Scalar) != 32 ||
                                       EVP_PKEY_get_raw_private_key(Key->Pkey, Private, &length) != 1))) {
            return STATUS_UNSUCCESSFUL;
        }
        return STATUS_SUCCESS;
    }
    // Sized for the marker byte and two 66-byte coordinates, those of P-521. A curve with longer
    // coordinates would need a larger buffer.
    UCHAR point[1 + 2 * 66];
    size_t pointLength = 0;
    // Length and marker are both tested because the copy below relies on the uncompressed form; a
    // compressed point would be only 1 + coordinate bytes long.
    if (EVP_PKEY_get_octet_string_param(Key->Pkey, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof(point), &pointLength) != 1 ||
        pointLength != 1 + 2 * coordinate || point[0] != 0x04) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(Point, point + 1, 2 * coordinate);
    if (Private != nullptr) {
        BIGNUM* secret = nullptr;
        // The scalar is padded on the left with zeros to the full field, so a small d keeps the
        // blob's size; a d that does not fit gives a negative result. The number is allocated by
        // OpenSSL and wiped when freed.
        BOOLEAN written = EVP_PKEY_get_bn_param(Key->Pkey, OSSL_PKEY_PARAM_PRIV_KEY, &secret) == 1 &&
                          BN_bn2binpad(secret, Private, (int)Scalar) >= 0;
        BN_clear_free(secret);
        if (!written) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// A plain blob of the key's curve whose magic is one of the two given.
NTSTATUS ImportPlain(CNG_KEY_OBJECT* Key, int Kind, const UCHAR* Blob, ULONG Length, ULONG Flags, ULONG Magic,
    ULONG OtherMagic)
{
    ULONG coordinate = CngEccCoordinateBytes(CngEccCurveOf(Key));
    BCRYPT_ECCKEY_BLOB header;
    if (Length < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Blob, sizeof(header));
    // The length is a minimum, so bytes after the last field are ignored. With 32-byte coordinates
    // a public blob needs the header and 64 bytes, a private one the header and 96.
    if ((header.dwMagic != Magic && header.dwMagic != OtherMagic) || header.cbKey != coordinate ||
        Length < sizeof(header) + (2 + Kind) * coordinate) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* fields = Blob + sizeof(header);
    return LoadKey(Key, fields, Kind == 1 ? fields + 2 * coordinate : nullptr, coordinate, Flags);
}

} // namespace

NTSTATUS CngEccImport(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags)
{
    int kind = BlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    const CNG_ECC_CURVE& curve = CngEccCurveOf(Key);
    // Both accepted magics are the same here, so an ECDSA P-256 key refuses an ECDH P-256 blob
    // although the curve is the same.
    return ImportPlain(Key, kind, Blob, Length, Flags, kind == 1 ? curve.PrivateMagic : curve.PublicMagic,
        kind == 1 ? curve.PrivateMagic : curve.PublicMagic);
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
    PUCHAR fields = blob.data() + sizeof(header);
    // The blob is put together in a buffer of its own, so Output and Result stay untouched when
    // StoreKey fails.
    NTSTATUS status = StoreKey(Key, fields, kind == 1 ? fields + 2 * coordinate : nullptr, coordinate);
    return NT_SUCCESS(status) ? CngCopyOut(blob.data(), (ULONG)blob.size(), Output, Length, Result) : status;
}

namespace {

// 3 full private, 2 full public, else as BlobKind.
int NamedBlobKind(PCWSTR BlobType)
{
    if (CngNameEquals(BlobType, BCRYPT_ECCFULLPRIVATE_BLOB)) {
        return 3;
    }
    // Keeping the full kinds at 2 and above lets callers test for them with kind >= 2.
    return CngNameEquals(BlobType, BCRYPT_ECCFULLPUBLIC_BLOB) ? 2 : BlobKind(BlobType);
}

ULONG GenericMagic(const CNG_KEY_OBJECT* Key, BOOLEAN Private)
{
    // The key's mark, not its curve, decides between the ECDH and ECDSA values.
    if (Key->Mark == CNG_ECDH_KEY_MARK) {
        return Private ? BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC : BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC;
    }
    return Private ? BCRYPT_ECDSA_PRIVATE_GENERIC_MAGIC : BCRYPT_ECDSA_PUBLIC_GENERIC_MAGIC;
}

// A full blob: the magic, the curve's numbers as in "ECCParameters", X, Y and d, exactly as long
// as its fields. Its cofactor and seed lengths are those of the curve's record, which export
// gives back.
NTSTATUS ImportFull(CNG_KEY_OBJECT* Key, BOOLEAN Private, const UCHAR* Blob, ULONG Length, ULONG Flags)
{
    BCRYPT_ECCFULLKEY_BLOB header;
    if (Length < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Blob, sizeof(header));
    // The sums are done in 64 bits so that huge lengths in the header cannot wrap round to a
    // matching size. With a 32-byte field and order, a 1-byte cofactor and no seed, X starts 5 *
    // 32 + 32 + 1 = 193 bytes after the header. Reads past the header must stay behind the length
    // check.
    ULONG64 field = header.cbFieldLength, order = header.cbSubgroupOrder;
    ULONG64 point = sizeof(header) + 5 * field + order + header.cbCofactor + header.cbSeed;
    if (header.dwMagic != GenericMagic(Key, Private) || point + 2 * field + (Private ? order : 0) != Length) {
        return STATUS_INVALID_PARAMETER;
    }
    BCRYPT_ECC_PARAMETER_HEADER parameters;
    // The full header is the magic followed by the same members as the parameter header, so
    // skipping one ULONG lines them up.
    RtlCopyMemory(&parameters, Blob + sizeof(ULONG), sizeof(parameters));
    const CNG_NAMED_CURVE* named = CngNamedCurveByNumbers(parameters, Blob + sizeof(header));
    const CNG_ECC_CURVE* curve = named == nullptr ? nullptr : Key->Mark == CNG_ECDH_KEY_MARK ? &named->Ecdh : &named->Ecdsa;
    if (curve == nullptr || curve->GroupName == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    BCRYPT_ECC_PARAMETER_HEADER own;
    RtlCopyMemory(&own, CngNamedCurveRecord(*named).data(), sizeof(own));
    if (parameters.cbCofactor != own.cbCofactor || parameters.cbSeed != own.cbSeed) {
        return STATUS_INVALID_PARAMETER;
    }
    // Must come before LoadKey, which finds the curve through the key.
    Key->Curve = curve;
    return LoadKey(Key, Blob + point, Private ? Blob + point + 2 * field : nullptr, (ULONG)order, Flags);
}

} // namespace

NTSTATUS CngEccNamedFinalize(CNG_KEY_OBJECT* Key)
{
    // Without this test a key with no curve would fall through to a row of the fixed table.
    return Key->Curve != nullptr ? CngEccFinalize(Key) : STATUS_INVALID_PARAMETER;
}

NTSTATUS CngEccNamedImport(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags)
{
    int kind = NamedBlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (kind >= 2) {
        return ImportFull(Key, kind == 3, Blob, Length, Flags);
    }
    // A plain blob does not name its curve, so one must already be set; a full blob brings its own
    // and is handled above.
    if (Key->Curve == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const CNG_ECC_CURVE& curve = *Key->Curve;
    // Either the generic magic or the curve's own is accepted, whereas export writes the generic
    // one.
    return ImportPlain(Key, kind, Blob, Length, Flags, GenericMagic(Key, kind == 1),
        kind == 1 ? curve.PrivateMagic : curve.PublicMagic);
}

NTSTATUS CngEccNamedExport(const CNG_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length, ULONG* Result)
{
    int kind = NamedBlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    BOOLEAN isPrivate = kind == 1 || kind == 3;
    const CNG_NAMED_CURVE* named = CngNamedCurveOf(Key->Curve);
    if ((isPrivate && !Key->Private) || named == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG coordinate = CngEccCoordinateBytes(*Key->Curve);
    const std::vector<UCHAR>& record = CngNamedCurveRecord(*named);
    BCRYPT_ECC_PARAMETER_HEADER parameters;
    RtlCopyMemory(&parameters, record.data(), sizeof(parameters));
    // A full blob sizes d by the subgroup order, a plain one by the coordinate; import reads them
    // back the same way.
    ULONG scalar = kind >= 2 ? parameters.cbSubgroupOrder : coordinate;
    // Offset of X: the magic plus the whole curve record for a full blob, or the magic plus the
    // coordinate length, 8 bytes, for a plain one.
    size_t fields = sizeof(ULONG) + (kind >= 2 ? record.size() : sizeof(ULONG));
    CNG_SECRET_BYTES blob(fields + 2 * coordinate + (isPrivate ? scalar : 0));
    ULONG magic = GenericMagic(Key, isPrivate);
    RtlCopyMemory(blob.data(), &magic, sizeof(magic));
    if (kind >= 2) {
        RtlCopyMemory(blob.data() + sizeof(ULONG), record.data(), record.size());
    } else {
        RtlCopyMemory(blob.data() + sizeof(ULONG), &coordinate, sizeof(coordinate));
    }
    NTSTATUS status = StoreKey(Key, blob.data() + fields, isPrivate ? blob.data() + fields + 2 * coordinate : nullptr,
        scalar);
    return NT_SUCCESS(status) ? CngCopyOut(blob.data(), (ULONG)blob.size(), Output, Length, Result) : status;
}
