// Platform layer of the user-mode build: the process heap, slim reader/writer locks and
// the hooks of the program's device layer.
#include "hzinternal.h"

#include <cstdlib>
#include <cstring>

#define COPY_INVALID 22
#define COPY_RANGE 34

const UINT32 hzLibraryBuild = 25;

// Zeroed blocks of the process heap.
void* osAlloc(UINT32 size)
{
    return size == 0 ? NULL : HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
}

void osFree(void* block)
{
    HeapFree(GetProcessHeap(), 0, block);
}

// A destination too small for the copy is cleared whole and reported.
int osCopyBounded(void* destination, UINT32 destinationSize, const void* source, UINT32 count)
{
    if (destination == NULL || source == NULL || destinationSize == 0 || count == 0) {
        return COPY_INVALID;
    }
    if (destinationSize < count) {
        std::memset(destination, 0, destinationSize);
        return COPY_RANGE;
    }
    std::memcpy(destination, source, count);
    return 0;
}

void osLockInit(HzLock* lock)
{
    if (lock != NULL) {
        InitializeSRWLock(lock);
    }
}

void osLockAcquire(HzLock* lock)
{
    if (lock != NULL) {
        AcquireSRWLockExclusive(lock);
    }
}

void osLockRelease(HzLock* lock)
{
    if (lock != NULL) {
        ReleaseSRWLockExclusive(lock);
    }
}

int platformRegisterProviders() { return cfInit(); }
int platformUnregisterProviders() { return cfShutdown(); }
int platformCheckSoftware() { return cfCheckSoftware(); }
int platformUlxlVersion(UINT32* major, UINT32* minor) { return cfGetUlxlVersion(major, minor); }
int platformLz4Version(UINT32* major, UINT32* minor, UINT32* patch) { return cfGetLz4Version(major, minor, patch); }
int platformDriverInfo(CfDriverInfo* info) { return cfQueryDriverInfo(info); }
