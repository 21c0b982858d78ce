// CNG's ECC key blobs, blob-type names and property copies of the fixed-curve families.
#include "eccblob.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"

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
    Key->Ecc.FieldType = 1;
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
    Key->Ecc.D = PYM_FLAT_BUFFER{Key->Ecc.KeyLength, ScratchAllocate()};
    if (Key->Ecc.D.Buffer == NULL) {
        Key->Ecc.D = PYM_FLAT_BUFFER{0, NULL};
        return STATUS_NO_MEMORY;
    }
    PYM_FLAT_BUFFER n = {Key->Ecc.Curve->N.Length, (PUCHAR)Key->Ecc.Curve->N.Bytes};
    if (RandomBelow(&Key->Ecc.D, &n) != 1) {
        EccFreePrivateKey(Key);
        return STATUS_NOT_SUPPORTED;
    }
    INT result = Derive(Key);
    if (result != ACCEL_STATUS_SUCCESS) {
        EccFreePublicKey(Key);
        EccFreePrivateKey(Key);
    }
    return AcceleratorStatusToNtStatus(result);
}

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
    ULONG take = Number->Length < Length ? Number->Length : Length;
    RtlCopyMemory(Field + Length - take, Number->Buffer + Number->Length - take, take);
}

NTSTATUS EccExportBlob(const PYM_ECC_KEY_PART* Ecc, LPCWSTR BlobType, PUCHAR Output, ULONG Capacity, PULONG Needed,
    const ULONG* PublicMagics, const ULONG* PrivateMagics)
{
    if (Ecc->X.Buffer == NULL || Ecc->Y.Buffer == NULL || Capacity > PYM_ECC_MAX_BUFFER) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG length = Ecc->KeyLength;
    if (length * 8 < 256 || length * 8 > 528) {
        return STATUS_NOT_SUPPORTED;
    }
    BOOLEAN isPrivate = wcscmp(BlobType, BCRYPT_ECCPRIVATE_BLOB) == 0;
    if ((!isPrivate && wcscmp(BlobType, BCRYPT_ECCPUBLIC_BLOB) != 0) || (isPrivate && Ecc->D.Buffer == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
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
    RtlZeroMemory(Output, size);
    BCRYPT_ECCKEY_BLOB header = {isPrivate ? PrivateMagics[row] : PublicMagics[row], length};
    RtlCopyMemory(Output, &header, sizeof(header));
    PUCHAR fields = Output + sizeof(header);
    EccPutField(fields, length, &Ecc->X);
    EccPutField(fields + length, length, &Ecc->Y);
    if (isPrivate) {
        EccPutField(fields + 2 * length, length, &Ecc->D);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EccGetBlobType(ULONG Selector, LPCWSTR PublicType, LPCWSTR PrivateType, PWSTR Buffer, ULONG BufferBytes,
    PULONG ResultLength)
{
    LPCWSTR type;
    if (Selector == PYM_PUBLIC_BLOB_SELECTOR) {
        type = PublicType;
    } else if (Selector == PYM_PRIVATE_BLOB_SELECTOR) {
        type = PrivateType;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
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

NTSTATUS EccCopyProperty(const VOID* Value, ULONG Size, PUCHAR Output, ULONG Capacity, PULONG Needed)
{
    *Needed = Size;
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
    for (ULONG i = 0; i < PYM_ECC_FIXED_CURVES; i++) {
        if (wcscmp(Algorithm->AlgorithmName, Names[i]) == 0) {
            BCRYPT_KEY_LENGTHS_STRUCT lengths = {KeyLengths[i], KeyLengths[i], 0};
            return EccCopyProperty(&lengths, sizeof(lengths), Output, Capacity, Needed);
        }
    }
    return STATUS_INVALID_PARAMETER;
}
