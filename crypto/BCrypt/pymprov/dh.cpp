// The DH family: algorithm, key and secret objects, the group from "DHParameters" (a built-in
// MODP prime at once, any other prime tested), x from the host's random source, and y and the
// agreed secret on the accelerator.
#include "dh.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"
#include "kdf.h"
#include "requests.h"

// Implements Diffie-Hellman over a prime group as a table of slots, DhOps, for the provider to
// call. A new key passes through DhGenerateKeyPair, which allocates zeroed blocks, DhSetProperty,
// which fills in p and g, and DhFinalizeKeyPair, which draws x and computes y; DhImportKeyPair
// loads the numbers from a blob instead. DhSecretAgreement checks the peer against the private
// key's group and keeps the raw result in the secret object. A key's numbers are blocks of
// KeyLength bytes each, and that field also sets how much is wiped, so it may change only after
// the old blocks are freed.
#define PYM_DH_MAX_KEY_BYTES 512
// Export capacities from this size on are refused, size queries included.
#define PYM_DH_MAX_EXPORT_CAPACITY 8192

// The shape shared by AcceleratorDhPhase1 and AcceleratorDhPhase2, so that DhRunPhase can take
// either.
typedef INT PYM_DH_PHASE(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output);

// Sizes in bits, all multiples of 8. The largest, 4096, gives the 512 bytes of
// PYM_DH_MAX_KEY_BYTES, so a larger entry needs that constant raised and a built-in prime to go
// with it.
static const ULONG DhKeySizes[] = {768, 1024, 1536, 2048, 3072, 4096};

BOOLEAN DhIsSupportedKeySize(ULONG Bits)
{
    for (ULONG size : DhKeySizes) {
        if (size == Bits) {
            return TRUE;
        }
    }
    return FALSE;
}

// Reads the header of whatever it is given, so a non-null pointer must lead to at least a readable
// PYM_OBJECT_HEADER.
static BOOLEAN HasMagic(_In_opt_ PVOID Object, _In_ ULONG Magic)
{
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == Magic;
}

// Keys and secrets share one magic, and Reserved is what tells them apart. Callers check for null
// and the magic first.
static BOOLEAN IsSecret(_In_ PVOID Object)
{
    return ((PPYM_OBJECT_HEADER)Object)->Reserved == PYM_SECRET_KIND;
}

static BOOLEAN DhValidateAlgorithm(PVOID Object)
{
    return HasMagic(Object, PYM_DH_ALG_MAGIC);
}

// Secrets carry the key magic too: a key slot refuses them.
static BOOLEAN DhValidateKey(PVOID Object)
{
    return HasMagic(Object, PYM_DH_KEY_MAGIC) && !IsSecret(Object);
}

// The exact complement of DhValidateKey among objects with the key magic, so no object passes
// both.
static BOOLEAN DhValidateSecret(PVOID Object)
{
    return HasMagic(Object, PYM_DH_KEY_MAGIC) && IsSecret(Object);
}

static PPYM_DH_KEY_OBJECT DhKey(_In_ PVOID Key)
{
    return (PPYM_DH_KEY_OBJECT)Key;
}

static PPYM_DH_SECRET_OBJECT DhSecret(_In_ PVOID Secret)
{
    return (PPYM_DH_SECRET_OBJECT)Secret;
}

// Wipes and frees a value block of Length bytes and clears its pointer.
static VOID FreeValue(_Inout_ PUCHAR* Value, _In_ ULONG Length)
{
    if (*Value != NULL) {
        // RtlSecureZeroMemory is used because the compiler may drop an ordinary clear of memory
        // that is about to be freed. Length must be the block's allocated size: a smaller one
        // leaves part of the value behind, a larger one writes past the end.
        RtlSecureZeroMemory(*Value, Length);
        PoolFree(*Value);
        *Value = NULL;
    }
}

// Wipes by the current KeyLength, so callers run it before they store a new length. Clearing the
// pointers makes a second call harmless.
static VOID FreeKeyValues(_Inout_ PPYM_DH_KEY_OBJECT Key)
{
    PUCHAR* values[] = {&Key->X, &Key->Y, &Key->P, &Key->G};
    for (PUCHAR* value : values) {
        FreeValue(value, Key->KeyLength);
    }
}

// Zeroed blocks of Length bytes for x, y, p and g; none of them when one fails.
static NTSTATUS AllocateKeyValues(_Inout_ PPYM_DH_KEY_OBJECT Key, _In_ ULONG Length, _In_ BOOLEAN WithX)
{
    // X stands last so that a public key, which takes only the first three, gets no x block. The
    // old pointers are overwritten, so the caller must have freed them.
    PUCHAR* values[] = {&Key->Y, &Key->P, &Key->G, &Key->X};
    BOOLEAN allocated = TRUE;
    for (ULONG i = 0; i < (WithX ? 4u : 3u); i++) {
        *values[i] = (PUCHAR)PoolAllocateZeroed(Length, NonPagedPoolNx);
        allocated = allocated && *values[i] != NULL;
    }
    // The loop runs to its end even after a failure, so each pointer is either a new block or
    // NULL. KeyLength is switched to the new size just for the clean-up, which wipes by it, and
    // then put back for the caller, who stores the new length only on success or has done so
    // already.
    if (!allocated) {
        ULONG kept = Key->KeyLength;
        Key->KeyLength = Length;
        FreeKeyValues(Key);
        Key->KeyLength = kept;
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

PPYM_ALG_OBJECT DhCreateAlgorithmObject(ULONG OpenFlags)
{
    // An algorithm opened for dispatch level must not live in pageable memory, because a page
    // fault cannot be served at that IRQL.
    POOL_TYPE pool = (OpenFlags & BCRYPT_PROV_DISPATCH) != 0 ? NonPagedPoolNx : PagedPool;
    PPYM_DH_ALG_OBJECT algorithm = (PPYM_DH_ALG_OBJECT)PoolAllocateZeroed(sizeof(PYM_DH_ALG_OBJECT), pool);
    if (algorithm != NULL) {
        algorithm->Header.Magic = PYM_DH_ALG_MAGIC;
    }
    return (PPYM_ALG_OBJECT)algorithm;
}

static NTSTATUS DhOpenAlgorithm(PPYM_ALG_OBJECT Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    // Non-zero flags are accepted only if the dispatch bit is among them.
    if (Algorithm == NULL || (Flags != 0 && (Flags & BCRYPT_PROV_DISPATCH) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    Algorithm->Header.Magic = PYM_DH_ALG_MAGIC;
    Algorithm->Header.SoftwareOnly = 0;
    // DhCreateKeyObject copies this mark into each key, and DhCreateSecretObject copies it from
    // the key into the secret.
    Algorithm->Header.NoAccelerator = Flags & BCRYPT_PROV_DISPATCH;
    return STATUS_SUCCESS;
}

static NTSTATUS DhCloseAlgorithm(PPYM_ALG_OBJECT Algorithm, ULONG Flags)
{
    return STATUS_SUCCESS;
}

// Creates an object without number blocks: the values stay NULL until the pair is generated or
// imported, or a new length is set.
static PPYM_KEY_OBJECT DhCreateKeyObject(PPYM_ALG_OBJECT Algorithm, ULONG KeyLength)
{
    if (!DhValidateAlgorithm(Algorithm)) {
        return NULL;
    }
    PPYM_DH_KEY_OBJECT key = (PPYM_DH_KEY_OBJECT)PoolAllocateZeroed(sizeof(PYM_DH_KEY_OBJECT), NonPagedPoolNx);
    if (key != NULL) {
        key->Key.Header.Magic = PYM_DH_KEY_MAGIC;
        key->Key.Header.SoftwareOnly = PymIsSoftwareOnly(&Algorithm->Header);
        key->Key.Header.NoAccelerator = Algorithm->Header.NoAccelerator;
        // KeyLength arrives in bits and is kept in bytes, rounded up: 1020 bits give (1020 + 7) /
        // 8 = 128 bytes. The 64-bit sum keeps the + 7 from wrapping near the top of the range.
        key->KeyLength = (ULONG)(((ULONG64)KeyLength + 7) / 8);
    }
    return (PPYM_KEY_OBJECT)key;
}

// The secret starts without a value, which DhSecretAgreement allocates. PymSecretAgreement adds
// the function table and the algorithm name afterwards.
static PPYM_SECRET_OBJECT DhCreateSecretObject(PPYM_KEY_OBJECT PrivateKey)
{
    if (!DhValidateKey(PrivateKey)) {
        return NULL;
    }
    PPYM_DH_SECRET_OBJECT secret =
        (PPYM_DH_SECRET_OBJECT)PoolAllocateZeroed(sizeof(PYM_DH_SECRET_OBJECT), NonPagedPoolNx);
    if (secret != NULL) {
        secret->Secret.Header.Magic = PYM_DH_KEY_MAGIC;
        // This is the mark that makes DhValidateSecret accept the object and DhValidateKey refuse
        // it.
        secret->Secret.Header.Reserved = PYM_SECRET_KIND;
        secret->Secret.Header.SoftwareOnly = PymIsSoftwareOnly(&PrivateKey->Header);
        secret->Secret.Header.NoAccelerator = PrivateKey->Header.NoAccelerator;
        secret->Length = DhKey(PrivateKey)->KeyLength;
    }
    return (PPYM_SECRET_OBJECT)secret;
}

// Releases the numbers only; the key object itself is still allocated when this returns.
static NTSTATUS DhDestroyKey(PPYM_KEY_OBJECT Key)
{
    if (!DhValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    FreeKeyValues(DhKey(Key));
    return STATUS_SUCCESS;
}

static NTSTATUS DhDestroySecret(PPYM_SECRET_OBJECT Secret)
{
    if (!DhValidateSecret(Secret)) {
        return STATUS_INVALID_HANDLE;
    }
    // PymDestroySecret wipes and frees the object right after this, so the value has to go while
    // its pointer can still be read.
    FreeValue(&DhSecret(Secret)->Value, DhSecret(Secret)->Length);
    return STATUS_SUCCESS;
}

// ---- Numbers ----

// 1 < Value < P - 1, both Length bytes: 0, 1 and P - 1 have powers that give the secret away.
static BOOLEAN InGroupRange(_In_ const UCHAR* Value, _In_ const UCHAR* P, _In_ ULONG Length)
{
    UCHAR limit[PYM_DH_MAX_KEY_BYTES];
    if (Length > sizeof(limit)) {
        return FALSE;
    }
    // The subtraction works in place, so it is done on a local copy and the key's p stays
    // unchanged. The length check above keeps that copy inside its 512 bytes.
    RtlCopyMemory(limit, P, Length);
    PYM_FLAT_BUFFER value = {Length, (PUCHAR)Value}, pMinusOne = {Length, limit};
    return !FlatBufferIsZero(&value) && !FlatBufferIsOne(&value) && NT_SUCCESS(FlatBufferSubtractSmall(&pMinusOne, 1)) &&
           FlatBufferCompare(&value, &pMinusOne) == 1;
}

NTSTATUS DhCheckPrime(ULONG Bits, const UCHAR* Prime, PLONG IsPrime)
{
    PAGED_CODE();
    // The size is checked before use because it selects the built-in prime and sets how many bytes
    // are compared.
    if (Prime == NULL || IsPrime == NULL || !DhIsSupportedKeySize(Bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    *IsPrime = 0;
    // A caller who supplies the built-in prime for this size skips PrimeTest altogether. The whole
    // number has to match, so a prime that differs in one byte is tested like any other.
    if (RtlEqualMemory(Prime, DhBuiltInPrime(Bits), Bits / 8)) {
        *IsPrime = 1;
        return STATUS_SUCCESS;
    }
    PYM_FLAT_BUFFER candidate = {Bits / 8, (PUCHAR)Prime};
    // The return value only says whether the test could run; the verdict is in IsPrime, so callers
    // have to look at both.
    return PrimeTest(&candidate, Bits <= 2048 ? 3 : 2, 1, IsPrime);
}

// Base ^ X mod P into Out on the accelerator, every operand and the result in a scratch block
// of its own, wiped when it goes back. No retry here: a busy accelerator is STATUS_RETRY.
static NTSTATUS DhRunPhase(_In_ PYM_DH_PHASE* Phase, _In_opt_ const UCHAR* P, _In_opt_ const UCHAR* Base,
    _In_opt_ const UCHAR* X, _Out_writes_bytes_opt_(Length) PUCHAR Out, _In_ ULONG Length)
{
    PAGED_CODE();
    if (P == NULL || Base == NULL || X == NULL || Out == NULL || !DhIsSupportedKeySize(8 * Length)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The order matches the fields of the operation record: modulus, base, exponent. The fourth
    // block, which has no source, receives the result.
    const UCHAR* sources[] = {P, Base, X};
    PUCHAR blocks[4] = {};
    NTSTATUS status = STATUS_SUCCESS;
    // No early exit is needed when a block is missing: nothing resets the status, so the
    // accelerator is not called, and the blocks obtained go back below.
    for (ULONG i = 0; i < 4; i++) {
        blocks[i] = ScratchAllocate();
        if (blocks[i] == NULL) {
            status = STATUS_NO_MEMORY;
        } else if (i < 3) {
            RtlCopyMemory(blocks[i], sources[i], Length);
        }
    }
    if (NT_SUCCESS(status)) {
        // Both phases read the same record: p, the base and x.
        ACCEL_DH_PHASE1_OP operation = {{Length, blocks[0]}, {Length, blocks[1]}, {Length, blocks[2]}};
        ACCEL_FLAT_BUFFER result = {Length, blocks[3]};
        status = AcceleratorStatusToNtStatus(Phase(GetAcceleratorInstance(), NULL, NULL, &operation, &result));
        // Out is written only after the phase has succeeded, so a failed call leaves the caller's
        // buffer as it was.
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(Out, blocks[3], Length);
        }
    }
    // Runs on every path past the parameter check. One block holds x and another may hold the
    // agreed secret, hence the wipe of Length bytes; a block that was never obtained is NULL and
    // ignored.
    for (PUCHAR block : blocks) {
        ScratchFree(block, Length);
    }
    return status;
}
// DhRunPhase fills a phase 1 record for both phases, so phase 2 must find the peer's value where
// phase 1 has g. If the two layouts came to differ in size or in that offset, the build would stop
// here.
static_assert(sizeof(ACCEL_DH_PHASE1_OP) == sizeof(ACCEL_DH_PHASE2_OP) &&
              offsetof(ACCEL_DH_PHASE1_OP, G) == offsetof(ACCEL_DH_PHASE2_OP, PeerPublic));

// The base is g here and the peer's y in DhComputeSharedSecret, whose parameters also come in
// another order. All are plain byte pointers, so the compiler does not notice a swap.
static NTSTATUS DhComputePublicValue(_In_ const UCHAR* P, _In_ const UCHAR* G, _In_ const UCHAR* X, _Out_ PUCHAR Y,
    _In_ ULONG Length)
{
    return DhRunPhase(AcceleratorDhPhase1, P, G, X, Y, Length);
}

static NTSTATUS DhComputeSharedSecret(_In_ const UCHAR* P, _In_ const UCHAR* X, _In_ const UCHAR* PeerY,
    _Out_ PUCHAR Secret, _In_ ULONG Length)
{
    return DhRunPhase(AcceleratorDhPhase2, P, PeerY, X, Secret, Length);
}

static NTSTATUS DhGeneratePrivateValue(_Inout_ PPYM_DH_KEY_OBJECT Key)
{
    if (Key->KeyLength == 0 || Key->X == NULL || Key->P == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PYM_FLAT_BUFFER x = {Key->KeyLength, Key->X}, p = {Key->KeyLength, Key->P};
    // RandomBelow returns 1 for success, not an NTSTATUS, so its result must not be tested with
    // NT_SUCCESS. It writes straight into the key's x block, which is as long as p.
    return RandomBelow(&x, &p) == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---- Key pairs ----

static NTSTATUS DhGenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG KeyLength, ULONG Flags)
{
    if (!DhValidateAlgorithm(Algorithm)) {
        return STATUS_INVALID_HANDLE;
    }
    if (Key == NULL || KeyLength == 0 || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DhValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_DH_KEY_OBJECT key = DhKey(Key);
    // The old values go first, while KeyLength still gives their size. Even a request for an
    // unsupported size therefore discards them.
    FreeKeyValues(key);
    key->KeyLength = (ULONG)(((ULONG64)KeyLength + 7) / 8);
    // The size is checked after rounding up to whole bytes, so 1020 bits are accepted as 1024.
    if (!DhIsSupportedKeySize(8 * key->KeyLength)) {
        return STATUS_NOT_SUPPORTED;
    }
    // All four blocks start as zeros. The group is not filled in here, so p and g must be set
    // through "DHParameters" before DhFinalizeKeyPair can draw an x below p.
    return AllocateKeyValues(key, key->KeyLength, TRUE);
}

// x in [1, p - 1], then y = g ^ x mod p; a y of 0, 1 or p - 1 is no public value. A failure
// leaves x and y zero.
static NTSTATUS DhFinalizeKeyPair(PPYM_KEY_OBJECT Key, ULONG Flags)
{
    PAGED_CODE();
    if (Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DhValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_DH_KEY_OBJECT key = DhKey(Key);
    if (key->KeyLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // x must exist before y can be computed from it, and y is checked before success is reported.
    NTSTATUS status = DhGeneratePrivateValue(key);
    if (NT_SUCCESS(status)) {
        status = DhComputePublicValue(key->P, key->G, key->X, key->Y, key->KeyLength);
    }
    if (NT_SUCCESS(status) && !InGroupRange(key->Y, key->P, key->KeyLength)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        // The blocks are cleared but kept, along with p and g, so the object stays valid. Either
        // pointer can be NULL here: an imported public key, for one, has no x.
        PUCHAR values[] = {key->X, key->Y};
        for (PUCHAR value : values) {
            if (value != NULL) {
                RtlSecureZeroMemory(value, key->KeyLength);
            }
        }
    }
    return status;
}

static NTSTATUS DhGetKeyBlobType(PVOID Object, ULONG Selector, PWSTR Buffer, ULONG BufferBytes, PULONG ResultLength)
{
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    LPCWSTR name = Selector == PYM_PUBLIC_BLOB_SELECTOR    ? BCRYPT_DH_PUBLIC_BLOB
                   : Selector == PYM_PRIVATE_BLOB_SELECTOR ? BCRYPT_DH_PRIVATE_BLOB
                                                           : NULL;
    if (name == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    // The size is in bytes and includes the terminating null: "DHPUBLICBLOB" has 12 characters, so
    // (12 + 1) * 2 = 26.
    ULONG size = (ULONG)((wcslen(name) + 1) * sizeof(WCHAR));
    // The size is stored before the buffer is looked at, so a call without a buffer, or with one
    // that is too small, still learns what is needed.
    if (ResultLength != NULL) {
        *ResultLength = size;
    }
    if (Buffer != NULL) {
        if (BufferBytes < size) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        RtlCopyMemory(Buffer, name, size);
    }
    return STATUS_SUCCESS;
}

// 1 private, 0 public, -1 for another type.
static INT BlobKind(_In_ LPCWSTR BlobType)
{
    if (wcscmp(BlobType, BCRYPT_DH_PUBLIC_BLOB) == 0) {
        return 0;
    }
    return wcscmp(BlobType, BCRYPT_DH_PRIVATE_BLOB) == 0 ? 1 : -1;
}

// The blob as it stands: neither the size nor the group is checked here, agreement checks them.
static NTSTATUS DhImportKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key, PUCHAR Blob,
    ULONG BlobLength, ULONG Flags)
{
    if (!DhValidateAlgorithm(Algorithm) || !DhValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    if (Blob == NULL || BlobLength < sizeof(BCRYPT_DH_KEY_BLOB) || BlobType == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    INT kind = BlobKind(BlobType);
    BCRYPT_DH_KEY_BLOB header;
    // The header is copied out because nothing guarantees that the caller's bytes are aligned for
    // a structure.
    RtlCopyMemory(&header, Blob, sizeof(header));
    ULONG fields = kind == 1 ? 4 : 3;
    // The blob must have exactly the length its header implies. With cbKey at 256, a public blob
    // is 8 + 3 * 256 = 776 bytes and a private one 8 + 4 * 256 = 1032. The product is taken in 64
    // bits so that a huge cbKey cannot wrap round to a matching length.
    if (kind < 0 || header.dwMagic != (kind == 1 ? BCRYPT_DH_PRIVATE_MAGIC : BCRYPT_DH_PUBLIC_MAGIC) ||
        BlobLength != sizeof(header) + fields * (ULONG64)header.cbKey) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_DH_KEY_OBJECT key = DhKey(Key);
    // Up to this point a refused blob leaves the key untouched; from here on its old values are
    // gone, even if the allocation fails.
    FreeKeyValues(key);
    if (header.cbKey == 0) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = AllocateKeyValues(key, header.cbKey, kind == 1);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    key->KeyLength = header.cbKey;
    // The order of the numbers in the blob, with x last, so that a public blob simply stops after
    // y. DhExportKey writes the same order.
    PUCHAR values[] = {key->P, key->G, key->Y, key->X};
    for (ULONG i = 0; i < fields; i++) {
        // The 32-bit offset cannot wrap, because the length check has tied fields * cbKey to the
        // 32-bit BlobLength.
        RtlCopyMemory(values[i], Blob + sizeof(header) + i * header.cbKey, header.cbKey);
    }
    return STATUS_SUCCESS;
}

static NTSTATUS DhExportKey(PPYM_KEY_OBJECT Key, PPYM_KEY_OBJECT ExportKey, LPCWSTR BlobType, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    if (!DhValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    if (BlobType == NULL || ResultLength == NULL || ExportKey != NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_DH_KEY_OBJECT key = DhKey(Key);
    INT kind = BlobKind(BlobType);
    // A private blob needs x, so a key imported from a public blob can be exported only as public.
    // A key with x can be exported either way.
    if (kind < 0 || (kind == 1 && key->X == NULL) || key->P == NULL || key->G == NULL || key->Y == NULL ||
        OutputLength >= PYM_DH_MAX_EXPORT_CAPACITY) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG fields = kind == 1 ? 4 : 3;
    ULONG64 size = sizeof(BCRYPT_DH_KEY_BLOB) + fields * (ULONG64)key->KeyLength;
    if (size > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = (ULONG)size;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (OutputLength < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    BCRYPT_DH_KEY_BLOB header = {kind == 1 ? BCRYPT_DH_PRIVATE_MAGIC : BCRYPT_DH_PUBLIC_MAGIC, key->KeyLength};
    RtlCopyMemory(Output, &header, sizeof(header));
    // X may be NULL in this array, but a public export has three fields and never reaches it.
    const UCHAR* values[] = {key->P, key->G, key->Y, key->X};
    for (ULONG i = 0; i < fields; i++) {
        RtlCopyMemory(Output + sizeof(header) + i * key->KeyLength, values[i], key->KeyLength);
    }
    return STATUS_SUCCESS;
}

// ---- Properties ----

// The raw secret, whole; an object that is no DH secret is STATUS_INVALID_HANDLE.
static NTSTATUS SecretDataProperty(_In_ PVOID Object, _Out_writes_bytes_opt_(Capacity) PUCHAR Output,
    _In_ ULONG Capacity, _Out_ PULONG Needed)
{
    if (!DhValidateSecret(Object)) {
        return STATUS_INVALID_HANDLE;
    }
    const PYM_DH_SECRET_OBJECT* secret = DhSecret(Object);
    return SecretDataCopy(secret->Value, secret->Length, Output, Capacity, Needed);
}

static NTSTATUS DhGetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG OutputLength, PULONG ResultLength,
    ULONG Flags)
{
    if (Object == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (Property == NULL || Property[0] == u'\0' || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The bare magic is tested here instead of DhValidateKey, because secrets must get through to
    // the raw-value property. Each property then narrows the choice itself.
    if (!DhValidateAlgorithm(Object) && !HasMagic(Object, PYM_DH_KEY_MAGIC)) {
        return STATUS_INVALID_HANDLE;
    }
    if (wcscmp(Property, PYM_SECRET_DATA_PROPERTY) == 0) {
        return SecretDataProperty(Object, Output, OutputLength, ResultLength);
    }
    if (wcscmp(Property, BCRYPT_KEY_LENGTH) != 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    // Algorithms and secrets have passed the test above, but the length is reported for keys only.
    if (!DhValidateKey(Object)) {
        return STATUS_NOT_SUPPORTED;
    }
    *ResultLength = sizeof(ULONG);
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (OutputLength < sizeof(ULONG)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Stored in bytes and reported in bits: 256 becomes 2048.
    ULONG bits = 8 * DhKey(Object)->KeyLength;
    RtlCopyMemory(Output, &bits, sizeof(bits));
    return STATUS_SUCCESS;
}

// A tested prime and a generator in 2 ... p - 2, of the key's length; a refused value leaves
// the key as it was.
static NTSTATUS SetParameters(_Inout_ PPYM_DH_KEY_OBJECT Key, _In_reads_bytes_(Length) const UCHAR* Input,
    _In_ ULONG Length)
{
    PAGED_CODE();
    BCRYPT_DH_PARAMETER_HEADER header;
    if (Length < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Input, sizeof(header));
    // cbLength counts the whole input, header included: for a 2048-bit key that is at least 12 + 2
    // * 256 = 524 bytes. P and G must already be allocated, so a key fresh from DhCreateKeyObject
    // is refused.
    if (header.dwMagic != BCRYPT_DH_PARAMETERS_MAGIC || header.cbLength != Length ||
        header.cbKeyLength != Key->KeyLength || Length < sizeof(header) + 2 * (ULONG64)header.cbKeyLength ||
        Key->P == NULL || Key->G == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DhIsSupportedKeySize(8 * Key->KeyLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    // p follows the header directly and g follows p, both of the key's length.
    const UCHAR* prime = Input + sizeof(header);
    const UCHAR* generator = prime + header.cbKeyLength;
    PUCHAR copy = ScratchAllocate();
    if (copy == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlCopyMemory(copy, prime, Key->KeyLength);
    LONG isPrime = 0;
    NTSTATUS status = DhCheckPrime(8 * Key->KeyLength, copy, &isPrime);
    // The generator is checked against p only once p has passed as prime. A test that ran and said
    // no is a success status with isPrime at 0, hence the separate comparison.
    if (NT_SUCCESS(status) && (isPrime != 1 || !InGroupRange(generator, copy, Key->KeyLength))) {
        status = STATUS_INVALID_PARAMETER;
    }
    ScratchFree(copy, Key->KeyLength);
    // Whatever stopped the check, an accelerator failure included, is reported as a bad parameter.
    // Only a missing scratch block is told apart, above.
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Key->P, prime, Key->KeyLength);
    RtlCopyMemory(Key->G, generator, Key->KeyLength);
    return STATUS_SUCCESS;
}

// A new length discards the values, parameters included: no prime survives cut short.
static NTSTATUS SetKeyLength(_Inout_ PPYM_DH_KEY_OBJECT Key, _In_ ULONG Bits)
{
    // The caller has checked Bits against the table, so the division leaves no remainder.
    ULONG length = Bits / 8;
    // Setting the length the key already has changes nothing, so parameters set earlier survive
    // it.
    if (length == Key->KeyLength) {
        return STATUS_SUCCESS;
    }
    FreeKeyValues(Key);
    NTSTATUS status = AllocateKeyValues(Key, length, TRUE);
    if (NT_SUCCESS(status)) {
        // The blocks are allocated and zeroed by now. The group has to be set again before the
        // pair can be finalized.
        Key->KeyLength = length;
    }
    return status;
}

static NTSTATUS DhSetProperty(PVOID Object, LPCWSTR Property, PUCHAR Input, ULONG InputLength, ULONG Flags)
{
    PAGED_CODE();
    if (Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Object == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (Input == NULL || Property == NULL || InputLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Either kind of object gets this far, but a secret does not: DhValidateKey refuses it, so
    // secrets have no settable properties.
    BOOLEAN isAlgorithm = DhValidateAlgorithm(Object);
    if (!isAlgorithm && !DhValidateKey(Object)) {
        return STATUS_INVALID_HANDLE;
    }
    if (wcscmp(Property, BCRYPT_DH_PARAMETERS) == 0) {
        // The group belongs to a single key and cannot be set as a default on the algorithm.
        return isAlgorithm ? STATUS_INVALID_PARAMETER : SetParameters(DhKey(Object), Input, InputLength);
    }
    if (wcscmp(Property, BCRYPT_KEY_LENGTH) == 0) {
        ULONG bits = 0;
        if (InputLength < sizeof(bits)) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlCopyMemory(&bits, Input, sizeof(bits));
        if (!DhIsSupportedKeySize(bits)) {
            return STATUS_INVALID_PARAMETER;
        }
        // The size is checked first, so an algorithm object gets STATUS_INVALID_PARAMETER for an
        // unsupported size and STATUS_INVALID_HANDLE for a supported one.
        return isAlgorithm ? STATUS_INVALID_HANDLE : SetKeyLength(DhKey(Object), bits);
    }
    return wcscmp(Property, BCRYPT_KEY_STRENGTH) == 0 ? STATUS_NOT_IMPLEMENTED : STATUS_NOT_SUPPORTED;
}

// ---- Agreement ----

// The peer is outside input: a key of this family on the private key's group whose y is
// neither 0, 1 nor p - 1. A zero secret is no secret.
static NTSTATUS DhSecretAgreement(PPYM_KEY_OBJECT PrivateKey, PPYM_KEY_OBJECT PublicKey, PPYM_SECRET_OBJECT Secret,
    ULONG Flags)
{
    PAGED_CODE();
    if (PrivateKey == NULL || PublicKey == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (Secret == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DhValidateKey(PrivateKey) || !DhValidateKey(PublicKey) || !DhValidateSecret(Secret)) {
        return STATUS_INVALID_HANDLE;
    }
    const PYM_DH_KEY_OBJECT* mine = DhKey(PrivateKey);
    const PYM_DH_KEY_OBJECT* peer = DhKey(PublicKey);
    ULONG length = mine->KeyLength;
    // Lengths are compared before contents, since the comparisons read the same number of bytes
    // from both keys. The peer's y is then measured against the private key's own p. The private
    // key needs x but not y, and its g serves only to show that the groups match.
    if (peer->KeyLength != length || !DhIsSupportedKeySize(8 * length) || mine->X == NULL || mine->P == NULL ||
        mine->G == NULL || peer->P == NULL || peer->G == NULL || peer->Y == NULL ||
        !RtlEqualMemory(mine->P, peer->P, length) || !RtlEqualMemory(mine->G, peer->G, length) ||
        !InGroupRange(peer->Y, mine->P, length)) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_DH_SECRET_OBJECT secret = DhSecret(Secret);
    // The old value is wiped by its old length, so this has to come before the new length is
    // stored.
    FreeValue(&secret->Value, secret->Length);
    secret->Length = length;
    secret->Value = (PUCHAR)PoolAllocateZeroed(length, NonPagedPoolNx);
    if (secret->Value == NULL) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = DhComputeSharedSecret(mine->P, mine->X, peer->Y, secret->Value, length);
    PYM_FLAT_BUFFER value = {length, secret->Value};
    // The accelerator can report success and still deliver zero, so the result itself is examined.
    if (NT_SUCCESS(status) && FlatBufferIsZero(&value)) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (!NT_SUCCESS(status)) {
        // With the pointer back at NULL, the object counts as a secret without a value, and a
        // failed agreement leaves no partial result to read.
        FreeValue(&secret->Value, length);
    }
    return status;
}

// ---- Registration ----

static const PYM_ALG_OPS DhOps = {
    DhValidateAlgorithm,
    DhValidateKey,
    DhGetKeyBlobType,
    DhOpenAlgorithm,
    DhCloseAlgorithm,
    DhCreateKeyObject,
    DhDestroyKey,
    DhImportKeyPair,
    DhExportKey,
    NULL,
    NULL,
    DhGenerateKeyPair,
    DhFinalizeKeyPair,
    DhGetProperty,
    DhSetProperty,
    NULL,
    NULL,
    DhSecretAgreement,
    KdfDeriveKey,
    DhDestroySecret,
    DhValidateSecret,
    DhCreateSecretObject,
};

// DhOps is filled by position, so its entries must follow the member order of PYM_ALG_OPS, with
// NULL for operations this family lacks; the fronts refuse a call to an empty slot.
VOID DhRegister(VOID)
{
    PAGED_CODE();
    PymRegisterAlgorithm(BCRYPT_DH_ALGORITHM, DhCreateAlgorithmObject, &DhOps);
}

// Uses the same name as DhRegister; the two must change together, or the registration would stay
// behind.
VOID DhUnregister(VOID)
{
    PAGED_CODE();
    PymUnregisterAlgorithm(BCRYPT_DH_ALGORITHM);
}
