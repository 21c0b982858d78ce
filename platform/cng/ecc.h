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

// The key operations every NIST-curve family shares.
NTSTATUS CngEccFinalize(CNG_KEY_OBJECT* Key);
NTSTATUS CngEccImport(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags);
NTSTATUS CngEccExport(const CNG_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length, ULONG* Result);
