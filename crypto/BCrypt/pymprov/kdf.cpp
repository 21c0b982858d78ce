// Key derivation from agreed secrets: the secret's bytes as the family stored them, hashed or
// keyed with the driver's software hash handles, given to the software provider's
// SP800_56A_CONCAT derivation or to the TLS PRF (tlsprf.cpp), or handed out raw.
#include "kdf.h"

#include <wincrt.h>

#include "swprov.h"

// Turns a secret object into key bytes. KdfDeriveKey checks that the derivation suits the secret's
// algorithm, obtains the secret's bytes through KdfSecretValue, and then either copies them out
// with KdfRawSecret or lets KdfDispatch choose the hash, HMAC, concatenation or TLS routine. Those
// routines look up their inputs by buffer type in the caller's parameter list, where absent, empty
// and repeated buffers mean different things. A NULL output asks only for the length, returned
// through ResultLength. The algorithm handles come from the shared PymSoftwareProviders table,
// which this code reads but does not fill, so a routine checks its handle before using it.
typedef struct _KDF_HASH {
    LPCWSTR Name;
    // One index serves both the Hash and the Hmac handle arrays, so the two must keep the same
    // order.
    PYM_HASH_INDEX Index;
    ULONG DigestLength;
} KDF_HASH;

// In the order the names are compared.
static const KDF_HASH KdfHashes[] = {
    {BCRYPT_SHA1_ALGORITHM, PymHashSha1, 20},
    {BCRYPT_SHA256_ALGORITHM, PymHashSha256, 32},
    {BCRYPT_SHA384_ALGORITHM, PymHashSha384, 48},
    {BCRYPT_SHA512_ALGORITHM, PymHashSha512, 64},
    {BCRYPT_MD2_ALGORITHM, PymHashMd2, 16},
    {BCRYPT_MD4_ALGORITHM, PymHashMd4, 16},
    {BCRYPT_MD5_ALGORITHM, PymHashMd5, 16},
};

// DH is deliberately not here; KdfDeriveKey tests for it separately because KdfSecretValue needs
// to know which family it has.
static const LPCWSTR KdfEcdhNames[] = {BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_ECDH_P384_ALGORITHM,
    BCRYPT_ECDH_P521_ALGORITHM, BCRYPT_ECDH_ALGORITHM};

// A missing list and a list with a NULL array both count as empty, which lets the loops below
// index pBuffers without checks of their own.
static ULONG BufferCount(_In_opt_ const BCryptBufferDesc* List)
{
    return List != NULL && List->pBuffers != NULL ? List->cBuffers : 0;
}

// Returns the first match, pointing into the caller's array rather than at a copy. Later buffers
// of the same type are ignored, whereas KdfJoinBuffers concatenates them.
static const BCryptBuffer* FindBuffer(_In_opt_ const BCryptBufferDesc* List, _In_ ULONG Type)
{
    for (ULONG i = 0; i < BufferCount(List); i++) {
        if (List->pBuffers[i].BufferType == Type) {
            return &List->pBuffers[i];
        }
    }
    return NULL;
}

// The hash the first KDF_HASH_ALGORITHM buffer names, its name compared only with its
// terminator inside the buffer; SHA1 without a name. A name no open handle serves is refused
// rather than replaced.
static NTSTATUS ChooseHash(_In_opt_ const BCryptBufferDesc* List, _Out_ const KDF_HASH** Hash)
{
    *Hash = &KdfHashes[0];
    const BCryptBuffer* buffer = FindBuffer(List, KDF_HASH_ALGORITHM);
    if (buffer == NULL) {
        return STATUS_SUCCESS;
    }
    // Tested before the length, so a NULL pointer is refused even with a length of 0, while a
    // non-NULL empty buffer falls through to SHA1.
    if (buffer->pvBuffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (buffer->cbBuffer == 0) {
        return STATUS_SUCCESS;
    }
    for (const KDF_HASH& hash : KdfHashes) {
        // Includes the terminator: "SHA256" needs (6 + 1) * 2 = 14 bytes. A 12-byte buffer without
        // its NUL does not match, and bytes after the NUL are ignored.
        ULONG size = (ULONG)(wcslen(hash.Name) + 1) * sizeof(WCHAR);
        if (buffer->cbBuffer >= size && RtlEqualMemory(buffer->pvBuffer, hash.Name, size)) {
            *Hash = &hash;
            return STATUS_SUCCESS;
        }
    }
    // The output still points at the SHA1 row here, so a caller must look at the status before
    // using it.
    return STATUS_NOT_SUPPORTED;
}

// Feeds the matching buffers in list order, as if they were one joined block, and stops at the
// first failure. With no match the hash is left unchanged and the result is success.
static NTSTATUS HashBuffersOfType(_In_ BCRYPT_HASH_HANDLE Hash, _In_opt_ const BCryptBufferDesc* List, _In_ ULONG Type)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < BufferCount(List) && NT_SUCCESS(status); i++) {
        if (List->pBuffers[i].BufferType == Type) {
            status = BCryptHashData(Hash, (PUCHAR)List->pBuffers[i].pvBuffer, List->pBuffers[i].cbBuffer, 0);
        }
    }
    return status;
}

// H(prepend... || Z || append...) or HMAC_K of the same, cut to the capacity. Without an
// explicit key an HMAC is keyed with the secret.
static NTSTATUS KdfHashCompute(_In_reads_bytes_opt_(KeyLength) const UCHAR* Key, _In_ ULONG KeyLength,
    _In_reads_bytes_(SecretLength) const UCHAR* Secret, _In_ ULONG SecretLength, _In_opt_ const BCryptBufferDesc* List,
    _In_ BOOLEAN IsHash, _In_ BOOLEAN KeyGiven, _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity,
    _Out_ PULONG ResultLength)
{
    PAGED_CODE();
    // An empty secret is refused here; KdfHash itself tests only for NULL.
    if (Secret == NULL || SecretLength == 0 || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const KDF_HASH* hash;
    NTSTATUS status = ChooseHash(List, &hash);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BCRYPT_ALG_HANDLE algorithm =
        IsHash ? PymSoftwareProviders.Hash[hash->Index] : PymSoftwareProviders.Hmac[hash->Index];
    if (algorithm == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    *ResultLength = hash->DigestLength;
    // The size query is answered only after the hash and its handle have been checked, so it fails
    // for a hash that could not be computed. It reports the full digest length, regardless of
    // Capacity.
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    // The digest goes to a local buffer because BCryptFinishHash wants exactly the digest's
    // length, while the caller's buffer may be shorter or longer.
    UCHAR digest[PYM_MAX_DIGEST_LENGTH] = {};
    BCRYPT_HASH_HANDLE object = NULL;
    if (IsHash) {
        status = BCryptCreateHash(algorithm, &object, NULL, 0, NULL, 0, 0);
    } else if (KeyGiven) {
        status = BCryptCreateHash(algorithm, &object, NULL, 0, (PUCHAR)Key, KeyLength, 0);
    } else {
        // The secret serves as the key here and is still hashed as data below.
        status = BCryptCreateHash(algorithm, &object, NULL, 0, (PUCHAR)Secret, SecretLength, 0);
    }
    if (NT_SUCCESS(status)) {
        status = HashBuffersOfType(object, List, KDF_SECRET_PREPEND);
        if (NT_SUCCESS(status)) {
            status = BCryptHashData(object, (PUCHAR)Secret, SecretLength, 0);
        }
        if (NT_SUCCESS(status)) {
            status = HashBuffersOfType(object, List, KDF_SECRET_APPEND);
        }
        if (NT_SUCCESS(status)) {
            status = BCryptFinishHash(object, digest, hash->DigestLength, 0);
        }
        // Reached whenever the object was created, even if hashing failed part way.
        BCryptDestroyHash(object);
    }
    // A short buffer is not an error: with SHA256, a capacity of 16 gives the first 16 bytes and a
    // result length of 16, and a capacity of 40 gives 32.
    if (NT_SUCCESS(status)) {
        *ResultLength = Capacity < hash->DigestLength ? Capacity : hash->DigestLength;
        RtlCopyMemory(Output, digest, *ResultLength);
    }
    // Runs on failure too, and covers the bytes that truncation kept from the caller.
    RtlSecureZeroMemory(digest, sizeof(digest));
    return status;
}

// Concatenates every buffer of one type in two passes, one to measure and one to copy, so the list
// must stay unchanged between them. The caller owns the block and releases it with PymFree. No
// bytes gives a NULL block with success, and Present then tells an empty buffer from an absent
// one.
NTSTATUS KdfJoinBuffers(const BCryptBufferDesc* List, ULONG Type, PUCHAR* Block, PULONG Length, PBOOLEAN Present)
{
    // 64 bits wide so that adding 32-bit lengths cannot wrap before the MAXULONG check below.
    ULONG64 total = 0;
    *Block = NULL;
    *Length = 0;
    *Present = FALSE;
    for (ULONG i = 0; i < BufferCount(List); i++) {
        const BCryptBuffer* buffer = &List->pBuffers[i];
        if (buffer->BufferType == Type) {
            // Refusing this in the first pass lets the copying pass use pvBuffer without checking
            // it again.
            if (buffer->pvBuffer == NULL && buffer->cbBuffer != 0) {
                return STATUS_INVALID_PARAMETER;
            }
            *Present = TRUE;
            total += buffer->cbBuffer;
        }
    }
    if (total == 0) {
        return STATUS_SUCCESS;
    }
    if (total > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    *Block = (PUCHAR)PymAllocateZeroed(total);
    if (*Block == NULL) {
        return STATUS_NO_MEMORY;
    }
    for (ULONG i = 0; i < BufferCount(List); i++) {
        const BCryptBuffer* buffer = &List->pBuffers[i];
        if (buffer->BufferType == Type && buffer->cbBuffer != 0) {
            // Length doubles as the write offset: buffers of 3 and 5 bytes land at 0 and 3, and it
            // ends at 8.
            RtlCopyMemory(*Block + *Length, buffer->pvBuffer, buffer->cbBuffer);
            *Length += buffer->cbBuffer;
        }
    }
    return STATUS_SUCCESS;
}

// Settles where the HMAC key comes from before calling KdfHashCompute. Flags 0 requires a
// KDF_HMAC_KEY buffer; KDF_USE_SECRET_AS_HMAC_KEY_FLAG requires that there is none. A plain hash
// ignores both choices, though its flags are still validated.
static NTSTATUS KdfHash(_In_reads_bytes_(SecretLength) const UCHAR* Secret, _In_ ULONG SecretLength,
    _In_opt_ const BCryptBufferDesc* List, _In_ BOOLEAN IsHash, _Out_writes_bytes_opt_(Capacity) PUCHAR Output,
    _In_ ULONG Capacity, _Out_ PULONG ResultLength, _In_ ULONG Flags)
{
    PAGED_CODE();
    if (Secret == NULL || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Flags != 0 && Flags != KDF_USE_SECRET_AS_HMAC_KEY_FLAG) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR key;
    ULONG keyLength;
    BOOLEAN keyGiven;
    // Joined for the plain hash as well, so a malformed key buffer fails that derivation too.
    NTSTATUS status = KdfJoinBuffers(List, KDF_HMAC_KEY, &key, &keyLength, &keyGiven);
    // KdfJoinBuffers leaves the block NULL on each of its failures, so there is nothing to free
    // here.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Stands in for an empty key. HMAC pads short keys with zeros up to the block size, so one
    // zero byte gives the same result as no bytes.
    UCHAR zero = 0;
    if (IsHash) {
        status = KdfHashCompute(NULL, 0, Secret, SecretLength, List, TRUE, FALSE, Output, Capacity, ResultLength);
    } else if (Flags == 0 && keyGiven) {
        // An empty key is HMAC's single zero byte.
        status = KdfHashCompute(key != NULL ? key : &zero, key != NULL ? keyLength : 1, Secret, SecretLength, List,
            FALSE, TRUE, Output, Capacity, ResultLength);
    } else if (Flags == 0 || keyGiven) {
        // No key at all, or two of them: a size query too, as the software provider refuses it.
        status = STATUS_INVALID_PARAMETER;
    } else {
        status = KdfHashCompute(NULL, 0, Secret, SecretLength, List, FALSE, FALSE, Output, Capacity, ResultLength);
    }
    // The joined copy is key material, so it is wiped before its memory is released.
    if (key != NULL) {
        RtlSecureZeroMemory(key, keyLength);
        PymFree(key);
    }
    return status;
}

// A row of the default-hash table, chosen by algorithm name and secret size. DigestLength answers
// a size query; Hash is the name handed to the provider.
typedef struct _KDF_CONCAT_HASH {
    LPCWSTR Algorithm;
    ULONG MaximumSecret; // bytes; the first row whose maximum the secret does not pass
    LPCWSTR Hash;
    ULONG DigestLength;
} KDF_CONCAT_HASH;

// The hash the provider adds when the caller names none.
static const KDF_CONCAT_HASH KdfConcatHashes[] = {
    {BCRYPT_DH_ALGORITHM, 383, BCRYPT_SHA256_ALGORITHM, 32},
    {BCRYPT_DH_ALGORITHM, MAXULONG, BCRYPT_SHA512_ALGORITHM, 64},
    {BCRYPT_ECDH_P256_ALGORITHM, MAXULONG, BCRYPT_SHA256_ALGORITHM, 32},
    {BCRYPT_ECDH_P384_ALGORITHM, MAXULONG, BCRYPT_SHA384_ALGORITHM, 48},
    {BCRYPT_ECDH_P521_ALGORITHM, MAXULONG, BCRYPT_SHA512_ALGORITHM, 64},
    {BCRYPT_ECDH_ALGORITHM, 32, BCRYPT_SHA256_ALGORITHM, 32},
    {BCRYPT_ECDH_ALGORITHM, 48, BCRYPT_SHA384_ALGORITHM, 48},
    {BCRYPT_ECDH_ALGORITHM, MAXULONG, BCRYPT_SHA512_ALGORITHM, 64},
};

static const KDF_CONCAT_HASH* ConcatHash(_In_ LPCWSTR AlgorithmName, _In_ ULONG SecretLength)
{
    // The first fitting row wins, so rows of one algorithm must stay in ascending order of
    // maximum. For BCRYPT_ECDH_ALGORITHM a 48-byte secret passes over the 32 row and gets SHA384,
    // and 49 bytes get SHA512. A DH secret of 256 bytes gets SHA256, one of 384 gets SHA512.
    for (const KDF_CONCAT_HASH& row : KdfConcatHashes) {
        if (wcscmp(AlgorithmName, row.Algorithm) == 0 && SecretLength <= row.MaximumSecret) {
            return &row;
        }
    }
    return NULL;
}

// "TLS_PRF" through the software provider's TLS1_1_KDF or TLS1_2_KDF, with "SHA256" and the
// protocol put in front of the list when it names no hash.
NTSTATUS TlsPrfSoftwarePath(const PYM_FLAT_BUFFER* Secret, const TLS_PRF_PARAMETERS* Parameters, BCryptBufferDesc* List,
    PUCHAR Output, ULONG Capacity, PULONG ResultLength)
{
    // Only the TLS 1.2 value selects the 1.2 handle; any other protocol value goes to the TLS 1.1
    // one.
    BCRYPT_ALG_HANDLE algorithm =
        Parameters->Protocol == PYM_TLS1_2_PROTOCOL ? PymSoftwareProviders.Tls12Kdf : PymSoftwareProviders.Tls11Kdf;
    if (algorithm == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    // Copies the descriptor, not the array, so the caller's list is never modified. When the
    // caller named a hash, its array is passed on as it is.
    BCryptBufferDesc passed = *List;
    PBCryptBuffer copy = NULL;
    if (!Parameters->HashGiven) {
        ULONG count = List->pBuffers != NULL ? List->cBuffers : 0;
        // Widened before the addition so the element count cannot wrap; the two extra slots take
        // the hash and the protocol.
        copy = (PBCryptBuffer)PymAllocateZeroed(((ULONG64)count + 2) * sizeof(BCryptBuffer));
        if (copy == NULL) {
            return STATUS_NO_MEMORY;
        }
        // sizeof works on the string literal and includes its NUL, giving 14 bytes.
        copy[0] = BCryptBuffer{sizeof(BCRYPT_SHA256_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA256_ALGORITHM};
        // Points into Parameters instead of copying the value, so Parameters must outlive the
        // derivation call.
        copy[1] = BCryptBuffer{sizeof(ULONG), KDF_TLS_PRF_PROTOCOL, (PVOID)&Parameters->Protocol};
        if (count != 0) {
            RtlCopyMemory(copy + 2, List->pBuffers, (SIZE_T)count * sizeof(BCryptBuffer));
        }
        passed.cBuffers = count + 2;
        passed.pBuffers = copy;
    }
    BCRYPT_KEY_HANDLE key = NULL;
    NTSTATUS status =
        BCryptGenerateSymmetricKey(algorithm, &key, NULL, 0, (PUCHAR)Secret->Buffer, Secret->Length, 0);
    if (NT_SUCCESS(status)) {
        status = BCryptKeyDerivation(key, &passed, Output, Capacity, ResultLength, 0);
        // The key object is released whether or not the derivation succeeded.
        BCryptDestroyKey(key);
    }
    // Replaces whatever length the provider reported with the fixed TLS result length.
    if (NT_SUCCESS(status)) {
        *ResultLength = PYM_TLS_RESULT_LENGTH;
    }
    PymFree(copy);
    return status;
}

// The last KDF_TLS_PRF_PROTOCOL buffer's version, each of exactly four bytes.
static NTSTATUS ReadProtocol(_In_ const BCryptBufferDesc* List, _Inout_ PULONG Protocol)
{
    // The loop goes on after a match, so a later buffer overrides an earlier one and a malformed
    // one anywhere fails the call. Without any, Protocol keeps the default the caller put there.
    for (ULONG i = 0; i < BufferCount(List); i++) {
        const BCryptBuffer* buffer = &List->pBuffers[i];
        if (buffer->BufferType == KDF_TLS_PRF_PROTOCOL) {
            if (buffer->cbBuffer != sizeof(ULONG) || buffer->pvBuffer == NULL) {
                return STATUS_INVALID_PARAMETER;
            }
            // Copied as bytes because pvBuffer need not be aligned for a ULONG.
            RtlCopyMemory(Protocol, buffer->pvBuffer, sizeof(ULONG));
        }
    }
    return STATUS_SUCCESS;
}

// A failure part way leaves the blocks already joined in Parameters, and the caller frees them.
// Presence is kept only for the hash; label and seed are judged by their length.
static NTSTATUS JoinTlsBuffers(_In_ const BCryptBufferDesc* List, _Inout_ TLS_PRF_PARAMETERS* Parameters)
{
    BOOLEAN present;
    NTSTATUS status = KdfJoinBuffers(List, KDF_HASH_ALGORITHM, &Parameters->Hash.Buffer, &Parameters->Hash.Length,
        &Parameters->HashGiven);
    if (NT_SUCCESS(status)) {
        status = KdfJoinBuffers(List, KDF_TLS_PRF_LABEL, &Parameters->Label.Buffer, &Parameters->Label.Length, &present);
    }
    if (NT_SUCCESS(status)) {
        status = KdfJoinBuffers(List, KDF_TLS_PRF_SEED, &Parameters->Seed.Buffer, &Parameters->Seed.Length, &present);
    }
    return status;
}

NTSTATUS KdfTlsPrf(const UCHAR* Secret, ULONG SecretLength, BCryptBufferDesc* ParameterList, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    if (Secret == NULL || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Gives the code below a real, empty list, since TlsPrfSoftwarePath dereferences its list
    // without a check.
    BCryptBufferDesc none = {BCRYPTBUFFER_VERSION, 0, NULL};
    if (ParameterList == NULL) {
        ParameterList = &none;
    }
    // Answered before the parameter list is read, so a size query succeeds even when the list or
    // flags would be refused later.
    if (Output == NULL || OutputLength == 0) {
        *ResultLength = PYM_TLS_RESULT_LENGTH;
        return STATUS_SUCCESS;
    }
    // A short buffer is an error here, not a truncation as in KdfHashCompute; the needed length is
    // still reported.
    if (OutputLength < PYM_TLS_RESULT_LENGTH) {
        *ResultLength = PYM_TLS_RESULT_LENGTH;
        return STATUS_INVALID_PARAMETER;
    }
    // Zeroed so that all three buffer pointers are NULL at the cleanup below when an earlier step
    // fails before they are joined.
    TLS_PRF_PARAMETERS parameters = {};
    // The default when the list has no protocol buffer.
    parameters.Protocol = PYM_TLS1_1_PROTOCOL;
    NTSTATUS status = ReadProtocol(ParameterList, &parameters.Protocol);
    if (NT_SUCCESS(status)) {
        status = JoinTlsBuffers(ParameterList, &parameters);
    }
    // A label is required, while an empty seed is let through at this point.
    if (NT_SUCCESS(status) && (Flags != 0 || parameters.Label.Length == 0)) {
        status = STATUS_INVALID_PARAMETER;
    }
    // Wraps the caller's bytes without copying them, so it is not among the buffers freed below.
    PYM_FLAT_BUFFER secret = {SecretLength, (PUCHAR)Secret};
    if (NT_SUCCESS(status)) {
        status = TlsPrfDerive(&secret, &parameters, ParameterList, Output, OutputLength, ResultLength);
    }
    PymFree(parameters.Hash.Buffer);
    PymFree(parameters.Label.Buffer);
    PymFree(parameters.Seed.Buffer);
    return status;
}

// The secret as the key of the software provider's SP800_56A_CONCAT derivation, over the
// caller's list or a copy of it with the provider's hash added.
static NTSTATUS KdfSp80056aConcat(_In_ LPCWSTR AlgorithmName, _In_reads_bytes_(SecretLength) const UCHAR* Secret,
    _In_ ULONG SecretLength, _In_opt_ BCryptBufferDesc* List, _Out_writes_bytes_opt_(Capacity) PUCHAR Output,
    _In_ ULONG Capacity, _Out_ PULONG ResultLength, _In_ ULONG Flags)
{
    PAGED_CODE();
    // Stricter than the hash path: the list must not be empty, and a non-NULL output with no
    // capacity is refused instead of yielding zero bytes.
    if (Secret == NULL || ResultLength == NULL || AlgorithmName == NULL || (Output != NULL && Capacity == 0) ||
        List == NULL || List->cBuffers == 0 || List->pBuffers == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // These three fields must be present, but their contents are left to the provider.
    if (FindBuffer(List, KDF_ALGORITHMID) == NULL || FindBuffer(List, KDF_PARTYUINFO) == NULL ||
        FindBuffer(List, KDF_PARTYVINFO) == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Looked up even when the caller names a hash, so an algorithm name without a row is refused
    // either way.
    const KDF_CONCAT_HASH* hash = ConcatHash(AlgorithmName, SecretLength);
    if (hash == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The hash the caller names, when the table knows it, is the one the derivation runs.
    ULONG digestLength = hash->DigestLength;
    const BCryptBuffer* given = FindBuffer(List, KDF_HASH_ALGORITHM);
    const KDF_HASH* named;
    // The length test matters because ChooseHash answers SHA1 for an empty buffer, which would
    // report 20 bytes. With ECDH_P256 and SHA512 named, the length goes from the default 32 to 64;
    // a name the table does not know leaves the default.
    if (given != NULL && given->cbBuffer != 0 && NT_SUCCESS(ChooseHash(List, &named))) {
        digestLength = named->DigestLength;
    }
    *ResultLength = digestLength;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    // Comes after the size query, which therefore works without this provider.
    if (PymSoftwareProviders.Sp80056aConcat == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    BCryptBufferDesc withHash = *List;
    PBCryptBuffer copy = NULL;
    // Added only when no hash buffer exists at all; an empty one counts as present and is passed
    // on.
    if (FindBuffer(List, KDF_HASH_ALGORITHM) == NULL) {
        copy = (PBCryptBuffer)PymAllocateZeroed(((ULONG64)List->cBuffers + 1) * sizeof(BCryptBuffer));
        if (copy == NULL) {
            return STATUS_NO_MEMORY;
        }
        RtlCopyMemory(copy, List->pBuffers, (SIZE_T)List->cBuffers * sizeof(BCryptBuffer));
        // The new entry goes last, at index cBuffers. Its length is computed with wcslen because
        // Hash is a pointer, on which sizeof would give the pointer's size.
        copy[List->cBuffers] = BCryptBuffer{(ULONG)(wcslen(hash->Hash) + 1) * (ULONG)sizeof(WCHAR), KDF_HASH_ALGORITHM,
            (PVOID)hash->Hash};
        withHash.cBuffers = List->cBuffers + 1;
        withHash.pBuffers = copy;
    }
    BCRYPT_KEY_HANDLE key = NULL;
    NTSTATUS status = BCryptGenerateSymmetricKey(PymSoftwareProviders.Sp80056aConcat, &key, NULL, 0, (PUCHAR)Secret,
        SecretLength, 0);
    if (NT_SUCCESS(status)) {
        // On this path the provider writes ResultLength, replacing the digest length stored for
        // the size query.
        status = BCryptKeyDerivation(key, &withHash, Output, Capacity, ResultLength, 0);
        BCryptDestroyKey(key);
    }
    if (copy != NULL) {
        PymFree(copy);
    }
    return status;
}

// Selects the routine by name. KdfName must not be NULL, as it is compared unchecked, and
// AlgorithmName matters only to the concatenation. The raw secret has no branch here and would end
// in STATUS_NOT_SUPPORTED; KdfDeriveKey handles it first.
NTSTATUS KdfDispatch(LPCWSTR AlgorithmName, LPCWSTR KdfName, const UCHAR* Secret, ULONG SecretLength,
    BCryptBufferDesc* ParameterList, PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    BOOLEAN isHash = wcscmp(KdfName, BCRYPT_KDF_HASH) == 0;
    if (isHash || wcscmp(KdfName, BCRYPT_KDF_HMAC) == 0) {
        return KdfHash(Secret, SecretLength, ParameterList, isHash, Output, OutputLength, ResultLength, Flags);
    }
    if (wcscmp(KdfName, BCRYPT_KDF_SP80056A_CONCAT) == 0) {
        return KdfSp80056aConcat(AlgorithmName, Secret, SecretLength, ParameterList, Output, OutputLength,
            ResultLength, Flags);
    }
    if (wcscmp(KdfName, BCRYPT_KDF_TLS_PRF) == 0) {
        return KdfTlsPrf(Secret, SecretLength, ParameterList, Output, OutputLength, ResultLength, Flags);
    }
    return STATUS_NOT_SUPPORTED;
}

// Hands out the secret in little-endian order, whichever order it is stored in. ResultLength is
// set before any test, so a caller told that its buffer is too small also learns the size it
// needs.
NTSTATUS KdfRawSecret(const UCHAR* Secret, ULONG SecretLength, BOOLEAN LittleEndian, PUCHAR Output, ULONG Capacity,
    PULONG ResultLength)
{
    *ResultLength = SecretLength;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    // A raw secret is never cut short, unlike a hash result.
    if (Capacity < SecretLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    for (ULONG i = 0; i < SecretLength; i++) {
        // A big-endian secret is reversed: 01 02 03 comes out as 03 02 01. Output must not overlap
        // Secret, or the second half would be read after being overwritten.
        Output[i] = LittleEndian ? Secret[i] : Secret[SecretLength - 1 - i];
    }
    return STATUS_SUCCESS;
}

// Must list the same names that KdfDispatch handles. The raw secret is left out because it is
// allowed only for some algorithms.
static BOOLEAN IsKdfName(_In_ LPCWSTR KdfName)
{
    return wcscmp(KdfName, BCRYPT_KDF_HASH) == 0 || wcscmp(KdfName, BCRYPT_KDF_HMAC) == 0 ||
           wcscmp(KdfName, BCRYPT_KDF_TLS_PRF) == 0 || wcscmp(KdfName, BCRYPT_KDF_SP80056A_CONCAT) == 0;
}

static BOOLEAN IsEcdhName(_In_ LPCWSTR AlgorithmName)
{
    for (LPCWSTR name : KdfEcdhNames) {
        if (wcscmp(AlgorithmName, name) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// The families' secrets whose bytes are a big-endian number: a fixed curve's x-coordinate, a DH
// value.
static BOOLEAN IsBigEndianSecret(_In_ LPCWSTR AlgorithmName)
{
    // Anything but the generic ECDH name counts as big-endian, unknown names included, so the
    // result means something only together with the caller's check of the algorithm.
    return wcscmp(AlgorithmName, BCRYPT_ECDH_ALGORITHM) != 0;
}

NTSTATUS KdfDeriveKey(PPYM_SECRET_OBJECT Secret, LPCWSTR KdfName, BCryptBufferDesc* ParameterList, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    if (Secret == NULL || KdfName == NULL || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isDh = wcscmp(Secret->Header.AlgorithmName, BCRYPT_DH_ALGORITHM) == 0;
    // A named curve's secret may be X25519's little-endian result, which the kernel does not tell.
    BOOLEAN isRaw = wcscmp(KdfName, BCRYPT_KDF_RAW_SECRET) == 0 && IsBigEndianSecret(Secret->Header.AlgorithmName);
    // Checked before the secret is fetched. A raw request on a BCRYPT_ECDH_ALGORITHM secret fails
    // here, because isRaw is false and IsKdfName does not know the raw name.
    if ((!IsKdfName(KdfName) && !isRaw) || (!isDh && !IsEcdhName(Secret->Header.AlgorithmName))) {
        return STATUS_NOT_SUPPORTED;
    }
    PYM_FLAT_BUFFER value;
    NTSTATUS status = KdfSecretValue(Secret, isDh, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A successful fetch may still yield no bytes, and this keeps an empty secret from every
    // derivation, including those that test only for NULL.
    if (value.Buffer == NULL || value.Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (isRaw) {
        // FALSE is correct because isRaw already implies a big-endian secret.
        return KdfRawSecret(value.Buffer, value.Length, FALSE, Output, OutputLength, ResultLength);
    }
    return KdfDispatch(Secret->Header.AlgorithmName, KdfName, value.Buffer, value.Length, ParameterList, Output,
        OutputLength, ResultLength, Flags);
}
