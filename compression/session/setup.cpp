// Session set-up: checks a parameter record, builds the session's parameters, chooses and
// opens the provider with its software fallback; and the change of a session's CRC-64 model.
#include "hzinternal.h"

#include <cstring>

// One set-up in progress; the session lock is held from beginSetup to endSetup.
typedef struct HzSetupRecord {
    CfProviderHandle* provider;
    HzInternalParams* params;
    UINT8 providerCode;
    HzSessionInternal* internal;
} HzSetupRecord;

// What a set-up variant brings besides its common block.
typedef struct HzSetupVariant {
    const HzCommonParams* common;
    const HzDeflateExtParams* deflate; // the deflate variant only
    const HzLz4sParams* lz4s;          // the LZ4s variant only
} HzSetupVariant;

static const struct {
    UINT8 code;
    const char* name;
} providerNames[] = {
    { HZ_ALGORITHM_DEFLATE, "hyl" },
    { HZ_ALGORITHM_LZ4, "hyllz4" },
    { HZ_ALGORITHM_LZ4S, "hyllz4s" },
    { HZ_ALGORITHM_ZLIB, "hylzlib" },
    { HZ_ALGORITHM_MSZIP, "hylms" },
    { HZ_ALGORITHM_SW_DEFLATE, "ogzip" },
    { HZ_ALGORITHM_SW_LZ4, "swlz4" },
};

static int openProviderForCode(UINT8 code, const HzInternalParams* params, CfProviderHandle** handle)
{
    for (const auto& entry : providerNames) {
        if (entry.code == code) {
            return cfOpenProvider(entry.name, params, handle);
        }
    }
    *handle = NULL;
    return HZ_BAD_PARAMETER;
}

// The hardware providers that a software provider can stand in for.
static bool isHardwareCode(UINT8 code)
{
    return code == HZ_ALGORITHM_DEFLATE || code == HZ_ALGORITHM_LZ4;
}

static bool isSoftwareCode(UINT8 code)
{
    return code == HZ_ALGORITHM_SW_DEFLATE || code == HZ_ALGORITHM_SW_LZ4;
}

// The hardware state of a set-up that failed, for its caller to tell why: the hardware absent
// or without an accelerator instance with nothing in software to take over.
static INT32 hwStatusWithoutSoftware(int opened)
{
    if (opened == HZ_HW_ABSENT) {
        return HZ_UNAVAILABLE;
    }
    return opened == HZ_NO_INSTANCE ? HZ_NO_ACCEL_INSTANCES : opened;
}

static UINT8 providerCodeFor(UINT8 algorithm, bool software)
{
    if (!software) {
        return algorithm;
    }
    return algorithm == HZ_ALGORITHM_LZ4 ? HZ_ALGORITHM_SW_LZ4 : HZ_ALGORITHM_SW_DEFLATE;
}

// A new model makes the table and the fold constants stale: both are computed again on first use.
static void writeCrc64Config(HzCrc64Block* block, const HzCrc64Config* config)
{
    block->config = *config;
    block->tableReady = 0;
    block->foldReady = 0;
}

static void fillSessionParams(HzInternalParams* params, const HzSetupVariant* variant)
{
    const HzCommonParams* common = variant->common;
    if (variant->deflate != NULL) {
        params->dynamicHuffman = variant->deflate->huffmanHeader == 0;
        params->dataFormat = variant->deflate->dataFormat;
    }
    params->direction = common->direction;
    params->level = common->level;
    params->hwBufferSize = common->hwBufferSize;
    params->maxJobs = common->maxJobs;
    params->algorithm = common->algorithm;
    params->swFallback = common->swFallback;
    params->inputSizeThreshold = common->inputSizeThreshold;
    writeCrc64Config(&params->crc64, &hzDefaultCrc64Config);
    if (variant->lz4s != NULL) {
        params->lz4sMinMatch = variant->lz4s->minMatch;
    }
}

// Takes the session lock. A session with an open provider is set up already; parameters
// left by a provider lost in a CRC-64 change are freed before new ones are made.
static int beginSetup(HzSetupRecord* setup)
{
    HzSessionInternal* internal = setup->internal;
    osLockAcquire(internal->lock);
    if (internal->provider != NULL) {
        return HZ_ALREADY;
    }
    freeSessionParams(internal);
    internal->setUp = 0;
    setup->params = (HzInternalParams*)osAlloc(sizeof(HzInternalParams));
    return setup->params != NULL ? HZ_OK : HZ_NO_MEMORY;
}

static int setupSessionCommon(HzSession* session, HzSetupRecord* setup, const HzSetupVariant* variant)
{
    const HzCommonParams* common = variant->common;
    HzSessionInternal* internal = setup->internal;
    if (common->swFallback != 0) {
        if (softwareStatus != HZ_OK) {
            return HZ_FAILED;
        }
        if (common->algorithm == HZ_ALGORITHM_LZ4S) {
            return HZ_SOFTWARE_ABSENT;
        }
    }
    // LZ4s has no software provider: a software-only session cannot carry it.
    if (internal->softwareOnly && common->algorithm == HZ_ALGORITHM_LZ4S) {
        return HZ_SOFTWARE_ABSENT;
    }
    setup->providerCode = providerCodeFor(common->algorithm, common->swFallback == 2 || internal->softwareOnly);
    fillSessionParams(setup->params, variant);

    int opened = openProviderForCode(setup->providerCode, setup->params, &setup->provider);
    bool hardwareMissing = opened == HZ_HW_ABSENT || opened == HZ_NO_INSTANCE;
    if (isHardwareCode(setup->providerCode) && hardwareMissing) {
        internal->softwareOnly = 1;
    }
    if (opened != HZ_OK && !isHardwareCode(setup->providerCode)) {
        if (hardwareMissing) {
            session->hwStatus = hwStatusWithoutSoftware(opened);
        }
        return opened;
    }
    internal->provider = setup->provider;
    internal->params = setup->params;
    internal->inFlight = 0;
    session->hwStatus = opened;

    int status = opened;
    if (internal->softwareOnly && setup->provider != NULL) {
        status = openSoftwareFallback(internal);
        if (status != HZ_OK) {
            session->hwStatus = hwStatusWithoutSoftware(session->hwStatus);
        }
    }
    if (status != HZ_OK) {
        return status;
    }
    internal->setUp = 1;
    internal->softwareMain = isSoftwareCode(setup->providerCode);
    if (internal->softwareMain) {
        session->hwStatus = HZ_HW_ABSENT;
    }
    return HZ_OK;
}

// A failed set-up leaves the session without provider and parameters; its failures other
// than a bad parameter are reported as the library's set-up failure.
static int endSetup(HzSetupRecord* setup, int status)
{
    HzSessionInternal* internal = setup->internal;
    if (status != HZ_OK && status != HZ_ALREADY) {
        if (setup->params != NULL) {
            closeSoftwareFallback(setup->params);
            osFree(setup->params);
        }
        if (setup->provider != NULL) {
            cfCloseProvider(setup->provider);
        }
        internal->provider = NULL;
        internal->params = NULL;
        if (status != HZ_BAD_PARAMETER && status > HZ_UNAVAILABLE) {
            status = HZ_UNAVAILABLE;
        }
    }
    osLockRelease(internal->lock);
    return status;
}

static int runSetup(HzSession* session, int checkResult, const HzSetupVariant* variant)
{
    if (session == NULL) {
        return HZ_BAD_PARAMETER;
    }
    if (session->internal == NULL) {
        return HZ_UNAVAILABLE;
    }
    if (checkResult != HZ_OK) {
        return HZ_BAD_PARAMETER;
    }
    HzSetupRecord setup = { NULL, NULL, 0, session->internal };
    int status = beginSetup(&setup);
    if (status == HZ_OK) {
        status = setupSessionCommon(session, &setup, variant);
    }
    if (status == HZ_OK) {
        if (variant->lz4s != NULL) {
            setup.internal->lz4sCallback = variant->lz4s->lz4sCallback;
            setup.internal->lz4sCallbackContext = variant->lz4s->lz4sCallbackContext;
        }
        setup.internal->state = HZ_STATE_SETUP;
    }
    return endSetup(&setup, status);
}

int hzSetupDeflateExtSession(HzSession* session, const HzDeflateExtParams* params)
{
    HzDeflateExtParams record;
    if (params != NULL) {
        record = *params;
    } else {
        hzGetDefaultDeflateExtParams(&record);
    }
    HzSetupVariant variant = { &record.common, &record, NULL };
    return runSetup(session, checkDeflateExtParams(&record), &variant);
}

int hzSetupLz4Session(HzSession* session, const HzLz4Params* params)
{
    HzLz4Params record;
    if (params != NULL) {
        record = *params;
    } else {
        hzGetDefaultLz4Params(&record);
    }
    HzSetupVariant variant = { &record.common, NULL, NULL };
    return runSetup(session, checkLz4Params(&record), &variant);
}

int hzSetupLz4sSession(HzSession* session, const HzLz4sParams* params)
{
    HzLz4sParams record;
    if (params != NULL) {
        record = *params;
    } else {
        hzGetDefaultLz4sParams(&record);
    }
    HzSetupVariant variant = { &record.common, NULL, &record };
    return runSetup(session, checkLz4sParams(&record), &variant);
}

static void flattenToLz4Params(const HzParams* params, HzLz4Params* lz4)
{
    std::memset(lz4, 0, sizeof(*lz4));
    commonParamsOf(params, &lz4->common);
}

static void flattenToDeflateExtParams(const HzParams* params, HzDeflateExtParams* deflate)
{
    std::memset(deflate, 0, sizeof(*deflate));
    commonParamsOf(params, &deflate->common);
    deflate->huffmanHeader = params->huffmanHeader;
    deflate->dataFormat = params->dataFormat;
}

int hzSetupSession(HzSession* session, const HzParams* params)
{
    HzParams record;
    if (params != NULL) {
        record = *params;
    } else {
        hzGetDefaultParams(&record);
    }
    int status;
    switch (record.algorithm) {
    case HZ_ALGORITHM_LZ4:
    case HZ_ALGORITHM_SW_LZ4: {
        HzLz4Params lz4;
        flattenToLz4Params(&record, &lz4);
        status = hzSetupLz4Session(session, &lz4);
        break;
    }
    case HZ_ALGORITHM_MSZIP:
        if (record.direction == 0) {
            return HZ_BAD_PARAMETER;
        }
        [[fallthrough]];
    case HZ_ALGORITHM_DEFLATE:
    case HZ_ALGORITHM_SW_DEFLATE:
    case HZ_ALGORITHM_XPRESS:
    case HZ_ALGORITHM_ZLIB: {
        HzDeflateExtParams deflate;
        flattenToDeflateExtParams(&record, &deflate);
        status = hzSetupDeflateExtSession(session, &deflate);
        break;
    }
    case HZ_ALGORITHM_LZ4S:
        // LZ4s is set up only through its own variant.
        return HZ_FAILED;
    default:
        return HZ_BAD_PARAMETER;
    }
    if (status == HZ_OK && sessionSetState(session, HZ_STATE_SETUP) != HZ_OK) {
        return HZ_FAILED;
    }
    return status;
}

static int checkCrc64ConfigCall(const HzSession* session, const HzCrc64Config* config)
{
    if (session == NULL || session->internal == NULL || config == NULL) {
        return HZ_BAD_PARAMETER;
    }
    return session->internal->params != NULL ? HZ_OK : HZ_FAILED;
}

// Re-creates the session's provider with the new CRC-64 block. The session stays on the
// provider it chose at set-up: a software-only session never turns to the hardware here.
static int recreateProvider(HzSessionInternal* internal, HzInternalParams* temporary)
{
    CfProviderHandle* old = internal->provider;
    if (old == NULL) {
        return HZ_OK;
    }
    // An open may leave a handle without a context; there is nothing to re-create it from.
    if (!cfHandleComplete(old)) {
        return HZ_FAILED;
    }
    CfSetupBuffer* context = (CfSetupBuffer*)old->context;
    context->params.crc64 = internal->params->crc64;
    *temporary = context->params;
    const char* name = old->provider->name;
    internal->provider = NULL;
    int status = cfCloseProvider(old);
    if (status != HZ_OK) {
        return status;
    }
    status = cfOpenProvider(name, temporary, &internal->provider);
    // The fallback is opened again too, so that it also carries the new model.
    if (internal->provider != NULL && internal->params->swProvider != 0) {
        closeSoftwareFallback(internal->params);
        int fallback = openSoftwareFallback(internal);
        if (status == HZ_OK) {
            status = fallback;
        }
    }
    return status;
}

int hzSetSessionCrc64Config(HzSession* session, const HzCrc64Config* config)
{
    int status = checkCrc64ConfigCall(session, config);
    if (status != HZ_OK) {
        return status;
    }
    if (config->reflectIn > 1 || config->reflectOut > 1) {
        return HZ_BAD_PARAMETER;
    }
    if (sessionSetState(session, HZ_STATE_UPDATING) != HZ_OK) {
        return HZ_FAILED;
    }
    HzInternalParams* temporary = (HzInternalParams*)osAlloc(sizeof(HzInternalParams));
    if (temporary == NULL) {
        sessionSetState(session, HZ_STATE_SETUP);
        return HZ_NO_MEMORY;
    }
    HzSessionInternal* internal = session->internal;
    writeCrc64Config(&internal->params->crc64, config);
    status = recreateProvider(internal, temporary);
    if (sessionSetState(session, HZ_STATE_SETUP) != HZ_OK) {
        status = HZ_FAILED;
    }
    osFree(temporary);
    return status;
}

int hzGetSessionCrc64Config(HzSession* session, HzCrc64Config* config)
{
    int status = checkCrc64ConfigCall(session, config);
    if (status != HZ_OK) {
        return status;
    }
    const HzCrc64Config* current = &session->internal->params->crc64.config;
    config->polynomial = current->polynomial;
    config->initial = current->initial;
    config->reflectIn = current->reflectIn != 0;
    config->reflectOut = current->reflectOut != 0;
    config->xorOut = current->xorOut;
    return HZ_OK;
}
