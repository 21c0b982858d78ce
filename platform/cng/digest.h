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
#define CNG_DIGEST_SHA256 4
extern const CNG_DIGEST_INFO CngDigests[CNG_DIGEST_COUNT];

struct CNG_DIGEST;

BOOLEAN CngDigestAvailable(ULONG Index);
CNG_DIGEST* CngDigestNew(ULONG Index);
CNG_DIGEST* CngDigestCopy(const CNG_DIGEST* Digest);
BOOLEAN CngDigestUpdate(CNG_DIGEST* Digest, const UCHAR* Data, SIZE_T Length);
// Writes the digest length of the index; the context is spent afterwards.
BOOLEAN CngDigestFinal(CNG_DIGEST* Digest, UCHAR* Output);
void CngDigestFree(CNG_DIGEST* Digest);
