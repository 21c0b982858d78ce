// The hash family: MD2 to SHA512 and their HMACs, on hash objects in caller or provider memory.
#include "cng.h"

#include "digest.h"

#include <winnt.h>

#include <cstdlib>

namespace {

// The state behind a BCRYPT_HASH_HANDLE. It owns its digests but only points to the algorithm
// object, which must outlive it.
struct CNG_HASH_OBJECT {
    ULONG Magic;
    ULONG Flags; // BCRYPT_HASH_REUSABLE_FLAG
    // Set when a hash that is not reusable has been finished. Current is null from then on, so
    // other calls must test this before using it.
    BOOLEAN Finished;
    // Decides whether release frees the object or just wipes it. None of the functions below
    // assigns it, so it has to come set from CngPlaceObject.
    BOOLEAN CallerMemory;
    CNG_ALG_OBJECT* Algorithm;
    CNG_DIGEST* Initial; // the keyed start, kept for reuse; reusable hashes only
    CNG_DIGEST* Current;
    CNG_DIGEST* Outer; // the HMAC outer start; HMAC only
};


// Sizes of the stack buffers, matching SHA-512's 128-byte block and 64-byte digest. A digest with
// a larger block or output would overrun them.
#define HMAC_MAX_BLOCK 128
#define HASH_MAX_DIGEST 64

const CNG_DIGEST_INFO& DigestOf(const CNG_HASH_OBJECT* Hash)
{
    return CngDigests[Hash->Algorithm->Algorithm->Index];
}

// Null for a null handle or one whose Magic does not match. Magic is read from the memory itself,
// so a handle must still point to readable memory.
CNG_HASH_OBJECT* HashFromHandle(BCRYPT_HASH_HANDLE Handle)
{
    CNG_HASH_OBJECT* hash = (CNG_HASH_OBJECT*)Handle;
    return hash != nullptr && hash->Magic == CNG_HASH_MAGIC ? hash : nullptr;
}

NTSTATUS HashOpen(const CNG_ALGORITHM* Algorithm)
{
    if (!CngDigestAvailable(Algorithm->Index)) {
        CngTrace("%s: OpenSSL offers no %s here", __func__, CngDigests[Algorithm->Index].OpenSslName);
        return STATUS_NOT_IMPLEMENTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS HashGetProperty(const CNG_ALG_OBJECT* Algorithm, PCWSTR Property, CNG_PROPERTY* Value)
{
    const CNG_DIGEST_INFO& digest = CngDigests[Algorithm->Algorithm->Index];
    if (CngNameEquals(Property, BCRYPT_OBJECT_LENGTH)) {
        // The size a caller must provide for its own object buffer. The digests are separate
        // allocations that the object points to.
        return CngPropertyDword(Value, CngObjectLength<CNG_HASH_OBJECT>);
    }
    if (CngNameEquals(Property, BCRYPT_HASH_LENGTH)) {
        return CngPropertyDword(Value, digest.DigestLength);
    }
    if (CngNameEquals(Property, BCRYPT_HASH_BLOCK_LENGTH)) {
        return CngPropertyDword(Value, digest.BlockLength);
    }
    if (CngNameEquals(Property, BCRYPT_IS_REUSABLE_HASH)) {
        return CngPropertyDword(Value, TRUE);
    }
    return STATUS_NOT_SUPPORTED;
}

// Also used on half-built objects, so the members not yet filled must be null and CngDigestFree
// must accept that.
void ReleaseHashObject(CNG_HASH_OBJECT* Hash)
{
    CngDigestFree(Hash->Initial);
    CngDigestFree(Hash->Current);
    CngDigestFree(Hash->Outer);
    // Saved first, because the wipe clears the flag along with the rest. The wipe clears Magic
    // too, so a handle to caller memory is refused afterwards.
    BOOLEAN callerMemory = Hash->CallerMemory;
    RtlSecureZeroMemory(Hash, sizeof(*Hash));
    if (!callerMemory) {
        std::free(Hash);
    }
}

// A digest started on the key XORed with the pad byte, as HMAC (RFC 2104) begins.
CNG_DIGEST* PaddedStart(ULONG Index, const UCHAR* Key, UCHAR Pad)
{
    const CNG_DIGEST_INFO& info = CngDigests[Index];
    UCHAR block[HMAC_MAX_BLOCK];
    // Key must supply a whole block: StartHash pads shorter keys with zeros before calling.
    for (ULONG i = 0; i < info.BlockLength; ++i) {
        block[i] = Key[i] ^ Pad;
    }
    CNG_DIGEST* digest = CngDigestNew(Index);
    if (digest != nullptr && !CngDigestUpdate(digest, block, info.BlockLength)) {
        CngDigestFree(digest);
        digest = nullptr;
    }
    // The block is the key under a known pad, so it is as secret as the key and is wiped on both
    // outcomes.
    RtlSecureZeroMemory(block, sizeof(block));
    return digest;
}

// Fills the digests of a new object: plain, or HMAC with the secret as key.
NTSTATUS StartHash(CNG_HASH_OBJECT* Hash, const UCHAR* Secret, ULONG SecretLength)
{
    ULONG index = Hash->Algorithm->Algorithm->Index;
    CNG_DIGEST* start;
    if ((Hash->Algorithm->Flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) == 0) {
        start = CngDigestNew(index);
    } else {
        const CNG_DIGEST_INFO& info = CngDigests[index];
        UCHAR key[HMAC_MAX_BLOCK] = {};
        BOOLEAN keyed = TRUE;
        // With SHA-256's 64-byte block, a 65-byte secret is replaced by its 32-byte digest and a
        // 64-byte one is used as it is. The rest of key stays zero, so an empty secret means an
        // all-zero key.
        if (SecretLength > info.BlockLength) {
            CNG_DIGEST* digest = CngDigestNew(index);
            keyed = digest != nullptr && CngDigestUpdate(digest, Secret, SecretLength) && CngDigestFinal(digest, key);
            CngDigestFree(digest);
        } else if (SecretLength != 0) {
            RtlCopyMemory(key, Secret, SecretLength);
        }
        // Both starts absorb a full block now, so the key itself need not be kept and a reusable
        // hash can begin again by copying them.
        start = keyed ? PaddedStart(index, key, 0x36) : nullptr;
        Hash->Outer = keyed ? PaddedStart(index, key, 0x5c) : nullptr;
        RtlSecureZeroMemory(key, sizeof(key));
        // start is not yet stored in the object, so it is freed here. In the opposite case, Outer
        // made but start null, the caller's ReleaseHashObject frees Outer.
        if (Hash->Outer == nullptr) {
            CngDigestFree(start);
            return STATUS_NO_MEMORY;
        }
    }
    if (start == nullptr) {
        return STATUS_NO_MEMORY;
    }
    if ((Hash->Flags & BCRYPT_HASH_REUSABLE_FLAG) == 0) {
        Hash->Current = start;
        return STATUS_SUCCESS;
    }
    // Initial is never updated, only copied: data goes to Current, and finishing replaces Current
    // with a fresh copy. If the copy fails, the object still owns start and the caller releases
    // it.
    Hash->Initial = start;
    Hash->Current = CngDigestCopy(start);
    return Hash->Current != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
}

} // namespace

// The hash family has no key operations and no function to set properties; those members are left
// null.
const CNG_FAMILY CngHashFamily = {BCRYPT_ALG_HANDLE_HMAC_FLAG, HashOpen, HashGetProperty};

BOOLEAN CngIsHashHandle(BCRYPT_HANDLE Handle)
{
    return HashFromHandle(Handle) != nullptr;
}

// Does not check the handle: it must already have passed CngIsHashHandle, or this reads through
// null.
CNG_ALG_OBJECT* CngHashAlgorithm(BCRYPT_HANDLE Hash)
{
    return HashFromHandle(Hash)->Algorithm;
}

// BCryptCreateHash: a hash or HMAC object, in the caller's buffer of at least "ObjectLength"
// bytes or, with none, in provider memory; a secret only on HMAC handles.
HYL_PLATFORM_API NTSTATUS BCryptCreateHash(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash,
    PUCHAR pbHashObject, ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags)
{
    CNG_ALG_OBJECT* algorithm = CngAlgorithmFromHandle(hAlgorithm, &CngHashFamily);
    if (algorithm == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(algorithm->Flags, __func__);
    BOOLEAN hmac = (algorithm->Flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0;
    // A null secret with length 0 is accepted, on HMAC handles too, where it means the empty key.
    if (phHash == nullptr || (dwFlags & ~BCRYPT_HASH_REUSABLE_FLAG) != 0 || (pbSecret == nullptr && cbSecret != 0) ||
        (!hmac && cbSecret != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    CNG_HASH_OBJECT* hash;
    NTSTATUS status = CngPlaceObject(pbHashObject, cbHashObject, &hash);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    hash->Algorithm = algorithm;
    hash->Flags = dwFlags;
    status = StartHash(hash, pbSecret, cbSecret);
    if (!NT_SUCCESS(status)) {
        ReleaseHashObject(hash);
        return status;
    }
    // Set last, so the object is not recognised as a hash before its digests exist. *phHash is
    // likewise written only on success.
    hash->Magic = CNG_HASH_MAGIC;
    *phHash = hash;
    return STATUS_SUCCESS;
}

// BCryptHashData: adds data; a finished object that is not reusable takes no more.
HYL_PLATFORM_API NTSTATUS BCryptHashData(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags)
{
    CNG_HASH_OBJECT* hash = HashFromHandle(hHash);
    if (hash == nullptr || hash->Finished) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(hash->Algorithm->Flags, __func__);
    // A null input is fine when its length is 0.
    if ((pbInput == nullptr && cbInput != 0) || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return CngDigestUpdate(hash->Current, pbInput, cbInput) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// BCryptFinishHash: the output must be exactly the digest length (else STATUS_INVALID_PARAMETER);
// a reusable object starts over, any other is spent.
HYL_PLATFORM_API NTSTATUS BCryptFinishHash(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags)
{
    CNG_HASH_OBJECT* hash = HashFromHandle(hHash);
    if (hash == nullptr || hash->Finished) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(hash->Algorithm->Flags, __func__);
    ULONG length = DigestOf(hash).DigestLength;
    // Checked before the digest is touched, so after a wrong length the caller can try again with
    // the right one.
    if (pbOutput == nullptr || cbOutput != length || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Everything that can run out of memory comes first, so a failure changes nothing.
    CNG_DIGEST* next = hash->Initial != nullptr ? CngDigestCopy(hash->Initial) : nullptr;
    CNG_DIGEST* outer = hash->Outer != nullptr ? CngDigestCopy(hash->Outer) : nullptr;
    if ((hash->Initial != nullptr && next == nullptr) || (hash->Outer != nullptr && outer == nullptr)) {
        CngDigestFree(next);
        CngDigestFree(outer);
        return STATUS_NO_MEMORY;
    }
    UCHAR inner[HASH_MAX_DIGEST];
    BOOLEAN done = CngDigestFinal(hash->Current, inner);
    if (outer != nullptr) {
        // The outer hash takes the inner digest and then overwrites it in the same buffer. Its
        // start is a copy, so hash->Outer stays ready for the next message.
        done = done && CngDigestUpdate(outer, inner, length) && CngDigestFinal(outer, inner);
        CngDigestFree(outer);
    }
    if (done) {
        RtlCopyMemory(pbOutput, inner, length);
    }
    RtlSecureZeroMemory(inner, sizeof(inner));
    CngDigestFree(hash->Current);
    // For a reusable hash next is the fresh copy of Initial. For any other it is null, which also
    // marks the object finished.
    hash->Current = next;
    hash->Finished = next == nullptr;
    return done ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// BCryptDuplicateHash: an independent copy of the object's state, with the same buffer rules.
HYL_PLATFORM_API NTSTATUS BCryptDuplicateHash(BCRYPT_HASH_HANDLE hHash, BCRYPT_HASH_HANDLE* phNewHash,
    PUCHAR pbHashObject, ULONG cbHashObject, ULONG dwFlags)
{
    CNG_HASH_OBJECT* hash = HashFromHandle(hHash);
    if (hash == nullptr || hash->Finished) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(hash->Algorithm->Flags, __func__);
    if (phNewHash == nullptr || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    CNG_HASH_OBJECT* copy;
    NTSTATUS status = CngPlaceObject(pbHashObject, cbHashObject, &copy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The copy shares the algorithm object but gets digests of its own, so either hash can be
    // continued, finished or destroyed without affecting the other.
    copy->Algorithm = hash->Algorithm;
    copy->Flags = hash->Flags;
    copy->Current = CngDigestCopy(hash->Current);
    copy->Initial = hash->Initial != nullptr ? CngDigestCopy(hash->Initial) : nullptr;
    copy->Outer = hash->Outer != nullptr ? CngDigestCopy(hash->Outer) : nullptr;
    // A null is a failure only where the original has a digest: plain hashes lack Outer and
    // single-use ones lack Initial.
    if (copy->Current == nullptr || (hash->Initial != nullptr && copy->Initial == nullptr) ||
        (hash->Outer != nullptr && copy->Outer == nullptr)) {
        ReleaseHashObject(copy);
        return STATUS_NO_MEMORY;
    }
    copy->Magic = CNG_HASH_MAGIC;
    *phNewHash = copy;
    return STATUS_SUCCESS;
}

// BCryptDestroyHash: wipes the object; its memory is freed unless it is the caller's.
HYL_PLATFORM_API NTSTATUS BCryptDestroyHash(BCRYPT_HASH_HANDLE hHash)
{
    CNG_HASH_OBJECT* hash = HashFromHandle(hHash);
    // Finished is not tested here, unlike in the other calls, because a spent hash must still be
    // destroyed.
    if (hash == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(hash->Algorithm->Flags, __func__);
    ReleaseHashObject(hash);
    return STATUS_SUCCESS;
}

// BCryptHash: create, hash and finish in one call.
HYL_PLATFORM_API NTSTATUS BCryptHash(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbSecret, ULONG cbSecret, PUCHAR pbInput,
    ULONG cbInput, PUCHAR pbOutput, ULONG cbOutput)
{
    BCRYPT_HASH_HANDLE hash;
    // No buffer is passed, so the object lives in provider memory, and without the reusable flag
    // no second starting state is kept.
    NTSTATUS status = BCryptCreateHash(hAlgorithm, &hash, nullptr, 0, pbSecret, cbSecret, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = BCryptHashData(hash, pbInput, cbInput, 0);
    if (NT_SUCCESS(status)) {
        status = BCryptFinishHash(hash, pbOutput, cbOutput, 0);
    }
    // Runs after a failed step too, so the object does not leak; its own result is dropped in
    // favour of the first error.
    BCryptDestroyHash(hash);
    return status;
}
