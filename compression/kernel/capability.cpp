// Capability check: an instance's compression capabilities as the session library's
// algorithm codes, for session set-up and for the driver information.
#include "cfhyl.h"

namespace {

// A check answers with its one algorithm code or with 0 for not offered, so 0 can never stand for
// an algorithm.
typedef UCHAR (*CfAlgorithmCheck)(const ACCEL_COMPRESSION_CAPABILITIES* Capabilities);

// A flag counts only when it is exactly 1.
BOOLEAN AnyFlagSet(const ULONG* Flags, ULONG Count)
{
    for (ULONG i = 0; i < Count; i++) {
        if (Flags[i] == 1) {
            return TRUE;
        }
    }
    return FALSE;
}

UCHAR CfCheckDeflate(const ACCEL_COMPRESSION_CAPABILITIES* Capabilities)
{
    return AnyFlagSet(Capabilities->Deflate, ARRAYSIZE(Capabilities->Deflate)) ? HZ_ALGORITHM_DEFLATE : 0;
}

UCHAR CfCheckLz4(const ACCEL_COMPRESSION_CAPABILITIES* Capabilities)
{
    return AnyFlagSet(Capabilities->Lz4, ARRAYSIZE(Capabilities->Lz4)) ? HZ_ALGORITHM_LZ4 : 0;
}

UCHAR CfCheckLz4s(const ACCEL_COMPRESSION_CAPABILITIES* Capabilities)
{
    return Capabilities->Lz4s == 1 ? HZ_ALGORITHM_LZ4S : 0;
}

// In the order the list gives the codes.
const CfAlgorithmCheck CfAlgorithmChecks[] = {CfCheckDeflate, CfCheckLz4, CfCheckLz4s};

} // namespace

// Packs the codes without gaps: with Deflate absent but LZ4 and LZ4s offered, the list starts with
// those two codes and the count is 2. A NULL argument also gives 0, but leaves the list untouched.
INT CfListAlgorithms(const ACCEL_COMPRESSION_CAPABILITIES* Capabilities, PUCHAR List)
{
    if (Capabilities == NULL || List == NULL) {
        return 0;
    }
    // Clears all 255 bytes, so the caller's buffer must be that long; codes left from an earlier
    // fill would otherwise follow the new ones.
    RtlZeroMemory(List, CF_ALGORITHM_LIST_LENGTH);
    INT count = 0;
    for (CfAlgorithmCheck check : CfAlgorithmChecks) {
        UCHAR code = check(Capabilities);
        if (code != 0) {
            List[count++] = code;
        }
    }
    return count;
}

// Takes no reference on the record, so the caller keeps it alive across the query.
INT CfIsAlgorithmSupported(UCHAR Code, CfInstance* Instance)
{
    if (Instance == NULL) {
        return HZ_BAD_PARAMETER;
    }
    ACCEL_COMPRESSION_CAPABILITIES capabilities = {};
    // The record's own instance, not a least-loaded one.
    if (AcceleratorCompressionCapabilities(Instance->instance, &capabilities) != ACCEL_STATUS_SUCCESS) {
        return CF_ALGORITHM_NOT_OFFERED;
    }
    UCHAR list[CF_ALGORITHM_LIST_LENGTH];
    INT count = CfListAlgorithms(&capabilities, list);
    for (INT i = 0; i < count; i++) {
        if (Code != 0 && list[i] == Code) {
            return 0;
        }
    }
    return CF_ALGORITHM_NOT_OFFERED;
}

// The version words are written first and so are valid even when no instance is found or its query
// fails; the algorithm list is then left as it came in.
INT CfFillDriverInfo(CfDriverInfo* Info)
{
    PAGED_CODE();

    if (Info == NULL) {
        return CF_INFO_NO_RECORD;
    }
    Info->versionMajor = CF_DRIVER_VERSION_MAJOR;
    Info->versionMinor = CF_DRIVER_VERSION_MINOR;
    Info->versionPatch = CF_DRIVER_VERSION_PATCH;
    Info->versionBuild = CF_DRIVER_VERSION_BUILD;

    CfInstance* instance = CfInstancePickLeastLoaded();
    if (instance == NULL) {
        return CF_INFO_NO_INSTANCE;
    }
    ACCEL_COMPRESSION_CAPABILITIES capabilities = {};
    INT status = AcceleratorCompressionCapabilities(instance->instance, &capabilities);
    // Gives back the count the pick raised, before the status is tested, so that a failed query
    // cannot leave the instance looking busier than it is. The capabilities are a local copy and
    // outlive the release.
    CfInstanceRelease(instance);
    if (status != ACCEL_STATUS_SUCCESS) {
        return status;
    }
    return CfListAlgorithms(&capabilities, Info->algorithms) > 0 ? 0 : CF_INFO_NOTHING_OFFERED;
}
