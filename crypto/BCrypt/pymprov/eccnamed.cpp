// The named-curve families' common part: the curve an algorithm object names, keys bound to
// table curves, and CNG's plain and full ECC key blobs.
#include "eccnamed.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"
#include "eccblob.h"
#include "eccsecret.h"
#include "ecdhcurve.h"
#include "ecdsacurve.h"
#include "requests.h"

#define NAME_CHARS (PYM_ECC_CURVE_NAME_BYTES / sizeof(WCHAR))

// What tells the two families apart.
typedef struct _NAMED_FAMILY {
    ULONG AlgorithmMagic;
    ULONG KeyMagic; // an ECDH secret carries it too, and its kind
    ULONG PublicMagic; // written on export, plain and full blobs alike
    ULONG PrivateMagic;
    BOOLEAN Secrets;
    BOOLEAN CheckKeysOnImport; // else a caller's key is checked where it is used
    BOOLEAN Curve25519KeyPairs; // else a curve25519 key is refused its key pair
    INT (*Derive)(PPYM_ECC_KEY_OBJECT Key);
} NAMED_FAMILY;

static const NAMED_FAMILY NamedFamilies[] = {
    {ECDH_CURVE_ALG_MAGIC, ECDH_CURVE_KEY_MAGIC, BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC,
        TRUE, FALSE, TRUE, EccDerivePublicKey},
    {ECDSA_CURVE_ALG_MAGIC, ECDSA_CURVE_KEY_MAGIC, BCRYPT_ECDSA_PUBLIC_GENERIC_MAGIC,
        BCRYPT_ECDSA_PRIVATE_GENERIC_MAGIC, FALSE, TRUE, FALSE, EccDerivePublicKeyForEcdsa},
};

static const NAMED_FAMILY* AlgorithmFamily(_In_opt_ PVOID Object)
{
    for (const NAMED_FAMILY& family : NamedFamilies) {
        if (Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == family.AlgorithmMagic) {
            return &family;
        }
    }
    return NULL;
}

// Of a key, not of a secret.
static const NAMED_FAMILY* KeyFamily(_In_opt_ PVOID Object)
{
    for (const NAMED_FAMILY& family : NamedFamilies) {
        if (EccIsKeyOf(Object, family.KeyMagic)) {
            return &family;
        }
    }
    return NULL;
}

// A blob of either kind, as import reads it: where X, Y and d lie and how long they are.
typedef struct _NAMED_BLOB_LAYOUT {
    ULONG64 Size;
    ULONG64 PointOffset;
    ULONG CoordinateLength;
    ULONG ScalarLength;
} NAMED_BLOB_LAYOUT;

// An algorithm object and a key of one named family.
static BOOLEAN SameFamily(_In_ PVOID Algorithm, _In_ PVOID Key)
{
    const NAMED_FAMILY* family = AlgorithmFamily(Algorithm);
    return family != NULL && family == KeyFamily(Key);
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

PPYM_ALG_OBJECT EccNamedCreateAlgorithmObject(ULONG AlgorithmMagic, ULONG OpenFlags)
{
    POOL_TYPE pool = (OpenFlags & BCRYPT_PROV_DISPATCH) != 0 ? NonPagedPoolNx : PagedPool;
    PPYM_ECC_NAMED_ALG_OBJECT algorithm = (PPYM_ECC_NAMED_ALG_OBJECT)PoolAllocateZeroed(sizeof(*algorithm), pool);
    if (algorithm != NULL) {
        algorithm->Algorithm.Header.Magic = AlgorithmMagic;
    }
    return (PPYM_ALG_OBJECT)algorithm;
}

// The name is not examined; an algorithm opened for dispatch level is served by software only.
NTSTATUS EccNamedOpenAlgorithm(PPYM_ALG_OBJECT Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    if (Algorithm == NULL || (Flags != 0 && (Flags & BCRYPT_PROV_DISPATCH) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (AlgorithmFamily(Algorithm) == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    Algorithm->Header.SoftwareOnly = Flags & BCRYPT_PROV_DISPATCH;
    Algorithm->Header.NoAccelerator = Flags & BCRYPT_PROV_DISPATCH;
    return STATUS_SUCCESS;
}

NTSTATUS EccNamedCloseAlgorithm(PPYM_ALG_OBJECT Algorithm, ULONG Flags)
{
    return STATUS_SUCCESS;
}

PPYM_KEY_OBJECT EccNamedCreateKeyObject(PPYM_ALG_OBJECT Algorithm, ULONG KeyBits)
{
    const NAMED_FAMILY* family = AlgorithmFamily(Algorithm);
    if (family == NULL) {
        return NULL;
    }
    PPYM_ECC_KEY_OBJECT key = (PPYM_ECC_KEY_OBJECT)PoolAllocateZeroed(sizeof(PYM_ECC_KEY_OBJECT), NonPagedPoolNx);
    if (key != NULL) {
        key->Key.Header.Magic = family->KeyMagic;
        key->Key.Header.SoftwareOnly = Algorithm->Header.SoftwareOnly;
        key->Key.Header.NoAccelerator = Algorithm->Header.NoAccelerator;
        key->Ecc.KeyLength = (KeyBits + 7) / 8;
    }
    return (PPYM_KEY_OBJECT)key;
}

static VOID FreeKeyMaterial(_Inout_ PPYM_ECC_KEY_OBJECT Key)
{
    EccFreePublicKey(Key);
    EccFreePrivateKey(Key);
}

NTSTATUS EccNamedDestroyKey(PPYM_KEY_OBJECT Key)
{
    if (Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeyFamily(Key) == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    FreeKeyMaterial(EccKey(Key));
    return STATUS_SUCCESS;
}

NTSTATUS EccNamedGetKeyBlobType(PVOID Object, ULONG Selector, PWSTR Buffer, ULONG BufferBytes, PULONG ResultLength)
{
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeyFamily(Object) == NULL && AlgorithmFamily(Object) == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    return EccGetBlobType(Selector, BCRYPT_ECCFULLPUBLIC_BLOB, BCRYPT_ECCFULLPRIVATE_BLOB, Buffer, BufferBytes,
        ResultLength);
}

NTSTATUS EccNamedGenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG KeyBits, ULONG Flags)
{
    if (Algorithm == NULL || Key == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!SameFamily(Algorithm, Key)) {
        return STATUS_INVALID_HANDLE;
    }
    WCHAR name[NAME_CHARS];
    ReadCurveName(NamedAlgorithm(Algorithm), name);
    return name[0] != u'\0' ? EccSetCurveByName(name, EccKey(Key)) : STATUS_SUCCESS;
}

NTSTATUS EccNamedFinalizeKeyPair(PPYM_KEY_OBJECT Key, ULONG Flags)
{
    PAGED_CODE();
    if (Key == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const NAMED_FAMILY* family = KeyFamily(Key);
    if (family == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_ECC_KEY_OBJECT key = EccKey(Key);
    if (key->Ecc.Curve == NULL) {
        return EccSelectCurveByKeyLength(key) == ACCEL_STATUS_SUCCESS ? STATUS_NOT_SUPPORTED
                                                                      : STATUS_INVALID_PARAMETER;
    }
    if (!family->Curve25519KeyPairs && EccIsCurve25519(key->Ecc.Curve)) {
        return STATUS_NOT_SUPPORTED;
    }
    return EccDrawKeyPair(key, family->Derive);
}

// The layout the blob's header declares, its sums without wrap-around; FALSE for a type that
// is none of the four or a blob shorter than its header.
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
    } else {
        BCRYPT_ECCKEY_BLOB header;
        if (BlobLength < sizeof(header)) {
            return FALSE;
        }
        RtlCopyMemory(&header, Blob, sizeof(header));
        Layout->PointOffset = sizeof(header);
        Layout->Size = sizeof(header) + (*Private ? 3ULL : 2ULL) * header.cbKey;
        Layout->CoordinateLength = header.cbKey;
        Layout->ScalarLength = header.cbKey;
    }
    return Layout->Size <= BlobLength;
}

// The curve of the blob: its own numbers, or the algorithm object's name for a plain blob,
// whose cbKey must then be the curve's key length.
static NTSTATUS BindImportedKey(_In_ PPYM_ECC_NAMED_ALG_OBJECT Algorithm, _In_ const UCHAR* Blob, _In_ BOOLEAN Full,
    _In_ const NAMED_BLOB_LAYOUT* Layout, _Inout_ PPYM_ECC_KEY_OBJECT Key)
{
    if (Full) {
        return EccSetCurveFromFullBlob((const BCRYPT_ECCFULLKEY_BLOB*)Blob, Key);
    }
    WCHAR name[NAME_CHARS];
    ReadCurveName(Algorithm, name);
    NTSTATUS status = EccSetCurveByName(name, Key);
    if (NT_SUCCESS(status) && Layout->CoordinateLength != Key->Ecc.Curve->KeyLength) {
        status = STATUS_INVALID_PARAMETER;
    }
    return status;
}

static NTSTATUS LoadImportedKey(_In_ const NAMED_FAMILY* Family, _In_ const UCHAR* Blob,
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
    if (!Family->CheckKeysOnImport) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = Private ? EccCheckPrivateKey(Key) : STATUS_SUCCESS;
    return NT_SUCCESS(status) ? EccCheckPublicKey(Key) : status;
}

NTSTATUS EccNamedImportKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key, PUCHAR Blob,
    ULONG BlobLength, ULONG Flags)
{
    PAGED_CODE();
    if (Algorithm == NULL || BlobType == NULL || Key == NULL || Blob == NULL || BlobLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!SameFamily(Algorithm, Key)) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_ECC_NAMED_ALG_OBJECT algorithm = NamedAlgorithm(Algorithm);
    BOOLEAN plain = wcscmp(BlobType, BCRYPT_ECCPUBLIC_BLOB) == 0 || wcscmp(BlobType, BCRYPT_ECCPRIVATE_BLOB) == 0;
    if (plain && algorithm->CurveNameSet == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    NAMED_BLOB_LAYOUT layout;
    BOOLEAN full, isPrivate;
    if (!ReadLayout(BlobType, Blob, BlobLength, &layout, &full, &isPrivate)) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_ECC_KEY_OBJECT key = EccKey(Key);
    NTSTATUS status = BindImportedKey(algorithm, Blob, full, &layout, key);
    if (NT_SUCCESS(status)) {
        status = LoadImportedKey(KeyFamily(Key), Blob, &layout, isPrivate, key);
    }
    if (!NT_SUCCESS(status)) {
        FreeKeyMaterial(key);
        key->Ecc.Curve = NULL;
    }
    return status;
}

NTSTATUS EccNamedExportKey(PPYM_KEY_OBJECT Key, PPYM_KEY_OBJECT ExportKey, LPCWSTR BlobType, PUCHAR Output,
    ULONG Capacity, PULONG Needed, ULONG Flags)
{
    if (Key == NULL || BlobType == NULL || Needed == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    const NAMED_FAMILY* family = KeyFamily(Key);
    if (family == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    const PYM_ECC_KEY_PART* ecc = &EccKey(Key)->Ecc;
    if (ecc->X.Buffer == NULL || ecc->Y.Buffer == NULL || ecc->Curve == NULL || Capacity > PYM_ECC_MAX_BUFFER) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isPrivate = wcscmp(BlobType, BCRYPT_ECCPRIVATE_BLOB) == 0 || wcscmp(BlobType, BCRYPT_ECCFULLPRIVATE_BLOB) == 0;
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
        EccWriteParameters(ecc->Curve, NULL, 0, &parameters);
    }
    ULONG header = full ? sizeof(ULONG) + parameters : sizeof(BCRYPT_ECCKEY_BLOB);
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
    ULONG magic = isPrivate ? family->PrivateMagic : family->PublicMagic;
    RtlCopyMemory(Output, &magic, sizeof(magic));
    return STATUS_SUCCESS;
}

// "HylSecretData" is answered first: the secret of an ECDH secret, and STATUS_INVALID_HANDLE for
// any other object of that family.
NTSTATUS EccNamedGetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG Capacity, PULONG Needed, ULONG Flags)
{
    if (Object == NULL || Property == NULL || Property[0] == u'\0' || Needed == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    for (const NAMED_FAMILY& family : NamedFamilies) {
        ULONG magic = ((PPYM_OBJECT_HEADER)Object)->Magic;
        if (family.Secrets && (magic == family.AlgorithmMagic || magic == family.KeyMagic) &&
            wcscmp(Property, PYM_SECRET_DATA_PROPERTY) == 0) {
            return EccSecretDataProperty(Object, family.KeyMagic, Output, Capacity, Needed);
        }
    }
    BOOLEAN isAlgorithm = AlgorithmFamily(Object) != NULL;
    if (!isAlgorithm && KeyFamily(Object) == NULL) {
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

NTSTATUS EccNamedSetProperty(PVOID Object, LPCWSTR Property, PUCHAR Value, ULONG Count, ULONG Flags)
{
    if (Object == NULL || Property == NULL || Value == NULL || Count == 0 || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isAlgorithm = AlgorithmFamily(Object) != NULL;
    if (!isAlgorithm && KeyFamily(Object) == NULL) {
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
