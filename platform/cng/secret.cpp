// Agreed secrets: agreement between two keys of one algorithm, derivation with CNG's "HASH",
// "HMAC", "SP800_56A_CONCAT", "TLS_PRF" and "TRUNCATE" functions, and destruction.
#include "cng.h"

#include "digest.h"
#include "kdf.h"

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

// "HASH" and "HMAC": the digest of prepend || secret || append, keyed for HMAC by the
// KDF_HMAC_KEY buffers or, with KDF_USE_SECRET_AS_HMAC_KEY_FLAG, by the secret (not both, and
// one of them). No output is a size query; a shorter output takes the digest's first bytes.
NTSTATUS DeriveHash(const CNG_SECRET_OBJECT* Secret, const BCryptBufferDesc* Parameters, BOOLEAN Hmac,
    PUCHAR Output, ULONG Capacity, ULONG* Result, ULONG Flags)
{
    BOOLEAN secretKey = Flags == KDF_USE_SECRET_AS_HMAC_KEY_FLAG;
    if (Flags != 0 && !secretKey) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG index;
    NTSTATUS status = CngKdfHashIndex(Parameters, &index);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CNG_SECRET_BYTES value(Secret->Value, Secret->Value + Secret->Length);
    CNG_SECRET_BYTES key;
    if (Hmac) {
        if (CngKdfHasBuffer(Parameters, KDF_HMAC_KEY) == secretKey) {
            return STATUS_INVALID_PARAMETER;
        }
        if (secretKey) {
            key = value;
        } else {
            CngKdfAppendBuffers(Parameters, KDF_HMAC_KEY, &key);
        }
    }
    CNG_SECRET_BYTES message;
    CngKdfAppendBuffers(Parameters, KDF_SECRET_PREPEND, &message);
    message.insert(message.end(), value.begin(), value.end());
    CngKdfAppendBuffers(Parameters, KDF_SECRET_APPEND, &message);
    UCHAR digest[64];
    status = CngKdfDigest(index, Secret->OpenFlags, Hmac ? &key : nullptr, message, digest);
    if (NT_SUCCESS(status)) {
        ULONG length = CngDigests[index].DigestLength;
        *Result = Output == nullptr ? length : std::min(length, Capacity);
        if (Output != nullptr) {
            RtlCopyMemory(Output, digest, *Result);
        }
    }
    RtlSecureZeroMemory(digest, sizeof(digest));
    return status;
}

// "SP800_56A_CONCAT": the whole output; no output is a size query answered with the digest
// length, of a list that could derive.
NTSTATUS DeriveConcat(const CNG_SECRET_OBJECT* Secret, const BCryptBufferDesc* Parameters, PUCHAR Output,
    ULONG Capacity, ULONG* Result, ULONG Flags)
{
    if (Flags != 0 || (Output != nullptr && Capacity == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG index;
    NTSTATUS status = CngKdfConcatCheck(Parameters);
    if (NT_SUCCESS(status)) {
        status = CngKdfHashIndex(Parameters, &index);
    }
    if (NT_SUCCESS(status) && Output != nullptr) {
        status = CngKdfConcat(index, Secret->OpenFlags, Secret->Value, Secret->Length, Parameters, Output, Capacity);
    }
    if (NT_SUCCESS(status)) {
        *Result = Output != nullptr ? Capacity : CngDigests[index].DigestLength;
    }
    return status;
}

// The protocol versions "TLS_PRF" derives for, and the size of what it derives.
#define TLS1_0_PROTOCOL 0x0301
#define TLS1_1_PROTOCOL 0x0302
#define TLS1_2_PROTOCOL 0x0303
#define TLS_MASTER_SECRET_LENGTH 48

// "TLS_PRF": the 48-byte master secret by the protocol of the last KDF_TLS_PRF_PROTOCOL buffer
// (TLS 1.1 without one), with the named hash for TLS 1.2 (SHA256 without one). No output is a
// size query; a shorter output takes nothing.
NTSTATUS DeriveTlsPrf(const CNG_SECRET_OBJECT* Secret, const BCryptBufferDesc* Parameters, PUCHAR Output,
    ULONG Capacity, ULONG* Result, ULONG Flags)
{
    if (Flags != 0 || (Parameters != nullptr && Parameters->cBuffers != 0 && Parameters->pBuffers == nullptr)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG protocol = TLS1_1_PROTOCOL;
    for (ULONG i = 0; Parameters != nullptr && i < Parameters->cBuffers; ++i) {
        const BCryptBuffer& buffer = Parameters->pBuffers[i];
        if (buffer.BufferType == KDF_TLS_PRF_PROTOCOL) {
            if (buffer.cbBuffer != sizeof(ULONG) || buffer.pvBuffer == nullptr) {
                return STATUS_INVALID_PARAMETER;
            }
            RtlCopyMemory(&protocol, buffer.pvBuffer, sizeof(ULONG));
        }
    }
    if (protocol < TLS1_0_PROTOCOL || protocol > TLS1_2_PROTOCOL) {
        CngTrace("%s: the TLS_PRF of protocol 0x%x is not built on this platform", __func__, (unsigned)protocol);
        return STATUS_NOT_IMPLEMENTED;
    }
    BOOLEAN tls12 = protocol == TLS1_2_PROTOCOL;
    ULONG index = CNG_DIGEST_SHA256;
    NTSTATUS status = STATUS_SUCCESS;
    if (tls12 && CngKdfHasBuffer(Parameters, KDF_HASH_ALGORITHM)) {
        status = CngKdfHashIndex(Parameters, &index);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (Output == nullptr) {
        *Result = TLS_MASTER_SECRET_LENGTH;
        return STATUS_SUCCESS;
    }
    if (Capacity < TLS_MASTER_SECRET_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    status = CngKdfTlsPrf(tls12, index, Secret->OpenFlags, Secret->Value, Secret->Length, Parameters, Output,
        TLS_MASTER_SECRET_LENGTH);
    if (NT_SUCCESS(status)) {
        *Result = TLS_MASTER_SECRET_LENGTH;
    }
    return status;
}

// "TRUNCATE": the raw secret whole, little-endian; it takes no parameters and reads neither the
// list nor the flags. No output is a size query; a shorter output takes nothing.
NTSTATUS DeriveRaw(const CNG_SECRET_OBJECT* Secret, PUCHAR Output, ULONG Capacity, ULONG* Result)
{
    *Result = Secret->Length;
    if (Output == nullptr) {
        return STATUS_SUCCESS;
    }
    if (Capacity < Secret->Length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Secret->RawOrder == CngRawSecretLittleEndian) {
        RtlCopyMemory(Output, Secret->Value, Secret->Length);
    } else {
        std::reverse_copy(Secret->Value, Secret->Value + Secret->Length, Output);
    }
    return STATUS_SUCCESS;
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
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hPrivKey, CngRoutedKey)) {
        return CngRoutedSecretAgreement(routed, hPubKey, phAgreedSecret, dwFlags);
    }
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

// BCryptDeriveKey: "HASH", "HMAC", "SP800_56A_CONCAT", "TLS_PRF" and "TRUNCATE" over the
// secret.
HYL_PLATFORM_API NTSTATUS BCryptDeriveKey(BCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF,
    BCryptBufferDesc* pParameterList, PUCHAR pbDerivedKey, ULONG cbDerivedKey, ULONG* pcbResult, ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hSharedSecret, CngRoutedSecret)) {
        return CngRoutedDeriveKey(routed, pwszKDF, pParameterList, pbDerivedKey, cbDerivedKey, pcbResult, dwFlags);
    }
    CNG_SECRET_OBJECT* secret = CngSecretFromHandle(hSharedSecret);
    if (secret == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(secret->OpenFlags, __func__);
    if (pwszKDF == nullptr || pcbResult == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (CngNameEquals(pwszKDF, BCRYPT_KDF_HASH) || CngNameEquals(pwszKDF, BCRYPT_KDF_HMAC)) {
        return DeriveHash(secret, pParameterList, CngNameEquals(pwszKDF, BCRYPT_KDF_HMAC), pbDerivedKey, cbDerivedKey,
            pcbResult, dwFlags);
    }
    if (CngNameEquals(pwszKDF, BCRYPT_KDF_SP80056A_CONCAT)) {
        return DeriveConcat(secret, pParameterList, pbDerivedKey, cbDerivedKey, pcbResult, dwFlags);
    }
    if (CngNameEquals(pwszKDF, BCRYPT_KDF_TLS_PRF)) {
        return DeriveTlsPrf(secret, pParameterList, pbDerivedKey, cbDerivedKey, pcbResult, dwFlags);
    }
    if (CngNameEquals(pwszKDF, BCRYPT_KDF_RAW_SECRET)) {
        return DeriveRaw(secret, pbDerivedKey, cbDerivedKey, pcbResult);
    }
    return STATUS_NOT_SUPPORTED;
}

// BCryptDestroySecret: wipes and frees the secret.
HYL_PLATFORM_API NTSTATUS BCryptDestroySecret(BCRYPT_SECRET_HANDLE hSecret)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hSecret, CngRoutedSecret)) {
        return CngRoutedDestroySecret(routed);
    }
    CNG_SECRET_OBJECT* secret = CngSecretFromHandle(hSecret);
    if (secret == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(secret->OpenFlags, __func__);
    FreeSecret(secret);
    return STATUS_SUCCESS;
}
