// The key derivations of agreed secrets and key-derivation keys: their parameter lists, the
// hashes and HMACs over a secret, SP 800-56A's concatenation function and the TLS PRFs.
#pragma once

#include "cng.h"

// A key of a key-derivation algorithm: the secret it was generated from.
struct CNG_KDF_KEY_OBJECT {
    ULONG Magic;
    ULONG OpenFlags;
    const CNG_ALGORITHM* Algorithm;
    CNG_SECRET_BYTES* Secret;
};

// The digest the first KDF_HASH_ALGORITHM buffer names (read within its byte count), SHA1
// without one. A list with a buffer missing is STATUS_INVALID_PARAMETER, a name no digest has
// STATUS_NOT_SUPPORTED.
NTSTATUS CngKdfHashIndex(const BCryptBufferDesc* Parameters, ULONG* Index);
BOOLEAN CngKdfHasBuffer(const BCryptBufferDesc* Parameters, ULONG Type);
// Appends the bytes of every buffer of the type, in list order.
void CngKdfAppendBuffers(const BCryptBufferDesc* Parameters, ULONG Type, CNG_SECRET_BYTES* Bytes);
// The digest of the message, or its HMAC under the key; the digest length is written.
NTSTATUS CngKdfDigest(ULONG Index, ULONG OpenFlags, const CNG_SECRET_BYTES* Key, const CNG_SECRET_BYTES& Message,
    UCHAR* Digest);
// Whether the list holds the other information the concatenation function requires.
NTSTATUS CngKdfConcatCheck(const BCryptBufferDesc* Parameters);
// Length bytes of SP 800-56A's concatenation function over the secret, the other information
// being the algorithm identifier, both parties' information (all three required) and the
// supplementary public and private information, each type's buffers in list order.
NTSTATUS CngKdfConcat(ULONG Index, ULONG OpenFlags, const UCHAR* Secret, ULONG SecretLength,
    const BCryptBufferDesc* Parameters, PUCHAR Output, ULONG Length);

// Length bytes of the TLS PRF over the secret with the KDF_TLS_PRF_LABEL buffers joined as the
// label and the KDF_TLS_PRF_SEED buffers as the seed (both required): with Tls12, P_hash of the
// digest; otherwise TLS 1.0 and 1.1's P_MD5 over the first half XOR P_SHA1 over the second.
NTSTATUS CngKdfTlsPrf(BOOLEAN Tls12, ULONG Index, ULONG OpenFlags, const UCHAR* Secret, ULONG SecretLength,
    const BCryptBufferDesc* Parameters, PUCHAR Output, ULONG Length);

CNG_KDF_KEY_OBJECT* CngKdfKeyFromHandle(BCRYPT_HANDLE Handle);
NTSTATUS CngKdfGenerateKey(const CNG_ALG_OBJECT* Algorithm, BCRYPT_KEY_HANDLE* Key, PUCHAR KeyObject,
    ULONG KeyObjectLength, const UCHAR* Secret, ULONG SecretLength, ULONG Flags);
void CngKdfDestroyKey(CNG_KDF_KEY_OBJECT* Key);
