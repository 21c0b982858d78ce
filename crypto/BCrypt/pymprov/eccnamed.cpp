// The named-curve families' common part: the curve an algorithm object names, keys bound to
// table curves, and the import of CNG's plain and full ECC key blobs.
#include "eccnamed.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"
#include "eccblob.h"
#include "eccsecret.h"
#include "requests.h"

#define NAME_CHARS (PYM_ECC_CURVE_NAME_BYTES / sizeof(WCHAR))

// A blob of either kind, as import reads it: where X, Y and d lie and how long they are.
typedef struct _NAMED_BLOB_LAYOUT {
    ULONG64 Size;
    ULONG64 PointOffset;
    ULONG CoordinateLength;
    ULONG ScalarLength;
    ULONG CofactorLength; // a full blob's
    ULONG SeedLength;
} NAMED_BLOB_LAYOUT;

// An algorithm object and a key of the family.
static BOOLEAN OfFamily(_In_ const PYM_ECC_FAMILY* Family, _In_ PVOID Algorithm, _In_ PVOID Key)
{
    return EccIsAlgorithmOfFamily(Family, Algorithm) && EccIsKeyOfFamily(Family, Key);
}

static PPYM_ECC_NAMED_ALG_OBJECT NamedAlgorithm(_In_ PVOID Algorithm)
{
    return (PPYM_ECC_NAMED_ALG_OBJECT)Algorithm;
}

// The curve name as it stands, read within its field: a name replaced meanwhile can at worst
// name no curve.
static VOID ReadCurveName(_In_ const PYM_ECC_NAMED_ALG_OBJECT* Algorithm, _Out_writes_(NAME_CHARS) PWSTR Name)
{
    RtlCopyMemory(Name, Algorithm->CurveName, NAME_CHARS * sizeof(WCHAR));
    Name[NAME_CHARS - 1] = u'\0';
}

static PPYM_ECC_KEY_OBJECT EccKey(_In_ PVOID Key)
{
    return (PPYM_ECC_KEY_OBJECT)Key;
}

PPYM_ALG_OBJECT EccNamedCreateAlgorithmObject(const PYM_ECC_FAMILY* Family, ULONG OpenFlags)
{
    POOL_TYPE pool = (OpenFlags & BCRYPT_PROV_DISPATCH) != 0 ? NonPagedPoolNx : PagedPool;
    PPYM_ECC_NAMED_ALG_OBJECT algorithm = (PPYM_ECC_NAMED_ALG_OBJECT)PoolAllocateZeroed(sizeof(*algorithm), pool);
    if (algorithm != NULL) {
        algorithm->Algorithm.Header.Magic = Family->AlgorithmMagic;
    }
    return (PPYM_ALG_OBJECT)algorithm;
}

// The name is not examined; an algorithm opened for dispatch level is served by software only.
NTSTATUS EccNamedOpenAlgorithm(const PYM_ECC_FAMILY* Family, PPYM_ALG_OBJECT Algorithm, ULONG Flags)
{
    if (Algorithm == NULL || (Flags != 0 && (Flags & BCRYPT_PROV_DISPATCH) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EccIsAlgorithmOfFamily(Family, Algorithm)) {
        return STATUS_INVALID_HANDLE;
    }
    Algorithm->Header.SoftwareOnly = Flags & BCRYPT_PROV_DISPATCH;
    Algorithm->Header.NoAccelerator = Flags & BCRYPT_PROV_DISPATCH;
    return STATUS_SUCCESS;
}

static VOID FreeKeyMaterial(_Inout_ PPYM_ECC_KEY_OBJECT Key)
{
    EccFreePublicKey(Key);
    EccFreePrivateKey(Key);
}

NTSTATUS EccNamedGenerateKeyPair(const PYM_ECC_FAMILY* Family, PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key,
    ULONG Flags)
{
    if (Algorithm == NULL || Key == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!OfFamily(Family, Algorithm, Key)) {
        return STATUS_INVALID_HANDLE;
    }
    WCHAR name[NAME_CHARS];
    ReadCurveName(NamedAlgorithm(Algorithm), name);
    return name[0] != u'\0' ? EccSetCurveByName(name, EccKey(Key)) : STATUS_SUCCESS;
}

NTSTATUS EccNamedFinalizeKeyPair(const PYM_ECC_FAMILY* Family, PPYM_KEY_OBJECT Key, ULONG Flags)
{
    PAGED_CODE();
    if (Key == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EccIsKeyOfFamily(Family, Key)) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_ECC_KEY_OBJECT key = EccKey(Key);
    if (key->Ecc.Curve == NULL) {
        return EccSelectCurveByKeyLength(key) == ACCEL_STATUS_SUCCESS ? STATUS_NOT_SUPPORTED
                                                                      : STATUS_INVALID_PARAMETER;
    }
    if (!Family->Curve25519KeyPairs && EccIsCurve25519(key->Ecc.Curve)) {
        return STATUS_NOT_SUPPORTED;
    }
    return EccDrawKeyPair(key, Family->Derive);
}

// The layout the blob's header declares, its sums without wrap-around; FALSE for a type that
// is none of the four, a plain blob shorter than its header and a full one whose length is not
// the sum of its fields.
static BOOLEAN ReadLayout(_In_ LPCWSTR BlobType, _In_reads_bytes_(BlobLength) const UCHAR* Blob,
    _In_ ULONG BlobLength, _Out_ NAMED_BLOB_LAYOUT* Layout, _Out_ PBOOLEAN Full, _Out_ PBOOLEAN Private)
{
    *Private = wcscmp(BlobType, BCRYPT_ECCPRIVATE_BLOB) == 0 || wcscmp(BlobType, BCRYPT_ECCFULLPRIVATE_BLOB) == 0;
    *Full = wcscmp(BlobType, BCRYPT_ECCFULLPUBLIC_BLOB) == 0 || wcscmp(BlobType, BCRYPT_ECCFULLPRIVATE_BLOB) == 0;
    if (!*Full && !*Private && wcscmp(BlobType, BCRYPT_ECCPUBLIC_BLOB) != 0) {
        return FALSE;
    }
    if (*Full) {
        BCRYPT_ECCFULLKEY_BLOB header;
        if (BlobLength < sizeof(header)) {
            return FALSE;
        }
        RtlCopyMemory(&header, Blob, sizeof(header));
        ULONG64 field = header.cbFieldLength, order = header.cbSubgroupOrder;
        Layout->PointOffset = sizeof(header) + 5 * field + order + header.cbCofactor + header.cbSeed;
        Layout->Size = Layout->PointOffset + 2 * field + (*Private ? order : 0);
        Layout->CoordinateLength = header.cbFieldLength;
        Layout->ScalarLength = header.cbSubgroupOrder;
        Layout->CofactorLength = header.cbCofactor;
        Layout->SeedLength = header.cbSeed;
        return Layout->Size == BlobLength;
    }
    BCRYPT_ECCKEY_BLOB header;
    if (BlobLength < sizeof(header)) {
        return FALSE;
    }
    RtlCopyMemory(&header, Blob, sizeof(header));
    Layout->PointOffset = sizeof(header);
    Layout->Size = sizeof(header) + (*Private ? 3ULL : 2ULL) * header.cbKey;
    Layout->CoordinateLength = header.cbKey;
    Layout->ScalarLength = header.cbKey;
    return Layout->Size <= BlobLength;
}

// The curve of the blob: its own numbers, or the algorithm object's name for a plain blob,
// whose cbKey must then be the curve's key length. A full blob carries the curve's parameters
// as they are: its cofactor at the curve's length and no seed, which no table curve keeps; a key
// taken from any other would export other bytes than it was given.
static NTSTATUS BindImportedKey(_In_ PPYM_ECC_NAMED_ALG_OBJECT Algorithm, _In_ const UCHAR* Blob, _In_ BOOLEAN Full,
    _In_ const NAMED_BLOB_LAYOUT* Layout, _Inout_ PPYM_ECC_KEY_OBJECT Key)
{
    NTSTATUS status;
    if (Full) {
        status = EccSetCurveFromFullBlob((const BCRYPT_ECCFULLKEY_BLOB*)Blob, Key);
        if (NT_SUCCESS(status) &&
            (Layout->CofactorLength != Key->Ecc.Curve->Cofactor.Length || Layout->SeedLength != 0)) {
            status = STATUS_INVALID_PARAMETER;
        }
        return status;
    }
    WCHAR name[NAME_CHARS];
    ReadCurveName(Algorithm, name);
    status = EccSetCurveByName(name, Key);
    if (NT_SUCCESS(status) && Layout->CoordinateLength != Key->Ecc.Curve->KeyLength) {
        status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

static NTSTATUS LoadImportedKey(_In_ const PYM_ECC_FAMILY* Family, _In_ const UCHAR* Blob,
    _In_ const NAMED_BLOB_LAYOUT* Layout, _In_ BOOLEAN Private, _Inout_ PPYM_ECC_KEY_OBJECT Key)
{
    ULONG length = Layout->CoordinateLength;
    const UCHAR* point = Blob + Layout->PointOffset;
    Key->Ecc.KeyLength = length;
    Key->Ecc.FieldType = Key->Ecc.Curve->FieldType;
    if (!EccTakeCopy(&Key->Ecc.X, point, length) || !EccTakeCopy(&Key->Ecc.Y, point + length, length) ||
        (Private && !EccTakeCopy(&Key->Ecc.D, point + 2 * length, Layout->ScalarLength))) {
        return STATUS_NO_MEMORY;
    }
    return EccCheckImportedKey(Family, Key, Private);
}

NTSTATUS EccNamedImportKeyPair(const PYM_ECC_FAMILY* Family, PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType,
    PPYM_KEY_OBJECT Key, const UCHAR* Blob, ULONG BlobLength)
{
    PAGED_CODE();
    if (Algorithm == NULL || BlobType == NULL || Key == NULL || Blob == NULL || BlobLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!OfFamily(Family, Algorithm, Key)) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_ECC_NAMED_ALG_OBJECT algorithm = NamedAlgorithm(Algorithm);
    BOOLEAN plain = wcscmp(BlobType, BCRYPT_ECCPUBLIC_BLOB) == 0 || wcscmp(BlobType, BCRYPT_ECCPRIVATE_BLOB) == 0;
    if (plain && algorithm->CurveNameSet == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NAMED_BLOB_LAYOUT layout = {};
    BOOLEAN full, isPrivate;
    if (!ReadLayout(BlobType, Blob, BlobLength, &layout, &full, &isPrivate)) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_ECC_KEY_OBJECT key = EccKey(Key);
    NTSTATUS status = BindImportedKey(algorithm, Blob, full, &layout, key);
    if (NT_SUCCESS(status)) {
        status = LoadImportedKey(Family, Blob, &layout, isPrivate, key);
    }
    if (!NT_SUCCESS(status)) {
        FreeKeyMaterial(key);
        key->Ecc.Curve = NULL;
    }
    return status;
}

// A family with secrets answers "HylSecretData" first, for its secrets only.
NTSTATUS EccNamedGetProperty(const PYM_ECC_FAMILY* Family, PVOID Object, LPCWSTR Property, PUCHAR Output,
    ULONG Capacity, PULONG Needed, ULONG Flags)
{
    if (Object == NULL || Property == NULL || Property[0] == u'\0' || Needed == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Family->Secrets && wcscmp(Property, PYM_SECRET_DATA_PROPERTY) == 0) {
        return EccSecretDataProperty(Object, Family->KeyMagic, Output, Capacity, Needed);
    }
    BOOLEAN isAlgorithm = EccIsAlgorithmOfFamily(Family, Object);
    if (!isAlgorithm && !EccIsKeyOfFamily(Family, Object)) {
        return STATUS_INVALID_HANDLE;
    }
    if (wcscmp(Property, BCRYPT_ECC_PARAMETERS) != 0) {
        return STATUS_NOT_IMPLEMENTED;
    }
    if (!isAlgorithm) {
        const PYM_ECC_CURVE* curve = EccKey(Object)->Ecc.Curve;
        return curve != NULL ? EccWriteParameters(curve, Output, Capacity, Needed) : STATUS_INVALID_PARAMETER;
    }
    WCHAR name[NAME_CHARS];
    ReadCurveName(NamedAlgorithm(Object), name);
    return name[0] != u'\0' ? EccWriteParametersByName(name, Output, Capacity, Needed) : STATUS_INVALID_PARAMETER;
}

// "ECCCurveName": a wide name whose terminator lies within the count, naming a table curve.
static NTSTATUS SetCurveName(_Inout_ PVOID Object, _In_ BOOLEAN IsAlgorithm, _In_reads_bytes_(Count) const UCHAR* Value,
    _In_ ULONG Count)
{
    ULONG characters = Count / sizeof(WCHAR);
    ULONG length = 0;
    while (length < characters && (Value[2 * length] | Value[2 * length + 1]) != 0) {
        length++;
    }
    if (length == characters) {
        return STATUS_INVALID_PARAMETER;
    }
    if (length >= NAME_CHARS) {
        return STATUS_NOT_SUPPORTED; // longer than any table name
    }
    WCHAR name[NAME_CHARS] = {};
    RtlCopyMemory(name, Value, length * sizeof(WCHAR));
    if (!EccIsCurveNameSupported(name, (length + 1) * sizeof(WCHAR))) {
        return STATUS_NOT_SUPPORTED;
    }
    if (!IsAlgorithm) {
        PPYM_ECC_KEY_OBJECT key = EccKey(Object);
        return key->Ecc.Curve != NULL ? STATUS_INVALID_PARAMETER : EccSetCurveByName(name, key);
    }
    PPYM_ECC_NAMED_ALG_OBJECT algorithm = NamedAlgorithm(Object);
    RtlCopyMemory(algorithm->CurveName, name, sizeof(name));
    algorithm->CurveNameSet = 1;
    return STATUS_SUCCESS;
}

// "ECCParameters": a parameter header and the numbers matched, p, a, b, Gx, Gy and n.
static NTSTATUS SetCurveParameters(_Inout_ PVOID Object, _In_ BOOLEAN IsAlgorithm,
    _In_reads_bytes_(Count) const UCHAR* Value, _In_ ULONG Count)
{
    BCRYPT_ECC_PARAMETER_HEADER header;
    if (Count < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Value, sizeof(header));
    if (Count < sizeof(header) + 5ULL * header.cbFieldLength + header.cbSubgroupOrder) {
        return STATUS_INVALID_PARAMETER;
    }
    const BCRYPT_ECC_PARAMETER_HEADER* parameters = (const BCRYPT_ECC_PARAMETER_HEADER*)Value;
    if (!IsAlgorithm) {
        PPYM_ECC_KEY_OBJECT key = EccKey(Object);
        return key->Ecc.Curve != NULL ? STATUS_INVALID_PARAMETER : EccSetCurveFromParameters(parameters, key);
    }
    WCHAR name[NAME_CHARS] = {};
    NTSTATUS status = EccCurveNameFromParameters(parameters, name, sizeof(name));
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(NamedAlgorithm(Object)->CurveName, name, sizeof(name));
    }
    return status;
}

NTSTATUS EccNamedSetProperty(const PYM_ECC_FAMILY* Family, PVOID Object, LPCWSTR Property, const UCHAR* Value,
    ULONG Count, ULONG Flags)
{
    if (Object == NULL || Property == NULL || Value == NULL || Count == 0 || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isAlgorithm = EccIsAlgorithmOfFamily(Family, Object);
    if (!isAlgorithm && !EccIsKeyOfFamily(Family, Object)) {
        return STATUS_INVALID_HANDLE;
    }
    if (wcscmp(Property, BCRYPT_ECC_CURVE_NAME) == 0) {
        return SetCurveName(Object, isAlgorithm, Value, Count);
    }
    if (wcscmp(Property, BCRYPT_ECC_PARAMETERS) == 0) {
        return SetCurveParameters(Object, isAlgorithm, Value, Count);
    }
    return STATUS_NOT_IMPLEMENTED;
}
