// Fronts of the object lifecycle: fail-over primitives, algorithm open and close, properties,
// key generation, finalization, import, export and destruction.
#include "fronts.h"

#include "swprov.h"

#include <wincrt.h>

#include <pymtrace.h>

DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x3c1f6b2e, 0x58d4, 0x4a7e, 0x9b, 0x61, 0x0e, 0x2d, 0x7f, 0x44, 0xa9, 0x13);

// Trace messages of this file.
#define TRACE_NO_SOFTWARE_ALGORITHM 1 // name, open flags
#define TRACE_TWIN_DESTROY_FAILED 2   // status
#define TRACE_SOFTWARE_CLOSE_FAILED 3 // name, status
#define TRACE_KEY_DESTROY_FAILED 4    // status

#define PYM_BLOB_TYPE_BYTES 64

static PPYM_OBJECT_HEADER Head(_In_ PVOID Object)
{
    return (PPYM_OBJECT_HEADER)Object;
}

static BOOLEAN OwnsSoftwareHandle(_In_ LPCWSTR Name)
{
    return wcscmp(Name, BCRYPT_ECDH_ALGORITHM) == 0 || wcscmp(Name, BCRYPT_ECDSA_ALGORITHM) == 0;
}

// The key lives on the accelerator only: its private blob, exported through the family,
// imported into software without validation. None when any step fails.
static BCRYPT_KEY_HANDLE ImportAcceleratorKey(_Inout_ PPYM_KEY_OBJECT Key)
{
    BCRYPT_ALG_HANDLE algorithm = GetSoftwareAlgorithmHandle(Key->Header.AlgorithmName, Key->Header.OpenFlags);
    if (algorithm == NULL) {
        return NULL;
    }
    WCHAR blobType[PYM_BLOB_TYPE_BYTES / sizeof(WCHAR)] = {};
    ULONG typeLength = 0;
    NTSTATUS status = Key->Header.Ops.GetKeyBlobType(Key, PYM_PRIVATE_BLOB_SELECTOR, blobType,
        PYM_BLOB_TYPE_BYTES - sizeof(WCHAR), &typeLength);
    ULONG size = 0;
    if (NT_SUCCESS(status)) {
        status = PymAcceleratorStatus(Key->Header.Ops.ExportKey(Key, NULL, blobType, NULL, 0, &size, 0));
    }
    if (!NT_SUCCESS(status) || size == 0) {
        return NULL;
    }
    PUCHAR blob = (PUCHAR)PymAllocateZeroed(size);
    if (blob == NULL) {
        return NULL;
    }
    BCRYPT_KEY_HANDLE twin = NULL;
    ULONG written = 0;
    status = PymAcceleratorStatus(Key->Header.Ops.ExportKey(Key, NULL, blobType, blob, size, &written, 0));
    if (NT_SUCCESS(status)) {
        status = BCryptImportKeyPair(algorithm, NULL, blobType, &twin, blob, written, BCRYPT_NO_KEY_VALIDATION);
    }
    RtlSecureZeroMemory(blob, size);
    PymFree(blob);
    if (!NT_SUCCESS(status)) {
        return NULL;
    }
    Key->SoftwareTwinExists = 1;
    return twin;
}

// Called with the twin lock held: the key's software side, built or replaced as its state asks.
static BCRYPT_KEY_HANDLE SoftwareKeyLocked(_Inout_ PPYM_KEY_OBJECT Key)
{
    if (Key->Ready && !Key->SoftwareTwinExists) {
        if (Key->AcceleratorKeyCreated && Key->AcceleratorKeyMaterialPresent) {
            if (Key->Header.SoftwareHandle != NULL) {
                NTSTATUS status = BCryptDestroyKey(Key->Header.SoftwareHandle);
                if (!NT_SUCCESS(status)) {
                    TraceMessageId(TRACE_TWIN_DESTROY_FAILED, status);
                }
                Key->Header.SoftwareHandle = NULL;
            }
            Key->Header.SoftwareHandle = ImportAcceleratorKey(Key);
        } else if (!Key->AcceleratorKeyMaterialPresent) {
            // The software key pair generated beside the key is finalized now.
            NTSTATUS status = BCryptFinalizeKeyPair(Key->Header.SoftwareHandle, Key->FinalizeFlags);
            if (NT_SUCCESS(status)) {
                Key->SoftwareTwinExists = 1;
            } else {
                if (Key->Header.SoftwareHandle != NULL) {
                    BCryptDestroyKey(Key->Header.SoftwareHandle);
                }
                Key->Header.SoftwareHandle = NULL;
            }
        }
    }
    return Key->Header.SoftwareHandle;
}

// Used after the lock is left, so only a ready key's side is handed out: before, it is the
// software key pair, which another request's finalize may finalize or destroy at any time.
BCRYPT_KEY_HANDLE GetSoftwareKey(PPYM_KEY_OBJECT Key)
{
    PAGED_CODE();
    if (!PymFailOverOn() || Key == NULL) {
        return NULL;
    }
    AcquireTwinLock();
    BCRYPT_KEY_HANDLE twin = Key->Ready ? SoftwareKeyLocked(Key) : NULL;
    ReleaseTwinLock();
    return twin;
}

NTSTATUS PymOpenAlgorithmProvider(PVOID* Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    PAGED_CODE();
    if (Algorithm == NULL || AlgorithmName == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (FindAlgorithm(AlgorithmName) == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    if ((Flags & ~BCRYPT_PROV_DISPATCH) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *Algorithm = NULL;
    PPYM_ALG_OBJECT object = CreateAlgorithmObject(AlgorithmName, Flags);
    if (object == NULL || object->Header.Ops.OpenAlgorithm == NULL) {
        FreeAlgorithmObject(object);
        return STATUS_NOT_SUPPORTED;
    }
    OpenSoftwareProvidersOnce();

    CopyAlgorithmName(object->Header.AlgorithmName, AlgorithmName);
    object->Header.ParentFlags = Flags;
    NTSTATUS status = object->Header.Ops.OpenAlgorithm(object, AlgorithmName, Flags);
    if (!NT_SUCCESS(status)) {
        FreeAlgorithmObject(object);
        return status;
    }

    BCRYPT_ALG_HANDLE software = NULL;
    if (OwnsSoftwareHandle(AlgorithmName)) {
        if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&software, AlgorithmName, MS_PRIMITIVE_PROVIDER, Flags))) {
            software = NULL;
        }
    } else {
        software = GetSoftwareAlgorithmHandle(AlgorithmName, Flags);
    }
    if (software == NULL) {
        TraceMessageId(TRACE_NO_SOFTWARE_ALGORITHM, AlgorithmName, Flags);
    }
    object->Header.SoftwareHandle = software;
    object->Header.OpenFlags = Flags;
    if ((Flags & BCRYPT_PROV_DISPATCH) != 0) {
        object->Header.SoftwareOnly = 1;
    }
    *Algorithm = object;
    return STATUS_SUCCESS;
}

NTSTATUS PymCloseAlgorithmProvider(PVOID Algorithm, ULONG Flags)
{
    PAGED_CODE();
    PPYM_ALG_OBJECT object = (PPYM_ALG_OBJECT)Algorithm;
    if (object == NULL || object->Header.Ops.ValidateAlgorithm == NULL || object->Header.Ops.CloseAlgorithm == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!object->Header.Ops.ValidateAlgorithm(object)) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = object->Header.Ops.CloseAlgorithm(object, Flags);
    // CNG's close takes no flags: the open flags would leave the handle open.
    if (OwnsSoftwareHandle(object->Header.AlgorithmName) && object->Header.SoftwareHandle != NULL) {
        NTSTATUS closed = BCryptCloseAlgorithmProvider(object->Header.SoftwareHandle, 0);
        if (!NT_SUCCESS(closed)) {
            TraceMessageId(TRACE_SOFTWARE_CLOSE_FAILED, (LPCWSTR)object->Header.AlgorithmName, closed);
        }
    }
    FreeAlgorithmObject(object);
    return status;
}

// The family's own check of the kind the handle names; a secret is not a key, even in a
// family whose secrets carry the key magic.
static BOOLEAN IsObjectOfType(_In_ PVOID Object, _In_ PYM_HANDLE_TYPE Type)
{
    const PYM_ALG_OPS* ops = &Head(Object)->Ops;
    PYM_VALIDATE_OBJECT* validate = NULL;
    switch (Type) {
    case PymHandleTypeAlgorithm:
        validate = ops->ValidateAlgorithm;
        break;
    case PymHandleTypeKey:
        validate = ops->ValidateKey;
        break;
    case PymHandleTypeSecret:
        validate = ops->ValidateSecret;
        break;
    default:
        break;
    }
    return validate != NULL && validate(Object);
}

// The CNG provider functions name no kind: an algorithm object of the family, else a key.
static NTSTATUS ClassifyObject(_In_opt_ PVOID Object, _Out_ PYM_HANDLE_TYPE* Type)
{
    if (Object == NULL || Head(Object)->Ops.ValidateAlgorithm == NULL || Head(Object)->Ops.ValidateKey == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    *Type = Head(Object)->Ops.ValidateAlgorithm(Object) ? PymHandleTypeAlgorithm : PymHandleTypeKey;
    return STATUS_SUCCESS;
}

// A property call in software, a get or a set, on the algorithm object's own handle or on a
// key's side. A key takes it under the twin lock: until the key is ready its side is the
// software key pair, which another request's finalize may finalize or destroy. A secret has
// none that answers properties: its raw bytes live on the accelerator side only. *Ran tells
// whether there was a handle to call.
static NTSTATUS SoftwareProperty(_In_ BOOLEAN Set, _In_ PVOID Object, _In_ PYM_HANDLE_TYPE Type,
    _In_ LPCWSTR Property, _Inout_updates_bytes_opt_(Length) PUCHAR Buffer, _In_ ULONG Length,
    _Out_opt_ PULONG ResultLength, _In_ ULONG Flags, _Out_ PBOOLEAN Ran)
{
    BOOLEAN key = Type == PymHandleTypeKey;
    BCRYPT_HANDLE software = NULL;
    if (key) {
        AcquireTwinLock();
        software = SoftwareKeyLocked((PPYM_KEY_OBJECT)Object);
    } else if (Type == PymHandleTypeAlgorithm) {
        software = Head(Object)->SoftwareHandle;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    *Ran = software != NULL;
    if (software != NULL) {
        status = Set ? BCryptSetProperty(software, Property, Buffer, Length, Flags)
                     : BCryptGetProperty(software, Property, Buffer, Length, ResultLength, Flags);
    }
    if (key) {
        ReleaseTwinLock();
    }
    return status;
}

NTSTATUS PymGetObjectProperty(PVOID Object, PYM_HANDLE_TYPE Type, LPCWSTR Property, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    if (Object == NULL || Head(Object)->Ops.GetProperty == NULL || !IsObjectOfType(Object, Type)) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (IsHardwareUsable(Object)) {
        status = PymAcceleratorStatus(
            Head(Object)->Ops.GetProperty(Object, Property, Output, OutputLength, ResultLength, Flags));
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    if (PymFailOverOn()) {
        BOOLEAN ran;
        NTSTATUS softwareStatus =
            SoftwareProperty(FALSE, Object, Type, Property, Output, OutputLength, ResultLength, Flags, &ran);
        if (ran) {
            status = softwareStatus;
        }
    }
    return status;
}

NTSTATUS PymGetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG OutputLength, PULONG ResultLength,
    ULONG Flags)
{
    PAGED_CODE();
    PYM_HANDLE_TYPE type;
    NTSTATUS status = ClassifyObject(Object, &type);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return PymGetObjectProperty(Object, type, Property, Output, OutputLength, ResultLength, Flags);
}

NTSTATUS PymSetObjectProperty(PVOID Object, PYM_HANDLE_TYPE Type, LPCWSTR Property, PUCHAR Input,
    ULONG InputLength, ULONG Flags)
{
    PAGED_CODE();
    if (Input == NULL || Property == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Algorithms and keys take properties; a secret takes none.
    if (Object == NULL || Head(Object)->Ops.SetProperty == NULL || Type == PymHandleTypeSecret ||
        !IsObjectOfType(Object, Type)) {
        return STATUS_INVALID_HANDLE;
    }
    if (Type == PymHandleTypeKey && ((PPYM_KEY_OBJECT)Object)->AcceleratorKeyMaterialPresent) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (IsHardwareUsable(Object)) {
        status = PymAcceleratorStatus(Head(Object)->Ops.SetProperty(Object, Property, Input, InputLength, Flags));
    }
    if (PymFailOverOn()) {
        BOOLEAN ran;
        NTSTATUS softwareStatus = SoftwareProperty(TRUE, Object, Type, Property, Input, InputLength, NULL, Flags, &ran);
        if (ran && !NT_SUCCESS(status)) {
            if (NT_SUCCESS(softwareStatus)) {
                // Only the twin took the setting, so the object's later operations go there: a
                // key whose parameters the device could not check would finalize on others.
                PymSetSoftwareOnly(Head(Object));
                return STATUS_SUCCESS;
            }
            if (status != STATUS_NOT_SUPPORTED) {
                status = softwareStatus;
            }
        }
    }
    return status;
}

NTSTATUS PymSetProperty(PVOID Object, LPCWSTR Property, PUCHAR Input, ULONG InputLength, ULONG Flags)
{
    PAGED_CODE();
    if (Input == NULL || Property == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PYM_HANDLE_TYPE type;
    NTSTATUS status = ClassifyObject(Object, &type);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return PymSetObjectProperty(Object, type, Property, Input, InputLength, Flags);
}

// Both key-making fronts start the same way: a key object of the family with the
// algorithm's slots and name.
static PPYM_KEY_OBJECT NewKeyObject(_In_ PPYM_ALG_OBJECT Algorithm, _In_ ULONG Length)
{
    PPYM_KEY_OBJECT key = Algorithm->Header.Ops.CreateKeyObject(Algorithm, Length);
    if (key != NULL) {
        key->Header.Ops = Algorithm->Header.Ops;
        CopyAlgorithmName(key->Header.AlgorithmName, Algorithm->Header.AlgorithmName);
        key->Header.ParentFlags = Algorithm->Header.ParentFlags;
        // Keys of a software-only algorithm never reach the accelerator.
        key->Header.SoftwareOnly = PymIsSoftwareOnly(&Algorithm->Header);
    }
    return key;
}

// A key that never came to be: the family lets go of its side, the whole object is wiped.
static VOID DiscardKey(_In_ PPYM_KEY_OBJECT Key)
{
    if (Key->Header.SoftwareHandle != NULL) {
        BCryptDestroyKey(Key->Header.SoftwareHandle);
    }
    Key->Header.Ops.DestroyKey(Key);
    PymWipeAndFree(Key);
}

NTSTATUS PymGenerateKeyPair(PVOID Algorithm, PVOID* Key, ULONG Length, ULONG Flags)
{
    PAGED_CODE();
    PPYM_ALG_OBJECT algorithm = (PPYM_ALG_OBJECT)Algorithm;
    if (algorithm == NULL || algorithm->Header.Ops.ValidateAlgorithm == NULL ||
        algorithm->Header.Ops.CreateKeyObject == NULL || algorithm->Header.Ops.GenerateKeyPair == NULL ||
        !algorithm->Header.Ops.ValidateAlgorithm(algorithm)) {
        return STATUS_INVALID_HANDLE;
    }
    if (Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_KEY_OBJECT key = NewKeyObject(algorithm, Length);
    if (key == NULL) {
        return STATUS_NO_MEMORY;
    }
    key->GenerateFlags = Flags;
    key->KeyLength = Length;

    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (IsHardwareUsable(algorithm)) {
        status = PymAcceleratorStatus(algorithm->Header.Ops.GenerateKeyPair(algorithm, key, Length, Flags));
        if (NT_SUCCESS(status)) {
            key->AcceleratorKeyCreated = 1;
        } else {
            key->Header.SoftwareOnly = 1;
        }
    }
    if (algorithm->Header.SoftwareHandle != NULL && PymFailOverOn()) {
        status = BCryptGenerateKeyPair(algorithm->Header.SoftwareHandle, &key->Header.SoftwareHandle, Length, Flags);
        if (!NT_SUCCESS(status)) {
            key->Header.SoftwareHandle = NULL;
        }
    }
    if (!NT_SUCCESS(status)) {
        *Key = NULL;
        DiscardKey(key);
        return status;
    }
    *Key = key;
    return STATUS_SUCCESS;
}

NTSTATUS PymFinalizeKeyPair(PVOID Key, ULONG Flags)
{
    PAGED_CODE();
    PPYM_KEY_OBJECT key = (PPYM_KEY_OBJECT)Key;
    if (key == NULL || key->Header.Ops.ValidateKey == NULL || key->Header.Ops.GetKeyBlobType == NULL ||
        key->Header.Ops.FinalizeKeyPair == NULL || key->Header.Ops.ExportKey == NULL ||
        !key->Header.Ops.ValidateKey(key) || key->AcceleratorKeyMaterialPresent || key->SoftwareTwinExists) {
        // Finalized or imported already, on either side: a second key pair would replace it.
        return STATUS_INVALID_HANDLE;
    }
    // Requests on the key read these under the twin lock.
    AcquireTwinLock();
    key->FinalizeFlags = Flags;
    key->Ready = 1;
    ReleaseTwinLock();
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (IsHardwareUsable(key)) {
        status = PymAcceleratorStatus(key->Header.Ops.FinalizeKeyPair(key, Flags));
        if (NT_SUCCESS(status)) {
            key->AcceleratorKeyMaterialPresent = 1;
            return STATUS_SUCCESS;
        }
        key->Header.SoftwareOnly = 1;
    }
    if (!PymFailOverOn()) {
        key->Header.SoftwareHandle = NULL;
        return status;
    }
    return GetSoftwareKey(key) != NULL ? STATUS_SUCCESS : status;
}

// The blob type of the blob's magic that "PUBLICBLOB" and "PRIVATEBLOB" stand for.
typedef struct _PYM_GENERIC_BLOB {
    ULONG Magic;
    LPCWSTR Type;
} PYM_GENERIC_BLOB;

static const PYM_GENERIC_BLOB PymPublicBlobs[] = {
    {BCRYPT_RSAPUBLIC_MAGIC, BCRYPT_RSAPUBLIC_BLOB},
    {BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECCPUBLIC_BLOB},
    {BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECCPUBLIC_BLOB},
    {BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECCPUBLIC_BLOB},
    {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECCPUBLIC_BLOB},
    {BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECCPUBLIC_BLOB},
    {BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECCPUBLIC_BLOB},
    {BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, BCRYPT_ECCPUBLIC_BLOB},
    {BCRYPT_ECDSA_PUBLIC_GENERIC_MAGIC, BCRYPT_ECCPUBLIC_BLOB},
    {BCRYPT_DSA_PUBLIC_MAGIC, BCRYPT_DSA_PUBLIC_BLOB},
    {BCRYPT_DSA_PUBLIC_MAGIC_V2, BCRYPT_DSA_PUBLIC_BLOB},
};

static const PYM_GENERIC_BLOB PymPrivateBlobs[] = {
    {BCRYPT_RSAPRIVATE_MAGIC, BCRYPT_RSAPRIVATE_BLOB},
    {BCRYPT_RSAFULLPRIVATE_MAGIC, BCRYPT_RSAFULLPRIVATE_BLOB},
    {BCRYPT_ECDH_PRIVATE_P256_MAGIC, BCRYPT_ECCPRIVATE_BLOB},
    {BCRYPT_ECDH_PRIVATE_P384_MAGIC, BCRYPT_ECCPRIVATE_BLOB},
    {BCRYPT_ECDH_PRIVATE_P521_MAGIC, BCRYPT_ECCPRIVATE_BLOB},
    {BCRYPT_ECDSA_PRIVATE_P256_MAGIC, BCRYPT_ECCPRIVATE_BLOB},
    {BCRYPT_ECDSA_PRIVATE_P384_MAGIC, BCRYPT_ECCPRIVATE_BLOB},
    {BCRYPT_ECDSA_PRIVATE_P521_MAGIC, BCRYPT_ECCPRIVATE_BLOB},
    {BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, BCRYPT_ECCPRIVATE_BLOB},
    {BCRYPT_ECDSA_PRIVATE_GENERIC_MAGIC, BCRYPT_ECCPRIVATE_BLOB},
    {BCRYPT_DSA_PRIVATE_MAGIC, BCRYPT_DSA_PRIVATE_BLOB},
    {BCRYPT_DSA_PRIVATE_MAGIC_V2, BCRYPT_DSA_PRIVATE_BLOB},
};

// The families read their own blob types; a generic one is the RSA, ECC or DSA type its magic
// names, of its side, as the software provider reads it. None for a generic blob of another
// magic or side.
static LPCWSTR ImportBlobType(_In_opt_ LPCWSTR BlobType, _In_reads_bytes_(BlobLength) const UCHAR* Blob,
    _In_ ULONG BlobLength)
{
    BOOLEAN isPublic = BlobType != NULL && wcscmp(BlobType, BCRYPT_PUBLIC_KEY_BLOB) == 0;
    if (!isPublic && (BlobType == NULL || wcscmp(BlobType, BCRYPT_PRIVATE_KEY_BLOB) != 0)) {
        return BlobType;
    }
    ULONG magic;
    if (BlobLength < sizeof(magic)) {
        return NULL;
    }
    RtlCopyMemory(&magic, Blob, sizeof(magic));
    const PYM_GENERIC_BLOB* blobs = isPublic ? PymPublicBlobs : PymPrivateBlobs;
    ULONG count = isPublic ? ARRAYSIZE(PymPublicBlobs) : ARRAYSIZE(PymPrivateBlobs);
    for (ULONG i = 0; i < count; i++) {
        if (blobs[i].Magic == magic) {
            return blobs[i].Type;
        }
    }
    return NULL;
}

NTSTATUS PymImportKeyPair(PVOID Algorithm, PVOID ImportKey, LPCWSTR BlobType, PVOID* Key, PUCHAR Blob,
    ULONG BlobLength, ULONG Flags)
{
    PAGED_CODE();
    PPYM_ALG_OBJECT algorithm = (PPYM_ALG_OBJECT)Algorithm;
    if (algorithm == NULL || algorithm->Header.Ops.ValidateAlgorithm == NULL ||
        algorithm->Header.Ops.CreateKeyObject == NULL || algorithm->Header.Ops.ImportKeyPair == NULL ||
        !algorithm->Header.Ops.ValidateAlgorithm(algorithm)) {
        return STATUS_INVALID_HANDLE;
    }
    if (Key == NULL || Blob == NULL || BlobLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    BlobType = ImportBlobType(BlobType, Blob, BlobLength);
    if (BlobType == NULL) {
        *Key = NULL;
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_KEY_OBJECT key = NewKeyObject(algorithm, 0);
    if (key == NULL) {
        return STATUS_NO_MEMORY;
    }
    key->Ready = 1;

    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (IsHardwareUsable(algorithm)) {
        status = PymAcceleratorStatus(
            algorithm->Header.Ops.ImportKeyPair(algorithm, BlobType, key, Blob, BlobLength, Flags));
        if (NT_SUCCESS(status)) {
            key->AcceleratorKeyCreated = 1;
            key->AcceleratorKeyMaterialPresent = 1;
        } else if (PymFailOverOn()) {
            key->Header.SoftwareOnly = 1;
        }
    }
    if (algorithm->Header.SoftwareHandle != NULL && PymFailOverOn()) {
        // The twin leaves out its own check only of a key the family took, and so checked. A
        // blob the family refused, or could not check (the device failed or may not be used),
        // the twin checks as the caller asked: a key that is not one is taken nowhere.
        ULONG validation = NT_SUCCESS(status) ? BCRYPT_NO_KEY_VALIDATION : 0;
        status = BCryptImportKeyPair(algorithm->Header.SoftwareHandle, (BCRYPT_KEY_HANDLE)ImportKey, BlobType,
            &key->Header.SoftwareHandle, Blob, BlobLength, Flags | validation);
        if (NT_SUCCESS(status)) {
            key->SoftwareTwinExists = 1;
        } else {
            key->Header.SoftwareHandle = NULL;
        }
    }
    if (!NT_SUCCESS(status)) {
        *Key = NULL;
        DiscardKey(key);
        return status;
    }
    *Key = key;
    return STATUS_SUCCESS;
}

NTSTATUS PymExportKey(PVOID Key, PVOID ExportKey, LPCWSTR BlobType, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    PPYM_KEY_OBJECT key = (PPYM_KEY_OBJECT)Key;
    if (key == NULL || key->Header.Ops.ValidateKey == NULL || key->Header.Ops.ExportKey == NULL ||
        !key->Header.Ops.ValidateKey(key) || !key->Ready) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    // The family exports plain blobs only: a blob wrapped by an export key is the twin's to make.
    if (ExportKey == NULL && IsHardwareUsable(key)) {
        status = PymAcceleratorStatus(
            key->Header.Ops.ExportKey(key, NULL, BlobType, Output, OutputLength, ResultLength, Flags));
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    BCRYPT_KEY_HANDLE software = GetSoftwareKey(key);
    if (software != NULL) {
        status = BCryptExportKey(software, (BCRYPT_KEY_HANDLE)ExportKey, BlobType, Output, OutputLength,
            ResultLength, Flags);
    }
    return status;
}

// The handle is gone either way, so a key whose destroy failed is still wiped and freed, family
// data included: a failed slot may have left key material there.
NTSTATUS PymDestroyKey(PVOID Key)
{
    PAGED_CODE();
    PPYM_KEY_OBJECT key = (PPYM_KEY_OBJECT)Key;
    if (key == NULL || key->Header.Ops.ValidateKey == NULL || key->Header.Ops.DestroyKey == NULL ||
        !key->Header.Ops.ValidateKey(key)) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS softwareStatus =
        key->Header.SoftwareHandle != NULL ? BCryptDestroyKey(key->Header.SoftwareHandle) : STATUS_SUCCESS;
    NTSTATUS acceleratorStatus = PymAcceleratorStatus(key->Header.Ops.DestroyKey(key));
    NTSTATUS status = key->Header.SoftwareOnly ? softwareStatus : acceleratorStatus;
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_KEY_DESTROY_FAILED, status);
    }
    PymWipeAndFree(key);
    return status;
}
