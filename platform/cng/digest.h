// Message digests beneath the hash family: OpenSSL's, and MD2, which OpenSSL lacks.
#pragma once

#include <ntdef.h>

struct CNG_DIGEST_INFO {
    PCWSTR Name;
    const char* OpenSslName; // none: written here
    ULONG DigestLength;
    ULONG BlockLength;
};

#define CNG_DIGEST_COUNT 7
#define CNG_DIGEST_MD2 0
#define CNG_DIGEST_MD4 1
#define CNG_DIGEST_MD5 2
#define CNG_DIGEST_SHA1 3
#define CNG_DIGEST_SHA256 4
extern const CNG_DIGEST_INFO CngDigests[CNG_DIGEST_COUNT];

struct CNG_DIGEST;

BOOLEAN CngDigestAvailable(ULONG Index);
// The digest of that exact name; false when there is none.
BOOLEAN CngDigestFind(PCWSTR Name, ULONG* Index);
// OpenSSL's method for the index, named to other OpenSSL calls; none for MD2.
const struct evp_md_st* CngDigestMethod(ULONG Index);
CNG_DIGEST* CngDigestNew(ULONG Index);
CNG_DIGEST* CngDigestCopy(const CNG_DIGEST* Digest);
BOOLEAN CngDigestUpdate(CNG_DIGEST* Digest, const UCHAR* Data, SIZE_T Length);
// Writes the digest length of the index; the context is spent afterwards.
BOOLEAN CngDigestFinal(CNG_DIGEST* Digest, UCHAR* Output);
void CngDigestFree(CNG_DIGEST* Digest);
