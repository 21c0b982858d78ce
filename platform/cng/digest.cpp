// Message digests for the hash family: MD4 through SHA512 from OpenSSL (MD4 from its legacy
// provider, in a library context of our own so the program's OpenSSL setup is untouched).
#include "digest.h"

#include "md2.h"

#include <winnt.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>
#include <string_view>

// The row number is the Index used throughout, and DigestMethods runs parallel to this table, so
// the two must keep the same order. A null OpenSslName sends a row to the MD2 code instead of
// OpenSSL.
const CNG_DIGEST_INFO CngDigests[CNG_DIGEST_COUNT] = {
    {u"MD2", nullptr, 16, 16},
    {u"MD4", "MD4", 16, 64},
    {u"MD5", "MD5", 16, 64},
    {u"SHA1", "SHA1", 20, 64},
    {u"SHA256", "SHA256", 32, 64},
    {u"SHA384", "SHA384", 48, 128},
    {u"SHA512", "SHA512", 64, 128},
};

struct CNG_DIGEST {
    // Kept so CngDigestCopy can allocate the same kind of digest.
    ULONG Index;
    EVP_MD_CTX* Evp; // none for MD2
    MD2_STATE Md2;
};

namespace {

// Written only inside the call_once below. An entry stays null for MD2 and for a method whose
// fetch failed.
EVP_MD* DigestMethods[CNG_DIGEST_COUNT];

// Fetched once; the methods live as long as the process.
EVP_MD* DigestMethod(ULONG Index)
{
    static std::once_flag once;
    // An early return still counts as the one run, so a failed setup is not retried and later
    // calls get null.
    std::call_once(once, [] {
        OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
        if (context == nullptr) {
            return;
        }
        // Loading a provider explicitly turns off OpenSSL's automatic fallback to the default one,
        // so both are named.
        OSSL_PROVIDER_load(context, "default");
        OSSL_PROVIDER_load(context, "legacy");
        for (ULONG i = 0; i < CNG_DIGEST_COUNT; ++i) {
            if (CngDigests[i].OpenSslName != nullptr) {
                DigestMethods[i] = EVP_MD_fetch(context, CngDigests[i].OpenSslName, nullptr);
            }
        }
    });
    return DigestMethods[Index];
}

CNG_DIGEST* DigestAllocate(ULONG Index)
{
    // Zeroed memory leaves Evp null, which is how the functions below recognise an MD2 digest.
    CNG_DIGEST* digest = (CNG_DIGEST*)std::calloc(1, sizeof(CNG_DIGEST));
    if (digest == nullptr) {
        return nullptr;
    }
    digest->Index = Index;
    if (CngDigests[Index].OpenSslName == nullptr) {
        return digest;
    }
    digest->Evp = EVP_MD_CTX_new();
    if (digest->Evp == nullptr) {
        std::free(digest);
        return nullptr;
    }
    return digest;
}

} // namespace

BOOLEAN CngDigestAvailable(ULONG Index)
{
    return CngDigests[Index].OpenSslName == nullptr || DigestMethod(Index) != nullptr;
}

BOOLEAN CngDigestFind(PCWSTR Name, ULONG* Index)
{
    for (ULONG i = 0; i < CNG_DIGEST_COUNT; ++i) {
        // The match is exact and case-sensitive: "SHA256" gives 4, "sha256" gives FALSE. A null
        // name matches nothing, and Index is then left unwritten.
        if (Name != nullptr && std::u16string_view(Name) == CngDigests[i].Name) {
            *Index = i;
            return TRUE;
        }
    }
    return FALSE;
}

const EVP_MD* CngDigestMethod(ULONG Index)
{
    return CngDigests[Index].OpenSslName != nullptr ? DigestMethod(Index) : nullptr;
}

CNG_DIGEST* CngDigestNew(ULONG Index)
{
    CNG_DIGEST* digest = DigestAllocate(Index);
    if (digest == nullptr) {
        return nullptr;
    }
    if (digest->Evp == nullptr) {
        Md2Init(&digest->Md2);
    } else if (EVP_DigestInit_ex2(digest->Evp, DigestMethod(Index), nullptr) != 1) {
        CngDigestFree(digest);
        return nullptr;
    }
    return digest;
}

CNG_DIGEST* CngDigestCopy(const CNG_DIGEST* Digest)
{
    CNG_DIGEST* copy = DigestAllocate(Digest->Index);
    if (copy == nullptr) {
        return nullptr;
    }
    // The copy carries the data hashed so far, and from here each digest is updated and finished
    // on its own.
    if (copy->Evp == nullptr) {
        copy->Md2 = Digest->Md2;
    } else if (EVP_MD_CTX_copy_ex(copy->Evp, Digest->Evp) != 1) {
        CngDigestFree(copy);
        return nullptr;
    }
    return copy;
}

BOOLEAN CngDigestUpdate(CNG_DIGEST* Digest, const UCHAR* Data, SIZE_T Length)
{
    if (Digest->Evp == nullptr) {
        Md2Update(&Digest->Md2, Data, Length);
        return TRUE;
    }
    return EVP_DigestUpdate(Digest->Evp, Data, Length) == 1;
}

BOOLEAN CngDigestFinal(CNG_DIGEST* Digest, UCHAR* Output)
{
    if (Digest->Evp == nullptr) {
        Md2Final(&Digest->Md2, Output);
        return TRUE;
    }
    // A finished context takes no more data until it is initialised again, so copy the digest
    // first to read an interim value.
    return EVP_DigestFinal_ex(Digest->Evp, Output, nullptr) == 1;
}

// The OpenSSL context cleanses its state when freed; MD2's is wiped here.
void CngDigestFree(CNG_DIGEST* Digest)
{
    if (Digest == nullptr) {
        return;
    }
    // Freed before the wipe, which clears this pointer too; for MD2 it is null, which OpenSSL
    // accepts.
    EVP_MD_CTX_free(Digest->Evp);
    RtlSecureZeroMemory(Digest, sizeof(*Digest));
    std::free(Digest);
}
