// Session parameter records: the four process-wide defaults and the checks of every field.
#include "hzinternal.h"

#include <cstring>

// Holds one default record for each kind of session set-up and decides which records are
// acceptable. Set-up calls without parameters copy a default out, and the setters replace one only
// after the same check that set-up applies to a caller's record. The checks share
// checkCommonParams for the fields that all variants have and add their own rules for format,
// algorithm or match length. The macro fills the common block by position, so its values must stay
// in the order of the fields.
#define HZ_COMMON_DEFAULTS(algorithm, swFallback) \
    { 2, 1, (algorithm), {}, 30, (swFallback), {}, 65536, 65536, 1024, 32, 8 }

// Process-wide and unlocked: a setter racing a set-up may be seen half-written.
static HzParams defaultParams = { 0, 2, 0, 1, HZ_ALGORITHM_DEFLATE, {}, 30, 1, {}, 65536, 65536,
    1024, 32, 8 };
// Fallback 1 makes a set-up with this default depend on working software: setupSessionCommon fails
// it when softwareStatus is not HZ_OK.
static HzDeflateExtParams defaultDeflateExtParams = {
    HZ_COMMON_DEFAULTS(HZ_ALGORITHM_DEFLATE, 1), 0, 0, 0, 0 };
static HzLz4Params defaultLz4Params = { HZ_COMMON_DEFAULTS(HZ_ALGORITHM_LZ4, 0), 0, 0 };
// Fallback has to be 0 here, because setupSessionCommon refuses LZ4s with any other value.
static HzLz4sParams defaultLz4sParams = {
    HZ_COMMON_DEFAULTS(HZ_ALGORITHM_LZ4S, 0), 0, NULL, NULL, 3, 0 };

// Extracts the common block from the flat record, for checkParams and for the set-up that routes
// an HzParams to its variant. huffmanHeader and dataFormat are not part of it and are handled by
// the callers.
void commonParamsOf(const HzParams* params, HzCommonParams* common)
{
    // Clearing first leaves any member not copied below at zero rather than indeterminate, so a
    // new common field must also be added to this list to reach the set-up.
    std::memset(common, 0, sizeof(*common));
    common->direction = params->direction;
    common->level = params->level;
    common->algorithm = params->algorithm;
    common->maxJobs = params->maxJobs;
    common->swFallback = params->swFallback;
    common->hwBufferSize = params->hwBufferSize;
    common->auxBufferSize = params->auxBufferSize;
    common->inputSizeThreshold = params->inputSizeThreshold;
    common->auxCount = params->auxCount;
    common->auxValue = params->auxValue;
}

// The upper limit depends on the algorithm: level 10 passes for LZ4 and LZ4s but fails for the
// deflate family. Level 0 is refused for all of them.
int checkLevel(UINT8 algorithm, UINT32 level)
{
    switch (algorithm) {
    case HZ_ALGORITHM_DEFLATE:
    case HZ_ALGORITHM_SW_DEFLATE:
    case HZ_ALGORITHM_MSZIP:
    case HZ_ALGORITHM_XPRESS:
    case HZ_ALGORITHM_ZLIB:
        return level >= 1 && level <= 9 ? HZ_OK : HZ_BAD_PARAMETER;
    case HZ_ALGORITHM_LZ4:
    case HZ_ALGORITHM_LZ4S:
        return level >= 1 && level <= 12 ? HZ_OK : HZ_BAD_PARAMETER;
    default:
        return HZ_BAD_PARAMETER;
    }
}

static bool knownAlgorithm(UINT8 algorithm)
{
    switch (algorithm) {
    case HZ_ALGORITHM_DEFLATE:
    case HZ_ALGORITHM_LZ4:
    case HZ_ALGORITHM_SW_DEFLATE:
    case HZ_ALGORITHM_SW_LZ4:
    case HZ_ALGORITHM_XPRESS:
    case HZ_ALGORITHM_ZLIB:
    case HZ_ALGORITHM_LZ4S:
    case HZ_ALGORITHM_MSZIP:
        return true;
    default:
        return false;
    }
}

// A power of two from 1024 to 524288, or 0x80000000 for one buffer over the whole input.
static bool validHwBufferSize(UINT32 size)
{
    bool inRange = (size >= 1024 && size <= 524288) || size == 0x80000000U;
    // A power of two shares no bit with its predecessor: 65536 & 65535 is 0, while 3072 & 3071 is
    // 2048 and is refused. Zero would pass this test alone, but the range has already excluded it.
    return inRange && (size & (size - 1)) == 0;
}

int checkCommonParams(const HzCommonParams* common)
{
    // The NULL test must stay first, since the later operands read the record.
    if (common == NULL || common->direction > 2 || checkLevel(common->algorithm, common->level) != HZ_OK) {
        return HZ_BAD_PARAMETER;
    }
    // MSZIP is not accepted in direction 0; hzSetupSession and checkDeflateExtParams keep the same
    // rule.
    if ((common->algorithm == HZ_ALGORITHM_MSZIP && common->direction == 0)
        || !knownAlgorithm(common->algorithm)) {
        return HZ_BAD_PARAMETER;
    }
    if (common->maxJobs < 1 || common->maxJobs > 100 || common->swFallback > 2
        || !validHwBufferSize(common->hwBufferSize)) {
        return HZ_BAD_PARAMETER;
    }
    // Both ends of each range are allowed: an auxCount of 32 passes and 33 fails, and a threshold
    // of exactly 0x80000000 is still valid.
    if (common->auxBufferSize < 1024 || common->auxBufferSize > 2092032
        || common->inputSizeThreshold < 128 || common->inputSizeThreshold > 0x80000000U
        || common->auxCount < 1 || common->auxCount > 32) {
        return HZ_BAD_PARAMETER;
    }
    return HZ_OK;
}

// Checks the two fields outside the common block directly, then flattens the rest into a temporary
// so that the flat record obeys the same limits as the variants.
int checkParams(const HzParams* params)
{
    if (params == NULL || params->huffmanHeader > 1 || params->dataFormat >= 3) {
        return HZ_BAD_PARAMETER;
    }
    HzCommonParams common;
    commonParamsOf(params, &common);
    return checkCommonParams(&common);
}

static int checkDeflateFormat(const HzDeflateExtParams* params)
{
    if (params->huffmanHeader > 1 || params->dataFormat > 2) {
        return HZ_BAD_PARAMETER;
    }
    return checkCommonParams(&params->common);
}

int checkDeflateExtParams(const HzDeflateExtParams* params)
{
    if (params == NULL) {
        return HZ_BAD_PARAMETER;
    }
    // The common check alone would also let LZ4 and LZ4s through, so the deflate variant names the
    // algorithms it carries.
    switch (params->common.algorithm) {
    case HZ_ALGORITHM_DEFLATE:
    case HZ_ALGORITHM_SW_DEFLATE:
    case HZ_ALGORITHM_XPRESS:
    case HZ_ALGORITHM_ZLIB:
        break;
    case HZ_ALGORITHM_MSZIP:
        if (params->common.direction == 0) {
            return HZ_BAD_PARAMETER;
        }
        break;
    default:
        return HZ_BAD_PARAMETER;
    }
    return checkDeflateFormat(params);
}

int checkLz4Params(const HzLz4Params* params)
{
    if (params == NULL || params->common.algorithm != HZ_ALGORITHM_LZ4) {
        return HZ_BAD_PARAMETER;
    }
    return checkCommonParams(&params->common);
}

int checkLz4sParams(const HzLz4sParams* params)
{
    // minMatch is limited to 3 or 4, and fillSessionParams later copies it into the session's
    // parameters.
    if (params == NULL || params->common.algorithm != HZ_ALGORITHM_LZ4S
        || (params->minMatch != 3 && params->minMatch != 4)) {
        return HZ_BAD_PARAMETER;
    }
    return checkCommonParams(&params->common);
}

// Copies a default out; NULL is refused.
template <typename Record> static int getDefault(Record* out, const Record& current)
{
    if (out == NULL) {
        return HZ_BAD_PARAMETER;
    }
    *out = current;
    return HZ_OK;
}

// Replaces a default with a record that passes its check; anything else leaves it.
template <typename Record>
static int setDefault(const Record* record, Record& current, int (*check)(const Record*))
{
    // The check functions refuse NULL themselves, so the record is dereferenced below only after
    // it has passed.
    if (check(record) != HZ_OK) {
        return HZ_BAD_PARAMETER;
    }
    current = *record;
    return HZ_OK;
}

// Callers receive a copy. Set-up copies the values on into the session's own parameters, so a
// later change of a default does not alter sessions already set up.
int hzGetDefaultParams(HzParams* params) { return getDefault(params, defaultParams); }
int hzGetDefaultDeflateExtParams(HzDeflateExtParams* params) { return getDefault(params, defaultDeflateExtParams); }
int hzGetDefaultLz4Params(HzLz4Params* params) { return getDefault(params, defaultLz4Params); }
int hzGetDefaultLz4sParams(HzLz4sParams* params) { return getDefault(params, defaultLz4sParams); }

// Record, default and check must agree on one type, or template deduction fails to compile. The
// four defaults are independent: changing this one leaves the deflate, LZ4 and LZ4s records as
// they were.
int hzSetDefaultParams(const HzParams* params) { return setDefault(params, defaultParams, checkParams); }
int hzSetDefaultDeflateExtParams(const HzDeflateExtParams* params)
{
    return setDefault(params, defaultDeflateExtParams, checkDeflateExtParams);
}
int hzSetDefaultLz4Params(const HzLz4Params* params) { return setDefault(params, defaultLz4Params, checkLz4Params); }
int hzSetDefaultLz4sParams(const HzLz4sParams* params)
{
    return setDefault(params, defaultLz4sParams, checkLz4sParams);
}
