// The records of the elliptic-curve families, the key slots they share, CNG's ECC key blobs,
// blob-type names and property copies.
#include "eccblob.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"
#include "eccsecret.h"
#include "ecdhcurve.h"
#include "ecdhfixed.h"
#include "ecdsacurve.h"
#include "ecdsafixed.h"

// One magic for each fixed curve, in the row order of EccFixedCurveRow: 32-byte keys take entry 0,
// 48-byte keys entry 1, 66-byte keys entry 2. ExportFixedBlob indexes these tables with that row,
// so the four fixed tables and the length list there must keep the same order.
static const ULONG EcdhPublicMagics[] = {BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PUBLIC_P384_MAGIC,
    BCRYPT_ECDH_PUBLIC_P521_MAGIC};
static const ULONG EcdhPrivateMagics[] = {BCRYPT_ECDH_PRIVATE_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC,
    BCRYPT_ECDH_PRIVATE_P521_MAGIC};
static const ULONG EcdsaPublicMagics[] = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PUBLIC_P384_MAGIC,
    BCRYPT_ECDSA_PUBLIC_P521_MAGIC};
static const ULONG EcdsaPrivateMagics[] = {BCRYPT_ECDSA_PRIVATE_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC,
    BCRYPT_ECDSA_PRIVATE_P521_MAGIC};
// Entry 0 is the public magic and entry 1 the private one. The named families point at one entry
// each, so these are not tables of curves.
static const ULONG EcdhGenericMagics[] = {BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC};
static const ULONG EcdsaGenericMagics[] = {BCRYPT_ECDSA_PUBLIC_GENERIC_MAGIC, BCRYPT_ECDSA_PRIVATE_GENERIC_MAGIC};

// The initializers are positional, and the four BOOLEANs in the middle would change meaning
// silently if the fields of PYM_ECC_FAMILY were reordered: Named, Secrets, CheckKeysOnImport,
// Curve25519KeyPairs. Here only Secrets is set, so an imported public point is not checked against
// the curve at import.
const PYM_ECC_FAMILY EcdhFixedFamily = {ECDH_FIXED_ALG_MAGIC, ECDH_FIXED_KEY_MAGIC, EcdhPublicMagics,
    EcdhPrivateMagics, FALSE, TRUE, FALSE, FALSE, EccDerivePublicKey};
// CheckKeysOnImport is set, so EccCheckImportedKey runs EccCheckPublicKey on an imported point
// before the key is accepted. The derivation is the ECDSA one, which CheckKeyPair also uses
// through the record.
const PYM_ECC_FAMILY EcdsaFixedFamily = {ECDSA_FIXED_ALG_MAGIC, ECDSA_FIXED_KEY_MAGIC, EcdsaPublicMagics,
    EcdsaPrivateMagics, FALSE, FALSE, TRUE, FALSE, EccDerivePublicKeyForEcdsa};
// Both magic pointers lead to a single value. ExportNamedBlob therefore dereferences them
// directly, and indexing them by a curve row would read the wrong entry or run past the array.
const PYM_ECC_FAMILY EcdhCurveFamily = {ECDH_CURVE_ALG_MAGIC, ECDH_CURVE_KEY_MAGIC, &EcdhGenericMagics[0],
    &EcdhGenericMagics[1], TRUE, TRUE, FALSE, TRUE, EccDerivePublicKey};
const PYM_ECC_FAMILY EcdsaCurveFamily = {ECDSA_CURVE_ALG_MAGIC, ECDSA_CURVE_KEY_MAGIC, &EcdsaGenericMagics[0],
    &EcdsaGenericMagics[1], TRUE, FALSE, TRUE, FALSE, EccDerivePublicKeyForEcdsa};

BOOLEAN EccIsAlgorithmOfFamily(const PYM_ECC_FAMILY* Family, PVOID Object)
{
    // Object must start with a PYM_OBJECT_HEADER, since the magic is read through that cast; NULL
    // is answered before the read.
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == Family->AlgorithmMagic;
}

BOOLEAN EccIsKeyOfFamily(const PYM_ECC_FAMILY* Family, PVOID Object)
{
    // An ECDH secret carries the same KeyMagic as a key, so the magic alone does not settle the
    // question and the decision is left to EccIsKeyOf.
    return EccIsKeyOf(Object, Family->KeyMagic);
}

static PPYM_ECC_KEY_OBJECT EccKey(_In_ PVOID Key)
{
    return (PPYM_ECC_KEY_OBJECT)Key;
}

// Returns NULL both for an algorithm object of another family and for a failed allocation, so a
// caller cannot tell the two apart. The new key has a length but no curve, point or scalar yet;
// import or finalization fills those in.
PPYM_KEY_OBJECT EccCreateKeyObject(const PYM_ECC_FAMILY* Family, PPYM_ALG_OBJECT Algorithm, ULONG KeyBits)
{
    if (!EccIsAlgorithmOfFamily(Family, Algorithm)) {
        return NULL;
    }
    // The zeroed pool leaves the X, Y and D buffers NULL, which EccExportKey relies on to refuse a
    // key that has not been filled.
    PPYM_ECC_KEY_OBJECT key = (PPYM_ECC_KEY_OBJECT)PoolAllocateZeroed(sizeof(PYM_ECC_KEY_OBJECT), NonPagedPoolNx);
    if (key != NULL) {
        key->Key.Header.Magic = Family->KeyMagic;
        key->Key.Header.SoftwareOnly = PymIsSoftwareOnly(&Algorithm->Header);
        key->Key.Header.NoAccelerator = Algorithm->Header.NoAccelerator;
        // Rounds bits up to whole bytes: 521 bits give (521 + 7) / 8 = 66, and 256 give 32.
        key->Ecc.KeyLength = (KeyBits + 7) / 8;
    }
    return (PPYM_KEY_OBJECT)key;
}

NTSTATUS EccDestroyKey(const PYM_ECC_FAMILY* Family, PPYM_KEY_OBJECT Key)
{
    if (Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EccIsKeyOfFamily(Family, Key)) {
        return STATUS_INVALID_HANDLE;
    }
    EccFreePublicKey(EccKey(Key));
    EccFreePrivateKey(EccKey(Key));
    return STATUS_SUCCESS;
}

// Searches the list linearly and returns the index reached, so 66 gives 2 while an unlisted length
// such as 40 runs to the end and gives 3. Callers must compare the result with
// PYM_ECC_FIXED_CURVES before indexing a table.
ULONG EccFixedCurveRow(ULONG KeyLength)
{
    static const ULONG lengths[PYM_ECC_FIXED_CURVES] = {32, 48, 66};
    ULONG row = 0;
    while (row < PYM_ECC_FIXED_CURVES && lengths[row] != KeyLength) {
        row++;
    }
    return row;
}

NTSTATUS EccFinalizeFixedKey(PPYM_ECC_KEY_OBJECT Key, INT (*Derive)(PPYM_ECC_KEY_OBJECT Key))
{
    PAGED_CODE();
    // This value holds only until EccDrawKeyPair replaces it with the field type of the curve
    // selected next.
    Key->Ecc.FieldType = 1;
    // The selection works from Key->Ecc.KeyLength, which EccCreateKeyObject set, and must come
    // first because EccDrawKeyPair reads the bound curve without a NULL check.
    INT result = EccSelectCurveByKeyLength(Key);
    if (result != ACCEL_STATUS_SUCCESS) {
        return AcceleratorStatusToNtStatus(result);
    }
    return EccDrawKeyPair(Key, Derive);
}

NTSTATUS EccDrawKeyPair(PPYM_ECC_KEY_OBJECT Key, INT (*Derive)(PPYM_ECC_KEY_OBJECT Key))
{
    PAGED_CODE();
    Key->Ecc.FieldType = Key->Ecc.Curve->FieldType;
    // D takes the length of the key, not of the order n, and its buffer is owned by the key from
    // here on.
    Key->Ecc.D = PYM_FLAT_BUFFER{Key->Ecc.KeyLength, ScratchAllocate()};
    if (Key->Ecc.D.Buffer == NULL) {
        // Clears the length as well, so that no slot claims bytes it has no buffer for.
        Key->Ecc.D = PYM_FLAT_BUFFER{0, NULL};
        return STATUS_NO_MEMORY;
    }
    // The cast drops const only because PYM_FLAT_BUFFER has a writable pointer; these bytes belong
    // to the curve's record and must not be changed.
    PYM_FLAT_BUFFER n = {Key->Ecc.Curve->N.Length, (PUCHAR)Key->Ecc.Curve->N.Bytes};
    // Only a return of 1 counts as success; any other answer releases the scalar block before
    // leaving.
    if (RandomBelow(&Key->Ecc.D, &n) != 1) {
        EccFreePrivateKey(Key);
        return STATUS_NOT_SUPPORTED;
    }
    INT result = Derive(Key);
    if (result != ACCEL_STATUS_SUCCESS) {
        // A derivation may fail after it has filled part of the point, so both halves are released
        // and the key holds neither a lone scalar nor a partial point.
        EccFreePublicKey(Key);
        EccFreePrivateKey(Key);
    }
    return AcceleratorStatusToNtStatus(result);
}

// ScratchAllocate takes no size, so the caller must keep Length within one scratch block; the blob
// fields copied here are at most 66 bytes. The slot is overwritten without releasing what it held,
// so it should be empty beforehand. On success the caller owns the block.
BOOLEAN EccTakeCopy(PPYM_FLAT_BUFFER Number, const UCHAR* Source, ULONG Length)
{
    *Number = PYM_FLAT_BUFFER{Length, ScratchAllocate()};
    if (Number->Buffer == NULL) {
        Number->Length = 0;
        return FALSE;
    }
    RtlCopyMemory(Number->Buffer, Source, Length);
    return TRUE;
}

VOID EccPutField(PUCHAR Field, ULONG Length, const PYM_FLAT_BUFFER* Number)
{
    // Copies from the low-order end. A 30-byte number in a 32-byte field lands at offset 2 and
    // leaves two leading bytes as they were, which is why the caller zeroes the field; a number
    // longer than the field loses its leading bytes.
    ULONG take = Number->Length < Length ? Number->Length : Length;
    RtlCopyMemory(Field + Length - take, Number->Buffer + Number->Length - take, take);
}

// The point of a private blob is the one its scalar gives, d·G, derived on the accelerator as
// for a new key pair; a key whose halves differ would sign what its own public half refuses.
static NTSTATUS CheckKeyPair(_In_ const PYM_ECC_FAMILY* Family, _In_ const PYM_ECC_KEY_OBJECT* Key)
{
    PAGED_CODE();
    // Keys on curve25519 leave here with success, so no point is derived or compared for them.
    if (EccIsCurve25519(Key->Ecc.Curve)) {
        return STATUS_SUCCESS;
    }
    // A temporary key takes the derived point, so the imported X and Y stay untouched for the
    // comparison. It shares the curve pointer but needs its own copy of D, because both its halves
    // are released at the end.
    PYM_ECC_KEY_OBJECT derived = {};
    derived.Ecc.KeyLength = Key->Ecc.KeyLength;
    derived.Ecc.Curve = Key->Ecc.Curve;
    derived.Ecc.FieldType = Key->Ecc.FieldType;
    if (!EccTakeCopy(&derived.Ecc.D, Key->Ecc.D.Buffer, Key->Ecc.D.Length)) {
        return STATUS_NO_MEMORY;
    }
    INT result = Family->Derive(&derived);
    NTSTATUS status = AcceleratorStatusToNtStatus(result);
    if (result == ACCEL_STATUS_SUCCESS) {
        ULONG length = Key->Ecc.KeyLength;
        // The imported lengths are compared first, so RtlEqualMemory never reads past a shorter
        // imported coordinate.
        BOOLEAN same = Key->Ecc.X.Length == length && Key->Ecc.Y.Length == length &&
                       RtlEqualMemory(derived.Ecc.X.Buffer, Key->Ecc.X.Buffer, length) &&
                       RtlEqualMemory(derived.Ecc.Y.Buffer, Key->Ecc.Y.Buffer, length);
        // A mismatch is reported as a bad parameter, whereas a failed derivation keeps the status
        // translated from the accelerator.
        status = same ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    EccFreePublicKey(&derived);
    EccFreePrivateKey(&derived);
    return status;
}

// Runs the checks from the point to the scalar to the pair, each only if the one before succeeded.
// CheckKeyPair comes last because it derives from D, which should already be known to lie in
// range. A public key of a family without CheckKeysOnImport passes straight through.
NTSTATUS EccCheckImportedKey(const PYM_ECC_FAMILY* Family, PPYM_ECC_KEY_OBJECT Key, BOOLEAN Private)
{
    PAGED_CODE();
    NTSTATUS status = Family->CheckKeysOnImport ? EccCheckPublicKey(Key) : STATUS_SUCCESS;
    if (NT_SUCCESS(status) && Private) {
        status = EccCheckPrivateKey(Key);
    }
    return NT_SUCCESS(status) && Private ? CheckKeyPair(Family, Key) : status;
}

// x, y and, from a private blob, d, checked as the family asks.
static NTSTATUS LoadFixedBlob(_In_ const PYM_ECC_FAMILY* Family, _Inout_ PPYM_ECC_KEY_OBJECT Key,
    _In_ const UCHAR* Fields, _In_ ULONG KeyBytes, _In_ BOOLEAN Private)
{
    Key->Ecc.FieldType = 1;
    // A failure on the second copy leaves the first in place; EccFixedImportKeyPair releases
    // whatever was taken.
    if (!EccTakeCopy(&Key->Ecc.X, Fields, KeyBytes) || !EccTakeCopy(&Key->Ecc.Y, Fields + KeyBytes, KeyBytes)) {
        return STATUS_NO_MEMORY;
    }
    // Must precede the curve selection, which looks the curve up by this length and so replaces
    // the length given at creation.
    Key->Ecc.KeyLength = KeyBytes;
    if (EccSelectCurveByKeyLength(Key) != ACCEL_STATUS_SUCCESS) {
        return STATUS_INVALID_PARAMETER;
    }
    // The fields lie back to back as x, y, d, so d starts at 2 * KeyBytes, which is 64 for a
    // 32-byte key. It is copied only once a curve has been found.
    if (Private && !EccTakeCopy(&Key->Ecc.D, Fields + 2 * KeyBytes, KeyBytes)) {
        return STATUS_NO_MEMORY;
    }
    return EccCheckImportedKey(Family, Key, Private);
}

NTSTATUS EccFixedImportKeyPair(const PYM_ECC_FAMILY* Family, PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType,
    PPYM_KEY_OBJECT Key, const UCHAR* Blob, ULONG BlobLength)
{
    // The lower bound on BlobLength makes the header copy below stay inside the blob.
    if (Algorithm == NULL || BlobType == NULL || Key == NULL || Blob == NULL || BlobLength == 0 ||
        BlobLength > PYM_ECC_MAX_BUFFER || BlobLength < sizeof(BCRYPT_ECCKEY_BLOB)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EccIsAlgorithmOfFamily(Family, Algorithm) || !EccIsKeyOfFamily(Family, Key)) {
        return STATUS_INVALID_HANDLE;
    }
    BCRYPT_ECCKEY_BLOB header;
    // Copying the header out avoids any demand on the alignment of Blob.
    RtlCopyMemory(&header, Blob, sizeof(header));
    // Bounding cbKey before it is multiplied keeps the size sum small: at most 8 + 3 * 66 = 206
    // bytes, so it cannot wrap.
    if (header.cbKey < PYM_ECC_MIN_KEY_BYTES || header.cbKey > PYM_ECC_MAX_KEY_BYTES) {
        return STATUS_NOT_SUPPORTED;
    }
    BOOLEAN isPrivate = wcscmp(BlobType, BCRYPT_ECCPRIVATE_BLOB) == 0;
    if ((!isPrivate && wcscmp(BlobType, BCRYPT_ECCPUBLIC_BLOB) != 0) ||
        BlobLength < sizeof(header) + (isPrivate ? 3 : 2) * header.cbKey) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = LoadFixedBlob(Family, EccKey(Key), Blob + sizeof(header), header.cbKey, isPrivate);
    if (!NT_SUCCESS(status)) {
        EccFreePublicKey(EccKey(Key));
        EccFreePrivateKey(EccKey(Key));
    }
    return status;
}

// "ECCPUBLICBLOB" or "ECCPRIVATEBLOB" of a key bound by its length, with the row's magic.
static NTSTATUS ExportFixedBlob(_In_ const PYM_ECC_KEY_PART* Ecc, _In_ LPCWSTR BlobType,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG Needed,
    _In_ const PYM_ECC_FAMILY* Family)
{
    ULONG length = Ecc->KeyLength;
    // In bytes this admits 32 to 66; lengths in between that match no curve are turned away by the
    // row lookup further down.
    if (length * 8 < 256 || length * 8 > 528) {
        return STATUS_NOT_SUPPORTED;
    }
    BOOLEAN isPrivate = wcscmp(BlobType, BCRYPT_ECCPRIVATE_BLOB) == 0;
    if ((!isPrivate && wcscmp(BlobType, BCRYPT_ECCPUBLIC_BLOB) != 0) || (isPrivate && Ecc->D.Buffer == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A 66-byte key needs 8 + 2 * 66 = 140 bytes as a public blob and 206 as a private one.
    ULONG size = sizeof(BCRYPT_ECCKEY_BLOB) + (isPrivate ? 3 : 2) * length;
    *Needed = size;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (Capacity < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    ULONG row = EccFixedCurveRow(length);
    if (row == PYM_ECC_FIXED_CURVES) {
        return STATUS_NOT_SUPPORTED;
    }
    // EccPutField writes only the bytes a number has, so the leading zeros of a short coordinate
    // or scalar come from this call.
    RtlZeroMemory(Output, size);
    BCRYPT_ECCKEY_BLOB header = {isPrivate ? Family->PrivateMagics[row] : Family->PublicMagics[row], length};
    RtlCopyMemory(Output, &header, sizeof(header));
    PUCHAR fields = Output + sizeof(header);
    EccPutField(fields, length, &Ecc->X);
    EccPutField(fields + length, length, &Ecc->Y);
    if (isPrivate) {
        EccPutField(fields + 2 * length, length, &Ecc->D);
    }
    return STATUS_SUCCESS;
}

// Plain or full blobs of a key bound to a table curve, with the family's generic magic.
static NTSTATUS ExportNamedBlob(_In_ const PYM_ECC_KEY_PART* Ecc, _In_ LPCWSTR BlobType,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG Needed,
    _In_ const PYM_ECC_FAMILY* Family)
{
    const PYM_ECC_KEY_PART* ecc = Ecc;
    if (ecc->Curve == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isPrivate = wcscmp(BlobType, BCRYPT_ECCPRIVATE_BLOB) == 0 || wcscmp(BlobType, BCRYPT_ECCFULLPRIVATE_BLOB) == 0;
    // isPrivate and full are independent, and together they cover the four accepted types; a plain
    // public blob is the case where both are FALSE and needs its own comparison below.
    BOOLEAN full = wcscmp(BlobType, BCRYPT_ECCFULLPUBLIC_BLOB) == 0 || wcscmp(BlobType, BCRYPT_ECCFULLPRIVATE_BLOB) == 0;
    if (!full && !isPrivate && wcscmp(BlobType, BCRYPT_ECCPUBLIC_BLOB) != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (isPrivate && ecc->D.Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG length = ecc->KeyLength, order = ecc->Curve->N.Length;
    ULONG parameters = 0;
    if (full) {
        // Called without a buffer, this only yields the size of the curve parameters, which the
        // header size depends on.
        EccWriteParameters(ecc->Curve, NULL, 0, &parameters);
    }
    // A full blob is the magic, the parameters, then the numbers; a plain one has the magic and
    // the key length in front, 8 bytes in all.
    ULONG header = full ? sizeof(ULONG) + parameters : sizeof(BCRYPT_ECCKEY_BLOB);
    // In a full blob d is as wide as the order n, in a plain one as wide as a coordinate. A plain
    // private blob of a 32-byte key takes 8 + 64 + 32 = 104 bytes.
    ULONG scalar = full ? order : length;
    ULONG size = header + 2 * length + (isPrivate ? scalar : 0);
    *Needed = size;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (Capacity < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlZeroMemory(Output, size);
    if (full) {
        EccWriteParameters(ecc->Curve, Output + sizeof(ULONG), parameters, &parameters);
    } else {
        RtlCopyMemory(Output + sizeof(ULONG), &length, sizeof(length));
    }
    EccPutField(Output + header, length, &ecc->X);
    EccPutField(Output + header + length, length, &ecc->Y);
    if (isPrivate) {
        EccPutField(Output + header + 2 * length, scalar, &ecc->D);
    }
    // The named families have one magic per direction, the same for plain and full blobs, so the
    // blob type and not the magic tells those two apart.
    ULONG magic = isPrivate ? *Family->PrivateMagics : *Family->PublicMagics;
    RtlCopyMemory(Output, &magic, sizeof(magic));
    return STATUS_SUCCESS;
}

NTSTATUS EccExportKey(const PYM_ECC_FAMILY* Family, PPYM_KEY_OBJECT Key, LPCWSTR BlobType, PUCHAR Output,
    ULONG Capacity, PULONG Needed, ULONG Flags)
{
    if (Key == NULL || BlobType == NULL || Needed == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EccIsKeyOfFamily(Family, Key)) {
        return STATUS_INVALID_HANDLE;
    }
    const PYM_ECC_KEY_PART* ecc = &EccKey(Key)->Ecc;
    // A key without both coordinates has nothing to export. The private scalar is checked later,
    // by the exporter, once the blob type is known.
    if (ecc->X.Buffer == NULL || ecc->Y.Buffer == NULL || Capacity > PYM_ECC_MAX_BUFFER) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both exporters share one signature so that the family's Named flag can pick between them
    // here.
    return (Family->Named ? ExportNamedBlob : ExportFixedBlob)(ecc, BlobType, Output, Capacity, Needed, Family);
}

// The blob type of the selector, under the property size rules.
static NTSTATUS GetBlobType(_In_ ULONG Selector, _In_ LPCWSTR PublicType, _In_ LPCWSTR PrivateType,
    _Out_writes_bytes_opt_(BufferBytes) PWSTR Buffer, _In_ ULONG BufferBytes, _Out_opt_ PULONG ResultLength)
{
    LPCWSTR type;
    if (Selector == PYM_PUBLIC_BLOB_SELECTOR) {
        type = PublicType;
    } else if (Selector == PYM_PRIVATE_BLOB_SELECTOR) {
        type = PrivateType;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    // Counts the terminator and is in bytes: "ECCPUBLICBLOB" has 13 characters, so (13 + 1) * 2 =
    // 28.
    ULONG size = (ULONG)(wcslen(type) + 1) * sizeof(WCHAR);
    if (ResultLength != NULL) {
        *ResultLength = size;
    }
    if (Buffer == NULL) {
        return STATUS_SUCCESS;
    }
    if (BufferBytes < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Buffer, type, size);
    return STATUS_SUCCESS;
}

// A named family's keys travel in full blobs, the others' in plain ones.
NTSTATUS EccGetKeyBlobType(const PYM_ECC_FAMILY* Family, PVOID Object, ULONG Selector, PWSTR Buffer,
    ULONG BufferBytes, PULONG ResultLength)
{
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Either kind of object will do, because the answer depends only on the family and the
    // selector.
    if (!EccIsKeyOfFamily(Family, Object) && !EccIsAlgorithmOfFamily(Family, Object)) {
        return STATUS_INVALID_HANDLE;
    }
    return Family->Named ? GetBlobType(Selector, BCRYPT_ECCFULLPUBLIC_BLOB, BCRYPT_ECCFULLPRIVATE_BLOB, Buffer,
                               BufferBytes, ResultLength)
                         : GetBlobType(Selector, BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECCPRIVATE_BLOB, Buffer, BufferBytes,
                               ResultLength);
}

NTSTATUS EccCopyProperty(const VOID* Value, ULONG Size, PUCHAR Output, ULONG Capacity, PULONG Needed)
{
    *Needed = Size;
    // Needed is already set at this point, so a size query and a caller with too small a buffer
    // both learn the size to allocate.
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (Capacity < Size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Output, Value, Size);
    return STATUS_SUCCESS;
}

NTSTATUS EccNameProperty(const PYM_OBJECT_HEADER* Object, PUCHAR Output, ULONG Capacity, PULONG Needed)
{
    // The size is in bytes with the terminator, so the name "ECDH" takes (4 + 1) * 2 = 10.
    return EccCopyProperty(Object->AlgorithmName, (ULONG)(wcslen(Object->AlgorithmName) + 1) * sizeof(WCHAR), Output,
        Capacity, Needed);
}

NTSTATUS EccAlgorithmProperty(const PYM_OBJECT_HEADER* Algorithm, LPCWSTR Property, const LPCWSTR* Names,
    const ULONG* KeyLengths, PUCHAR Output, ULONG Capacity, PULONG Needed)
{
    if (wcscmp(Property, BCRYPT_ALGORITHM_NAME) == 0) {
        return EccNameProperty(Algorithm, Output, Capacity, Needed);
    }
    if (wcscmp(Property, BCRYPT_KEY_LENGTHS) != 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    *Needed = sizeof(BCRYPT_KEY_LENGTHS_STRUCT);
    // Names and KeyLengths are parallel arrays: the row whose name matches the object's supplies
    // the length. A name found in no row ends in STATUS_INVALID_PARAMETER, even for a size query.
    for (ULONG i = 0; i < PYM_ECC_FIXED_CURVES; i++) {
        if (wcscmp(Algorithm->AlgorithmName, Names[i]) == 0) {
            // Minimum and maximum are equal and the increment is 0, which states exactly one
            // permitted length.
            BCRYPT_KEY_LENGTHS_STRUCT lengths = {KeyLengths[i], KeyLengths[i], 0};
            return EccCopyProperty(&lengths, sizeof(lengths), Output, Capacity, Needed);
        }
    }
    return STATUS_INVALID_PARAMETER;
}
