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

const CNG_ECC_CURVE& CngEccCurveOf(const CNG_KEY_OBJECT* Key);
// Bytes of a coordinate, of a private value and of each half of a signature.
ULONG CngEccCoordinateBytes(const CNG_ECC_CURVE& Curve);

// The key operations every NIST-curve family shares.
NTSTATUS CngEccFinalize(CNG_KEY_OBJECT* Key);
NTSTATUS CngEccImport(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags);
NTSTATUS CngEccExport(const CNG_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length, ULONG* Result);
