// Agreed secrets: agreement between two keys of one algorithm, derivation with CNG's "HASH"
// function, and destruction.
#include "cng.h"

#include "digest.h"

#include <winnt.h>

#include <algorithm>
#include <cstdlib>

namespace {

void FreeSecret(CNG_SECRET_OBJECT* Secret)
{
    if (Secret->Value != nullptr) {
        RtlSecureZeroMemory(Secret->Value, Secret->Length);
        std::free(Secret->Value);
    }
    RtlSecureZeroMemory(Secret, sizeof(*Secret));
    std::free(Secret);
}

// The first KDF_HASH_ALGORITHM buffer names the hash (SHA1 when there is none); the prepend
// and append buffers are hashed around the secret in list order.
NTSTATUS HashSecret(const CNG_SECRET_OBJECT* Secret, const BCryptBufferDesc* Parameters, ULONG* Index,
    UCHAR* Digest)
{
    ULONG count = Parameters != nullptr ? Parameters->cBuffers : 0;
    if (count != 0 && Parameters->pBuffers == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Index = CNG_DIGEST_SHA1;
    for (ULONG i = 0; i < count; ++i) {
        const BCryptBuffer& buffer = Parameters->pBuffers[i];
        if (buffer.pvBuffer == nullptr && buffer.cbBuffer != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        if (buffer.BufferType == KDF_HASH_ALGORITHM) {
            if (buffer.pvBuffer == nullptr || !CngDigestFind((PCWSTR)buffer.pvBuffer, Index)) {
                return STATUS_NOT_SUPPORTED;
            }
            break;
        }
    }
    CNG_DIGEST* digest = CngDigestNew(*Index);
    BOOLEAN done = digest != nullptr;
    auto hashBuffers = [&](ULONG Type) {
        for (ULONG i = 0; i < count; ++i) {
            const BCryptBuffer& buffer = Parameters->pBuffers[i];
            if (buffer.BufferType == Type) {
                done = done && CngDigestUpdate(digest, (const UCHAR*)buffer.pvBuffer, buffer.cbBuffer);
            }
        }
    };
    hashBuffers(KDF_SECRET_PREPEND);
    done = done && CngDigestUpdate(digest, Secret->Value, Secret->Length);
    hashBuffers(KDF_SECRET_APPEND);
    done = done && CngDigestFinal(digest, Digest);
    CngDigestFree(digest);
    return done ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

} // namespace

CNG_SECRET_OBJECT* CngSecretFromHandle(BCRYPT_HANDLE Handle)
{
    CNG_SECRET_OBJECT* secret = (CNG_SECRET_OBJECT*)Handle;
    return secret != nullptr && secret->Magic == CNG_SECRET_MAGIC ? secret : nullptr;
}

// BCryptSecretAgreement: a secret from a private key and a public key of the same algorithm;
// keys of other algorithms, or a private key without its private half, are
// STATUS_INVALID_PARAMETER.
HYL_PLATFORM_API NTSTATUS BCryptSecretAgreement(BCRYPT_KEY_HANDLE hPrivKey, BCRYPT_KEY_HANDLE hPubKey,
    BCRYPT_SECRET_HANDLE* phAgreedSecret, ULONG dwFlags)
{
    CNG_KEY_OBJECT* privateKey = CngKeyFromHandle(hPrivKey);
    CNG_KEY_OBJECT* publicKey = CngKeyFromHandle(hPubKey);
    if (privateKey == nullptr || publicKey == nullptr || !privateKey->Finalized || !publicKey->Finalized) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(privateKey->OpenFlags, __func__);
    const CNG_KEY_OPS* keys = privateKey->Algorithm->Family->Keys;
    if (keys->SecretAgreement == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (phAgreedSecret == nullptr || dwFlags != 0 || publicKey->Algorithm != privateKey->Algorithm ||
        !privateKey->Private) {
        return STATUS_INVALID_PARAMETER;
    }
    CNG_SECRET_OBJECT* secret = (CNG_SECRET_OBJECT*)std::calloc(1, sizeof(CNG_SECRET_OBJECT));
    if (secret == nullptr) {
        return STATUS_NO_MEMORY;
    }
    secret->OpenFlags = privateKey->OpenFlags;
    secret->Algorithm = privateKey->Algorithm;
    NTSTATUS status = keys->SecretAgreement(privateKey, publicKey, secret);
    if (!NT_SUCCESS(status)) {
        FreeSecret(secret);
        return status;
    }
    secret->Magic = CNG_SECRET_MAGIC;
    *phAgreedSecret = secret;
    return STATUS_SUCCESS;
}

// BCryptDeriveKey: "HASH" gives the digest of prepend || secret || append; no output is a size
// query, a shorter output takes the digest's first bytes. The other functions are not built.
HYL_PLATFORM_API NTSTATUS BCryptDeriveKey(BCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF,
    BCryptBufferDesc* pParameterList, PUCHAR pbDerivedKey, ULONG cbDerivedKey, ULONG* pcbResult, ULONG dwFlags)
{
    CNG_SECRET_OBJECT* secret = CngSecretFromHandle(hSharedSecret);
    if (secret == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(secret->OpenFlags, __func__);
    if (pwszKDF == nullptr || pcbResult == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!CngNameEquals(pwszKDF, BCRYPT_KDF_HASH)) {
        if (CngNameEquals(pwszKDF, BCRYPT_KDF_HMAC) || CngNameEquals(pwszKDF, BCRYPT_KDF_TLS_PRF) ||
            CngNameEquals(pwszKDF, BCRYPT_KDF_SP80056A_CONCAT) || CngNameEquals(pwszKDF, BCRYPT_KDF_RAW_SECRET)) {
            CngTrace("%s: only the HASH function is built on this platform", __func__);
            return STATUS_NOT_IMPLEMENTED;
        }
        return STATUS_NOT_SUPPORTED;
    }
    if ((dwFlags & ~KDF_USE_SECRET_AS_HMAC_KEY_FLAG) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG index;
    UCHAR digest[64];
    NTSTATUS status = HashSecret(secret, pParameterList, &index, digest);
    if (NT_SUCCESS(status)) {
        ULONG length = CngDigests[index].DigestLength;
        *pcbResult = pbDerivedKey == nullptr ? length : std::min(length, cbDerivedKey);
        if (pbDerivedKey != nullptr) {
            RtlCopyMemory(pbDerivedKey, digest, *pcbResult);
        }
    }
    RtlSecureZeroMemory(digest, sizeof(digest));
    return status;
}

// BCryptDestroySecret: wipes and frees the secret.
HYL_PLATFORM_API NTSTATUS BCryptDestroySecret(BCRYPT_SECRET_HANDLE hSecret)
{
    CNG_SECRET_OBJECT* secret = CngSecretFromHandle(hSecret);
    if (secret == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(secret->OpenFlags, __func__);
    FreeSecret(secret);
    return STATUS_SUCCESS;
}
