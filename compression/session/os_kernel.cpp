// Platform layer of the kernel build: non-paged pool, fast mutexes and the hooks of the
// service's kernel providers.
#include "hzinternal.h"

// Supplies memory, bounded copies, locks and provider hooks to the rest of the library through the
// same function names as the user-mode layer, so a build links one of the two. Callers rely on
// osAlloc for zeroed blocks and must return them through osFree.
#define COPY_INVALID 22

const UINT32 hzLibraryBuild = 23;

void* osAlloc(UINT32 size)
{
    if (size == 0) {
        return NULL;
    }
    // Non-paged memory can hold a fast mutex, which must stay resident. The pool does not clear
    // the block, hence the explicit zeroing below.
    void* block = ExAllocatePoolWithTag(NonPagedPoolNx, size, HZ_POOL_TAG);
    if (block != NULL) {
        RtlZeroMemory(block, size);
    }
    return block;
}

void osFree(void* block)
{
    if (block != NULL) {
        // The tag must match the one used at allocation.
        ExFreePoolWithTag(block, HZ_POOL_TAG);
    }
}

// Copies what fits.
int osCopyBounded(void* destination, UINT32 destinationSize, const void* source, UINT32 count)
{
    if (destination == NULL || source == NULL || destinationSize == 0 || count == 0) {
        return COPY_INVALID;
    }
    // With room for 8 bytes and a count of 12, 8 are copied and the result is 0; the user-mode
    // layer clears the destination and returns 34 instead.
    RtlCopyMemory(destination, source, destinationSize < count ? destinationSize : count);
    return 0;
}

void osLockInit(HzLock* lock)
{
    if (lock != NULL) {
        ExInitializeFastMutex(lock);
    }
}

void osLockAcquire(HzLock* lock)
{
    if (lock != NULL) {
        // A fast mutex raises the thread to APC_LEVEL until its release and cannot be taken twice
        // by the same thread.
        ExAcquireFastMutex(lock);
    }
}

void osLockRelease(HzLock* lock)
{
    if (lock != NULL) {
        ExReleaseFastMutex(lock);
    }
}

int platformRegisterProviders() { return CfRegisterKernelProviders(); }
int platformUnregisterProviders() { return CfUnregisterKernelProviders(); }
int platformCheckSoftware() { return CfKernelCheckSoftware(); }
int platformUlxlVersion(UINT32* major, UINT32* minor) { return CfKernelUlxlVersion(major, minor); }
int platformLz4Version(UINT32* major, UINT32* minor, UINT32* patch) { return CfKernelLz4Version(major, minor, patch); }
int platformDriverInfo(CfDriverInfo* info) { return CfQueryDriverPresence(info); }
