/*
 * Checks what the library reports about itself: the status record, the algorithms and component
 * versions, the bound for compressed output and the buffers it hands out. Fake hooks stand in for
 * the driver and the software libraries, and each table row sets the answers it needs before it
 * queries. Output areas are filled with 0xAA beforehand, so a stray write is seen as well as a
 * wrong value. Where session parameters matter, a real set-up is done first and single fields are
 * then overwritten, which reaches combinations that no set-up would produce.
 */
#include "session_fixture.h"

#ifdef _KERNEL_MODE
#include <hyl/kernel.h>
#endif

#include <cstring>
#include <vector>

namespace {

class SessionStatus : public SessionFixture {
protected:
    // A status record in a larger buffer: the bytes it must not write stay 0xAA.
    HzStatus* freshStatus()
    {
        // Refilled on each call, so nothing written by an earlier query can pass for the result of
        // the next one.
        std::memset(buffer, 0xAA, sizeof(buffer));
        return (HzStatus*)buffer;
    }

    UINT8 buffer[540];
};

TEST_F(SessionStatus, QueryArguments)
{
    EXPECT_EQ(hzQueryStatus(NULL, freshStatus()), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzQueryStatus(&session, NULL), HZ_BAD_PARAMETER);
    // Neither refused call may have touched the record, not even its first byte.
    EXPECT_EQ(buffer[0], 0xAA);
}

// Works through the combinations of hardware status, software presence and swFallback. Missing
// software matters only if fallback was asked for or the hardware is absent too. Absent hardware
// with software present gives HZ_HW_ABSENT when fallback is on and HZ_FAILED when it is off.
TEST_F(SessionStatus, SessionStatusTable)
{
    struct Case {
        INT32 hwStatus;
        int software;
        UINT8 swFallback;
        INT32 sessionStatus;
    } cases[] = {
        { HZ_HW_ABSENT, HZ_SOFTWARE_ABSENT, 0, HZ_UNAVAILABLE },
        { HZ_HW_ABSENT, HZ_SOFTWARE_ABSENT, 1, HZ_UNAVAILABLE },
        { HZ_HW_ABSENT, HZ_OK, 0, HZ_FAILED },
        { HZ_HW_ABSENT, HZ_OK, 1, HZ_HW_ABSENT },
        { HZ_OK, HZ_SOFTWARE_ABSENT, 0, HZ_OK },
        { HZ_OK, HZ_SOFTWARE_ABSENT, 1, HZ_SOFTWARE_ABSENT },
        { HZ_OK, HZ_OK, 0, HZ_OK },
        { HZ_OK, HZ_OK, 2, HZ_OK },
        { HZ_NO_INSTANCE, HZ_OK, 1, HZ_HW_ABSENT },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hwStatus " << c.hwStatus << " software " << c.software << " swFallback "
                                        << int(c.swFallback));
        fakeHooks.softwareResult = c.software;
        init(HZ_INIT_HARDWARE);
        // LZ4 without fallback can be set up even while software is absent, so the same set-up
        // serves every row. The status and fallback under test are written in afterwards.
        HzLz4Params record = lz4Record(0);
        ASSERT_EQ(hzSetupLz4Session(&session, &record), HZ_OK);
        session.hwStatus = c.hwStatus;
        session.internal->params->swFallback = c.swFallback;
        HzStatus* status = freshStatus();
        EXPECT_EQ(hzQueryStatus(&session, status), HZ_OK);
        EXPECT_EQ(status->sessionStatus, c.sessionStatus);
        EXPECT_EQ(status->sessionSetUp, 1);
        closeSession();
    }

    // Without parameters the fallback counts as absent.
    init();
    // The hook still reports software present from the last row, so this matches the row with
    // absent hardware and fallback 0, which gives HZ_FAILED.
    session.hwStatus = HZ_HW_ABSENT;
    HzStatus* status = freshStatus();
    EXPECT_EQ(hzQueryStatus(&session, status), HZ_OK);
    EXPECT_EQ(status->sessionStatus, HZ_FAILED);
    EXPECT_EQ(status->sessionSetUp, 0);
}

TEST_F(SessionStatus, RecordFields)
{
    // Not initialised: the caller's own hwStatus, and no library session active.
    session.hwStatus = HZ_NO_ACCEL_INSTANCES;
    HzStatus* status = freshStatus();
    EXPECT_EQ(hzQueryStatus(&session, status), HZ_OK);
    EXPECT_EQ(status->sessionStatus, HZ_NO_ACCEL_INSTANCES);
    EXPECT_EQ(status->sessionSetUp, 0);
    EXPECT_EQ(status->libraryActive, 0);
    EXPECT_EQ(status->reserved0, 0);
    EXPECT_EQ(status->reserved1, 0);
    EXPECT_EQ(status->reserved2, 0u);
    EXPECT_EQ(status->reserved3, 0);
    // These bytes belong to no field that the query fills in. They have to keep the caller's
    // contents, so the record must not be cleared or copied as one block.
    for (int offset : { 5, 6, 7, 13, 14, 15, 530, 531 }) {
        EXPECT_EQ(buffer[offset], 0xAA) << offset;
    }
    EXPECT_EQ(status->libraryAlgorithms[0], HZ_ALGORITHM_DEFLATE);
    EXPECT_EQ(status->libraryAlgorithms[1], HZ_ALGORITHM_LZ4);
    for (int i = 2; i < 255; i++) {
        ASSERT_EQ(status->libraryAlgorithms[i], 0) << i;
    }
    for (int i = 0; i < 255; i++) {
        ASSERT_EQ(status->acceleratorAlgorithms[i], 0) << "the driver did not answer";
    }

    // The tested session stays uninitialised; libraryActive turns 1 because some other session is
    // open.
    HzSession other = {};
    ASSERT_EQ(hzInitSession(&other, 1), HZ_OK);
    status = freshStatus();
    EXPECT_EQ(hzQueryStatus(&session, status), HZ_OK);
    EXPECT_EQ(status->libraryActive, 1);
    EXPECT_EQ(hzReleaseSession(&other), HZ_OK);
}

TEST_F(SessionStatus, AcceleratorAlgorithmsFromTheDriver)
{
    struct Case {
        const char* what;
        int driverResult;
        std::vector<UINT8> reported;
        // How many of the reported codes should arrive. Copying stops at the first zero, so the
        // 'Q' after it is dropped and four codes remain. A full list of 255 has no terminator, and
        // the copy must then stop at the array's end. A driver result other than HZ_OK gives no
        // codes even though the hook filled them in.
        size_t copied;
    } cases[] = {
        { "codes up to the first zero", HZ_OK, { 8, '4', 's', 'Z', 0, 'Q' }, 4 },
        { "all 255 codes", HZ_OK, std::vector<UINT8>(255, 'Z'), 255 },
        { "no instances", HZ_NO_ACCEL_INSTANCES, { 8, '4' }, 0 },
        { "failed query", HZ_FAILED, { 8, '4' }, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakeHooks.driverResult = c.driverResult;
        fakeHooks.driverWritesInfo = true;
        fakeHooks.driverInfo = {};
        std::memcpy(fakeHooks.driverInfo.algorithms, c.reported.data(), c.reported.size());
        HzStatus* status = freshStatus();
        EXPECT_EQ(hzQueryStatus(&session, status), HZ_OK);
        for (size_t i = 0; i < 255; i++) {
            ASSERT_EQ(status->acceleratorAlgorithms[i], i < c.copied ? c.reported[i] : 0) << i;
        }
    }
}

struct ExpectedComponent {
    UINT32 kind;
    const char* name;
    UINT32 major, minor, patch, build;
};

// The asserts inside end only this helper, not the calling test. The size check comes first so
// that the loop does not read records that were not delivered.
void expectComponents(const HzComponentVersion* list, UINT32 count, const std::vector<ExpectedComponent>& expected)
{
    ASSERT_EQ(count, expected.size());
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(list[i].kind, expected[i].kind);
        EXPECT_STREQ(list[i].name, expected[i].name);
        EXPECT_EQ(list[i].major, expected[i].major);
        EXPECT_EQ(list[i].minor, expected[i].minor);
        EXPECT_EQ(list[i].patch, expected[i].patch);
        EXPECT_EQ(list[i].build, expected[i].build);
        for (UINT8 b : list[i].reserved) {
            ASSERT_EQ(b, 0);
        }
        size_t nameLength = std::strlen(expected[i].name);
        // The name has to be filled with zeroes to its full width, so no 0xAA from the caller's
        // list may show through behind it.
        for (size_t k = nameLength; k < sizeof(list[i].name); k++) {
            ASSERT_EQ(list[i].name[k], 0);
        }
    }
}

#ifdef _KERNEL_MODE
const UINT32 libraryBuild = 23;
#else
const UINT32 libraryBuild = 25;
#endif

// A component that does not answer is left out and the others move up, while the result says what
// was missing: HZ_HW_ABSENT for the driver, HZ_SOFTWARE_ABSENT for either software library,
// HZ_UNAVAILABLE for both kinds. A driver without instances still counts as present. A driver
// whose minor version remains 0xFFFFFFFF does not, even if the major one is known.
TEST_F(SessionStatus, ComponentVersionsWithFailingHooks)
{
    const ExpectedComponent library = { HZ_COMPONENT_LIBRARY, "HylZip", 2, 1, 0, libraryBuild };
    const ExpectedComponent driver = { HZ_COMPONENT_DRIVER, "ucv_hyl", 3, 2, 0, 23 };
    const ExpectedComponent ulxl = { HZ_COMPONENT_SOFTWARE, "ULX-L", 1, 7, 0, 0 };
    const ExpectedComponent lz4 = { HZ_COMPONENT_SOFTWARE, "LZ4Lib", 1, 9, 4, 0 };
    struct Case {
        const char* what;
        int driverResult;
        UINT32 driverMajor, driverMinor;
        int ulxlResult, lz4Result;
        int result;
        std::vector<ExpectedComponent> records;
    } cases[] = {
        { "everything answers", HZ_OK, 3, 2, HZ_OK, HZ_OK, HZ_OK, { library, driver, ulxl, lz4 } },
        { "driver without instances", HZ_NO_ACCEL_INSTANCES, 3, 2, HZ_OK, HZ_OK, HZ_OK,
            { library, driver, ulxl, lz4 } },
        { "no driver", HZ_UNAVAILABLE, 0xFFFFFFFF, 0xFFFFFFFF, HZ_OK, HZ_OK, HZ_HW_ABSENT, { library, ulxl, lz4 } },
        { "driver minor unanswered", HZ_FAILED, 3, 0xFFFFFFFF, HZ_OK, HZ_OK, HZ_HW_ABSENT, { library, ulxl, lz4 } },
        { "no ULX-L", HZ_OK, 3, 2, HZ_SOFTWARE_ABSENT, HZ_OK, HZ_SOFTWARE_ABSENT, { library, driver, lz4 } },
        { "no LZ4", HZ_OK, 3, 2, HZ_OK, HZ_FAILED, HZ_SOFTWARE_ABSENT, { library, driver, ulxl } },
        { "kernel: driver only", HZ_OK, 3, 2, HZ_SOFTWARE_ABSENT, HZ_SOFTWARE_ABSENT, HZ_SOFTWARE_ABSENT,
            { library, driver } },
        { "kernel: nothing answers", HZ_UNAVAILABLE, 0xFFFFFFFF, 0xFFFFFFFF, HZ_SOFTWARE_ABSENT,
            HZ_SOFTWARE_ABSENT, HZ_UNAVAILABLE, { library } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fakeHooks.driverResult = c.driverResult;
        fakeHooks.driverWritesInfo = true;
        fakeHooks.driverInfo = {};
        fakeHooks.driverInfo.versionMajor = c.driverMajor;
        fakeHooks.driverInfo.versionMinor = c.driverMinor;
        fakeHooks.driverInfo.versionPatch = 0;
        fakeHooks.driverInfo.versionBuild = 23;
        fakeHooks.ulxlResult = c.ulxlResult;
        fakeHooks.ulxlVersion[0] = 1;
        fakeHooks.ulxlVersion[1] = 7;
        fakeHooks.lz4Result = c.lz4Result;
        fakeHooks.lz4Version[0] = 1;
        fakeHooks.lz4Version[1] = 9;
        fakeHooks.lz4Version[2] = 4;

        // At most four records are expected, so the list has room for the element behind them that
        // is checked for stray writes.
        HzComponentVersion list[6];
        std::memset(list, 0xAA, sizeof(list));
        // Holds the capacity on the way in and the number of records on the way out.
        UINT32 count = 6;
        EXPECT_EQ(hzGetComponentVersions(list, &count), c.result);
        expectComponents(list, count, c.records);
        EXPECT_EQ(((UINT8*)&list[count])[0], 0xAA) << "nothing written past the records";

        UINT32 counted = 0;
        EXPECT_EQ(hzGetComponentCount(&counted), c.result);
        EXPECT_EQ(counted, c.records.size());

        // Too small a list: nothing written.
        HzComponentVersion small[4];
        std::memset(small, 0xAA, sizeof(small));
        // One less than needed: with four records the capacity is 3. The refused call must leave
        // both the list and this number alone. With the library record only, the capacity would be
        // 0, which the argument test covers.
        UINT32 capacity = UINT32(c.records.size() - 1);
        if (capacity != 0) {
            EXPECT_EQ(hzGetComponentVersions(small, &capacity), HZ_BAD_PARAMETER);
            EXPECT_EQ(capacity, c.records.size() - 1);
            EXPECT_EQ(((UINT8*)small)[0], 0xAA);
        }
    }
}

TEST_F(SessionStatus, ComponentVersionArguments)
{
    HzComponentVersion list[4];
    UINT32 count = 0;
    EXPECT_EQ(hzGetComponentVersions(list, &count), HZ_BAD_PARAMETER);
    count = 4;
    EXPECT_EQ(hzGetComponentVersions(NULL, &count), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzGetComponentVersions(list, NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzGetComponentCount(NULL), HZ_BAD_PARAMETER);
    // The driver's presets stay when the hook writes nothing: no driver record.
    count = 1;
    fakeHooks.ulxlResult = HZ_OK;
    fakeHooks.lz4Result = HZ_OK;
    EXPECT_EQ(hzGetComponentVersions(list, &count), HZ_BAD_PARAMETER) << "three records do not fit in one";
    count = 4;
    // The library and the two software components make three records. The missing driver turns the
    // result into HZ_HW_ABSENT, but the records are still delivered.
    EXPECT_EQ(hzGetComponentVersions(list, &count), HZ_HW_ABSENT);
    EXPECT_EQ(count, 3u);
}

// The figures fit a cost per chunk of 9/8 of its length, rounded up, plus 80. With chunks of 65536
// bytes, length 100 gives 113 + 80 = 193, and 65537 gives 73808 for the full chunk plus 82 for the
// last byte. Length 0 gives 34, and a bound that does not fit in 32 bits is returned as 0.
TEST_F(SessionStatus, CompressBoundWithTheDefaultChunk)
{
    struct Case {
        UINT32 length, bound;
    } cases[] = {
        { 0, 34 },
        { 1, 82 },
        { 100, 193 },
        { 65535, 73807 },
        { 65536, 73808 },
        { 65537, 73890 },
        { 0x3FFFFFFF, 1209270271 },
        { 0xFFFFFFFF, 0 },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hzCompressBound(c.length, NULL), c.bound) << c.length;
        EXPECT_EQ(hzCompressBound(c.length, &session), c.bound) << c.length << " without internal state";
    }
}

// Here hwBufferSize sets the chunk, and 0 selects the 65536 of the test above. With 1024-byte
// chunks a full one costs 1152 + 80 = 1232. 3486174 of them make 4294966368, which still fits; a
// further 1023 bytes would add 1231 and exceed 32 bits, so the answer is 0.
TEST_F(SessionStatus, CompressBoundWithTheSessionsChunk)
{
    struct Case {
        UINT32 hwBufferSize, length, bound;
    } cases[] = {
        { 0x80000000U, 0, 34 },
        { 0x80000000U, 1, 0 },
        { 0x80000000U, 0x3FFFFFFF, 0 },
        { 0, 65536, 73808 },
        { 1024, 1024, 1232 },
        { 1024, 1025, 1314 },
        { 524288, 524288, 589904 },
        // 3486174 whole chunks of 1024 bytes are the most that fit in 32 bits.
        { 1024, 3486174U * 1024, 3486174U * 1232 },
        { 1024, 3486174U * 1024 + 1023, 0 },
        { 1024, 3486175U * 1024, 0 },
    };
    init();
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    for (const Case& c : cases) {
        // Written straight into the parameters, so the bound can be checked for sizes without
        // asking whether a set-up would accept them.
        session.internal->params->hwBufferSize = c.hwBufferSize;
        EXPECT_EQ(hzCompressBound(c.length, &session), c.bound) << c.hwBufferSize << " " << c.length;
    }
}

// Sizes are rounded up to a multiple of 8, so 13 becomes 16 and 4097 becomes 4104, and the padding
// is zeroed too. In kernel mode the pool's usage count confirms the rounded size.
TEST_F(SessionStatus, AllocBufferRoundsZeroesAndLimits)
{
    struct Case {
        UINT64 size;
        UINT32 allocated;
    } cases[] = { { 1, 8 }, { 8, 8 }, { 13, 16 }, { 4096, 4096 }, { 4097, 4104 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
#ifdef _KERNEL_MODE
        HYL_POOL_TAG_USAGE before = {}, after = {};
        HylPoolQueryTag(HZ_POOL_TAG, &before);
#endif
        UINT8* block = (UINT8*)hzAllocBuffer(c.size, 0, 1);
        ASSERT_NE(block, nullptr);
#ifdef _KERNEL_MODE
        HylPoolQueryTag(HZ_POOL_TAG, &after);
        EXPECT_EQ(after.BytesInUse - before.BytesInUse, c.allocated);
#endif
        for (UINT32 i = 0; i < c.allocated; i++) {
            ASSERT_EQ(block[i], 0) << i;
        }
        std::memset(block, 0x5A, c.allocated); // the whole rounded block is the caller's
        hzFreeBuffer(block);
    }
    EXPECT_EQ(hzAllocBuffer(0, 0, 1), nullptr);
    // Rounding this size up to a multiple of 8 gives 0x100000000, one more than 32 bits can hold,
    // so the limit has to apply to the rounded size. For the largest 64-bit value the rounding
    // itself would wrap to 0.
    EXPECT_EQ(hzAllocBuffer(0xFFFFFFF9ULL, 0, 1), nullptr);
    EXPECT_EQ(hzAllocBuffer(0x100000000ULL, 0, 1), nullptr);
    EXPECT_EQ(hzAllocBuffer(~0ULL, 0, 1), nullptr);
    // Freeing a null pointer has to be accepted. There is no result to check; the call only has to
    // return.
    hzFreeBuffer(NULL);
}

} // namespace
