// The entry of PymProvTest.sys: the driver's own entry, then a family for "RSA" whose
// accelerator side fails every operation, so that everything runs on the software twins. It
// counts the keys it made and the keys and algorithms it destroyed in REG_DWORD values of the
// service's key, where a test reads them after the fact.
#include <ntddk.h>

#include <ntstatus.h>

#include "algreg.h"
#include "pymprov.h"

#define FAILOVER_ALG_MAGIC 'GLAF'
#define FAILOVER_KEY_MAGIC 'YEKF'
#define FAILOVER_KEY_PATH_CHARS 256

// The driver's own entry, renamed in this image.
extern "C" DRIVER_INITIALIZE PymProvDriverEntry;
static DRIVER_UNLOAD FailoverDriverUnload;

static PDRIVER_UNLOAD ProductUnload;
static WCHAR ServiceKeyPath[FAILOVER_KEY_PATH_CHARS];
// Keeps each count and its registry value in step.
static FAST_MUTEX CountLock;
static ULONG AlgorithmsClosed;
static ULONG KeysCreated;
static ULONG KeysDestroyed;

static VOID CountObject(_In_ PCWSTR ValueName, _Inout_ PULONG Count)
{
    PAGED_CODE();
    KeEnterCriticalRegion();
    ExAcquireFastMutexUnsafe(&CountLock);
    ULONG count = ++*Count;
    UNICODE_STRING keyPath;
    UNICODE_STRING valueName;
    OBJECT_ATTRIBUTES attributes;
    RtlInitUnicodeString(&keyPath, ServiceKeyPath);
    RtlInitUnicodeString(&valueName, ValueName);
    InitializeObjectAttributes(&attributes, &keyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);
    HANDLE key;
    if (NT_SUCCESS(ZwOpenKey(&key, KEY_SET_VALUE, &attributes))) {
        ZwSetValueKey(key, &valueName, 0, REG_DWORD, &count, sizeof(count));
        ZwClose(key);
    }
    ExReleaseFastMutexUnsafe(&CountLock);
    KeLeaveCriticalRegion();
}

static BOOLEAN HasMagic(_In_ PVOID Object, _In_ ULONG Magic)
{
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == Magic;
}

static BOOLEAN ValidateAlgorithm(PVOID Object)
{
    return HasMagic(Object, FAILOVER_ALG_MAGIC);
}

static BOOLEAN ValidateKey(PVOID Object)
{
    return HasMagic(Object, FAILOVER_KEY_MAGIC);
}

static NTSTATUS GetKeyBlobType(PVOID Object, ULONG Selector, PWSTR Buffer, ULONG BufferBytes, PULONG ResultLength)
{
    UNICODE_STRING type;
    RtlInitUnicodeString(&type, Selector == PYM_PRIVATE_BLOB_SELECTOR ? BCRYPT_RSAFULLPRIVATE_BLOB : BCRYPT_RSAPUBLIC_BLOB);
    *ResultLength = type.Length;
    if (BufferBytes < type.Length + sizeof(WCHAR)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Buffer, type.Buffer, type.Length + sizeof(WCHAR));
    return STATUS_SUCCESS;
}

static NTSTATUS OpenAlgorithm(PPYM_ALG_OBJECT Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    Algorithm->Header.NoAccelerator = (Flags & BCRYPT_PROV_DISPATCH) != 0;
    return STATUS_SUCCESS;
}

static NTSTATUS CloseAlgorithm(PPYM_ALG_OBJECT Algorithm, ULONG Flags)
{
    CountObject(u"AlgorithmsClosed", &AlgorithmsClosed);
    return STATUS_SUCCESS;
}

static PPYM_KEY_OBJECT CreateKeyObject(PPYM_ALG_OBJECT Algorithm, ULONG KeyLength)
{
    PPYM_KEY_OBJECT key = (PPYM_KEY_OBJECT)PoolAllocateZeroed(sizeof(PYM_KEY_OBJECT), NonPagedPoolNx);
    if (key != NULL) {
        key->Header.Magic = FAILOVER_KEY_MAGIC;
        key->Header.SoftwareOnly = Algorithm->Header.SoftwareOnly;
        key->Header.NoAccelerator = Algorithm->Header.NoAccelerator;
        CountObject(u"KeysCreated", &KeysCreated);
    }
    return key;
}

static NTSTATUS DestroyKey(PPYM_KEY_OBJECT Key)
{
    CountObject(u"KeysDestroyed", &KeysDestroyed);
    return STATUS_SUCCESS;
}

// The accelerator side: every operation fails as a device that does not answer.
static NTSTATUS ExportKey(PPYM_KEY_OBJECT, PPYM_KEY_OBJECT, LPCWSTR, PUCHAR, ULONG, PULONG, ULONG)
{
    return STATUS_DEVICE_NOT_READY;
}

static NTSTATUS SignHash(PPYM_KEY_OBJECT, PVOID, PUCHAR, ULONG, PUCHAR, ULONG, PULONG, ULONG)
{
    return STATUS_DEVICE_NOT_READY;
}

static NTSTATUS VerifySignature(PPYM_KEY_OBJECT, PVOID, PUCHAR, ULONG, PUCHAR, ULONG, ULONG)
{
    return STATUS_DEVICE_NOT_READY;
}

static NTSTATUS GenerateKeyPair(PPYM_ALG_OBJECT, PPYM_KEY_OBJECT, ULONG, ULONG)
{
    return STATUS_DEVICE_NOT_READY;
}

static NTSTATUS FinalizeKeyPair(PPYM_KEY_OBJECT, ULONG)
{
    return STATUS_DEVICE_NOT_READY;
}

static PPYM_ALG_OBJECT FailoverFactory(ULONG OpenFlags)
{
    PPYM_ALG_OBJECT algorithm = (PPYM_ALG_OBJECT)PoolAllocateZeroed(sizeof(PYM_ALG_OBJECT), NonPagedPoolNx);
    if (algorithm != NULL) {
        algorithm->Header.Magic = FAILOVER_ALG_MAGIC;
    }
    return algorithm;
}

static const PYM_ALG_OPS FailoverOps = {
    .ValidateAlgorithm = ValidateAlgorithm,
    .ValidateKey = ValidateKey,
    .GetKeyBlobType = GetKeyBlobType,
    .OpenAlgorithm = OpenAlgorithm,
    .CloseAlgorithm = CloseAlgorithm,
    .CreateKeyObject = CreateKeyObject,
    .DestroyKey = DestroyKey,
    .ExportKey = ExportKey,
    .SignHash = SignHash,
    .VerifySignature = VerifySignature,
    .GenerateKeyPair = GenerateKeyPair,
    .FinalizeKeyPair = FinalizeKeyPair,
};

// The driver's unload, then the family's registration goes.
static VOID FailoverDriverUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    ProductUnload(DriverObject);
    PymUnregisterAlgorithm(BCRYPT_RSA_ALGORITHM);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    if (RegistryPath->Length >= sizeof(ServiceKeyPath)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(ServiceKeyPath, RegistryPath->Buffer, RegistryPath->Length);
    ServiceKeyPath[RegistryPath->Length / sizeof(WCHAR)] = u'\0';
    ExInitializeFastMutex(&CountLock);

    NTSTATUS status = PymProvDriverEntry(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The test family takes "RSA" from the driver's own; as with the driver's families, a
    // refused registration leaves the name absent. The driver's unload then removes the test
    // family, and the unregistration below finds nothing.
    PymUnregisterAlgorithm(BCRYPT_RSA_ALGORITHM);
    PymRegisterAlgorithm(BCRYPT_RSA_ALGORITHM, FailoverFactory, &FailoverOps);
    ProductUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = FailoverDriverUnload;
    return STATUS_SUCCESS;
}
