// State shared by the parts of the session library; not seen by its callers.
#pragma once

#include <hzsession.h>

extern "C" {

typedef enum HzSessionState {
    HZ_STATE_CREATED = 0,
    HZ_STATE_SETUP = 1,
    HZ_STATE_UPDATING = 2,
    HZ_STATE_ACTIVE = 3,
    HZ_STATE_CLOSING = 4,
    HZ_STATE_COUNT = 5,
} HzSessionState;

// The build's exclusive lock: a slim reader/writer lock in user mode, a fast mutex in the kernel.
#ifdef _KERNEL_MODE
typedef FAST_MUTEX HzLock;
#else
typedef SRWLOCK HzLock;
#endif

// The library's state of one initialised session; zero-filled at allocation.
struct HzSessionInternal {
    CfProviderHandle* provider;
    HzInternalParams* params;
    UINT8 setUp;
    INT32 softwareMain;
    INT16 inFlight;
    HzLock* lock;
    UINT8 softwareOnly;
    HzLz4sCallback lz4sCallback;
    void* lz4sCallbackContext;
    INT32 state;
};

// Process-wide state, one set per build.
#define CF_MAX_PROVIDERS 32
extern INT16 sessionCount;
extern INT32 softwareStatus;
extern CfProvider* cfProviders[CF_MAX_PROVIDERS];
extern INT16 cfProviderCount;

int sessionSetState(HzSession* session, INT32 newState);

// Closes a software fallback provider that the parameters hold and forgets it.
void closeSoftwareFallback(HzInternalParams* params);

// Opens the session's software fallback provider once, under globalLock.
int openSoftwareFallback(HzSessionInternal* internal);

// Frees the session's parameters with the software fallback they hold.
void freeSessionParams(HzSessionInternal* internal);

// A provider handle with its provider and the context its open made.
bool cfHandleComplete(const CfProviderHandle* handle);

// Serialises the opening of software fallback providers and the registration of the
// providers with the session count.
void globalLockAcquire(void);
void globalLockRelease(void);

// Platform operations, one implementation per build.
void osLockInit(HzLock* lock);
void osLockAcquire(HzLock* lock);
void osLockRelease(HzLock* lock);
int atomicIncrement16(INT16* counter);
int atomicDecrement16(INT16* counter);
INT16 atomicRead16(INT16* counter);

// Build number of the session-library component record.
extern const UINT32 hzLibraryBuild;

// The six platform hooks under the names the library calls them by.
int platformRegisterProviders(void);
int platformUnregisterProviders(void);
int platformCheckSoftware(void);
int platformUlxlVersion(UINT32* major, UINT32* minor);
int platformLz4Version(UINT32* major, UINT32* minor, UINT32* patch);
int platformDriverInfo(CfDriverInfo* info);

// The library's default CRC-64 configuration: CRC-64/ECMA-182.
extern const HzCrc64Config hzDefaultCrc64Config;

// The common block of a general record, as the conversions to the per-algorithm records place it.
void commonParamsOf(const HzParams* params, HzCommonParams* common);

int checkParams(const HzParams* params);
int checkDeflateExtParams(const HzDeflateExtParams* params);
int checkLz4Params(const HzLz4Params* params);
int checkLz4sParams(const HzLz4sParams* params);
int checkCommonParams(const HzCommonParams* common);
int checkLevel(UINT8 algorithm, UINT32 level);

#define HZ_METADATA_VERSION 1

// The buffer size that takes the whole input as one block.
#define HZ_WHOLE_INPUT_BUFFER 0x80000000U

// Block sizes of metadata lists: a power of two from 1024 to 524288, or the whole input.
int metadataBlockSizeValid(UINT32 blockSize);

}
