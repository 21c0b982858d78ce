/*
 * Checks four parameter records, general, deflate, LZ4 and LZ4s, through their validators and
 * through the getters and setters of the process-wide defaults. The fixture takes a snapshot of
 * the defaults before a test and writes it back afterwards, and tests change copies of that
 * snapshot, so cases do not build on one another. Tables drive the first three tests: a row names
 * a field value or code and the result expected per record. The later tests cover null arguments,
 * the built-in values, the independence of the stored defaults and the rule that a refused record
 * changes nothing.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// Compares object representations, so reserved bytes and padding count as well as named fields,
// and a pointer member is compared by address. Records must be plain data, and an expected value
// needs zeros wherever the library leaves zeros.
template <typename Record> bool sameBytes(const Record& a, const Record& b)
{
    return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

// Keeps the process-wide defaults as they were before each test.
class SessionParams : public ::testing::Test {
protected:
    // The snapshot holds whatever the process has as defaults at this moment.
    // DefaultsHoldTheirValuesAndRoundTrip therefore relies on earlier tests having put the
    // built-in values back.
    void SetUp() override
    {
        hzGetDefaultParams(&params);
        hzGetDefaultDeflateExtParams(&deflate);
        hzGetDefaultLz4Params(&lz4);
        hzGetDefaultLz4sParams(&lz4s);
    }
    void TearDown() override
    {
        // The setters validate what they are given, so restoring works only because the snapshot
        // is itself an acceptable record. Without this step a level of 7 set by one test would
        // show up as the default in the next.
        hzSetDefaultParams(&params);
        hzSetDefaultDeflateExtParams(&deflate);
        hzSetDefaultLz4Params(&lz4);
        hzSetDefaultLz4sParams(&lz4s);
    }

    // Tests copy these before changing a field. Editing them in place would make TearDown store
    // the edited values as the new defaults.
    HzParams params;
    HzDeflateExtParams deflate;
    HzLz4Params lz4;
    HzLz4sParams lz4s;
};

// Applies a change of the common block to each of the four records and checks each.
struct CommonCase {
    // Printed when an expectation fails, since the row otherwise holds a function that cannot be
    // shown.
    const char* field;
    // Works on a common block by reference, so one row can serve the embedded block of three
    // records and the extracted block of the general one.
    std::function<void(HzCommonParams&)> change;
    int deflateResult; // HzParams and HzDeflateExtParams, algorithm 8
    int lz4Result;     // HzLz4Params and HzLz4sParams
};

// HzParams holds the common fields as direct members, while the other three records embed an
// HzCommonParams, so a changed block has to be folded back member by member. The record comes in
// by value and the caller's copy stays as it was. A new common field needs a line here too, or its
// cases would leave the general record at the default and test nothing there.
static HzParams withCommon(HzParams record, const HzCommonParams& common)
{
    record.direction = common.direction;
    record.level = common.level;
    record.algorithm = common.algorithm;
    record.maxJobs = common.maxJobs;
    record.swFallback = common.swFallback;
    record.hwBufferSize = common.hwBufferSize;
    record.auxBufferSize = common.auxBufferSize;
    record.inputSizeThreshold = common.inputSizeThreshold;
    record.auxCount = common.auxCount;
    record.auxValue = common.auxValue;
    return record;
}

// Pins the edges of the accepted ranges, mostly with the last good value next to its first bad
// neighbour. Two results per row are enough because the general and deflate records share one set
// of limits and the two LZ4 records another; the two sets differ in the level, which ends at 9 for
// the first pair and at 12 for the second.
TEST_F(SessionParams, CommonFieldBoundariesForEveryRecord)
{
    const int ok = HZ_OK, bad = HZ_BAD_PARAMETER;
    // The hwBufferSize rows fit powers of two from 1024 to 524288, which is why 1536 fails inside
    // that range; 0x80000000 is accepted as well, while 1048576 and 0x40000000 are not. For
    // auxBufferSize the largest accepted value, 2092032, is no power of two.
    const CommonCase cases[] = {
        { "direction 2", [](HzCommonParams& c) { c.direction = 2; }, ok, ok },
        { "direction 3", [](HzCommonParams& c) { c.direction = 3; }, bad, bad },
        { "level 0", [](HzCommonParams& c) { c.level = 0; }, bad, bad },
        { "level 9", [](HzCommonParams& c) { c.level = 9; }, ok, ok },
        { "level 10", [](HzCommonParams& c) { c.level = 10; }, bad, ok },
        { "level 12", [](HzCommonParams& c) { c.level = 12; }, bad, ok },
        { "level 13", [](HzCommonParams& c) { c.level = 13; }, bad, bad },
        { "maxJobs 0", [](HzCommonParams& c) { c.maxJobs = 0; }, bad, bad },
        { "maxJobs 1", [](HzCommonParams& c) { c.maxJobs = 1; }, ok, ok },
        { "maxJobs 100", [](HzCommonParams& c) { c.maxJobs = 100; }, ok, ok },
        { "maxJobs 101", [](HzCommonParams& c) { c.maxJobs = 101; }, bad, bad },
        { "swFallback 2", [](HzCommonParams& c) { c.swFallback = 2; }, ok, ok },
        { "swFallback 3", [](HzCommonParams& c) { c.swFallback = 3; }, bad, bad },
        { "hwBufferSize 0", [](HzCommonParams& c) { c.hwBufferSize = 0; }, bad, bad },
        { "hwBufferSize 512", [](HzCommonParams& c) { c.hwBufferSize = 512; }, bad, bad },
        { "hwBufferSize 1024", [](HzCommonParams& c) { c.hwBufferSize = 1024; }, ok, ok },
        { "hwBufferSize 1536", [](HzCommonParams& c) { c.hwBufferSize = 1536; }, bad, bad },
        { "hwBufferSize 524288", [](HzCommonParams& c) { c.hwBufferSize = 524288; }, ok, ok },
        { "hwBufferSize 1048576", [](HzCommonParams& c) { c.hwBufferSize = 1048576; }, bad, bad },
        { "hwBufferSize 0x40000000", [](HzCommonParams& c) { c.hwBufferSize = 0x40000000; }, bad, bad },
        { "hwBufferSize 0x80000000", [](HzCommonParams& c) { c.hwBufferSize = 0x80000000; }, ok, ok },
        { "auxBufferSize 1023", [](HzCommonParams& c) { c.auxBufferSize = 1023; }, bad, bad },
        { "auxBufferSize 1024", [](HzCommonParams& c) { c.auxBufferSize = 1024; }, ok, ok },
        { "auxBufferSize 2092032", [](HzCommonParams& c) { c.auxBufferSize = 2092032; }, ok, ok },
        { "auxBufferSize 2092033", [](HzCommonParams& c) { c.auxBufferSize = 2092033; }, bad, bad },
        { "inputSizeThreshold 127", [](HzCommonParams& c) { c.inputSizeThreshold = 127; }, bad, bad },
        { "inputSizeThreshold 128", [](HzCommonParams& c) { c.inputSizeThreshold = 128; }, ok, ok },
        { "inputSizeThreshold 0x80000000", [](HzCommonParams& c) { c.inputSizeThreshold = 0x80000000; }, ok, ok },
        { "inputSizeThreshold 0x80000001", [](HzCommonParams& c) { c.inputSizeThreshold = 0x80000001; }, bad, bad },
        { "auxCount 0", [](HzCommonParams& c) { c.auxCount = 0; }, bad, bad },
        { "auxCount 1", [](HzCommonParams& c) { c.auxCount = 1; }, ok, ok },
        { "auxCount 32", [](HzCommonParams& c) { c.auxCount = 32; }, ok, ok },
        { "auxCount 33", [](HzCommonParams& c) { c.auxCount = 33; }, bad, bad },
        { "auxValue any", [](HzCommonParams& c) { c.auxValue = 0xFFFFFFFF; }, ok, ok },
    };
    for (const CommonCase& c : cases) {
        HzCommonParams common;
        // The general record takes a detour: its common fields are extracted, changed and folded
        // back, so that the same function can act on it. Each row starts from the fixture's
        // snapshot and so alters one field against otherwise default values.
        commonParamsOf(&params, &common);
        c.change(common);
        HzParams general = withCommon(params, common);
        HzDeflateExtParams deflateCase = deflate;
        c.change(deflateCase.common);
        HzLz4Params lz4Case = lz4;
        c.change(lz4Case.common);
        HzLz4sParams lz4sCase = lz4s;
        c.change(lz4sCase.common);
        // For the row "level 10" the general and deflate checks must give HZ_BAD_PARAMETER and the
        // two LZ4 checks HZ_OK.
        EXPECT_EQ(checkParams(&general), c.deflateResult) << c.field;
        EXPECT_EQ(checkDeflateExtParams(&deflateCase), c.deflateResult) << c.field;
        EXPECT_EQ(checkLz4Params(&lz4Case), c.lz4Result) << c.field;
        EXPECT_EQ(checkLz4sParams(&lz4sCase), c.lz4Result) << c.field;
        // The setters must agree with the validators. An accepted record really becomes the
        // process-wide default here; that does not reach the next row, which starts from the
        // snapshot, and TearDown undoes the last one.
        EXPECT_EQ(hzSetDefaultParams(&general), c.deflateResult) << c.field;
        EXPECT_EQ(hzSetDefaultLz4sParams(&lz4sCase), c.lz4Result) << c.field;
    }
}

// Direction is part of the row because the verdict on an algorithm can depend on it, as the three
// MSZIP rows show.
struct AlgorithmCase {
    UINT8 algorithm;
    UINT32 direction;
    // Expected results in the order HzParams, HzDeflateExtParams, HzLz4Params, HzLz4sParams.
    int general, deflateExt, lz4Record, lz4sRecord;
};

// The general record accepts the LZ4 and LZ4S codes besides those of the deflate record, while
// each LZ4 record accepts just its own code. MSZIP passes with direction 1 or 2 and is refused
// with 0. HZ_ALGORITHM_SW_LZ4 is refused by all four records, as are 0 and the letter x.
TEST_F(SessionParams, AlgorithmCodesPerRecord)
{
    const int ok = HZ_OK, bad = HZ_BAD_PARAMETER;
    const AlgorithmCase cases[] = {
        { HZ_ALGORITHM_DEFLATE, 2, ok, ok, bad, bad },
        { HZ_ALGORITHM_LZ4, 2, ok, bad, ok, bad },
        { HZ_ALGORITHM_LZ4S, 2, ok, bad, bad, ok },
        { HZ_ALGORITHM_ZLIB, 2, ok, ok, bad, bad },
        { HZ_ALGORITHM_SW_DEFLATE, 2, ok, ok, bad, bad },
        { HZ_ALGORITHM_XPRESS, 2, ok, ok, bad, bad },
        { HZ_ALGORITHM_MSZIP, 0, bad, bad, bad, bad },
        { HZ_ALGORITHM_MSZIP, 1, ok, ok, bad, bad },
        { HZ_ALGORITHM_MSZIP, 2, ok, ok, bad, bad },
        { HZ_ALGORITHM_SW_LZ4, 2, bad, bad, bad, bad },
        { 0, 2, bad, bad, bad, bad },
        { 'x', 2, bad, bad, bad, bad },
    };
    for (const AlgorithmCase& c : cases) {
        HzParams general = params;
        general.algorithm = c.algorithm;
        general.direction = c.direction;
        HzDeflateExtParams deflateCase = deflate;
        deflateCase.common.algorithm = c.algorithm;
        deflateCase.common.direction = c.direction;
        HzLz4Params lz4Case = lz4;
        lz4Case.common.algorithm = c.algorithm;
        lz4Case.common.direction = c.direction;
        HzLz4sParams lz4sCase = lz4s;
        lz4sCase.common.algorithm = c.algorithm;
        lz4sCase.common.direction = c.direction;
        // The code is cast to int because a stream would print a UINT8 as a character.
        EXPECT_EQ(checkParams(&general), c.general) << int(c.algorithm) << "/" << c.direction;
        EXPECT_EQ(checkDeflateExtParams(&deflateCase), c.deflateExt) << int(c.algorithm);
        EXPECT_EQ(checkLz4Params(&lz4Case), c.lz4Record) << int(c.algorithm);
        EXPECT_EQ(checkLz4sParams(&lz4sCase), c.lz4sRecord) << int(c.algorithm);
    }
}

// Goes through the setters for the deflate fields, so a good row also replaces the default.
// huffmanHeader may be 0 or 1 and dataFormat 0 to 2. No row has both fields away from 0, so a
// failure points to one of them.
TEST_F(SessionParams, DeflateFieldsAndMinimumMatch)
{
    struct Case {
        UINT32 huffmanHeader, dataFormat;
        int result;
    } deflateCases[] = { { 0, 0, HZ_OK }, { 1, 0, HZ_OK }, { 2, 0, HZ_BAD_PARAMETER },
        { 0, 1, HZ_OK }, { 0, 2, HZ_OK }, { 0, 3, HZ_BAD_PARAMETER }, { 0, 4, HZ_BAD_PARAMETER } };
    for (const Case& c : deflateCases) {
        HzParams general = params;
        general.huffmanHeader = c.huffmanHeader;
        general.dataFormat = c.dataFormat;
        HzDeflateExtParams deflateCase = deflate;
        deflateCase.huffmanHeader = c.huffmanHeader;
        deflateCase.dataFormat = c.dataFormat;
        EXPECT_EQ(hzSetDefaultParams(&general), c.result) << c.huffmanHeader << "/" << c.dataFormat;
        EXPECT_EQ(hzSetDefaultDeflateExtParams(&deflateCase), c.result) << c.huffmanHeader << "/" << c.dataFormat;
    }
    // Sweeps past both ends of the accepted values: 0 to 2 and 5 are refused, 3 and 4 pass. The
    // conditional operator binds looser than ||, so the expected value is chosen by the whole test
    // for 3 or 4.
    for (UINT32 minMatch = 0; minMatch <= 5; minMatch++) {
        HzLz4sParams lz4sCase = lz4s;
        lz4sCase.minMatch = minMatch;
        EXPECT_EQ(checkLz4sParams(&lz4sCase), minMatch == 3 || minMatch == 4 ? HZ_OK : HZ_BAD_PARAMETER)
            << minMatch;
    }
}

// Validators, getters and setters must all answer a null pointer with an error code. Returning at
// all shows that the pointer is tested before the record is touched.
TEST_F(SessionParams, NullRecordsAreRefused)
{
    EXPECT_EQ(checkParams(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(checkDeflateExtParams(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(checkLz4Params(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(checkLz4sParams(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(checkCommonParams(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzGetDefaultParams(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzGetDefaultDeflateExtParams(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzGetDefaultLz4Params(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzGetDefaultLz4sParams(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzSetDefaultParams(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzSetDefaultDeflateExtParams(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzSetDefaultLz4Params(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzSetDefaultLz4sParams(NULL), HZ_BAD_PARAMETER);
}

// Fixes the built-in defaults byte for byte, then proves that they pass their own setters, which
// the restoring in TearDown depends on.
TEST_F(SessionParams, DefaultsHoldTheirValuesAndRoundTrip)
{
    // These initialisers go by position, and the empty braces zero the members they stand for.
    // Reordering or inserting a member in a record shifts the values, so the lists must change
    // along with the declarations.
    HzParams expectedGeneral = { 0, 2, 0, 1, 8, {}, 30, 1, {}, 65536, 65536, 1024, 32, 8 };
    HzDeflateExtParams expectedDeflate = { { 2, 1, 8, {}, 30, 1, {}, 65536, 65536, 1024, 32, 8 }, 0, 0, 0, 0 };
    HzLz4Params expectedLz4 = { { 2, 1, '4', {}, 30, 0, {}, 65536, 65536, 1024, 32, 8 }, 0, 0 };
    HzLz4sParams expectedLz4s = { { 2, 1, 's', {}, 30, 0, {}, 65536, 65536, 1024, 32, 8 }, 0, NULL, NULL, 3, 0 };
    EXPECT_TRUE(sameBytes(params, expectedGeneral));
    EXPECT_TRUE(sameBytes(deflate, expectedDeflate));
    EXPECT_TRUE(sameBytes(lz4, expectedLz4));
    EXPECT_TRUE(sameBytes(lz4s, expectedLz4s));

    EXPECT_EQ(hzSetDefaultParams(&params), HZ_OK);
    EXPECT_EQ(hzSetDefaultDeflateExtParams(&deflate), HZ_OK);
    EXPECT_EQ(hzSetDefaultLz4Params(&lz4), HZ_OK);
    EXPECT_EQ(hzSetDefaultLz4sParams(&lz4s), HZ_OK);
    // A fresh record is read after the set, because comparing params again would only look at the
    // test's own copy.
    HzParams general;
    hzGetDefaultParams(&general);
    EXPECT_TRUE(sameBytes(general, expectedGeneral));
}

// The reads come only after all four sets. Were two records to share storage, a later set would
// overwrite an earlier one: the general level 7, for instance, would give way to the deflate
// record's 1.
TEST_F(SessionParams, EachDefaultRecordStandsAlone)
{
    HzParams general = params;
    general.level = 7;
    // ASSERT stops the test when a set is refused, since the reads below would then look at
    // unchanged defaults.
    ASSERT_EQ(hzSetDefaultParams(&general), HZ_OK);
    HzDeflateExtParams deflateCase = deflate;
    deflateCase.common.maxJobs = 5;
    ASSERT_EQ(hzSetDefaultDeflateExtParams(&deflateCase), HZ_OK);
    HzLz4Params lz4Case = lz4;
    // Level 11 is legal here because the LZ4 records go up to 12; the deflate pair would refuse
    // it.
    lz4Case.common.level = 11;
    ASSERT_EQ(hzSetDefaultLz4Params(&lz4Case), HZ_OK);
    HzLz4sParams lz4sCase = lz4s;
    lz4sCase.minMatch = 4;
    ASSERT_EQ(hzSetDefaultLz4sParams(&lz4sCase), HZ_OK);

    HzParams gotGeneral;
    HzDeflateExtParams gotDeflate;
    HzLz4Params gotLz4;
    HzLz4sParams gotLz4s;
    hzGetDefaultParams(&gotGeneral);
    hzGetDefaultDeflateExtParams(&gotDeflate);
    hzGetDefaultLz4Params(&gotLz4);
    hzGetDefaultLz4sParams(&gotLz4s);
    EXPECT_EQ(gotGeneral.level, 7u);
    // Untouched neighbours are checked too: maxJobs stays 30 here although the deflate record was
    // given 5.
    EXPECT_EQ(gotGeneral.maxJobs, 30u);
    EXPECT_EQ(gotDeflate.common.level, 1u);
    EXPECT_EQ(gotDeflate.common.maxJobs, 5u);
    EXPECT_EQ(gotLz4.common.level, 11u);
    EXPECT_EQ(gotLz4.common.maxJobs, 30u);
    EXPECT_EQ(gotLz4s.common.level, 1u);
    EXPECT_EQ(gotLz4s.minMatch, 4u);
}

// Level 99 lies far above the limit of 12. The whole record is compared with the snapshot, so a
// setter that stored first and validated afterwards would be caught, as would one that stored part
// of the record.
TEST_F(SessionParams, RefusedRecordLeavesTheDefault)
{
    HzLz4Params lz4Case = lz4;
    lz4Case.common.level = 99;
    EXPECT_EQ(hzSetDefaultLz4Params(&lz4Case), HZ_BAD_PARAMETER);
    HzLz4Params got;
    hzGetDefaultLz4Params(&got);
    EXPECT_TRUE(sameBytes(got, lz4));
}

} // namespace
