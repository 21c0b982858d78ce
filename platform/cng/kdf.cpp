// The key-derivation family and the derivations of agreed secrets: parameter lists, hashes and
// HMACs over a secret, SP 800-56A's concatenation function and the TLS PRFs, also on the keys of
// SP800_56A_CONCAT, TLS1_1_KDF and TLS1_2_KDF.
#include "kdf.h"

#include "digest.h"

#include <winnt.h>

#include <string_view>

// Derives key bytes from a secret with hashes and HMACs, steered by a caller's list of typed
// buffers. BCryptKeyDerivation takes a key that CngKdfGenerateKey filled with a copy of the
// secret, settles the digest, then runs CngKdfConcat or CngKdfTlsPrf. Both build their messages
// from the list and send each hash through CngKdfDigest, which opens and destroys a hash object
// per call. The family entry is all null, so the asymmetric key functions, which look for its key
// operations, refuse these algorithms.
const CNG_FAMILY CngKdfFamily = {0, nullptr, nullptr};

namespace {

// Size of the stack buffers that receive a whole digest, whatever length the caller asked for. A
// digest in CngDigests longer than this would overrun them; SHA-512's 64 bytes just fit.
#define KDF_MAX_DIGEST 64

// The other information of the concatenation function, in the order it is hashed.
const ULONG OtherInfoTypes[] = {KDF_ALGORITHMID, KDF_PARTYUINFO, KDF_PARTYVINFO, KDF_SUPPPUBINFO, KDF_SUPPPRIVINFO};

// A null list counts as an empty one, so the loops below need no null check of their own.
ULONG BufferCount(const BCryptBufferDesc* Parameters)
{
    return Parameters != nullptr ? Parameters->cBuffers : 0;
}

// Rejects a list whose pointers the loops would follow to null. A null array passes when the count
// is 0, and a null buffer passes when its length is 0.
NTSTATUS CheckList(const BCryptBufferDesc* Parameters)
{
    ULONG count = BufferCount(Parameters);
    if (count != 0 && Parameters->pBuffers == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < count; ++i) {
        if (Parameters->pBuffers[i].pvBuffer == nullptr && Parameters->pBuffers[i].cbBuffer != 0) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

} // namespace

NTSTATUS CngKdfHashIndex(const BCryptBufferDesc* Parameters, ULONG* Index)
{
    NTSTATUS status = CheckList(Parameters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Index = CNG_DIGEST_SHA1;
    // The first hash buffer decides: a match returns its index and an unknown or unavailable name
    // fails at once, so later hash buffers are not read.
    for (ULONG i = 0; i < BufferCount(Parameters); ++i) {
        const BCryptBuffer& buffer = Parameters->pBuffers[i];
        if (buffer.BufferType != KDF_HASH_ALGORITHM) {
            continue;
        }
        // The name need not be terminated. The view is bounded by the byte count, an odd last byte
        // is dropped (9 bytes give 4 characters), and the next line cuts at the first null if
        // there is one.
        std::u16string_view name((PCWSTR)buffer.pvBuffer, buffer.cbBuffer / sizeof(WCHAR));
        name = name.substr(0, name.find(u'\0'));
        for (ULONG index = 0; index < CNG_DIGEST_COUNT; ++index) {
            if (name == CngDigests[index].Name && CngDigestAvailable(index)) {
                *Index = index;
                return STATUS_SUCCESS;
            }
        }
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

BOOLEAN CngKdfHasBuffer(const BCryptBufferDesc* Parameters, ULONG Type)
{
    for (ULONG i = 0; i < BufferCount(Parameters); ++i) {
        if (Parameters->pBuffers[i].BufferType == Type) {
            return TRUE;
        }
    }
    return FALSE;
}

void CngKdfAppendBuffers(const BCryptBufferDesc* Parameters, ULONG Type, CNG_SECRET_BYTES* Bytes)
{
    for (ULONG i = 0; i < BufferCount(Parameters); ++i) {
        const BCryptBuffer& buffer = Parameters->pBuffers[i];
        // Zero-length buffers are skipped because CheckList lets their data pointer be null.
        if (buffer.BufferType == Type && buffer.cbBuffer != 0) {
            const UCHAR* data = (const UCHAR*)buffer.pvBuffer;
            Bytes->insert(Bytes->end(), data, data + buffer.cbBuffer);
        }
    }
}

// Through the hash family's own objects, on a handle of the digest made here.
NTSTATUS CngKdfDigest(ULONG Index, ULONG OpenFlags, const CNG_SECRET_BYTES* Key, const CNG_SECRET_BYTES& Message,
    UCHAR* Digest)
{
    // Only the dispatch bit is taken over from the opening flags. HMAC depends on the key pointer,
    // not its length, so an empty key still gives an HMAC.
    ULONG flags = (OpenFlags & BCRYPT_PROV_DISPATCH) | (Key != nullptr ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    // This handle lives on the stack, so the hash made from it has to be destroyed before the
    // function returns.
    CNG_ALG_OBJECT algorithm = {CNG_ALG_MAGIC, flags, CngFindAlgorithm(CngDigests[Index].Name), CngChainingCbc, 1};
    if (algorithm.Algorithm == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    BCRYPT_HASH_HANDLE hash;
    NTSTATUS status = BCryptCreateHash(&algorithm, &hash, nullptr, 0, Key != nullptr ? (PUCHAR)Key->data() : nullptr,
        Key != nullptr ? (ULONG)Key->size() : 0, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = BCryptHashData(hash, (PUCHAR)Message.data(), (ULONG)Message.size(), 0);
    if (NT_SUCCESS(status)) {
        status = BCryptFinishHash(hash, Digest, CngDigests[Index].DigestLength, 0);
    }
    // Reached after a failed hash or finish too, so the hash object is released on both paths.
    BCryptDestroyHash(hash);
    return status;
}

NTSTATUS CngKdfConcatCheck(const BCryptBufferDesc* Parameters)
{
    NTSTATUS status = CheckList(Parameters);
    // Only presence is tested: a required buffer of length 0 satisfies the check and adds nothing
    // to the message.
    if (NT_SUCCESS(status) &&
        (!CngKdfHasBuffer(Parameters, KDF_ALGORITHMID) || !CngKdfHasBuffer(Parameters, KDF_PARTYUINFO) ||
            !CngKdfHasBuffer(Parameters, KDF_PARTYVINFO))) {
        status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

// Round i hashes the 32-bit big-endian counter i, the secret and the other information.
NTSTATUS CngKdfConcat(ULONG Index, ULONG OpenFlags, const UCHAR* Secret, ULONG SecretLength,
    const BCryptBufferDesc* Parameters, PUCHAR Output, ULONG Length)
{
    NTSTATUS status = CngKdfConcatCheck(Parameters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The first four bytes are kept for the counter, which each round overwrites in place; the
    // secret and other information behind it are laid out once.
    CNG_SECRET_BYTES message(4);
    message.insert(message.end(), Secret, Secret + SecretLength);
    for (ULONG type : OtherInfoTypes) {
        CngKdfAppendBuffers(Parameters, type, &message);
    }
    ULONG digestLength = CngDigests[Index].DigestLength;
    UCHAR digest[KDF_MAX_DIGEST];
    // The counter starts at 1. For 50 bytes with SHA-256, round 1 writes bytes 0 to 31 and round 2
    // the remaining 18.
    for (ULONG done = 0, counter = 1; NT_SUCCESS(status) && done < Length; done += digestLength, ++counter) {
        message[0] = (UCHAR)(counter >> 24), message[1] = (UCHAR)(counter >> 16);
        message[2] = (UCHAR)(counter >> 8), message[3] = (UCHAR)counter;
        status = CngKdfDigest(Index, OpenFlags, nullptr, message, digest);
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(Output + done, digest, Length - done < digestLength ? Length - done : digestLength);
        }
    }
    RtlSecureZeroMemory(digest, sizeof(digest));
    return status;
}

namespace {

// XORs Length bytes of P_hash(Key, Seed) into the output: A(0) = Seed, A(i) = HMAC(Key, A(i-1)),
// blocks HMAC(Key, A(i) || Seed).
NTSTATUS XorPHash(ULONG Index, ULONG OpenFlags, const CNG_SECRET_BYTES& Key, const CNG_SECRET_BYTES& Seed,
    PUCHAR Output, ULONG Length)
{
    ULONG digestLength = CngDigests[Index].DigestLength;
    // The chain starts as A(0), the seed itself, and is replaced by A(i) at the top of each round.
    CNG_SECRET_BYTES chain = Seed, block;
    UCHAR digest[KDF_MAX_DIGEST];
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG done = 0; NT_SUCCESS(status) && done < Length; done += digestLength) {
        status = CngKdfDigest(Index, OpenFlags, &Key, chain, digest);
        if (!NT_SUCCESS(status)) {
            break;
        }
        chain.assign(digest, digest + digestLength);
        block = chain;
        block.insert(block.end(), Seed.begin(), Seed.end());
        status = CngKdfDigest(Index, OpenFlags, &Key, block, digest);
        // The last block may be cut short: 40 bytes take two SHA1 blocks of 20, but three MD5
        // blocks of 16, the third giving only 8 bytes.
        for (ULONG i = 0; NT_SUCCESS(status) && i < digestLength && done + i < Length; ++i) {
            Output[done + i] ^= digest[i];
        }
    }
    RtlSecureZeroMemory(digest, sizeof(digest));
    return status;
}

} // namespace

NTSTATUS CngKdfTlsPrf(BOOLEAN Tls12, ULONG Index, ULONG OpenFlags, const UCHAR* Secret, ULONG SecretLength,
    const BCryptBufferDesc* Parameters, PUCHAR Output, ULONG Length)
{
    NTSTATUS status = CheckList(Parameters);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!CngKdfHasBuffer(Parameters, KDF_TLS_PRF_LABEL) || !CngKdfHasBuffer(Parameters, KDF_TLS_PRF_SEED)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The label goes first whatever the order of the list, since P_hash takes label and seed
    // joined as its seed.
    CNG_SECRET_BYTES seed;
    CngKdfAppendBuffers(Parameters, KDF_TLS_PRF_LABEL, &seed);
    CngKdfAppendBuffers(Parameters, KDF_TLS_PRF_SEED, &seed);
    // XorPHash combines with what is already in the output, so it must start at zero. The secret
    // is read only after this, so the output must not overlap it.
    RtlZeroMemory(Output, Length);
    if (Tls12) {
        return XorPHash(Index, OpenFlags, CNG_SECRET_BYTES(Secret, Secret + SecretLength), seed, Output, Length);
    }
    // Halves of ceil(length / 2) bytes, sharing the middle byte of an odd secret.
    ULONG half = (SecretLength + 1) / 2;
    // A 5-byte secret has halves of 3: bytes 0 to 2 key MD5 and bytes 2 to 4 key SHA1. The
    // caller's digest index plays no part here.
    status = XorPHash(CNG_DIGEST_MD5, OpenFlags, CNG_SECRET_BYTES(Secret, Secret + half), seed, Output, Length);
    if (NT_SUCCESS(status)) {
        status = XorPHash(CNG_DIGEST_SHA1, OpenFlags, CNG_SECRET_BYTES(Secret + SecretLength - half,
            Secret + SecretLength), seed, Output, Length);
    }
    if (!NT_SUCCESS(status)) {
        // If the second pass fails, the output already holds the MD5 stream, which must not be
        // left as a result.
        RtlSecureZeroMemory(Output, Length);
    }
    return status;
}

// The magic tells this key type from the others sharing the handle type; BCryptDestroyKey relies
// on the null result to go on to the next type.
CNG_KDF_KEY_OBJECT* CngKdfKeyFromHandle(BCRYPT_HANDLE Handle)
{
    CNG_KDF_KEY_OBJECT* key = (CNG_KDF_KEY_OBJECT*)Handle;
    return key != nullptr && key->Magic == CNG_KDF_KEY_MAGIC ? key : nullptr;
}

// Keys of SP800_56A_CONCAT, TLS1_1_KDF and TLS1_2_KDF, in provider memory.
NTSTATUS CngKdfGenerateKey(const CNG_ALG_OBJECT* Algorithm, BCRYPT_KEY_HANDLE* Key, PUCHAR KeyObject,
    ULONG KeyObjectLength, const UCHAR* Secret, ULONG SecretLength, ULONG Flags)
{
    CngCheckIrql(Algorithm->Flags, __func__);
    if (KeyObject != nullptr || KeyObjectLength != 0) {
        CngTrace("%s: only key-derivation keys in provider memory are built on this platform", __func__);
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Key == nullptr || (Secret == nullptr && SecretLength != 0) || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    CNG_KDF_KEY_OBJECT* key = (CNG_KDF_KEY_OBJECT*)std::calloc(1, sizeof(CNG_KDF_KEY_OBJECT));
    if (key == nullptr) {
        return STATUS_NO_MEMORY;
    }
    // The key owns this copy, so the caller may release its secret once the call returns.
    key->Secret = new CNG_SECRET_BYTES(Secret, Secret + SecretLength);
    key->Magic = CNG_KDF_KEY_MAGIC;
    // The flags are copied so that later calls on the key check IRQL and open digests as the
    // algorithm handle would.
    key->OpenFlags = Algorithm->Flags;
    key->Algorithm = Algorithm->Algorithm;
    *Key = key;
    return STATUS_SUCCESS;
}

void CngKdfDestroyKey(CNG_KDF_KEY_OBJECT* Key)
{
    CngCheckIrql(Key->OpenFlags, __func__);
    // The secret goes before the wipe, which clears the pointer to it along with the magic.
    delete Key->Secret;
    RtlSecureZeroMemory(Key, sizeof(*Key));
    std::free(Key);
}

// BCryptKeyDerivation: Length bytes of the key's function under the parameter list; the result
// is the whole output. SP800_56A_CONCAT hashes with SHA1 and TLS1_2_KDF with SHA256 when no hash
// is named; TLS1_1_KDF takes no hash, and the TLS keys leave the protocol to their algorithm.
HYL_PLATFORM_API NTSTATUS BCryptKeyDerivation(BCRYPT_KEY_HANDLE hKey, BCryptBufferDesc* pParameterList,
    PUCHAR pbDerivedKey, ULONG cbDerivedKey, ULONG* pcbResult, ULONG dwFlags)
{
    CNG_KDF_KEY_OBJECT* key = CngKdfKeyFromHandle(hKey);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(key->OpenFlags, __func__);
    // There is no size query here: a null output or a zero length is an error.
    if (pbDerivedKey == nullptr || cbDerivedKey == 0 || pcbResult == nullptr || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PCWSTR name = key->Algorithm->Name;
    BOOLEAN tls12 = CngNameEquals(name, BCRYPT_TLS1_2_KDF_ALGORITHM);
    ULONG index = CNG_DIGEST_SHA256;
    NTSTATUS status = STATUS_SUCCESS;
    // TLS1_1_KDF skips the lookup, and so does TLS1_2_KDF without a hash buffer, which keeps
    // SHA256. The concatenation function always goes through it, because the SHA1 default comes
    // from there.
    if (!CngNameEquals(name, BCRYPT_TLS1_1_KDF_ALGORITHM) && (!tls12 || CngKdfHasBuffer(pParameterList, KDF_HASH_ALGORITHM))) {
        status = CngKdfHashIndex(pParameterList, &index);
    }
    if (NT_SUCCESS(status) && CngNameEquals(name, BCRYPT_SP80056A_CONCAT_ALGORITHM)) {
        status = CngKdfConcat(index, key->OpenFlags, key->Secret->data(), (ULONG)key->Secret->size(), pParameterList,
            pbDerivedKey, cbDerivedKey);
    } else if (NT_SUCCESS(status)) {
        status = CngKdfTlsPrf(tls12, index, key->OpenFlags, key->Secret->data(), (ULONG)key->Secret->size(),
            pParameterList, pbDerivedKey, cbDerivedKey);
    }
    // On failure the caller's result count stays untouched.
    if (NT_SUCCESS(status)) {
        *pcbResult = cbDerivedKey;
    }
    return status;
}
