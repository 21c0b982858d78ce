// Capability check: flags to algorithm codes, the per-instance check, the driver information.
#include "accel_fixture.h"

#include <cstring>

namespace {

// Checks how the capability flags of simulated accelerators become algorithm codes:
// CfListAlgorithms on a bare structure, CfIsAlgorithmSupported on one instance, CfFillDriverInfo
// over the instances present. The first test needs no device; the fixture tests after it ask
// instances whose capabilities or load they have changed. Output records are filled with 0xEE
// beforehand, so that a byte the driver left alone differs from one it cleared.
ACCEL_COMPRESSION_CAPABILITIES Flags(ULONG Deflate, ULONG Lz4, ULONG Lz4s)
{
    ACCEL_COMPRESSION_CAPABILITIES capabilities = {};
    capabilities.Deflate[Deflate % 4] = Deflate / 4;
    capabilities.Lz4[Lz4 % 3] = Lz4 / 3;
    capabilities.Lz4s = Lz4s;
    return capabilities;
}

TEST(CfCapabilities, FlagsCountOnlyWhenExactlyOne)
{
    struct Case {
        const char* Name;
        ACCEL_COMPRESSION_CAPABILITIES Capabilities;
        std::vector<UCHAR> Codes;
    };
    // Flags(d, l, s): deflate flag d % 4 holds d / 4, LZ4 flag l % 3 holds l / 3.
    const Case cases[] = {
        {"none", Flags(0, 0, 0), {}},
        {"every kind", Flags(4, 3, 1), {8, '4', 's'}},
        {"last deflate and last LZ4 flag", Flags(7, 5, 0), {8, '4'}},
        {"deflate only", Flags(5, 0, 0), {8}},
        {"LZ4s only", Flags(0, 0, 1), {'s'}},
        {"values of 2 do not count", Flags(8, 6, 2), {}},
        {"all ones value", Flags(0, 0, 0xFFFFFFFF), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        UCHAR list[CF_ALGORITHM_LIST_LENGTH];
        // The fill makes the zero check on the tail meaningful: CfListAlgorithms has to clear
        // every byte behind the last code itself. With "deflate only" byte 0 is 8 and every later
        // byte must have turned from 0xEE to 0.
        std::memset(list, 0xEE, sizeof(list));
        ASSERT_EQ(CfListAlgorithms(&c.Capabilities, list), (INT)c.Codes.size());
        EXPECT_TRUE(std::equal(c.Codes.begin(), c.Codes.end(), list));
        for (size_t i = c.Codes.size(); i < sizeof(list); i++) {
            ASSERT_EQ(list[i], 0) << i;
        }
    }
    UCHAR list[CF_ALGORITHM_LIST_LENGTH];
    ACCEL_COMPRESSION_CAPABILITIES all = Flags(4, 3, 1);
    EXPECT_EQ(CfListAlgorithms(NULL, list), 0);
    EXPECT_EQ(CfListAlgorithms(&all, NULL), 0);
}

class CfCapabilityCheck : public CfAccelTest {};

TEST_F(CfCapabilityCheck, InstanceOffersWhatItsOwnCapabilitiesList)
{
    ULONG withoutLz4s = 0;
    ULONG full = 0;
    CfInstance* lacking = Adopted(Arrive(NewDevice(1, &withoutLz4s)));
    CfInstance* complete = Adopted(Arrive(NewDevice(1, &full)));
    // Flags(4, 3, 0) sets one deflate and one LZ4 flag to 1 and leaves LZ4s at 0. It is applied
    // after the adoption, so the answers below must follow capabilities changed later, and only on
    // this instance.
    ACCEL_COMPRESSION_CAPABILITIES capabilities = Flags(4, 3, 0);
    ASSERT_EQ(HylAccelSetCompressionCapabilities(withoutLz4s, &capabilities), STATUS_SUCCESS);

    EXPECT_EQ(CfIsAlgorithmSupported(HZ_ALGORITHM_DEFLATE, lacking), 0);
    EXPECT_EQ(CfIsAlgorithmSupported(HZ_ALGORITHM_LZ4, lacking), 0);
    EXPECT_EQ(CfIsAlgorithmSupported(HZ_ALGORITHM_LZ4S, lacking), CF_ALGORITHM_NOT_OFFERED);
    EXPECT_EQ(CfIsAlgorithmSupported(HZ_ALGORITHM_LZ4S, complete), 0);
    EXPECT_EQ(CfIsAlgorithmSupported(0, complete), CF_ALGORITHM_NOT_OFFERED);
    EXPECT_EQ(CfIsAlgorithmSupported(HZ_ALGORITHM_ZLIB, complete), CF_ALGORITHM_NOT_OFFERED);
    EXPECT_EQ(CfIsAlgorithmSupported(HZ_ALGORITHM_DEFLATE, NULL), -1);
    // The fault hits a single call. The check does not hand its status on but answers as for an
    // algorithm that is not offered.
    ASSERT_EQ(HylAccelSetFault(full, 54, ACCEL_STATUS_NO_MEMORY, 1), STATUS_SUCCESS);
    EXPECT_EQ(CfIsAlgorithmSupported(HZ_ALGORITHM_DEFLATE, complete), CF_ALGORITHM_NOT_OFFERED);
    EXPECT_EQ(lacking->requestsInFlight, 0);
}

TEST_F(CfCapabilityCheck, DriverInformationWithoutInstancesCarriesTheVersionsOnly)
{
    CfDriverInfo info;
    std::memset(&info, 0xEE, sizeof(info));
    EXPECT_EQ(CfFillDriverInfo(&info), CF_INFO_NO_INSTANCE);
    EXPECT_EQ(info.versionMajor, 3u);
    EXPECT_EQ(info.versionMinor, 2u);
    EXPECT_EQ(info.versionPatch, 0u);
    EXPECT_EQ(info.versionBuild, 23u);
    // The list and driverStatus still hold the fill: without an instance only the version fields
    // are written.
    EXPECT_EQ(info.algorithms[0], 0xEE);
    EXPECT_EQ(info.algorithms[254], 0xEE);
    EXPECT_EQ(info.driverStatus, (INT32)0xEEEEEEEE);
    EXPECT_EQ(CfFillDriverInfo(NULL), CF_INFO_NO_RECORD);
}

TEST_F(CfCapabilityCheck, DriverInformationListsTheLeastLoadedInstance)
{
    ULONG busy = 0;
    ULONG idle = 0;
    CfInstance* busyRecord = Adopted(Arrive(NewDevice(1, &busy)));
    CfInstance* idleRecord = Adopted(Arrive(NewDevice(1, &idle)));
    ACCEL_COMPRESSION_CAPABILITIES deflateOnly = Flags(4, 0, 0);
    ACCEL_COMPRESSION_CAPABILITIES lz4Only = Flags(0, 3, 0);
    ASSERT_EQ(HylAccelSetCompressionCapabilities(busy, &deflateOnly), STATUS_SUCCESS);
    ASSERT_EQ(HylAccelSetCompressionCapabilities(idle, &lz4Only), STATUS_SUCCESS);
    // The load decides the choice: 1 against 2 picks the LZ4-only instance. Had the busy one been
    // asked, the first code would be 8 instead of '4'.
    busyRecord->requestsInFlight = 2;
    idleRecord->requestsInFlight = 1;

    CfDriverInfo info;
    std::memset(&info, 0xEE, sizeof(info));
    ASSERT_EQ(CfFillDriverInfo(&info), 0);
    EXPECT_EQ(info.algorithms[0], '4');
    EXPECT_EQ(info.algorithms[1], 0);
    EXPECT_EQ(info.algorithms[254], 0);
    EXPECT_EQ(info.padding[0], 0xEE);
    EXPECT_EQ(info.versionBuild, 23u);
    // Still the 1 set by hand: the query leaves the load count as it found it.
    EXPECT_EQ(idleRecord->requestsInFlight, 1);

    ACCEL_COMPRESSION_CAPABILITIES none = Flags(0, 0, 0);
    ASSERT_EQ(HylAccelSetCompressionCapabilities(idle, &none), STATUS_SUCCESS);
    EXPECT_EQ(CfFillDriverInfo(&info), CF_INFO_NOTHING_OFFERED);
    EXPECT_EQ(info.algorithms[0], 0);
    // Unlike the per-instance check, the driver information returns the accelerator's own status.
    ASSERT_EQ(HylAccelSetFault(idle, 54, ACCEL_STATUS_RETRY, 1), STATUS_SUCCESS);
    EXPECT_EQ(CfFillDriverInfo(&info), ACCEL_STATUS_RETRY);
    EXPECT_EQ(idleRecord->requestsInFlight, 1);
    // No real requests stand behind these counts, so no completion would ever bring them back to
    // 0.
    busyRecord->requestsInFlight = 0;
    idleRecord->requestsInFlight = 0;
}

}  // namespace
