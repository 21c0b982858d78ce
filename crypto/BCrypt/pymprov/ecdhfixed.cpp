// The fixed-curve ECDH family: one operation table for "ECDH_P256", "ECDH_P384" and
// "ECDH_P521", keys in CNG's ECC blobs, the shared point d Q on the accelerator.
#include "ecdhfixed.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"
#include "eccblob.h"
#include "eccsecret.h"
#include "kdf.h"
#include "requests.h"

// Serves three algorithm names with a single set of slots, registered once under each name. The
// slots first tell algorithm objects, keys and secrets apart by magic and reserved word, and cast
// only afterwards. Generation or the key length property merely records a byte length in the key;
// finalization then makes the key pair. An agreement takes a private key, a peer and a secret made
// beforehand, and leaves the arithmetic to the code shared with the other ECDH family.
static const LPCWSTR EcdhFixedNames[] = {BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_ECDH_P384_ALGORITHM,
    BCRYPT_ECDH_P521_ALGORITHM};
// Runs parallel to EcdhFixedNames, and EccAlgorithmProperty gets both arrays: keep the order the
// same. P-521 stands here with its nominal 521 bits, not the 528 that its keys report.
static const ULONG EcdhFixedKeyLengths[] = {256, 384, 521};

static BOOLEAN EcdhFixedValidateAlgorithm(PVOID Object)
{
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == ECDH_FIXED_ALG_MAGIC;
}

// Secrets carry the key magic too: a key slot refuses them.
static BOOLEAN EcdhFixedValidateKey(PVOID Object)
{
    return EccIsKeyOf(Object, ECDH_FIXED_KEY_MAGIC);
}

static BOOLEAN EcdhFixedValidateSecret(PVOID Object)
{
    return EccIsSecretOf(Object, ECDH_FIXED_KEY_MAGIC);
}

// A bare cast: the object must have passed EcdhFixedValidateKey before.
static PPYM_ECC_KEY_OBJECT EccKey(_In_ PVOID Key)
{
    return (PPYM_ECC_KEY_OBJECT)Key;
}

static PPYM_ECC_SECRET_OBJECT EccSecret(_In_ PVOID Secret)
{
    return (PPYM_ECC_SECRET_OBJECT)Secret;
}

// Nominal curve sizes only, so 521 passes and 528 does not; generation accepts a whole range
// instead.
static BOOLEAN EcdhFixedIsKeyLengthSupported(_In_ ULONG Bits)
{
    return Bits == 256 || Bits == 384 || Bits == 521;
}

PPYM_ALG_OBJECT EcdhFixedCreateAlgorithmObject(ULONG OpenFlags)
{
    // An object opened for dispatch use may be touched at DISPATCH_LEVEL, where a page fault
    // cannot be served, so it must not lie in paged pool.
    POOL_TYPE pool = (OpenFlags & BCRYPT_PROV_DISPATCH) != 0 ? NonPagedPoolNx : PagedPool;
    PPYM_ALG_OBJECT algorithm = (PPYM_ALG_OBJECT)PoolAllocateZeroed(sizeof(*algorithm), pool);
    if (algorithm != NULL) {
        algorithm->Header.Magic = ECDH_FIXED_ALG_MAGIC;
    }
    return algorithm;
}

static NTSTATUS EcdhFixedOpenAlgorithm(PPYM_ALG_OBJECT Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    // Zero passes, and so does any value with the dispatch bit; other bits without it are refused.
    if (Algorithm == NULL || (Flags != 0 && (Flags & BCRYPT_PROV_DISPATCH) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    Algorithm->Header.Magic = ECDH_FIXED_ALG_MAGIC;
    Algorithm->Header.SoftwareOnly = 0;
    // Holds the masked flag itself, so it is nonzero exactly for an object opened for dispatch
    // use.
    Algorithm->Header.NoAccelerator = Flags & BCRYPT_PROV_DISPATCH;
    return STATUS_SUCCESS;
}

static NTSTATUS EcdhFixedCloseAlgorithm(PPYM_ALG_OBJECT Algorithm, ULONG Flags)
{
    // Opening allocates nothing, so there is nothing to give back.
    return STATUS_SUCCESS;
}

static PPYM_SECRET_OBJECT EcdhFixedCreateSecretObject(PPYM_KEY_OBJECT PrivateKey)
{
    return EccCreateSecretObject(PrivateKey, ECDH_FIXED_KEY_MAGIC);
}

static NTSTATUS EcdhFixedDestroySecret(PPYM_SECRET_OBJECT Secret)
{
    if (Secret == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EcdhFixedValidateSecret(Secret)) {
        return STATUS_INVALID_HANDLE;
    }
    // Gives back the coordinate buffers only; the memory of the secret object itself is not
    // released here.
    EccFreeSecret(EccSecret(Secret));
    return STATUS_SUCCESS;
}

// The bits choose the curve, whatever the algorithm's name.
static NTSTATUS EcdhFixedGenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG KeyLength, ULONG Flags)
{
    if (Algorithm == NULL || Key == NULL || KeyLength == 0 || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EcdhFixedValidateAlgorithm(Algorithm) || !EcdhFixedValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    // The upper bound is 66 whole bytes, so P-521 may be asked for as 521 or as 528.
    if (KeyLength < 256 || KeyLength > 528) {
        return STATUS_NOT_SUPPORTED;
    }
    // Rounds up to whole bytes: 256 gives 32, 384 gives 48, and 521 gives 528 / 8 = 66. Only the
    // length is stored; the key has no numbers until it is finalized.
    EccKey(Key)->Ecc.KeyLength = (KeyLength + 7) / 8;
    return STATUS_SUCCESS;
}

static NTSTATUS EcdhFixedFinalizeKeyPair(PPYM_KEY_OBJECT Key, ULONG Flags)
{
    if (Key == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EcdhFixedValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    // The function that derives the public key is passed in as an argument.
    return EccFinalizeFixedKey(EccKey(Key), EccDerivePublicKey);
}

// Keys and secrets: the name, and the key length in bits (528 for P-521's 66 bytes).
static NTSTATUS EcdhFixedGetKeyProperty(_In_ PVOID Object, _In_ ULONG KeyLength, _In_ LPCWSTR Property,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG Needed)
{
    if (wcscmp(Property, BCRYPT_ALGORITHM_NAME) == 0) {
        return EccNameProperty((PPYM_OBJECT_HEADER)Object, Output, Capacity, Needed);
    }
    // Strength is answered with the same number as length: a P-256 key of 32 bytes gives 256 for
    // both.
    if (wcscmp(Property, BCRYPT_KEY_LENGTH) != 0 && wcscmp(Property, BCRYPT_KEY_STRENGTH) != 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    ULONG value = KeyLength * 8;
    return EccCopyProperty(&value, sizeof(value), Output, Capacity, Needed);
}

static NTSTATUS EcdhFixedGetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength, ULONG Flags)
{
    if (Object == NULL || Property == NULL || Property[0] == u'\0' || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Asked before the kind of object is known, so a key or an algorithm object gets
    // STATUS_INVALID_HANDLE for this property, not STATUS_NOT_IMPLEMENTED.
    if (wcscmp(Property, PYM_SECRET_DATA_PROPERTY) == 0) {
        return EccSecretDataProperty(Object, ECDH_FIXED_KEY_MAGIC, Output, OutputLength, ResultLength);
    }
    if (EcdhFixedValidateAlgorithm(Object)) {
        return EccAlgorithmProperty((PPYM_OBJECT_HEADER)Object, Property, EcdhFixedNames, EcdhFixedKeyLengths, Output,
            OutputLength, ResultLength);
    }
    // Keys and secrets keep their length in different structures, so each needs its own branch
    // although the answers are built alike.
    if (EcdhFixedValidateKey(Object)) {
        return EcdhFixedGetKeyProperty(Object, EccKey(Object)->Ecc.KeyLength, Property, Output, OutputLength,
            ResultLength);
    }
    if (EcdhFixedValidateSecret(Object)) {
        return EcdhFixedGetKeyProperty(Object, EccSecret(Object)->KeyLength, Property, Output, OutputLength,
            ResultLength);
    }
    return STATUS_INVALID_HANDLE;
}

static NTSTATUS EcdhFixedSetProperty(PVOID Object, LPCWSTR Property, PUCHAR Input, ULONG InputLength, ULONG Flags)
{
    if (Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Object == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    // A longer input is accepted, but only its first four bytes are read.
    if (Input == NULL || Property == NULL || InputLength < sizeof(ULONG)) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isAlgorithm = EcdhFixedValidateAlgorithm(Object);
    // Secrets end here as well, since the key validator refuses them.
    if (!isAlgorithm && !EcdhFixedValidateKey(Object)) {
        return STATUS_INVALID_HANDLE;
    }
    // Tested before the kind of object: an algorithm object gets STATUS_NOT_IMPLEMENTED for an
    // unknown property and STATUS_INVALID_HANDLE for the key length, which can be set on keys
    // only.
    if (wcscmp(Property, BCRYPT_KEY_LENGTH) != 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (isAlgorithm) {
        return STATUS_INVALID_HANDLE;
    }
    ULONG bits;
    // Copied rather than read through a cast, because a byte pointer promises no alignment for a
    // ULONG.
    RtlCopyMemory(&bits, Input, sizeof(bits));
    if (!EcdhFixedIsKeyLengthSupported(bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    EccKey(Object)->Ecc.KeyLength = (bits + 7) / 8;
    return STATUS_SUCCESS;
}

// The peer is outside input: a key of this family, on the private key's curve. The key was
// bound to its curve when it was imported or finalized; threads agreeing on one key only read it.
static NTSTATUS EcdhFixedSecretAgreement(PPYM_KEY_OBJECT PrivateKey, PPYM_KEY_OBJECT PublicKey,
    PPYM_SECRET_OBJECT Secret, ULONG Flags)
{
    // The validators also return false for NULL, so this test has to come first for a missing
    // argument to be told apart from a wrong object.
    if (PrivateKey == NULL || PublicKey == NULL || Secret == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EcdhFixedValidateKey(PrivateKey) || !EcdhFixedValidateKey(PublicKey) || !EcdhFixedValidateSecret(Secret)) {
        return STATUS_INVALID_HANDLE;
    }
    return EccAgreeSecret(EccKey(PrivateKey), EccKey(PublicKey), EccSecret(Secret));
}

// Filled by position, so the entries must follow the member order of PYM_ALG_OPS. The NULL entries
// are slots this family does not provide. Import uses the fixed-curve variant of the shared key
// slots.
static const PYM_ALG_OPS EcdhFixedOps = {
    EcdhFixedValidateAlgorithm,
    EcdhFixedValidateKey,
    PYM_ECC_KEY_SLOTS<EcdhFixedFamily>::GetKeyBlobType,
    EcdhFixedOpenAlgorithm,
    EcdhFixedCloseAlgorithm,
    PYM_ECC_KEY_SLOTS<EcdhFixedFamily>::CreateKeyObject,
    PYM_ECC_KEY_SLOTS<EcdhFixedFamily>::DestroyKey,
    PYM_ECC_KEY_SLOTS<EcdhFixedFamily>::ImportFixedKeyPair,
    PYM_ECC_KEY_SLOTS<EcdhFixedFamily>::ExportKey,
    NULL,
    NULL,
    EcdhFixedGenerateKeyPair,
    EcdhFixedFinalizeKeyPair,
    EcdhFixedGetProperty,
    EcdhFixedSetProperty,
    NULL,
    NULL,
    EcdhFixedSecretAgreement,
    KdfDeriveKey,
    EcdhFixedDestroySecret,
    EcdhFixedValidateSecret,
    EcdhFixedCreateSecretObject,
};

VOID EcdhFixedRegister(VOID)
{
    PAGED_CODE();
    // Each name gets the same creator and the same table, and the creator is not told the name, so
    // new objects are alike for all three.
    for (LPCWSTR name : EcdhFixedNames) {
        PymRegisterAlgorithm(name, EcdhFixedCreateAlgorithmObject, &EcdhFixedOps);
    }
}

VOID EcdhFixedUnregister(VOID)
{
    PAGED_CODE();
    // Walks the same array as registration, so a name added there is also taken back here.
    for (LPCWSTR name : EcdhFixedNames) {
        PymUnregisterAlgorithm(name);
    }
}
