// The kernel build's platform layer: pool memory, fast mutexes inside critical regions, the
// accelerator's presence, and the secret layouts of the driver's ECDH and DH families.
#include "pymos.h"

#include <accellib.h>

#include "dh.h"
#include "ecccurve.h"
#include "kdf.h"
#include "pymprov.h"

#define PYM_INSTANCE_RECORDS 64

FAST_MUTEX PymSoftwareHandleMutex;
FAST_MUTEX PymTwinMutex;

PVOID PymAllocateZeroed(ULONG64 Size)
{
    return PoolAllocateZeroed(Size, NonPagedPoolNx);
}

VOID PymFree(PVOID Block)
{
    PoolFree(Block);
}

VOID PymWipeAndFree(PVOID Block)
{
    PoolWipeAndFree(Block);
}

// The thread stays at PASSIVE_LEVEL while it holds either mutex, so CNG may be called.
VOID AcquireSoftwareHandleLock(VOID)
{
    PAGED_CODE();
    KeEnterCriticalRegion();
    ExAcquireFastMutexUnsafe(&PymSoftwareHandleMutex);
}

VOID ReleaseSoftwareHandleLock(VOID)
{
    ExReleaseFastMutexUnsafe(&PymSoftwareHandleMutex);
    KeLeaveCriticalRegion();
}

VOID AcquireTwinLock(VOID)
{
    PAGED_CODE();
    KeEnterCriticalRegion();
    ExAcquireFastMutexUnsafe(&PymTwinMutex);
}

VOID ReleaseTwinLock(VOID)
{
    ExReleaseFastMutexUnsafe(&PymTwinMutex);
    KeLeaveCriticalRegion();
}

BOOLEAN IsHardwareUsable(PVOID Object)
{
    const PYM_OBJECT_HEADER* header = (const PYM_OBJECT_HEADER*)Object;
    if (PymIsSoftwareOnly(header) || header->NoAccelerator || KeGetCurrentIrql() != PASSIVE_LEVEL) {
        return FALSE;
    }
    PACCEL_INSTANCE_RECORD instances[PYM_INSTANCE_RECORDS];
    return AcceleratorEnumerateInstances(1, instances) == ACCEL_STATUS_SUCCESS;
}

NTSTATUS KdfSecretValue(PPYM_SECRET_OBJECT Secret, BOOLEAN IsDh, PPYM_FLAT_BUFFER Value)
{
    // A key of the family carries the same magic and so passes the front's checks.
    if (Secret->Header.Reserved != PYM_SECRET_KIND) {
        return STATUS_INVALID_HANDLE;
    }
    if (IsDh) {
        *Value = PYM_FLAT_BUFFER{((PPYM_DH_SECRET_OBJECT)Secret)->Length, ((PPYM_DH_SECRET_OBJECT)Secret)->Value};
    } else {
        *Value = ((PPYM_ECC_SECRET_OBJECT)Secret)->Value;
    }
    return STATUS_SUCCESS;
}
