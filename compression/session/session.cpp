// Session initialisation, end and release, the session state machine, and the
// process-wide counters that register the providers with the first session.
#include "hzinternal.h"

INT16 sessionCount;
INT32 softwareStatus = HZ_SOFTWARE_ABSENT;

static HzLock globalLock;
static LONG globalLockState; // 0 not initialised, 1 being initialised, 2 ready

// The first caller initialises the lock; any other waits until it is ready.
static void globalLockInitOnce()
{
    if (InterlockedCompareExchange(&globalLockState, 1, 0) == 0) {
        osLockInit(&globalLock);
        InterlockedExchange(&globalLockState, 2);
    }
    while (InterlockedCompareExchange(&globalLockState, 2, 2) != 2) {
        YieldProcessor();
    }
}

void globalLockAcquire()
{
    globalLockInitOnce();
    osLockAcquire(&globalLock);
}

void globalLockRelease()
{
    osLockRelease(&globalLock);
}

// Bit 2: hardware reachable and not refused by flags 2; bit 1: software works; bit 0: flags not 0.
static int availability(UINT8 flags, int registered, int software)
{
    int code = 0;
    if (registered == HZ_OK && (flags & HZ_INIT_SOFTWARE_ONLY) == 0) {
        code |= 4;
    }
    if (software == HZ_OK) {
        code |= 2;
    }
    if (flags != 0) {
        code |= 1;
    }
    if (code <= 1) {
        return HZ_UNAVAILABLE;
    }
    return code == 5 ? HZ_SOFTWARE_ABSENT : HZ_OK;
}

static int createSessionState(HzSession* session, UINT8 flags)
{
    HzSessionInternal* internal = (HzSessionInternal*)osAlloc(sizeof(HzSessionInternal));
    HzLock* lock = (HzLock*)osAlloc(sizeof(HzLock));
    if (internal == NULL || lock == NULL) {
        osFree(internal);
        osFree(lock);
        return HZ_INIT_NO_MEMORY;
    }
    if (atomicIncrement16(&sessionCount) != 0) {
        osFree(internal);
        osFree(lock);
        return HZ_FAILED;
    }
    osLockInit(lock);
    internal->lock = lock;
    internal->softwareOnly = flags == HZ_INIT_SOFTWARE_ONLY;
    internal->state = HZ_STATE_CREATED;
    session->internal = internal;
    return HZ_OK;
}

// Registration and the session count change together under globalLock, so concurrent
// initialisations and a last release never interleave their hook calls.
int hzInitSession(HzSession* session, UINT8 flags)
{
    if (session == NULL || flags > HZ_INIT_SOFTWARE_ONLY) {
        return HZ_BAD_PARAMETER;
    }
    if (session->internal != NULL) {
        return HZ_ALREADY;
    }
    session->hwStatus = 0;
    session->reserved0 = 0;
    session->reserved1 = 0;
    globalLockAcquire();
    int registered = platformRegisterProviders();
    softwareStatus = platformCheckSoftware();
    int status = availability(flags, registered, softwareStatus);
    if (status == HZ_OK) {
        status = createSessionState(session, flags);
    }
    globalLockRelease();
    return status;
}

void closeSoftwareFallback(HzInternalParams* params)
{
    if (params->swProvider != 0) {
        cfCloseProvider((CfProviderHandle*)(ULONG_PTR)params->swProvider);
        params->swProvider = 0;
    }
}

void freeSessionParams(HzSessionInternal* internal)
{
    if (internal->params != NULL) {
        closeSoftwareFallback(internal->params);
        osFree(internal->params);
        internal->params = NULL;
    }
}

int hzEndSession(HzSession* session)
{
    if (atomicRead16(&sessionCount) == 0) {
        return HZ_FAILED;
    }
    if (session == NULL || session->internal == NULL) {
        return HZ_BAD_PARAMETER;
    }
    HzSessionInternal* internal = session->internal;
    if (atomicRead16(&internal->inFlight) != 0 || sessionSetState(session, HZ_STATE_CLOSING) != HZ_OK) {
        return HZ_FAILED;
    }
    osLockAcquire(internal->lock);
    int status = HZ_BAD_PARAMETER;
    if (internal->provider != NULL) {
        status = cfCloseProvider(internal->provider) == HZ_OK ? HZ_OK : HZ_FAILED;
        internal->provider = NULL;
    }
    // The handle is gone whatever the close reports, and parameters left by a provider that
    // could not be re-opened go too: the session can always be released after its end.
    internal->setUp = 0;
    freeSessionParams(internal);
    osLockRelease(internal->lock);
    return status;
}

int hzReleaseSession(HzSession* session)
{
    if (atomicRead16(&sessionCount) == 0) {
        return HZ_FAILED;
    }
    if (session == NULL || session->internal == NULL) {
        return HZ_BAD_PARAMETER;
    }
    HzSessionInternal* internal = session->internal;
    HzLock* lock = internal->lock;
    osLockAcquire(lock);
    if (internal->setUp) {
        osLockRelease(lock);
        return HZ_FAILED;
    }
    freeSessionParams(internal);
    osFree(internal);
    session->internal = NULL;
    osLockRelease(lock);
    osFree(lock);

    // Only the release that brings the count to 0 unregisters, even when two race.
    globalLockAcquire();
    atomicDecrement16(&sessionCount);
    if (atomicRead16(&sessionCount) == 0) {
        platformUnregisterProviders();
    }
    globalLockRelease();
    return HZ_OK;
}

// allowedTransition[from][to]; a change to the same state is allowed except UPDATING.
static const bool allowedTransition[HZ_STATE_COUNT][HZ_STATE_COUNT] = {
    /* CREATED  */ { true, true, false, false, true },
    /* SETUP    */ { false, true, true, true, true },
    /* UPDATING */ { false, true, false, false, false },
    /* ACTIVE   */ { false, false, false, true, true },
    /* CLOSING  */ { false, false, false, false, true },
};

int sessionSetState(HzSession* session, INT32 newState)
{
    if (session == NULL || session->internal == NULL || (UINT32)newState >= HZ_STATE_COUNT) {
        return HZ_BAD_PARAMETER;
    }
    HzSessionInternal* internal = session->internal;
    osLockAcquire(internal->lock);
    int status = HZ_FAILED;
    if ((UINT32)internal->state < HZ_STATE_COUNT && allowedTransition[internal->state][newState]) {
        internal->state = newState;
        status = HZ_OK;
    }
    osLockRelease(internal->lock);
    return status;
}
