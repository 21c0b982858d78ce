// The fixed-curve ECDSA family: one operation table for "ECDSA_P256", "ECDSA_P384" and
// "ECDSA_P521", keys in CNG's ECC blobs, signatures r || s on the accelerator.
#include "ecdsafixed.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"
#include "eccblob.h"

// Serves three algorithm names through one operation table: the name given at open picks the curve
// size, generation copies that size into the key, and finalization or import supplies the key's
// numbers. Signing and verifying run in two layers. A slot checks handle, arguments and sizes,
// then a worker takes scratch blocks, makes one accelerator call and frees the blocks. The slots
// receive the key check as a parameter, so another ECDSA family can share them. A software-only
// key is turned away with STATUS_NOT_SUPPORTED before its numbers are looked at.
static const LPCWSTR EcdsaFixedNames[] = {BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_ECDSA_P384_ALGORITHM,
    BCRYPT_ECDSA_P521_ALGORITHM};
// Runs parallel to EcdsaFixedNames, index for index. P-521 stands as 528 because the value is
// divided by 8 to get the key length: 528 / 8 = 66 bytes, where 521 / 8 would drop to 65.
static const ULONG EcdsaFixedCurveBits[] = {256, 384, 528};
// The curves' true bit lengths, in the same order as the names, used only to answer algorithm
// properties.
static const ULONG EcdsaFixedKeyLengths[] = {256, 384, 521};

// Reads the header of any non-null pointer, so the caller must pass an object that begins with
// PYM_OBJECT_HEADER. Null counts as a mismatch, not an error.
static BOOLEAN HasMagic(_In_opt_ PVOID Object, _In_ ULONG Magic)
{
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == Magic;
}

static BOOLEAN EcdsaFixedValidateAlgorithm(PVOID Object)
{
    return HasMagic(Object, ECDSA_FIXED_ALG_MAGIC);
}

static BOOLEAN EcdsaFixedValidateKey(PVOID Object)
{
    return HasMagic(Object, ECDSA_FIXED_KEY_MAGIC);
}

// A plain cast that checks nothing: it relies on the key object being the first part of the ECC
// key object, and on the caller having validated the magic first.
static PPYM_ECC_KEY_OBJECT EccKey(_In_ PPYM_KEY_OBJECT Key)
{
    return (PPYM_ECC_KEY_OBJECT)Key;
}

// Bits are rounded up to whole bytes before the curve lookup, so 521 and 528 both become 66 and
// find the same row. A result of PYM_ECC_FIXED_CURVES means that no row matched.
static BOOLEAN EcdsaFixedIsKeyLengthSupported(_In_ ULONG Bits)
{
    return EccFixedCurveRow((Bits + 7) / 8) != PYM_ECC_FIXED_CURVES;
}

// A closed list in bytes: any other length, 28 for example, makes both slots answer
// STATUS_INVALID_PARAMETER.
static BOOLEAN IsHashLengthSupported(_In_ ULONG Length)
{
    return Length == 16 || Length == 20 || Length == 32 || Length == 48 || Length == 64;
}

PPYM_ALG_OBJECT EcdsaFixedCreateAlgorithmObject(ULONG OpenFlags)
{
    // An object used at dispatch level must be in nonpaged memory, since a page fault cannot be
    // serviced there.
    POOL_TYPE pool = (OpenFlags & BCRYPT_PROV_DISPATCH) != 0 ? NonPagedPoolNx : PagedPool;
    // Zeroed memory leaves CurveBits at 0 until EcdsaFixedOpenAlgorithm sets it, so the object
    // cannot generate keys before it is opened.
    PECDSA_FIXED_ALG_OBJECT algorithm = (PECDSA_FIXED_ALG_OBJECT)PoolAllocateZeroed(sizeof(*algorithm), pool);
    if (algorithm != NULL) {
        algorithm->Algorithm.Header.Magic = ECDSA_FIXED_ALG_MAGIC;
    }
    return (PPYM_ALG_OBJECT)algorithm;
}

static NTSTATUS EcdsaFixedOpenAlgorithm(PPYM_ALG_OBJECT Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    if (Algorithm == NULL || AlgorithmName == NULL || (Flags != 0 && (Flags & BCRYPT_PROV_DISPATCH) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EcdsaFixedValidateAlgorithm(Algorithm)) {
        return STATUS_INVALID_HANDLE;
    }
    // The three names share one table, so this exact, case-sensitive match is what decides the
    // object's curve.
    for (ULONG i = 0; i < ARRAYSIZE(EcdsaFixedNames); i++) {
        if (wcscmp(AlgorithmName, EcdsaFixedNames[i]) == 0) {
            // An algorithm opened for dispatch level is served by software only.
            Algorithm->Header.SoftwareOnly = Flags & BCRYPT_PROV_DISPATCH;
            Algorithm->Header.NoAccelerator = Flags & BCRYPT_PROV_DISPATCH;
            ((PECDSA_FIXED_ALG_OBJECT)Algorithm)->CurveBits = EcdsaFixedCurveBits[i];
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_SUPPORTED;
}

// Nothing to release here: the close front frees the algorithm object itself after this returns.
static NTSTATUS EcdsaFixedCloseAlgorithm(PPYM_ALG_OBJECT Algorithm, ULONG Flags)
{
    return STATUS_SUCCESS;
}

static NTSTATUS EcdsaFixedGenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG KeyLength, ULONG Flags)
{
    if (Algorithm == NULL || Key == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EcdsaFixedValidateAlgorithm(Algorithm) || !EcdsaFixedValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    // Zero passes, as does 256 to 528; 255 and 529 do not. On an ECDSA_P384 object both 0 and 300
    // therefore give a key of 384 / 8 = 48 bytes.
    if ((KeyLength >= 1 && KeyLength <= 255) || KeyLength > 528) {
        return STATUS_NOT_SUPPORTED;
    }
    // The curve is the algorithm's, whatever length was asked for.
    EccKey(Key)->Ecc.KeyLength = ((PECDSA_FIXED_ALG_OBJECT)Algorithm)->CurveBits / 8;
    return STATUS_SUCCESS;
}

static NTSTATUS EcdsaFixedFinalizeKeyPair(PPYM_KEY_OBJECT Key, ULONG Flags)
{
    if (Key == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EcdsaFixedValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    // Needs the key length that generation stored. When this fails, the finalize front marks the
    // key software-only and, with fail-over on, finalizes the software key pair instead.
    return EccFinalizeFixedKey(EccKey(Key), EccDerivePublicKeyForEcdsa);
}

static NTSTATUS EcdsaFixedGetKeyProperty(_In_ PPYM_ECC_KEY_OBJECT Key, _In_ LPCWSTR Property,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG Needed)
{
    if (wcscmp(Property, BCRYPT_ALGORITHM_NAME) == 0) {
        return EccNameProperty(&Key->Key.Header, Output, Capacity, Needed);
    }
    ULONG value;
    if (wcscmp(Property, BCRYPT_KEY_LENGTH) == 0 || wcscmp(Property, BCRYPT_KEY_STRENGTH) == 0) {
        value = Key->Ecc.KeyLength * 8;
    } else if (wcscmp(Property, BCRYPT_SIGNATURE_LENGTH) == 0) {
        // r and s take one key length each, in bytes: 64 for P-256, 96 for P-384 and 132 for
        // P-521.
        value = Key->Ecc.KeyLength * 2;
    } else {
        return STATUS_NOT_IMPLEMENTED;
    }
    return EccCopyProperty(&value, sizeof(value), Output, Capacity, Needed);
}

static NTSTATUS EcdsaFixedGetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength, ULONG Flags)
{
    if (Property == NULL || Property[0] == u'\0' || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The magic decides which set of properties applies; an object with neither magic falls
    // through to STATUS_INVALID_HANDLE.
    if (EcdsaFixedValidateAlgorithm(Object)) {
        return EccAlgorithmProperty((PPYM_OBJECT_HEADER)Object, Property, EcdsaFixedNames, EcdsaFixedKeyLengths,
            Output, OutputLength, ResultLength);
    }
    if (EcdsaFixedValidateKey(Object)) {
        return EcdsaFixedGetKeyProperty((PPYM_ECC_KEY_OBJECT)Object, Property, Output, OutputLength, ResultLength);
    }
    return STATUS_INVALID_HANDLE;
}

static NTSTATUS EcdsaFixedSetProperty(PVOID Object, LPCWSTR Property, PUCHAR Input, ULONG InputLength, ULONG Flags)
{
    if (Object == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (Input == NULL || Property == NULL || InputLength == 0 || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isAlgorithm = EcdsaFixedValidateAlgorithm(Object);
    if (!isAlgorithm && !EcdsaFixedValidateKey(Object)) {
        return STATUS_INVALID_HANDLE;
    }
    if (wcscmp(Property, BCRYPT_KEY_LENGTH) != 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    ULONG bits;
    if (InputLength != sizeof(bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Input is a byte pointer with no promised alignment, so the value is copied out instead of
    // read through a cast.
    RtlCopyMemory(&bits, Input, sizeof(bits));
    if (!EcdsaFixedIsKeyLengthSupported(bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only a key takes a length. The value is checked first, so an algorithm object gets
    // STATUS_INVALID_PARAMETER for an unknown length and STATUS_INVALID_HANDLE for a known one.
    if (isAlgorithm) {
        return STATUS_INVALID_HANDLE;
    }
    ((PPYM_ECC_KEY_OBJECT)Object)->Ecc.KeyLength = (bits + 7) / 8;
    return STATUS_SUCCESS;
}

// m: the hash's leftmost key-length bytes, or the whole shorter hash.
static PYM_FLAT_BUFFER HashNumber(_In_ PUCHAR Block, _In_ ULONG KeyLength, _In_reads_bytes_(HashLength) const UCHAR* Hash,
    _In_ ULONG HashLength)
{
    // On P-256 a 48-byte hash is cut to its first 32 bytes. On P-521 a 64-byte hash is shorter
    // than the 66-byte key and stays whole, with Length 64, so no padding enters the number.
    ULONG length = HashLength < KeyLength ? HashLength : KeyLength;
    RtlZeroMemory(Block, KeyLength);
    RtlCopyMemory(Block, Hash, length);
    return PYM_FLAT_BUFFER{length, Block};
}

// Wraps the curve's own bytes without copying them. The cast drops const only because the
// accelerator's buffer type has no const form, so these bytes must be treated as input.
static ACCEL_FLAT_BUFFER CurveNumber(_In_ const PYM_ECC_NUMBER& Number)
{
    return ACCEL_FLAT_BUFFER{Number.Length, (PUCHAR)Number.Bytes};
}

static ACCEL_FLAT_BUFFER KeyNumber(_In_ const PYM_FLAT_BUFFER& Number)
{
    return ACCEL_FLAT_BUFFER{Number.Length, Number.Buffer};
}

// k, m, r and s of one signature, each in its own block.
typedef struct _ECDSA_SIGN_BLOCKS {
    PYM_FLAT_BUFFER K, M, R, S;
} ECDSA_SIGN_BLOCKS;

// Takes the key length rather than each buffer's Length, because M's Length may have been
// shortened to that of the hash.
static VOID FreeSignBlocks(_Inout_ ECDSA_SIGN_BLOCKS* Blocks, _In_ ULONG KeyLength)
{
    ScratchFree(Blocks->K.Buffer, KeyLength);
    ScratchFree(Blocks->M.Buffer, KeyLength);
    ScratchFree(Blocks->R.Buffer, KeyLength);
    ScratchFree(Blocks->S.Buffer, KeyLength);
}

NTSTATUS EcdsaSignWithKey(PPYM_ECC_KEY_OBJECT Key, const UCHAR* Hash, ULONG HashLength, PUCHAR Output,
    PULONG ResultLength)
{
    PAGED_CODE();
    const PYM_ECC_KEY_PART* ecc = &Key->Ecc;
    const PYM_ECC_CURVE* curve = ecc->Curve;
    ULONG length = ecc->KeyLength;
    ECDSA_SIGN_BLOCKS blocks = {{length, ScratchAllocate()}, {length, ScratchAllocate()}, {length, ScratchAllocate()},
        {length, ScratchAllocate()}};
    // Stands if any of the four blocks is missing; the steps below are then skipped and control
    // still reaches the release at the end.
    NTSTATUS status = STATUS_NO_MEMORY;
    if (blocks.K.Buffer != NULL && blocks.M.Buffer != NULL && blocks.R.Buffer != NULL && blocks.S.Buffer != NULL) {
        PYM_FLAT_BUFFER n = {curve->N.Length, (PUCHAR)curve->N.Bytes};
        // k must be fresh, secret and below the curve order n for each signature: two signatures
        // that share a k reveal the private key.
        status = RandomBelow(&blocks.K, &n) == 1 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    }
    if (NT_SUCCESS(status)) {
        // Only the length can change here; the buffer is still the one allocated above, so
        // FreeSignBlocks releases the right block.
        blocks.M = HashNumber(blocks.M.Buffer, length, Hash, HashLength);
        ACCEL_ECDSA_SIGN_DATA data = {CurveNumber(curve->Gx), CurveNumber(curve->Gy), CurveNumber(curve->N),
            CurveNumber(curve->P), CurveNumber(curve->A), CurveNumber(curve->B), KeyNumber(blocks.K),
            KeyNumber(blocks.M), KeyNumber(ecc->D), 1, 0};
        BOOLEAN signature = FALSE;
        // A busy accelerator is not asked again: the front fails over.
        INT result = AcceleratorEcdsaSign(GetAcceleratorInstance(), NULL, NULL, &data, &signature, &blocks.R,
            &blocks.S);
        status = AcceleratorStatusToNtStatus(result);
        // The call reports twice, by its result and by the flag. A successful result without the
        // flag means there is no signature, so r and s must not be copied out.
        if (NT_SUCCESS(status) && !signature) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) {
        *ResultLength = blocks.R.Length + blocks.S.Length;
        RtlCopyMemory(Output, blocks.R.Buffer, blocks.R.Length);
        RtlCopyMemory(Output + blocks.R.Length, blocks.S.Buffer, blocks.S.Length);
    }
    // Reached on success and failure alike, so the blocks that held k and the signature are always
    // given back.
    FreeSignBlocks(&blocks, length);
    return status;
}

// Reads exactly two key lengths from Signature and has no length argument to check, so the caller
// must have compared the size, as EcdsaVerifySignatureSlot does.
NTSTATUS EcdsaVerifyWithKey(PPYM_ECC_KEY_OBJECT Key, const UCHAR* Hash, ULONG HashLength, const UCHAR* Signature)
{
    PAGED_CODE();
    const PYM_ECC_KEY_PART* ecc = &Key->Ecc;
    const PYM_ECC_CURVE* curve = ecc->Curve;
    ULONG length = ecc->KeyLength;
    PYM_FLAT_BUFFER r = {length, ScratchAllocate()}, s = {length, ScratchAllocate()}, m = {length, ScratchAllocate()};
    NTSTATUS status = STATUS_NO_MEMORY;
    if (r.Buffer != NULL && s.Buffer != NULL && m.Buffer != NULL) {
        RtlCopyMemory(r.Buffer, Signature, length);
        // s starts one key length in, at byte 32 for P-256 and byte 66 for P-521.
        RtlCopyMemory(s.Buffer, Signature + length, length);
        PYM_FLAT_BUFFER hash = HashNumber(m.Buffer, length, Hash, HashLength);
        ACCEL_ECDSA_VERIFY_DATA data = {CurveNumber(curve->Gx), CurveNumber(curve->Gy), CurveNumber(curve->N),
            CurveNumber(curve->P), CurveNumber(curve->A), CurveNumber(curve->B), KeyNumber(hash), KeyNumber(r),
            KeyNumber(s), KeyNumber(ecc->X), KeyNumber(ecc->Y), 1, 0};
        BOOLEAN verified = FALSE;
        status = AcceleratorStatusToNtStatus(AcceleratorEcdsaVerify(GetAcceleratorInstance(), NULL, NULL, &data,
            &verified));
        // Keeps a signature that does not match apart from a device failure, which leaves its own
        // status.
        if (NT_SUCCESS(status) && !verified) {
            status = STATUS_INVALID_SIGNATURE;
        }
    }
    ScratchFree(r.Buffer, length);
    ScratchFree(s.Buffer, length);
    ScratchFree(m.Buffer, length);
    return status;
}

NTSTATUS EcdsaSignHashSlot(PYM_VALIDATE_OBJECT* ValidateKey, ULONG MaximumOutput, PPYM_KEY_OBJECT Key,
    const UCHAR* Hash, ULONG HashLength, PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    if (Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!ValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    // Comes before the argument checks, so for a software-only key even a bad hash length yields
    // STATUS_NOT_SUPPORTED.
    if (PymIsSoftwareOnly(&Key->Header)) {
        return STATUS_NOT_SUPPORTED;
    }
    const PYM_ECC_KEY_PART* ecc = &EccKey(Key)->Ecc;
    // Signing needs the private number D, so a key holding only the public part is refused, even
    // when just the size is asked for. The limit on OutputLength applies to size queries too.
    if (Hash == NULL || HashLength == 0 || ResultLength == NULL || ecc->X.Buffer == NULL || ecc->D.Buffer == NULL ||
        Flags != 0 || OutputLength > MaximumOutput || !IsHashLengthSupported(HashLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (EccIsCurve25519(ecc->Curve)) {
        return STATUS_NOT_SUPPORTED;
    }
    *ResultLength = 2 * ecc->KeyLength;
    // A size query ends here with the length already stored. The same length is also left behind
    // when the buffer proves too small.
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    // The worker copies without a bound of its own, so this check is what protects the output
    // buffer: P-521 needs 132 bytes.
    if (OutputLength < 2 * ecc->KeyLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return EcdsaSignWithKey(EccKey(Key), Hash, HashLength, Output, ResultLength);
}

NTSTATUS EcdsaVerifySignatureSlot(PYM_VALIDATE_OBJECT* ValidateKey, PPYM_KEY_OBJECT Key, const UCHAR* Hash,
    ULONG HashLength, const UCHAR* Signature, ULONG SignatureLength, ULONG Flags)
{
    PAGED_CODE();
    if (Key == NULL || Hash == NULL || Signature == NULL || HashLength == 0 || SignatureLength == 0 || Flags != 0 ||
        !IsHashLengthSupported(HashLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!ValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    if (PymIsSoftwareOnly(&Key->Header)) {
        return STATUS_NOT_SUPPORTED;
    }
    const PYM_ECC_KEY_PART* ecc = &EccKey(Key)->Ecc;
    // The length must match exactly, so r and s have to be padded to full key length; a 63-byte
    // signature on P-256 is refused before any device call.
    if (ecc->X.Buffer == NULL || ecc->Y.Buffer == NULL || ecc->Curve == NULL || SignatureLength != 2 * ecc->KeyLength) {
        return STATUS_INVALID_PARAMETER;
    }
    if (EccIsCurve25519(ecc->Curve)) {
        return STATUS_NOT_SUPPORTED;
    }
    return EcdsaVerifyWithKey(EccKey(Key), Hash, HashLength, Signature);
}

static NTSTATUS EcdsaFixedSignHash(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    // Capacities above PYM_ECC_MAX_BUFFER are refused as a bad parameter, a limit the named-curve
    // family does not set.
    return EcdsaSignHashSlot(EcdsaFixedValidateKey, PYM_ECC_MAX_BUFFER, Key, Hash, HashLength, Output, OutputLength,
        ResultLength, Flags);
}

static NTSTATUS EcdsaFixedVerifySignature(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Signature, ULONG SignatureLength, ULONG Flags)
{
    return EcdsaVerifySignatureSlot(EcdsaFixedValidateKey, Key, Hash, HashLength, Signature, SignatureLength, Flags);
}

// Positional like the struct it fills, so a new entry must keep the order of PYM_ALG_OPS. Import
// uses the fixed-curve variant of the shared slots.
static const PYM_ALG_OPS EcdsaFixedOps = {
    EcdsaFixedValidateAlgorithm,
    EcdsaFixedValidateKey,
    PYM_ECC_KEY_SLOTS<EcdsaFixedFamily>::GetKeyBlobType,
    EcdsaFixedOpenAlgorithm,
    EcdsaFixedCloseAlgorithm,
    PYM_ECC_KEY_SLOTS<EcdsaFixedFamily>::CreateKeyObject,
    PYM_ECC_KEY_SLOTS<EcdsaFixedFamily>::DestroyKey,
    PYM_ECC_KEY_SLOTS<EcdsaFixedFamily>::ImportFixedKeyPair,
    PYM_ECC_KEY_SLOTS<EcdsaFixedFamily>::ExportKey,
    EcdsaFixedSignHash,
    EcdsaFixedVerifySignature,
    EcdsaFixedGenerateKeyPair,
    EcdsaFixedFinalizeKeyPair,
    EcdsaFixedGetProperty,
    EcdsaFixedSetProperty,
};

VOID EcdsaFixedRegister(VOID)
{
    PAGED_CODE();
    // Each name gets the same creator and table; the objects differ only after open has recorded
    // the curve.
    for (LPCWSTR name : EcdsaFixedNames) {
        PymRegisterAlgorithm(name, EcdsaFixedCreateAlgorithmObject, &EcdsaFixedOps);
    }
}

VOID EcdsaFixedUnregister(VOID)
{
    PAGED_CODE();
    // Walks the same array as registration, so a name added there is also removed here.
    for (LPCWSTR name : EcdsaFixedNames) {
        PymUnregisterAlgorithm(name);
    }
}
