// The user build's platform layer: the process heap, slim reader/writer locks, the software-only
// flag as the only test of the accelerator, the service's parameters through the registry, the
// secret layouts of the key-agreement adapters, and the TLS PRF in software.
#include "pymos.h"

#include "kdf.h"
#include "upymsecret.h"

static const WCHAR PymParametersKeyPath[] = u"System\\CurrentControlSet\\services\\pymprovuser\\Parameters";

// Blocks keep their size in front of them, so one that held key material can be wiped whole.
typedef struct _PYM_HEAP_PREFIX {
    ULONG64 Size;
    ULONG64 Reserved;
} PYM_HEAP_PREFIX, *PPYM_HEAP_PREFIX;
static_assert(sizeof(PYM_HEAP_PREFIX) == 16);

static SRWLOCK PymSoftwareHandleLock = SRWLOCK_INIT;
static SRWLOCK PymTwinLock = SRWLOCK_INIT;

PVOID PymAllocateZeroed(ULONG64 Size)
{
    if (Size == 0 || Size > MAXSIZE_T - sizeof(PYM_HEAP_PREFIX)) {
        return NULL;
    }
    PPYM_HEAP_PREFIX prefix =
        (PPYM_HEAP_PREFIX)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(PYM_HEAP_PREFIX) + Size);
    if (prefix == NULL) {
        return NULL;
    }
    prefix->Size = Size;
    return prefix + 1;
}

VOID PymFree(PVOID Block)
{
    if (Block != NULL) {
        HeapFree(GetProcessHeap(), 0, (PPYM_HEAP_PREFIX)Block - 1);
    }
}

VOID PymWipeAndFree(PVOID Block)
{
    if (Block != NULL) {
        PPYM_HEAP_PREFIX prefix = (PPYM_HEAP_PREFIX)Block - 1;
        RtlSecureZeroMemory(prefix, sizeof(PYM_HEAP_PREFIX) + prefix->Size);
        HeapFree(GetProcessHeap(), 0, prefix);
    }
}

VOID AcquireSoftwareHandleLock(VOID)
{
    AcquireSRWLockExclusive(&PymSoftwareHandleLock);
}

VOID ReleaseSoftwareHandleLock(VOID)
{
    ReleaseSRWLockExclusive(&PymSoftwareHandleLock);
}

VOID AcquireTwinLock(VOID)
{
    AcquireSRWLockExclusive(&PymTwinLock);
}

VOID ReleaseTwinLock(VOID)
{
    ReleaseSRWLockExclusive(&PymTwinLock);
}

// Whether the device is there is the request client's matter: a request to a missing device
// fails, and the front fails over.
BOOLEAN IsHardwareUsable(PVOID Object)
{
    return !PymIsSoftwareOnly((const PYM_OBJECT_HEADER*)Object);
}

NTSTATUS ReadParameterDword(PCWSTR ValueName, PULONG Value)
{
    HKEY key = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, PymParametersKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    DWORD length = 0;
    NTSTATUS status = STATUS_OBJECT_NAME_NOT_FOUND;
    if (RegQueryValueExW(key, ValueName, NULL, NULL, NULL, &length) == ERROR_SUCCESS) {
        status = length < sizeof(ULONG) ? STATUS_INVALID_BUFFER_SIZE : STATUS_SUCCESS;
    }
    PUCHAR data = NT_SUCCESS(status) ? (PUCHAR)PymAllocateZeroed(length) : NULL;
    if (NT_SUCCESS(status) && data == NULL) {
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    if (data != NULL) {
        // A value that changed size between the two queries was not read.
        DWORD read = length;
        LSTATUS result = RegQueryValueExW(key, ValueName, NULL, NULL, data, &read);
        status = result == ERROR_SUCCESS && read == length ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(Value, data, sizeof(ULONG));
        }
        PymFree(data);
    }
    RegCloseKey(key);
    return status;
}

// The kept length never reaches past the object's 512 bytes.
NTSTATUS KdfSecretValue(PPYM_SECRET_OBJECT Secret, BOOLEAN IsDh, PPYM_FLAT_BUFFER Value)
{
    ULONG length = IsDh ? ((PUPYM_DH_SECRET_OBJECT)Secret)->Length : ((PUPYM_ECDH_SECRET_OBJECT)Secret)->Length;
    PUCHAR bytes = IsDh ? ((PUPYM_DH_SECRET_OBJECT)Secret)->Value : ((PUPYM_ECDH_SECRET_OBJECT)Secret)->Value;
    *Value = PYM_FLAT_BUFFER{length < UPYM_RAW_SECRET_BYTES ? length : UPYM_RAW_SECRET_BYTES, bytes};
    return STATUS_SUCCESS;
}

// UPymProv derives in software only; PYMProv's own secrets derive through its requests.
NTSTATUS TlsPrfDerive(const PYM_FLAT_BUFFER* Secret, const TLS_PRF_PARAMETERS* Parameters, BCryptBufferDesc* List,
    PUCHAR Output, ULONG Capacity, PULONG ResultLength)
{
    return TlsPrfSoftwarePath(Secret, Parameters, List, Output, Capacity, ResultLength);
}
