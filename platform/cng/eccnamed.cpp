// The curves of "ECDH" and "ECDSA": NIST P-256, P-384 and P-521 and, for "ECDH" only,
// curve25519, chosen by name or by their numbers, with their "ECCParameters" records.
#include "ecc.h"

#include <winnt.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// curve25519 is the Montgomery curve y^2 = x^3 + 486662 x^2 + x over 2^255 - 19, base point u = 9.
const CNG_NAMED_CURVE NamedCurves[] = {
    {u"nistP256", BCRYPT_ECC_PRIME_SHORT_WEIERSTRASS_CURVE,
        {"ffffffff00000001000000000000000000000000ffffffffffffffffffffffff",
            "ffffffff00000001000000000000000000000000fffffffffffffffffffffffc",
            "5ac635d8aa3a93e7b3ebbd55769886bc651d06b0cc53b0f63bce3c3e27d2604b",
            "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296",
            "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5",
            "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551", "01"},
        {"P-256", 256, BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC},
        {"P-256", 256, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC}},
    {u"nistP384", BCRYPT_ECC_PRIME_SHORT_WEIERSTRASS_CURVE,
        {"fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000ffffffff",
            "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffeffffffff0000000000000000fffffffc",
            "b3312fa7e23ee7e4988e056be3f82d19181d9c6efe8141120314088f5013875ac656398d8a2ed19d2a85c8edd3ec2aef",
            "aa87ca22be8b05378eb1c71ef320ad746e1d3b628ba79b9859f741e082542a385502f25dbf55296c3a545e3872760ab7",
            "3617de4a96262c6f5d9e98bf9292dc29f8f41dbd289a147ce9da3113b5f0b8c00a60b1ce1d7e819d7a431d7c90ea0e5f",
            "ffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973",
            "01"},
        {"P-384", 384, BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC},
        {"P-384", 384, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC}},
    {u"nistP521", BCRYPT_ECC_PRIME_SHORT_WEIERSTRASS_CURVE,
        {"01ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
            "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffc",
            "0051953eb9618e1c9a1f929a21a0b68540eea2da725b99b315f3b8b489918ef109e156193951ec7e937b1652c0bd3bb1bf073573df883d2c34f1ef451fd46b503f00",
            "00c6858e06b70404e9cd9e3ecb662395b4429c648139053fb521f828af606b4d3dbaa14b5e77efe75928fe1dc127a2ffa8de3348b3c1856a429bf97e7e31c2e5bd66",
            "011839296a789a3bc0045c8a5fb42c7d1bd998f54449579b446817afbd17273e662c97ee72995ef42640c550b9013fad0761353c7086a272c24088be94769fd16650",
            "01fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409",
            "01"},
        {"P-521", 521, BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC},
        {"P-521", 521, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC}},
    {BCRYPT_ECC_CURVE_25519, BCRYPT_ECC_PRIME_MONTGOMERY_CURVE,
        {"7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed",
            "0000000000000000000000000000000000000000000000000000000000076d06",
            "0000000000000000000000000000000000000000000000000000000000000001",
            "0000000000000000000000000000000000000000000000000000000000000009",
            "20ae19a1b8a086b4e01edd2c7748d14c923d4d7e6d7c61b229e9c5a27eced3d9",
            "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed", "08"},
        {"X25519", 255, 0, 0},
        {nullptr, 0, 0, 0}},
};

// Curves Windows names that are not built here: choosing one fails loudly.
const PCWSTR UnbuiltCurveNames[] = {u"brainpoolP160r1", u"brainpoolP160t1", u"brainpoolP192r1", u"brainpoolP192t1",
    u"brainpoolP224r1", u"brainpoolP224t1", u"brainpoolP256r1", u"brainpoolP256t1", u"brainpoolP320r1",
    u"brainpoolP320t1", u"brainpoolP384r1", u"brainpoolP384t1", u"brainpoolP512r1", u"brainpoolP512t1", u"ec192wapi",
    u"nistP192", u"nistP224", u"numsP256t1", u"numsP384t1", u"numsP512t1", u"secP160k1", u"secP160r1", u"secP160r2",
    u"secP192k1", u"secP192r1", u"secP224k1", u"secP224r1", u"secP256k1", u"secP256r1", u"secP384r1", u"secP521r1",
    u"wtls12", u"wtls7", u"wtls9", u"x962P192v1", u"x962P192v2", u"x962P192v3", u"x962P239v1", u"x962P239v2",
    u"x962P239v3", u"x962P256v1"};

// Turns each pair of hex digits into one byte, so "0076" becomes 0x00, 0x76. Leading zeros
// therefore count: they fix a number's width in the record. An unpaired last digit would be
// dropped, so the table's strings must have an even number of digits.
void AppendHex(std::vector<UCHAR>* Record, std::string_view Hex)
{
    for (size_t i = 0; i + 1 < Hex.size(); i += 2) {
        // The pair is copied into a std::string because strtoul needs a terminator, which a slice
        // of a longer text does not have.
        Record->push_back((UCHAR)std::strtoul(std::string(Hex.substr(i, 2)).c_str(), nullptr, 16));
    }
}

// The record: the header, then the numbers one after another; no seed.
std::vector<UCHAR> BuildParameters(const CNG_NAMED_CURVE& Named)
{
    // Two digits make a byte: P-256's 64-digit p gives 32, P-521's 132-digit p gives 66.
    auto bytes = [&](int Number) { return (ULONG)std::string_view(Named.Numbers[Number]).size() / 2; };
    // The lengths are taken from p, the order and the cofactor. a, b, Gx and Gy have no length of
    // their own in the header, so their strings must be as long as p's.
    BCRYPT_ECC_PARAMETER_HEADER header = {1, Named.CurveType, 0, bytes(0), bytes(5), bytes(6), 0};
    std::vector<UCHAR> record((const UCHAR*)&header, (const UCHAR*)&header + sizeof(header));
    // The order of Numbers is the record's layout, and CngNamedCurveByNumbers relies on the
    // cofactor coming last. P-256 gives 28 header bytes, six numbers of 32 bytes and one of 1: 221
    // bytes.
    for (const char* number : Named.Numbers) {
        AppendHex(&record, number);
    }
    return record;
}

// Returns a pointer into the table row, not to a copy, because CngNamedCurveOf later recognises a
// curve by that address. The entry may have no group, which SetCurve checks.
const CNG_ECC_CURVE* FamilyCurve(const CNG_NAMED_CURVE& Named, BOOLEAN Ecdh)
{
    return Ecdh ? &Named.Ecdh : &Named.Ecdsa;
}

} // namespace

// Named must be a row of NamedCurves itself: its distance from the start of the table is the index
// into the records, which a copied struct would not give.
const std::vector<UCHAR>& CngNamedCurveRecord(const CNG_NAMED_CURVE& Named)
{
    // Built once, on the first call, even when threads race for it. The records are not changed
    // afterwards, so references and property pointers into them stay valid.
    static const std::vector<std::vector<UCHAR>> records = [] {
        std::vector<std::vector<UCHAR>> all;
        for (const CNG_NAMED_CURVE& named : NamedCurves) {
            all.push_back(BuildParameters(named));
        }
        return all;
    }();
    return records[&Named - NamedCurves];
}

// Compares addresses, not contents: P-256's Ecdh and Ecdsa entries both lead to the same row,
// while null or an entry of CngEccCurves matches nothing.
const CNG_NAMED_CURVE* CngNamedCurveOf(const CNG_ECC_CURVE* Curve)
{
    for (const CNG_NAMED_CURVE& named : NamedCurves) {
        if (Curve == &named.Ecdh || Curve == &named.Ecdsa) {
            return &named;
        }
    }
    return nullptr;
}

// The header's version, curve type, cofactor length and seed length play no part in the match; the
// two lengths and the six numbers decide.
const CNG_NAMED_CURVE* CngNamedCurveByNumbers(const BCRYPT_ECC_PARAMETER_HEADER& Header, const UCHAR* Numbers)
{
    for (const CNG_NAMED_CURVE& named : NamedCurves) {
        const std::vector<UCHAR>& record = CngNamedCurveRecord(named);
        BCRYPT_ECC_PARAMETER_HEADER own;
        std::memcpy(&own, record.data(), sizeof(own));
        // Five numbers of the field's length and the order, without the cofactor: 5 * 32 + 32 =
        // 192 bytes for P-256, 5 * 66 + 66 = 396 for P-521.
        ULONG compared = 5 * own.cbFieldLength + own.cbSubgroupOrder;
        // The lengths go first, so memcmp runs only when the caller's numbers are as long as the
        // record's and reads no further than the caller has checked.
        if (Header.cbFieldLength == own.cbFieldLength && Header.cbSubgroupOrder == own.cbSubgroupOrder &&
            std::memcmp(Numbers, record.data() + sizeof(own), compared) == 0) {
            return &named;
        }
    }
    return nullptr;
}

namespace {

// The curve of the family (ECDH or ECDSA) the property chooses.
NTSTATUS SetCurve(BOOLEAN Ecdh, PCWSTR Property, const UCHAR* Input, ULONG Length, const CNG_ECC_CURVE** Curve)
{
    const CNG_NAMED_CURVE* chosen = nullptr;
    if (CngNameEquals(Property, BCRYPT_ECC_CURVE_NAME)) {
        // Whole characters only, so an odd last byte is ignored. The string starts as zeros, which
        // makes a null Input with a nonzero length an empty name.
        std::u16string name(Length / sizeof(WCHAR), u'\0');
        if (Input != nullptr) {
            std::memcpy(name.data(), Input, name.size() * sizeof(WCHAR));
        }
        // "nistP256" takes 18 bytes with its terminator; 16 bytes would hold none and be refused,
        // as is a length of 0. Whatever follows the first terminator is cut off.
        size_t end = name.find(u'\0');
        if (end == std::u16string::npos) {
            return STATUS_INVALID_PARAMETER;
        }
        name.resize(end);
        for (const CNG_NAMED_CURVE& named : NamedCurves) {
            if (CngNameEqualsNoCase(name, named.Name)) {
                chosen = &named;
            }
        }
        // A listed name ends here with its own status and a trace line; a name in neither list
        // leaves chosen null and gets STATUS_NOT_SUPPORTED below.
        for (PCWSTR unbuilt : UnbuiltCurveNames) {
            if (CngNameEqualsNoCase(name, unbuilt)) {
                std::string narrow(name.begin(), name.end());
                CngTrace("ECCCurveName: the curve %s is not built on this platform", narrow.c_str());
                return STATUS_NOT_IMPLEMENTED;
            }
        }
    } else if (CngNameEquals(Property, BCRYPT_ECC_PARAMETERS)) {
        BCRYPT_ECC_PARAMETER_HEADER header;
        if (Input == nullptr || Length < sizeof(header)) {
            return STATUS_INVALID_PARAMETER;
        }
        // Input is plain bytes of unknown alignment, so the header is copied out before its fields
        // are read.
        std::memcpy(&header, Input, sizeof(header));
        // 5ULL makes the sum 64 bits wide. In 32 bits a cbFieldLength of 0x33333334 times 5 would
        // wrap to 4, and a short input would pass the check.
        if (Length < sizeof(header) + 5ULL * header.cbFieldLength + header.cbSubgroupOrder) {
            return STATUS_INVALID_PARAMETER;
        }
        chosen = CngNamedCurveByNumbers(header, Input + sizeof(header));
        if (chosen == nullptr) {
            return STATUS_NOT_FOUND;
        }
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    // Catches both an unknown name and a curve the family lacks: curve25519 chosen for "ECDSA", by
    // name or by numbers, has a null GroupName.
    if (chosen == nullptr || FamilyCurve(*chosen, Ecdh)->GroupName == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    *Curve = FamilyCurve(*chosen, Ecdh);
    return STATUS_SUCCESS;
}

NTSTATUS CurveParameters(const CNG_ECC_CURVE* Curve, PCWSTR Property, CNG_PROPERTY* Value)
{
    if (!CngNameEquals(Property, BCRYPT_ECC_PARAMETERS)) {
        return STATUS_NOT_SUPPORTED;
    }
    // A handle or key without a curve passes null, which matches no row and so becomes
    // STATUS_INVALID_PARAMETER.
    const CNG_NAMED_CURVE* named = CngNamedCurveOf(Curve);
    if (named == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::vector<UCHAR>& record = CngNamedCurveRecord(*named);
    // Value borrows the shared record, so the reader has nothing to free.
    Value->Data = record.data();
    Value->Size = (ULONG)record.size();
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CngEccNamedAlgorithmGetProperty(const CNG_ALG_OBJECT* Algorithm, PCWSTR Property, CNG_PROPERTY* Value)
{
    return CurveParameters(Algorithm->Curve, Property, Value);
}

NTSTATUS CngEccNamedAlgorithmSetProperty(CNG_ALG_OBJECT* Algorithm, PCWSTR Property, const UCHAR* Input, ULONG Length)
{
    // The handle's interface tells "ECDH" from "ECDSA"; a key uses its mark for the same choice.
    BOOLEAN ecdh = Algorithm->Algorithm->Interface == BCRYPT_SECRET_AGREEMENT_INTERFACE;
    // SetCurve writes the curve only on success, so a refused value leaves the handle's earlier
    // choice in place. Unlike a key, a handle may change its curve again.
    return SetCurve(ecdh, Property, Input, Length, &Algorithm->Curve);
}

NTSTATUS CngEccNamedKeyGetProperty(const CNG_KEY_OBJECT* Key, PCWSTR Property, CNG_PROPERTY* Value)
{
    return CurveParameters(Key->Curve, Property, Value);
}

// A key takes its curve once, before it is made.
NTSTATUS CngEccNamedKeySetProperty(CNG_KEY_OBJECT* Key, PCWSTR Property, const UCHAR* Input, ULONG Length)
{
    const CNG_ECC_CURVE* curve = nullptr;
    // The curve goes to a local first, so the key is untouched until the checks below have passed.
    NTSTATUS status = SetCurve(Key->Mark == CNG_ECDH_KEY_MARK, Property, Input, Length, &curve);
    // The value's own error takes precedence: an unknown curve is reported as such even on a key
    // that already has one.
    if (NT_SUCCESS(status) && (Key->Curve != nullptr || Key->Finalized)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        Key->Curve = curve;
        // The key's length follows the curve, for example 521 for nistP521 or 255 for curve25519.
        Key->Length = curve->Bits;
    }
    return status;
}
