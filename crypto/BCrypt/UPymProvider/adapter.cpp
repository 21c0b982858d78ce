// The slots every adapter shares: objects of the family's magics, blob-type names, and one
// request per slot on the kernel handle the object holds. A refused argument sends nothing.
#include "adapter.h"

#include <wincrt.h>

#include "client.h"

// Each object starts with a PYM_OBJECT_HEADER, which Head reads through a plain cast, so the
// header must stay the first member of the algorithm, key and secret objects. The UPYM_ADAPTER
// record supplies what differs between families, while the header carries the state of one object:
// its magic, its software-only mark and its kernel handle. An object is created first, then open,
// import or generate passes the address of its handle field to the Device call, and later slots
// send the handle found there. An algorithm therefore has to be opened before keys are imported or
// generated under it.
static PPYM_OBJECT_HEADER Head(_In_ PVOID Object)
{
    return (PPYM_OBJECT_HEADER)Object;
}

// Null is answered before the magic is read, so callers can pass an unchecked null. Any other
// pointer is dereferenced and must point to at least a whole header.
BOOLEAN AdapterHasMagic(PVOID Object, ULONG Magic)
{
    return Object != NULL && Head(Object)->Magic == Magic;
}

// A secret object does not count as one of the family here, so the property slots refuse it.
BOOLEAN AdapterIsFamilyObject(const UPYM_ADAPTER* Adapter, PVOID Object)
{
    return AdapterHasMagic(Object, Adapter->AlgorithmMagic) || AdapterHasMagic(Object, Adapter->KeyMagic);
}

// Object is not checked for null; the property slots call this only after the family test has
// passed.
PYM_HANDLE AdapterKernelHandle(PVOID Object)
{
    return Head(Object)->KernelHandle;
}

// A zeroed object of the magic, software-only when its parent is.
static PVOID NewObject(_In_ ULONG64 Size, _In_ ULONG Magic, _In_opt_ PVOID Parent)
{
    PPYM_OBJECT_HEADER object = (PPYM_OBJECT_HEADER)PymAllocateZeroed(Size);
    if (object != NULL) {
        object->Magic = Magic;
        // The mark passes down from algorithm to key and from key to secret. An algorithm object
        // has no parent and starts at 0.
        object->SoftwareOnly = Parent != NULL ? PymIsSoftwareOnly(Head(Parent)) : 0;
    }
    return object;
}

PPYM_ALG_OBJECT AdapterCreateAlgorithmObject(const UPYM_ADAPTER* Adapter)
{
    return (PPYM_ALG_OBJECT)NewObject(sizeof(PYM_ALG_OBJECT), Adapter->AlgorithmMagic, NULL);
}

PPYM_KEY_OBJECT AdapterCreateKeyObject(const UPYM_ADAPTER* Adapter, PPYM_ALG_OBJECT Algorithm)
{
    return Algorithm != NULL ? (PPYM_KEY_OBJECT)NewObject(Adapter->KeyObjectBytes, Adapter->KeyMagic, Algorithm) : NULL;
}

PPYM_SECRET_OBJECT AdapterCreateSecretObject(const UPYM_ADAPTER* Adapter, PPYM_KEY_OBJECT PrivateKey)
{
    return PrivateKey != NULL
               ? (PPYM_SECRET_OBJECT)NewObject(Adapter->SecretObjectBytes, Adapter->SecretMagic, PrivateKey)
               : NULL;
}

// The name with its terminator; a null buffer asks for the size only.
NTSTATUS AdapterGetKeyBlobType(const UPYM_ADAPTER* Adapter, PVOID Object, ULONG Selector, PWSTR Buffer,
    ULONG BufferBytes, PULONG ResultLength)
{
    if (Object == NULL || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    LPCWSTR type = NULL;
    switch (Selector) {
    case UPYM_NAME_BLOB_SELECTOR:
        if (Adapter->NamesItself) {
            // Only this selector reads the object itself, so only here must its magic match. The
            // other names come from the family's record.
            if (!AdapterIsFamilyObject(Adapter, Object)) {
                return STATUS_INVALID_HANDLE;
            }
            type = Head(Object)->AlgorithmName;
        }
        break;
    case PYM_PUBLIC_BLOB_SELECTOR:
        type = Adapter->PublicBlobType;
        break;
    case PYM_PRIVATE_BLOB_SELECTOR:
        type = Adapter->PrivateBlobType;
        break;
    case UPYM_PARAMETERS_BLOB_SELECTOR:
        type = Adapter->ParametersBlobType;
        break;
    default:
        break;
    }
    // An unknown selector, a name the record leaves null and a family that does not name itself
    // all end here.
    if (type == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    // The count stops at PYM_ALG_NAME_CHARS - 1 characters, which bounds the read and cuts a
    // longer name. A name of 9 characters gives (9 + 1) * 2 = 20 bytes.
    ULONG size = (ULONG)(wcsnlen(type, PYM_ALG_NAME_CHARS - 1) + 1) * sizeof(WCHAR);
    *ResultLength = size;
    if (Buffer == NULL) {
        return STATUS_SUCCESS;
    }
    // The needed size is already stored, so a caller refused here can allocate that much and call
    // again.
    if (BufferBytes < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The terminator is written separately because a name cut at the limit has none at that place.
    // For 20 bytes, 18 are copied and Buffer[9] becomes the terminator.
    RtlCopyMemory(Buffer, type, size - sizeof(WCHAR));
    Buffer[size / sizeof(WCHAR) - 1] = u'\0';
    return STATUS_SUCCESS;
}

NTSTATUS AdapterGetProperty(const UPYM_ADAPTER* Adapter, PVOID Object, LPCWSTR Property, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    if (Object == NULL || Property == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ResultLength != NULL) {
        *ResultLength = 0;
    }
    // The result length is cleared before this test, so an object of another family reports 0
    // bytes along with the error.
    if (!AdapterIsFamilyObject(Adapter, Object)) {
        return STATUS_INVALID_PARAMETER;
    }
    // A handle is an address in the process that made it: PYMProv's would name an object of the
    // kernel's process, so the front answers from this process's software handle.
    if (wcscmp(Property, BCRYPT_PROVIDER_HANDLE) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    return DeviceGetProperty(AdapterKernelHandle(Object), Property, Output, OutputLength, ResultLength, Flags);
}

NTSTATUS AdapterSetProperty(const UPYM_ADAPTER* Adapter, PVOID Object, LPCWSTR Property, PUCHAR Input,
    ULONG InputLength, ULONG Flags)
{
    // A null Object is refused here too, since the magic test fails on null.
    if (Property == NULL || !AdapterIsFamilyObject(Adapter, Object)) {
        return STATUS_INVALID_PARAMETER;
    }
    return DeviceSetProperty(AdapterKernelHandle(Object), Property, Input, InputLength, Flags);
}

// Whatever the kernel answered, a failed open is STATUS_UNSUCCESSFUL: the front then releases
// the object, so without the device no algorithm of the provider opens.
NTSTATUS AdapterOpenAlgorithm(PPYM_ALG_OBJECT Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    if (Algorithm == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = DeviceOpenAlgorithmProvider(&Algorithm->Header.KernelHandle, AlgorithmName, Flags);
    if (!NT_SUCCESS(status)) {
        // The Device call was given the field's address, so it is cleared in case a failed open
        // wrote to it.
        Algorithm->Header.KernelHandle = 0;
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS AdapterCloseAlgorithm(PPYM_ALG_OBJECT Algorithm, ULONG Flags)
{
    if (Algorithm == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return DeviceCloseAlgorithmProvider(Algorithm->Header.KernelHandle, Flags);
}

// Nothing is sent for an object that holds no kernel handle; either way it holds none after.
static NTSTATUS ReleaseKernelHandle(_In_opt_ PVOID Object, _In_ NTSTATUS (*Destroy)(PYM_HANDLE))
{
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // This stands when there is no handle, so destroying an object whose import or generation
    // never succeeded is not an error.
    NTSTATUS status = STATUS_SUCCESS;
    if (Head(Object)->KernelHandle != 0) {
        status = Destroy(Head(Object)->KernelHandle);
    }
    // The handle is dropped even when Destroy fails. The caller gets that status once, and a
    // second call sends nothing and returns success.
    Head(Object)->KernelHandle = 0;
    return status;
}

NTSTATUS AdapterDestroyKey(PPYM_KEY_OBJECT Key)
{
    return ReleaseKernelHandle(Key, DeviceDestroyKey);
}

NTSTATUS AdapterDestroySecret(PPYM_SECRET_OBJECT Secret)
{
    return ReleaseKernelHandle(Secret, DeviceDestroySecret);
}

NTSTATUS AdapterImportKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key, PUCHAR Blob,
    ULONG BlobLength, ULONG Flags)
{
    if (Algorithm == NULL || Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The new handle goes straight into the key object, so Key should hold none yet; one already
    // there could be overwritten without being destroyed.
    return DeviceImportKeyPair(Algorithm->Header.KernelHandle, 0, BlobType, &Key->Header.KernelHandle, Blob,
        BlobLength, Flags);
}

NTSTATUS AdapterExportKey(PPYM_KEY_OBJECT Key, PPYM_KEY_OBJECT ExportKey, LPCWSTR BlobType, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    if (Key == NULL || BlobType == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return DeviceExportKey(Key->Header.KernelHandle, 0, BlobType, Output, OutputLength, ResultLength, Flags);
}

NTSTATUS AdapterGenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG KeyLength, ULONG Flags)
{
    if (Algorithm == NULL || Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return DeviceGenerateKeyPair(Algorithm->Header.KernelHandle, &Key->Header.KernelHandle, KeyLength, Flags);
}

NTSTATUS AdapterFinalizeKeyPair(PPYM_KEY_OBJECT Key, ULONG Flags)
{
    if (Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The handle is passed by value, so finalizing works on the key that AdapterGenerateKeyPair
    // left in this object and the header does not change.
    return DeviceFinalizeKeyPair(Key->Header.KernelHandle, Flags);
}

// All the names share one factory and one operation table, so algorithms that need different slots
// take separate calls.
VOID AdapterRegister(const LPCWSTR* Names, ULONG Count, PYM_ALG_FACTORY* Factory, const PYM_ALG_OPS* Ops)
{
    for (ULONG i = 0; i < Count; i++) {
        PymRegisterAlgorithm(Names[i], Factory, Ops);
    }
}

VOID AdapterUnregister(const LPCWSTR* Names, ULONG Count)
{
    for (ULONG i = 0; i < Count; i++) {
        PymUnregisterAlgorithm(Names[i]);
    }
}
