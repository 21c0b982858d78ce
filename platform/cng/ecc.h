// Shared by the elliptic-curve families: their curves, key pairs and CNG's ECC key blobs.
#pragma once

#include "cng.h"

#include <openssl/evp.h>

#include <memory>
#include <vector>

struct CNG_ECC_CURVE {
    const char* GroupName; // OpenSSL's
    ULONG Bits;
    ULONG PublicMagic;
    ULONG PrivateMagic;
};

// A curve of the "ECDH" and "ECDSA" algorithms, chosen by "ECCCurveName", "ECCParameters" or a
// full key blob; its keys and blobs as each family has them.
struct CNG_NAMED_CURVE {
    PCWSTR Name;
    ULONG CurveType;
    const char* Numbers[7]; // p, a, b, Gx, Gy, order, cofactor: big-endian hexadecimal
    CNG_ECC_CURVE Ecdh;
    CNG_ECC_CURVE Ecdsa; // no group: "ECDSA" does not take the curve
};

// The curve of a fixed-curve algorithm's row: ECDH_P256, ECDSA_P256, ECDSA_P384, ECDSA_P521,
// ECDH_P384, ECDH_P521.
extern const CNG_ECC_CURVE CngEccCurves[];

struct CngCtxFree {
    void operator()(EVP_PKEY_CTX* Context) const { EVP_PKEY_CTX_free(Context); }
};
typedef std::unique_ptr<EVP_PKEY_CTX, CngCtxFree> CNG_CTX_PTR;

// Signatures of two numbers, ECDSA's and DSA's, as CNG has them: r || s, each half Half bytes.
// The hash is signed as given (OpenSSL keeps its leftmost bits up to the order's length); no
// padding information or flags are taken; no output is a size query. A signature of another
// length, or one that does not verify, is STATUS_INVALID_SIGNATURE.
NTSTATUS CngSignRs(const CNG_KEY_OBJECT* Key, ULONG Half, const void* PaddingInfo, const UCHAR* Hash,
    ULONG HashLength, PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags);
NTSTATUS CngVerifyRs(const CNG_KEY_OBJECT* Key, ULONG Half, const void* PaddingInfo, const UCHAR* Hash,
    ULONG HashLength, const UCHAR* Signature, ULONG SignatureLength, ULONG Flags);

const CNG_ECC_CURVE& CngEccCurveOf(const CNG_KEY_OBJECT* Key);
// Bytes of a coordinate, of a private value and of each half of a signature.
ULONG CngEccCoordinateBytes(const CNG_ECC_CURVE& Curve);
// curve25519, whose keys and secrets are X25519's little-endian bytes.
bool CngEccIsX25519(const CNG_ECC_CURVE& Curve);

// The key operations every NIST-curve family shares.
NTSTATUS CngEccFinalize(CNG_KEY_OBJECT* Key);
NTSTATUS CngEccImport(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags);
NTSTATUS CngEccExport(const CNG_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length, ULONG* Result);

// The named curve a key of "ECDH" or "ECDSA" is on, or none; the one whose p, a, b, Gx, Gy and
// n follow the header (the caller has checked they lie within its input), or none; and the
// "ECCParameters" record of a named curve.
const CNG_NAMED_CURVE* CngNamedCurveOf(const CNG_ECC_CURVE* Curve);
const CNG_NAMED_CURVE* CngNamedCurveByNumbers(const BCRYPT_ECC_PARAMETER_HEADER& Header, const UCHAR* Numbers);
const std::vector<UCHAR>& CngNamedCurveRecord(const CNG_NAMED_CURVE& Curve);
// "ECCCurveName" (a wide name, its terminator within the length, letters in any case) and
// "ECCParameters" (a record whose p, a, b, Gx, Gy and n are a named curve's) choose the curve of
// an "ECDH" or "ECDSA" algorithm handle, or of a key before it has one; "ECCParameters" reads
// the chosen curve's record (STATUS_INVALID_PARAMETER before one is chosen).
NTSTATUS CngEccNamedAlgorithmGetProperty(const CNG_ALG_OBJECT* Algorithm, PCWSTR Property, CNG_PROPERTY* Value);
NTSTATUS CngEccNamedAlgorithmSetProperty(CNG_ALG_OBJECT* Algorithm, PCWSTR Property, const UCHAR* Input, ULONG Length);
NTSTATUS CngEccNamedKeyGetProperty(const CNG_KEY_OBJECT* Key, PCWSTR Property, CNG_PROPERTY* Value);
NTSTATUS CngEccNamedKeySetProperty(CNG_KEY_OBJECT* Key, PCWSTR Property, const UCHAR* Input, ULONG Length);
// A key of "ECDH" or "ECDSA" needs its curve chosen first.
NTSTATUS CngEccNamedFinalize(CNG_KEY_OBJECT* Key);
// The plain and full blobs of the "ECDH" and "ECDSA" keys, under the family's generic magics (the
// curve's own magics are taken too on import); a full blob chooses the key's curve.
NTSTATUS CngEccNamedImport(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags);
NTSTATUS CngEccNamedExport(const CNG_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length, ULONG* Result);
