// Status query, component versions, the worst-case compressed length and data buffers.
#include "hzinternal.h"

#include <cstring>

#define HZ_DEFAULT_CHUNK 65536U
#define HZ_EMPTY_BOUND 34
#define HZ_CHUNK_OVERHEAD 80U
// The largest size that can still be rounded up to a multiple of 8 within 32 bits. One byte more
// would round to 0x100000000 and become 0 in the cast to UINT32.
#define HZ_MAX_BUFFER 0xFFFFFFF8ULL
#define HZ_MAX_COMPONENTS 4
// Must not be less than HZ_MAX_COMPONENTS, or hzGetComponentCount could be refused for want of
// room instead of getting its count.
#define HZ_COUNT_LIST 6
#define DRIVER_NO_ANSWER 0xFFFFFFFFU

// sessionStatus by [hardware in use][software present][software fallback configured].
static const INT32 sessionStatusTable[2][2][2] = {
    { { HZ_UNAVAILABLE, HZ_UNAVAILABLE }, { HZ_FAILED, HZ_HW_ABSENT } },
    { { HZ_OK, HZ_SOFTWARE_ABSENT }, { HZ_OK, HZ_OK } },
};

// The session must already have its internal part. Each condition becomes an index of 0 or 1: no
// hardware, software present and a fallback configured reads [0][1][1], HZ_HW_ABSENT. With working
// hardware, missing software matters only when a fallback was configured.
static INT32 sessionStatusOf(const HzSession* session)
{
    const HzSessionInternal* internal = session->internal;
    bool hardware = session->hwStatus == HZ_OK;
    bool software = softwareStatus == HZ_OK;
    bool fallback = internal->params != NULL && internal->params->swFallback != 0;
    return sessionStatusTable[hardware][software][fallback];
}

int hzQueryStatus(HzSession* session, HzStatus* status)
{
    if (session == NULL || status == NULL) {
        return HZ_BAD_PARAMETER;
    }
    if (session->internal != NULL) {
        status->sessionSetUp = session->internal->setUp;
        status->sessionStatus = sessionStatusOf(session);
    } else {
        // Without an internal part there are no parameters to judge by, so the stored hardware
        // status is passed on unchanged.
        status->sessionSetUp = 0;
        status->sessionStatus = session->hwStatus;
    }
    std::memset(status->libraryAlgorithms, 0, sizeof(status->libraryAlgorithms));
    std::memset(status->acceleratorAlgorithms, 0, sizeof(status->acceleratorAlgorithms));
    status->libraryAlgorithms[0] = HZ_ALGORITHM_DEFLATE;
    status->libraryAlgorithms[1] = HZ_ALGORITHM_LZ4;
    CfDriverInfo info = {};
    if (platformDriverInfo(&info) == HZ_OK) {
        // The driver's list ends at its first zero entry or at the array's end. When the query
        // fails, the accelerator list stays all zero from the memset above.
        for (UINT32 i = 0; i < sizeof(info.algorithms) && info.algorithms[i] != 0; i++) {
            status->acceleratorAlgorithms[i] = info.algorithms[i];
        }
    }
    status->reserved0 = 0;
    status->reserved1 = 0;
    status->reserved2 = 0;
    status->reserved3 = 0;
    status->libraryActive = atomicRead16(&sessionCount) != 0;
    return HZ_OK;
}

static void buildComponent(HzComponentVersion* record, UINT32 kind, const char* name, UINT32 major,
    UINT32 minor, UINT32 patch, UINT32 build)
{
    std::memset(record, 0, sizeof(*record));
    record->kind = kind;
    // The name is copied with its terminator and no length check, so it must fit record->name.
    std::memcpy(record->name, name, std::strlen(name) + 1);
    record->major = major;
    record->minor = minor;
    record->patch = patch;
    record->build = build;
}

// The driver-stack record exists when the driver answered with its version words, whatever
// else its query reported.
static bool buildDriverComponent(HzComponentVersion* record)
{
    CfDriverInfo info = {};
    // Preset so that a word the driver left alone can be told from a genuine version 0.
    info.versionMajor = DRIVER_NO_ANSWER;
    info.versionMinor = DRIVER_NO_ANSWER;
    platformDriverInfo(&info);
    if (info.versionMajor == DRIVER_NO_ANSWER || info.versionMinor == DRIVER_NO_ANSWER) {
        return false;
    }
    buildComponent(record, HZ_COMPONENT_DRIVER, "ucv_hyl", info.versionMajor, info.versionMinor,
        info.versionPatch, info.versionBuild);
    return true;
}

// Records are gathered in a local array first, so a caller whose list is too short gets
// HZ_BAD_PARAMETER with both list and count unchanged. On entry *count is the capacity, on return
// the number of records written.
int hzGetComponentVersions(HzComponentVersion* list, UINT32* count)
{
    if (list == NULL || count == NULL || *count == 0) {
        return HZ_BAD_PARAMETER;
    }
    HzComponentVersion records[HZ_MAX_COMPONENTS];
    UINT32 recorded = 0;
    buildComponent(&records[recorded++], HZ_COMPONENT_LIBRARY, "HylZip", 2, 1, 0, hzLibraryBuild);
    // The driver record goes into the next free slot but is counted only on success, so a missing
    // driver leaves no gap.
    bool driver = buildDriverComponent(&records[recorded]);
    if (driver) {
        recorded++;
    }

    UINT32 major = 0, minor = 0, patch = 0;
    int softwareRecords = 0;
    if (platformUlxlVersion(&major, &minor) == HZ_OK) {
        buildComponent(&records[recorded++], HZ_COMPONENT_SOFTWARE, "ULX-L", major, minor, 0, 0);
        softwareRecords++;
    }
    major = minor = patch = 0;
    if (platformLz4Version(&major, &minor, &patch) == HZ_OK) {
        buildComponent(&records[recorded++], HZ_COMPONENT_SOFTWARE, "LZ4Lib", major, minor, patch, 0);
        softwareRecords++;
    }
    int status;
    // One software library of the two is treated like none: driver plus LZ4Lib alone gives
    // HZ_SOFTWARE_ABSENT. The records are still returned with these statuses.
    if (softwareRecords == 2) {
        status = driver ? HZ_OK : HZ_HW_ABSENT;
    } else {
        status = driver ? HZ_SOFTWARE_ABSENT : HZ_UNAVAILABLE;
    }
    if (*count < recorded) {
        return HZ_BAD_PARAMETER;
    }
    std::memcpy(list, records, recorded * sizeof(records[0]));
    *count = recorded;
    return status;
}

// The count is stored even when the status reports an absent component, so callers must not take a
// status other than HZ_OK to mean that there is no count.
int hzGetComponentCount(UINT32* count)
{
    if (count == NULL) {
        return HZ_BAD_PARAMETER;
    }
    HzComponentVersion list[HZ_COUNT_LIST];
    UINT32 recorded = HZ_COUNT_LIST;
    int status = hzGetComponentVersions(list, &recorded);
    *count = recorded;
    return status;
}

// Every chunk may grow by an eighth plus its framing; 0 when no bound fits in 32 bits.
UINT32 hzCompressBound(UINT32 sourceLength, HzSession* session)
{
    if (sourceLength == 0) {
        return HZ_EMPTY_BOUND;
    }
    UINT64 chunk = HZ_DEFAULT_CHUNK;
    if (session != NULL && session->internal != NULL && session->internal->params != NULL
        && session->internal->params->hwBufferSize != 0) {
        chunk = session->internal->params->hwBufferSize;
    }
    // Refuses chunk sizes above 477218588, whose ninefold no longer fits in 32 bits, even when the
    // source itself is short.
    if (9 * chunk > 0xFFFFFFFFULL) {
        return 0;
    }
    UINT64 chunks = sourceLength / chunk;
    UINT64 rest = sourceLength % chunk;
    // Adding 7 before dividing by 8 rounds up. For 100000 bytes in 65536-byte chunks, the full
    // chunk gives 73728 + 80 and the remaining 34464 bytes give 38772 + 80, 112660 in all.
    UINT64 total = chunks * ((9 * chunk + 7) / 8 + HZ_CHUNK_OVERHEAD);
    if (rest != 0) {
        total += (9 * rest + 7) / 8 + HZ_CHUNK_OVERHEAD;
    }
    if (total > 0xFFFFFFFFULL || total <= sourceLength) {
        return 0;
    }
    return (UINT32)total;
}

// The two unnamed arguments are ignored. Sizes are rounded up to a multiple of 8, so 13 asks
// osAlloc for 16.
void* hzAllocBuffer(UINT64 size, UINT32, UINT32)
{
    if (size > HZ_MAX_BUFFER) {
        return NULL;
    }
    return osAlloc((UINT32)((size + 7) & ~7ULL));
}

void hzFreeBuffer(void* buffer)
{
    osFree(buffer);
}
