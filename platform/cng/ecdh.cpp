// The ECDH families: ECDH_P256, ECDH_P384 and ECDH_P521, agreeing on the shared point's
// x-coordinate, and "ECDH", whose keys take a named curve.
#include "ecc.h"

#include <winnt.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The agreed value is the shared point's x-coordinate, big-endian at the coordinate length; an
// all-zero value is refused as no secret. Peers are of the private key's algorithm, so on its
// curve: one off its curve never imports.
NTSTATUS EcdhSecretAgreement(const CNG_KEY_OBJECT* Private, const CNG_KEY_OBJECT* Public, CNG_SECRET_OBJECT* Secret)
{
    ULONG coordinate = CngEccCoordinateBytes(CngEccCurveOf(Private));
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_pkey(nullptr, Private->Pkey, nullptr));
    Secret->Value = (UCHAR*)std::calloc(1, coordinate);
    if (context == nullptr || Secret->Value == nullptr) {
        return STATUS_NO_MEMORY;
    }
    Secret->Length = coordinate;
    size_t length = coordinate;
    if (EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), Public->Pkey) != 1 ||
        EVP_PKEY_derive(context.get(), Secret->Value, &length) != 1 || length != coordinate) {
        return STATUS_UNSUCCESSFUL;
    }
    UCHAR any = 0;
    for (ULONG i = 0; i < coordinate; ++i) {
        any |= Secret->Value[i];
    }
    return any != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

constexpr CNG_KEY_OPS EcdhKeyOps(ULONG Bits)
{
    return {Bits, Bits, 0, CngEccFinalize, CngEccImport, CngEccExport, nullptr, nullptr, nullptr, nullptr, nullptr,
        EcdhSecretAgreement};
}

const CNG_KEY_OPS EcdhP256KeyOps = EcdhKeyOps(256);
const CNG_KEY_OPS EcdhP384KeyOps = EcdhKeyOps(384);
const CNG_KEY_OPS EcdhP521KeyOps = EcdhKeyOps(521);

// A curve "ECCCurveName" can name, with its "ECCParameters" record.
struct NAMED_CURVE {
    PCWSTR Name;
    CNG_ECC_CURVE Curve;
    ULONG CurveType;
    const char* Numbers[7]; // p, a, b, Gx, Gy, order, cofactor: big-endian hexadecimal
};

// curve25519 as the Montgomery curve y^2 = x^3 + 486662 x^2 + x over 2^255 - 19, base point u = 9.
const NAMED_CURVE NamedCurves[] = {
    {BCRYPT_ECC_CURVE_25519,
        {"X25519", 255, 0, 0},
        BCRYPT_ECC_PRIME_MONTGOMERY_CURVE,
        {"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
            "0000000000000000000000000000000000000000000000000000000000076d06",
            "0000000000000000000000000000000000000000000000000000000000000001",
            "0000000000000000000000000000000000000000000000000000000000000009",
            "20ae19a1b8a086b4e01edd2c7748d14c923d4d7e6d7c61b229e9c5a27eced3d9",
            "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed", "08"}},
};

void AppendHex(std::vector<UCHAR>* Record, std::string_view Hex)
{
    for (size_t i = 0; i + 1 < Hex.size(); i += 2) {
        Record->push_back((UCHAR)std::strtoul(std::string(Hex.substr(i, 2)).c_str(), nullptr, 16));
    }
}

// The record: the header, then the numbers one after another; no seed.
std::vector<UCHAR> BuildParameters(const NAMED_CURVE& Named)
{
    auto bytes = [&](int Number) { return (ULONG)std::string_view(Named.Numbers[Number]).size() / 2; };
    BCRYPT_ECC_PARAMETER_HEADER header = {1, Named.CurveType, 0, bytes(0), bytes(5), bytes(6), 0};
    std::vector<UCHAR> record((const UCHAR*)&header, (const UCHAR*)&header + sizeof(header));
    for (const char* number : Named.Numbers) {
        AppendHex(&record, number);
    }
    return record;
}

const std::vector<UCHAR>& ParametersOf(const NAMED_CURVE& Named)
{
    static const std::vector<std::vector<UCHAR>> records = [] {
        std::vector<std::vector<UCHAR>> all;
        for (const NAMED_CURVE& named : NamedCurves) {
            all.push_back(BuildParameters(named));
        }
        return all;
    }();
    return records[&Named - NamedCurves];
}

const NAMED_CURVE* NamedCurveOf(const CNG_KEY_OBJECT* Key)
{
    for (const NAMED_CURVE& named : NamedCurves) {
        if (Key->Curve == &named.Curve) {
            return &named;
        }
    }
    return nullptr;
}

// "ECCParameters" of a key whose curve is set; STATUS_INVALID_PARAMETER before.
NTSTATUS EcdhCurveGetProperty(const CNG_KEY_OBJECT* Key, PCWSTR Property, CNG_PROPERTY* Value)
{
    if (!CngNameEquals(Property, BCRYPT_ECC_PARAMETERS)) {
        return STATUS_NOT_SUPPORTED;
    }
    const NAMED_CURVE* named = NamedCurveOf(Key);
    if (named == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::vector<UCHAR>& record = ParametersOf(*named);
    Value->Data = record.data();
    Value->Size = (ULONG)record.size();
    return STATUS_SUCCESS;
}

// "ECCCurveName": a NUL-terminated name, the terminator within the byte count.
NTSTATUS EcdhCurveSetProperty(CNG_KEY_OBJECT* Key, PCWSTR Property, const UCHAR* Input, ULONG Length)
{
    if (!CngNameEquals(Property, BCRYPT_ECC_CURVE_NAME)) {
        return STATUS_NOT_SUPPORTED;
    }
    std::u16string_view name((const WCHAR*)Input, Length / sizeof(WCHAR));
    if (Length % sizeof(WCHAR) != 0 || name.empty() || name.back() != u'\0') {
        return STATUS_INVALID_PARAMETER;
    }
    name.remove_suffix(1);
    for (const NAMED_CURVE& named : NamedCurves) {
        if (name == named.Name) {
            Key->Curve = &named.Curve;
            Key->Length = named.Curve.Bits;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_SUPPORTED;
}

// Keys of length 0 whose curve is set on the key; no key pair is made on them here.
const CNG_KEY_OPS EcdhCurveKeyOps = {
    0,
    0,
    0,
    nullptr,
    nullptr,
    nullptr,
    EcdhCurveGetProperty,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    EcdhCurveSetProperty,
};

} // namespace

// One family per curve, as each takes only its curve's key length.
const CNG_FAMILY CngEcdhFamilies[3] = {
    {0, nullptr, nullptr, &EcdhP256KeyOps},
    {0, nullptr, nullptr, &EcdhP384KeyOps},
    {0, nullptr, nullptr, &EcdhP521KeyOps},
};
const CNG_FAMILY CngEcdhCurveFamily = {0, nullptr, nullptr, &EcdhCurveKeyOps};
