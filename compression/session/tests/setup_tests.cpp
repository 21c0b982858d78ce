/*
 * Checks how a compression session picks and opens its providers at set-up, and what happens when
 * its CRC-64 model is changed afterwards. Providers and system hooks are fakes held in shared
 * global state, which the table-driven loops reset before a row arranges its fault. A typical row
 * initialises a session, arranges the fault, runs a stored set-up call, then compares the
 * session's internal fields with the providers' open and close counters. The CRC-64 tests start
 * from a finished set-up, because a model change closes and reopens the provider. They also cover
 * what is left of the session when that close, open or allocation fails.
 */
#include "session_fixture.h"

#ifdef _KERNEL_MODE
#include <hyl/kernel.h>
#endif

#include <cstring>
#include <functional>

namespace {

class SessionSetup : public SessionFixture {};

using SetupCall = std::function<int(HzSession*)>;

// Builds a set-up call for later use, so a table row can name its parameters while the session
// does not exist yet. Nothing runs until the row calls the returned function with its session.
SetupCall deflateSetup(UINT8 swFallback, UINT8 algorithm = HZ_ALGORITHM_DEFLATE, UINT32 direction = 2)
{
    // The arguments are captured by value, since the lambda runs long after this function has
    // returned and references to them would dangle.
    return [=](HzSession* session) {
        HzDeflateExtParams record = deflateRecord(swFallback, algorithm);
        // deflateRecord takes no direction, so it is written into the common part afterwards. The
        // MS-ZIP row depends on this: it passes 1 and succeeds, while direction 0 for that
        // algorithm is refused.
        record.common.direction = direction;
        return hzSetupDeflateExtSession(session, &record);
    };
}

SetupCall lz4Setup(UINT8 swFallback)
{
    return [=](HzSession* session) {
        HzLz4Params record = lz4Record(swFallback);
        return hzSetupLz4Session(session, &record);
    };
}

SetupCall lz4sSetup(UINT8 swFallback)
{
    return [=](HzSession* session) {
        HzLz4sParams record = lz4sRecord(swFallback);
        return hzSetupLz4sSession(session, &record);
    };
}

// Goes through the general entry point, which takes the algorithm from the record. That lets a row
// pass codes that hzSetupSession must reject, such as 'A' or the LZ4s code, and a level of 0 that
// fails the parameter check.
SetupCall generalSetup(UINT8 algorithm, UINT32 direction = 2, UINT32 level = 1)
{
    return [=](HzSession* session) {
        HzParams record;
        // The defaults have to come first: the record is uninitialised before this call, and a
        // later call would overwrite the three fields set below.
        hzGetDefaultParams(&record);
        record.algorithm = algorithm;
        record.direction = direction;
        record.level = level;
        return hzSetupSession(session, &record);
    };
}

// Makes the fake provider answer its next opens with this result. Call it after
// resetFakeProviders, which the loops run at the start of a row, and before the set-up or model
// change that should meet the fault.
void opens(FakeProviderId id, int result)
{
    fakeProviderStates[id].openResult = result;
}

// Each row runs one set-up and states the whole outcome: return value, hardware status, chosen
// providers and flags. Answers 11 and 13 from hyl or hyllz4 still give a working session if the
// software provider opens, even when swFallback is 0. If it does not open, the set-up returns
// HZ_UNAVAILABLE and hwStatus tells the two apart: 11 becomes HZ_UNAVAILABLE, 13 becomes
// HZ_NO_ACCEL_INSTANCES.
TEST_F(SessionSetup, ResultsAndProviderChoice)
{
    const int present = HZ_OK, absent = HZ_SOFTWARE_ABSENT;
    struct Case {
        const char* what;
        UINT8 flags;
        // The answer of the software hook, kept apart from the providers' own open results.
        // Software can thus be reported present while opening ogzip still fails, as the rows
        // without a software fallback need.
        int software;
        std::function<void()> arrange;
        SetupCall setup;
        int result;
        // Expected in the session after the call, and independent of the result: a software
        // session returns HZ_OK with HZ_HW_ABSENT here. A plain open failure shows up as HZ_FAILED
        // for hyl but leaves 0 for hylzlib.
        INT32 hwStatus;
        // Names of the main and fallback providers, NULL where the session should hold none.
        // EXPECT_STREQ treats two null pointers as equal, so failed rows need no special handling.
        const char* main;
        const char* fallback;
        // Is 1 for sessions initialised with flag 2, and also once hyl or hyllz4 has answered 11
        // or 13. It stays 1 when the software provider then fails to open, although the set-up as
        // a whole fails.
        UINT8 softwareOnly;
    } cases[] = {
        { "deflate on the hardware", 1, present, [] {}, deflateSetup(1), HZ_OK, 0, "hyl", NULL, 0 },
        { "default record", 1, present, [] {}, [](HzSession* s) { return hzSetupSession(s, NULL); }, HZ_OK, 0,
            "hyl", NULL, 0 },
        { "zlib", 1, present, [] {}, deflateSetup(1, HZ_ALGORITHM_ZLIB), HZ_OK, 0, "hylzlib", NULL, 0 },
        { "MS-ZIP decompressing", 1, present, [] {}, deflateSetup(1, HZ_ALGORITHM_MSZIP, 1), HZ_OK, 0, "hylms",
            NULL, 0 },
        { "LZ4", 1, present, [] {}, lz4Setup(0), HZ_OK, 0, "hyllz4", NULL, 0 },
        { "LZ4 through the general record", 1, present, [] {}, generalSetup(HZ_ALGORITHM_LZ4), HZ_OK, 0,
            "hyllz4", NULL, 0 },
        { "LZ4s", 1, present, [] {}, lz4sSetup(0), HZ_OK, 0, "hyllz4s", NULL, 0 },
        { "software deflate by swFallback 2", 1, present, [] {}, deflateSetup(2), HZ_OK, HZ_HW_ABSENT, "ogzip",
            NULL, 0 },
        { "software LZ4 by swFallback 2", 1, present, [] {}, lz4Setup(2), HZ_OK, HZ_HW_ABSENT, "swlz4", NULL, 0 },
        { "software deflate by algorithm 'I'", 1, present, [] {}, deflateSetup(1, HZ_ALGORITHM_SW_DEFLATE), HZ_OK,
            HZ_HW_ABSENT, "ogzip", NULL, 0 },
        { "hyl answers 11", 1, present, [] { opens(FAKE_HYL, HZ_HW_ABSENT); }, deflateSetup(1), HZ_OK,
            HZ_HW_ABSENT, "hyl", "ogzip", 1 },
        { "hyl answers 13", 1, present, [] { opens(FAKE_HYL, HZ_NO_INSTANCE); }, deflateSetup(0), HZ_OK,
            HZ_NO_INSTANCE, "hyl", "ogzip", 1 },
        { "hyllz4 answers 11", 1, present, [] { opens(FAKE_HYLLZ4, HZ_HW_ABSENT); }, lz4Setup(0), HZ_OK,
            HZ_HW_ABSENT, "hyllz4", "swlz4", 1 },
        { "hyl answers 11, no software fallback", 1, present,
            [] { opens(FAKE_HYL, HZ_HW_ABSENT); opens(FAKE_OGZIP, HZ_FAILED); }, deflateSetup(1), HZ_UNAVAILABLE,
            HZ_UNAVAILABLE, NULL, NULL, 1 },
        { "hyl answers 13, no software fallback", 1, present,
            [] { opens(FAKE_HYL, HZ_NO_INSTANCE); opens(FAKE_OGZIP, HZ_FAILED); }, deflateSetup(1),
            HZ_UNAVAILABLE, HZ_NO_ACCEL_INSTANCES, NULL, NULL, 1 },
        { "hyl fails", 1, present, [] { opens(FAKE_HYL, HZ_FAILED); }, deflateSetup(1), HZ_UNAVAILABLE, HZ_FAILED,
            NULL, NULL, 0 },
        // No software takes zlib over: the set-up fails and says why, as hyl's does without its fallback.
        { "hylzlib answers 11", 1, present, [] { opens(FAKE_HYLZLIB, HZ_HW_ABSENT); },
            deflateSetup(1, HZ_ALGORITHM_ZLIB), HZ_UNAVAILABLE, HZ_UNAVAILABLE, NULL, NULL, 0 },
        { "hylzlib answers 13", 1, present, [] { opens(FAKE_HYLZLIB, HZ_NO_INSTANCE); },
            deflateSetup(0, HZ_ALGORITHM_ZLIB), HZ_UNAVAILABLE, HZ_NO_ACCEL_INSTANCES, NULL, NULL, 0 },
        { "hylzlib fails", 1, present, [] { opens(FAKE_HYLZLIB, HZ_FAILED); }, deflateSetup(1, HZ_ALGORITHM_ZLIB),
            HZ_UNAVAILABLE, 0, NULL, NULL, 0 },
        { "software-only session", 2, present, [] {}, deflateSetup(0), HZ_OK, HZ_HW_ABSENT, "ogzip", "ogzip", 1 },
        { "software-only LZ4", 2, present, [] {}, lz4Setup(0), HZ_OK, HZ_HW_ABSENT, "swlz4", "swlz4", 1 },
        { "software-only LZ4s has no provider", 2, present, [] {}, lz4sSetup(0), HZ_SOFTWARE_ABSENT, 0, NULL,
            NULL, 1 },
        { "LZ4s with software fallback", 1, present, [] {}, lz4sSetup(1), HZ_SOFTWARE_ABSENT, 0, NULL, NULL, 0 },
        { "LZ4s with software fallback, software absent", 0, absent, [] {}, lz4sSetup(1), HZ_UNAVAILABLE, 0, NULL,
            NULL, 0 },
        { "software fallback asked, software absent", 0, absent, [] {}, deflateSetup(1), HZ_UNAVAILABLE, 0, NULL,
            NULL, 0 },
        { "LZ4 without fallback, software absent", 0, absent, [] {}, lz4Setup(0), HZ_OK, 0, "hyllz4", NULL, 0 },
        { "XPRESS has no provider", 1, present, [] {}, deflateSetup(1, HZ_ALGORITHM_XPRESS), HZ_BAD_PARAMETER, 0,
            NULL, NULL, 0 },
        { "LZ4s through the general record", 1, present, [] {}, generalSetup(HZ_ALGORITHM_LZ4S), HZ_FAILED, 0,
            NULL, NULL, 0 },
        { "MS-ZIP compressing", 1, present, [] {}, generalSetup(HZ_ALGORITHM_MSZIP, 0), HZ_BAD_PARAMETER, 0, NULL,
            NULL, 0 },
        { "software LZ4 code in a record", 1, present, [] {}, generalSetup(HZ_ALGORITHM_SW_LZ4), HZ_BAD_PARAMETER,
            0, NULL, NULL, 0 },
        { "unknown algorithm", 1, present, [] {}, generalSetup('A'), HZ_BAD_PARAMETER, 0, NULL, NULL, 0 },
        { "failed check", 1, present, [] {}, generalSetup(HZ_ALGORITHM_DEFLATE, 2, 0), HZ_BAD_PARAMETER, 0, NULL,
            NULL, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the counters and open results of the row before. Without it the close check at
        // the end of the loop would add up several rows, and an arranged fault would leak into the
        // next one.
        resetFakeProviders();
        fakeHooks.softwareResult = c.software;
        init(c.flags);
        // Runs after init and before the set-up, so the fault is in place when the set-up opens
        // its provider.
        c.arrange();
        EXPECT_EQ(c.setup(&session), c.result);
        HzSessionInternal* internal = session.internal;
        EXPECT_EQ(session.hwStatus, c.hwStatus);
        EXPECT_STREQ(mainProvider(), c.main);
        EXPECT_STREQ(fallbackProvider(), c.fallback);
        EXPECT_EQ(internal->softwareOnly, c.softwareOnly);
        // These three move together. Success leaves the flag, the parameters and HZ_STATE_SETUP; a
        // failure at whatever point must leave the session as init made it, with no parameters and
        // in HZ_STATE_CREATED.
        EXPECT_EQ(internal->setUp, c.result == HZ_OK);
        EXPECT_EQ(internal->params != NULL, c.result == HZ_OK);
        EXPECT_EQ(internal->state, c.result == HZ_OK ? HZ_STATE_SETUP : HZ_STATE_CREATED);
        // Failed rows have a null main name, which strcmp must not be given.
        if (c.result == HZ_OK) {
            const char* main = c.main;
            // Follows the main provider alone, unlike softwareOnly. In the row where hyl answers
            // 11, the main provider is still hyl, so this is 0 while softwareOnly is 1.
            EXPECT_EQ(internal->softwareMain, !std::strcmp(main, "ogzip") || !std::strcmp(main, "swlz4"));
        }
        closeSession();
        for (const FakeProviderState& s : fakeProviderStates) {
            // An open that answers 0 or more, 11 and 13 included, leaves a context that needs its
            // own close. A negative answer leaves none, so no close may be seen. When hyl answers
            // 11 and ogzip steps in, both must show as many closes as opens.
            EXPECT_EQ(s.closes, s.openResult >= 0 ? s.opens.load() : 0) << "every context is closed again";
        }
    }
}

TEST_F(SessionSetup, NeedsAnInitialisedSession)
{
    // A second session is initialised so that the library itself is in use. The refusals below are
    // then due to the tested session having no internal state.
    HzSession other = {};
    ASSERT_EQ(hzInitSession(&other, 1), HZ_OK);
    EXPECT_EQ(hzSetupSession(&session, NULL), HZ_UNAVAILABLE);
    EXPECT_EQ(hzSetupDeflateExtSession(&session, NULL), HZ_UNAVAILABLE);
    EXPECT_EQ(hzSetupLz4Session(&session, NULL), HZ_UNAVAILABLE);
    EXPECT_EQ(hzSetupLz4sSession(&session, NULL), HZ_UNAVAILABLE);
    EXPECT_EQ(hzSetupSession(NULL, NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzSetupDeflateExtSession(NULL, NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzSetupLz4Session(NULL, NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzSetupLz4sSession(NULL, NULL), HZ_BAD_PARAMETER);
    // A refused set-up must neither create the internal state nor open a provider.
    EXPECT_EQ(session.internal, nullptr);
    EXPECT_EQ(state(FAKE_HYL).opens, 0);
    EXPECT_EQ(hzReleaseSession(&other), HZ_OK);
}

// A second set-up is refused with HZ_ALREADY even when it asks for another algorithm, and it
// changes nothing. To switch, the session has to be ended first, as the next test does.
TEST_F(SessionSetup, AlreadySetUpKeepsItsProviderAndParameters)
{
    init();
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    // The pointers themselves are kept for comparison, so that replacing an object by an equal
    // copy would also be noticed.
    CfProviderHandle* provider = session.internal->provider;
    HzInternalParams* params = session.internal->params;
    EXPECT_EQ(hzSetupSession(&session, NULL), HZ_ALREADY);
    EXPECT_EQ(hzSetupLz4Session(&session, NULL), HZ_ALREADY);
    EXPECT_EQ(session.internal->provider, provider);
    EXPECT_EQ(session.internal->params, params);
    EXPECT_EQ(state(FAKE_HYL).opens, 1);
    EXPECT_EQ(state(FAKE_HYLLZ4).opens, 0);
}

// Ending keeps the internal state, which can still be read and says HZ_STATE_CLOSING. The session
// then accepts a new set-up without another init, and with a different algorithm and provider.
TEST_F(SessionSetup, EndedSessionIsSetUpAgain)
{
    init();
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    ASSERT_EQ(hzEndSession(&session), HZ_OK);
    EXPECT_EQ(session.internal->state, HZ_STATE_CLOSING);
    EXPECT_EQ(hzSetupLz4Session(&session, NULL), HZ_OK);
    EXPECT_EQ(session.internal->state, HZ_STATE_SETUP);
    EXPECT_STREQ(mainProvider(), "hyllz4");
}

TEST_F(SessionSetup, SessionParametersReachTheProvider)
{
    init();
    HzDeflateExtParams record = deflateRecord(1);
    // The numbers in the common part all differ from one another, so two fields swapped on the way
    // to the provider would be caught.
    record.common.level = 7;
    record.common.direction = 1;
    record.common.maxJobs = 12;
    record.common.hwBufferSize = 131072;
    record.common.inputSizeThreshold = 4096;
    record.huffmanHeader = 1;
    record.dataFormat = 2;
    ASSERT_EQ(hzSetupDeflateExtSession(&session, &record), HZ_OK);
    // This is the fake's record of the parameters hyl was last opened with, so it shows what
    // crossed to the provider. It is read before the second set-up below, which replaces it.
    const HzInternalParams& seen = state(FAKE_HYL).lastParams;
    EXPECT_EQ(seen.level, 7u);
    EXPECT_EQ(seen.direction, 1u);
    EXPECT_EQ(seen.maxJobs, 12u);
    EXPECT_EQ(seen.hwBufferSize, 131072u);
    EXPECT_EQ(seen.inputSizeThreshold, 4096u);
    EXPECT_EQ(seen.swFallback, 1);
    EXPECT_EQ(seen.algorithm, HZ_ALGORITHM_DEFLATE);
    // The flag is the reverse of huffmanHeader as set here: header 1 arrives as dynamicHuffman 0.
    // The second half of the test leaves the record unchanged and gets 1.
    EXPECT_EQ(seen.dynamicHuffman, 0u);
    EXPECT_EQ(seen.dataFormat, 2u);
    EXPECT_EQ(seen.lz4sMinMatch, 0u);
    EXPECT_EQ(std::memcmp(&seen.crc64.config, &hzDefaultCrc64Config, sizeof(HzCrc64Config)), 0);
    EXPECT_EQ(seen.crc64.tableReady, 0u);
    EXPECT_EQ(seen.crc64.foldReady, 0u);
    const CfSetupBuffer* context = (const CfSetupBuffer*)session.internal->provider->context;
    // Compares every byte of the structure, so the provider's context has to hold a complete copy
    // of the session's parameters. A field that is added but not passed on would fail here.
    EXPECT_EQ(std::memcmp(&context->params, session.internal->params, sizeof(HzInternalParams)), 0);

    closeSession();
    init();
    HzDeflateExtParams dynamic = deflateRecord(1);
    ASSERT_EQ(hzSetupDeflateExtSession(&session, &dynamic), HZ_OK);
    EXPECT_EQ(state(FAKE_HYL).lastParams.dynamicHuffman, 1u);
}

// Serves only as an address to compare. The test checks that the session stores the pointer and
// sends no data through it.
int lz4sCallback(void*, const void*, UINT32*, void*, UINT32*, int*)
{
    return 0;
}

TEST_F(SessionSetup, Lz4sMinimumMatchAndCallback)
{
    init();
    HzLz4sParams record = lz4sRecord(0);
    record.minMatch = 4;
    record.lz4sCallback = lz4sCallback;
    // The record's address doubles as a recognisable context value; the session must hand back
    // exactly this pointer.
    record.lz4sCallbackContext = &record;
    ASSERT_EQ(hzSetupLz4sSession(&session, &record), HZ_OK);
    EXPECT_EQ(state(FAKE_HYLLZ4S).lastParams.lz4sMinMatch, 4u);
    EXPECT_EQ(state(FAKE_HYLLZ4S).lastParams.dynamicHuffman, 0u);
    EXPECT_EQ(session.internal->lz4sCallback, lz4sCallback);
    EXPECT_EQ(session.internal->lz4sCallbackContext, &record);
    // A minimum match of 4 was accepted above, so with the rest of the record unchanged it is 5
    // that causes the refusal.
    record.minMatch = 5;
    closeSession();
    init();
    EXPECT_EQ(hzSetupLz4sSession(&session, &record), HZ_BAD_PARAMETER);
}

#ifdef _KERNEL_MODE
TEST_F(SessionSetup, NoMemoryForTheParametersGivesMinus101)
{
    init();
    // Injected after init, so that the session's own state exists and the failure hits the set-up.
    // The checks below show that the parameters are allocated before a provider is opened, which
    // leaves nothing to close.
    HylPoolInjectFailure(HZ_POOL_TAG, 0, 1);
    EXPECT_EQ(hzSetupSession(&session, NULL), HZ_UNAVAILABLE);
    HylPoolClearFailure();
    EXPECT_EQ(session.internal->params, nullptr);
    EXPECT_EQ(state(FAKE_HYL).opens, 0);
}
#endif

// The kernel's hooks: no software, four hardware providers.
TEST_F(SessionSetup, WithoutSoftwareProviders)
{
    // Swaps in the provider set without software. The default set-up is then refused, while LZ4
    // with its default record works on hardware alone.
    registerKernelModeProviders();
    fakeHooks.softwareResult = HZ_SOFTWARE_ABSENT;
    init(HZ_INIT_HARDWARE);
    EXPECT_EQ(hzSetupSession(&session, NULL), HZ_UNAVAILABLE);
    EXPECT_EQ(hzSetupLz4Session(&session, NULL), HZ_OK);
    closeSession();

    init(HZ_INIT_HARDWARE);
    // With no software provider to take over, answer 13 is final. The set-up fails and hwStatus
    // gives the reason, as for hylzlib in the table above.
    opens(FAKE_HYLLZ4, HZ_NO_INSTANCE);
    EXPECT_EQ(hzSetupLz4Session(&session, NULL), HZ_UNAVAILABLE);
    EXPECT_EQ(session.hwStatus, HZ_NO_ACCEL_INSTANCES);
}

class SessionCrc64 : public SessionFixture {
protected:
    static HzCrc64Config xzConfig()
    {
        // The CRC-64/XZ model: initial value of all ones, both reflections on, result inverted.
        // The default model starts from 0, so the initial value is enough for later checks to tell
        // which model is in force.
        return { 0x42F0E1EBA9EA3693ULL, ~0ULL, 1, 1, ~0ULL };
    }
};

// A model change has to reach three places: the session's parameters, the provider's copy and the
// lazily built tables. The provider gets its parameters when it is opened, so the change closes it
// and opens it again, which gives two opens and one close.
TEST_F(SessionCrc64, ChangeRecreatesTheProviderWithTheNewModel)
{
    init();
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    // Both lazily computed parts in use, so the change must make them stale.
    HzCrc64Block* block = &session.internal->params->crc64;
    crc64Update(0, (const UINT8*)"abc", 3, block);
    crc64Combine(0, 1, crc64CombineMultiplier(32, block), block, 1);
    ASSERT_EQ(block->tableReady, 1u);
    ASSERT_EQ(block->foldReady, 1u);

    HzCrc64Config config = xzConfig();
    EXPECT_EQ(hzSetSessionCrc64Config(&session, &config), HZ_OK);
    EXPECT_EQ(session.internal->state, HZ_STATE_SETUP);
    EXPECT_EQ(state(FAKE_HYL).opens, 2);
    EXPECT_EQ(state(FAKE_HYL).closes, 1);
    EXPECT_STREQ(mainProvider(), "hyl");
    // Fetched again because the change may have replaced the parameters, in which case the earlier
    // pointer would no longer be valid.
    block = &session.internal->params->crc64;
    EXPECT_EQ(std::memcmp(&block->config, &config, sizeof(config)), 0);
    EXPECT_EQ(block->tableReady, 0u);
    EXPECT_EQ(block->foldReady, 0u);
    const HzCrc64Block& seen = state(FAKE_HYL).lastParams.crc64;
    EXPECT_EQ(std::memcmp(&seen.config, &config, sizeof(config)), 0);
    EXPECT_EQ(seen.tableReady, 0u);
    EXPECT_EQ(seen.foldReady, 0u);

    HzCrc64Config read = {};
    EXPECT_EQ(hzGetSessionCrc64Config(&session, &read), HZ_OK);
    EXPECT_EQ(std::memcmp(&read, &config, sizeof(config)), 0);
    // The XZ model through the session's block: its published check value.
    EXPECT_EQ(crc64Update(0, (const UINT8*)"123456789", 9, block), 0x995DC9BBDF1939FAULL);
}

// A handle without a context cannot be recreated. The change has to find this out before it closes
// anything, so the counters stay at one open and no close and the session remains set up.
TEST_F(SessionCrc64, AProviderLeftWithoutAContextIsRefused)
{
    init();
    fakeProviderStates[FAKE_HYL].leavesNoContext = true;
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    HzCrc64Config config = xzConfig();
    EXPECT_EQ(hzSetSessionCrc64Config(&session, &config), HZ_FAILED);
    EXPECT_EQ(state(FAKE_HYL).opens, 1);
    EXPECT_EQ(state(FAKE_HYL).closes, 0);
    EXPECT_EQ(session.internal->state, HZ_STATE_SETUP);
    // No close takes such a handle back, so the test frees it.
    osFree(session.internal->provider);
    // Cleared so that the later clean-up does not reach the freed handle.
    session.internal->provider = NULL;
}

TEST_F(SessionCrc64, ArgumentsAndStates)
{
    HzCrc64Config config = xzConfig();
    HzCrc64Config read = {};
    EXPECT_EQ(hzSetSessionCrc64Config(NULL, &config), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzSetSessionCrc64Config(&session, &config), HZ_BAD_PARAMETER);
    init();
    EXPECT_EQ(hzSetSessionCrc64Config(&session, NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzGetSessionCrc64Config(&session, NULL), HZ_BAD_PARAMETER);
    // An initialised session that is not set up has no model to change or read, which is
    // HZ_FAILED. A missing argument or an uninitialised session is HZ_BAD_PARAMETER.
    EXPECT_EQ(hzSetSessionCrc64Config(&session, &config), HZ_FAILED);
    EXPECT_EQ(hzGetSessionCrc64Config(&session, &read), HZ_FAILED);
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    // Only 0 and 1 are accepted for the reflections. Each is tried with the other one valid, and
    // the single open counted below shows that neither attempt got as far as the provider.
    config.reflectIn = 2;
    EXPECT_EQ(hzSetSessionCrc64Config(&session, &config), HZ_BAD_PARAMETER);
    config.reflectIn = 1;
    config.reflectOut = 2;
    EXPECT_EQ(hzSetSessionCrc64Config(&session, &config), HZ_BAD_PARAMETER);
    EXPECT_EQ(state(FAKE_HYL).opens, 1);

    // Reflections read back as 0 or 1.
    session.internal->params->crc64.config.reflectIn = 5;
    EXPECT_EQ(hzGetSessionCrc64Config(&session, &read), HZ_OK);
    EXPECT_EQ(read.reflectIn, 1u);
    EXPECT_EQ(read.reflectOut, 0u);
    EXPECT_EQ(read.polynomial, hzDefaultCrc64Config.polynomial);

    // After the first data call the model is fixed.
    UINT8 source[4096] = {}, destination[64];
    UINT32 sourceLength = sizeof(source), destinationLength = sizeof(destination);
    ASSERT_EQ(hzCompress(&session, source, &sourceLength, destination, &destinationLength, 1), HZ_OK);
    // Starts again from a valid model, because config still holds the bad reflectOut. The refusal
    // then comes from the session being active.
    config = xzConfig();
    EXPECT_EQ(hzSetSessionCrc64Config(&session, &config), HZ_FAILED);
    EXPECT_EQ(session.internal->params->crc64.config.polynomial, hzDefaultCrc64Config.polynomial);
    EXPECT_EQ(session.internal->params->crc64.config.initial, 0u);
    EXPECT_EQ(session.internal->state, HZ_STATE_ACTIVE);
}

// A session keeps the provider it chose: software stays software.
TEST_F(SessionCrc64, SessionStaysOnItsProvider)
{
    // One past the last provider, so it matches no id in the counting loops and adds nothing to
    // the expected opens.
    const FakeProviderId none = FAKE_PROVIDER_COUNT;
    struct Case {
        const char* what;
        UINT8 flags;
        std::function<void()> arrange;
        SetupCall setup;
        const char* main;
        FakeProviderId mainId, fallbackId;
        // What the model change returns; the set-up itself must succeed in every row. With the
        // hardware absent the change reports HZ_HW_ABSENT again, and the session still stays set
        // up on the same two providers.
        int result;
    } cases[] = {
        { "swFallback 2", 1, [] {}, deflateSetup(2), "ogzip", FAKE_OGZIP, none, HZ_OK },
        { "swFallback 2 for LZ4", 1, [] {}, lz4Setup(2), "swlz4", FAKE_SWLZ4, none, HZ_OK },
        { "software-only session", 2, [] {}, deflateSetup(0), "ogzip", FAKE_OGZIP, FAKE_OGZIP, HZ_OK },
        { "hardware absent at set-up", 1, [] { opens(FAKE_HYL, HZ_HW_ABSENT); }, deflateSetup(1), "hyl", FAKE_HYL,
            FAKE_OGZIP, HZ_HW_ABSENT },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetFakeProviders();
        init(c.flags);
        c.arrange();
        ASSERT_EQ(c.setup(&session), HZ_OK);
        // The set-up has already opened providers, so only the increase after this point belongs
        // to the model change.
        int before[FAKE_PROVIDER_COUNT];
        for (int id = 0; id < FAKE_PROVIDER_COUNT; id++) {
            before[id] = state(FakeProviderId(id)).opens;
        }
        HzCrc64Config config = xzConfig();
        EXPECT_EQ(hzSetSessionCrc64Config(&session, &config), c.result);
        EXPECT_STREQ(mainProvider(), c.main);
        for (int id = 0; id < FAKE_PROVIDER_COUNT; id++) {
            // Adds one open for each role a provider fills. In the software-only session ogzip is
            // both main and fallback, so two more opens are expected; with swFallback 2 it is main
            // only, so one.
            EXPECT_EQ(state(FakeProviderId(id)).opens - before[id], (id == c.mainId) + (id == c.fallbackId)) << id;
        }
        if (c.fallbackId != none) {
            // The parameters carry the fallback's handle as an integer, hence the cast back
            // through a pointer-sized type.
            const CfProviderHandle* fallback = (const CfProviderHandle*)(ULONG_PTR)session.internal->params->swProvider;
            ASSERT_NE(fallback, nullptr);
            const CfSetupBuffer* context = (const CfSetupBuffer*)fallback->context;
            EXPECT_EQ(context->params.crc64.config.initial, ~0ULL) << "the fallback carries the new model";
        }
        EXPECT_EQ(session.internal->state, HZ_STATE_SETUP);
        closeSession();
    }
}

// A provider that cannot be re-created leaves a session that still ends and releases, and
// the last release unregisters the providers.
TEST_F(SessionCrc64, LostProviderStillEndsAndReleases)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int result;
    } cases[] = {
        { "close fails", [] { fakeProviderStates[FAKE_HYL].closeResult = HZ_DATA_ERROR; }, HZ_DATA_ERROR },
        { "open fails", [] { opens(FAKE_HYL, HZ_FAILED); }, HZ_FAILED },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetFakeProviders();
        resetFakeHooks();
        // Releasing the last session at the end of a row unregisters the providers, so each row
        // has to register them anew. The hooks are reset as well, since unregisterCalls is
        // expected to be exactly 1.
        registerUserModeProviders();
        init();
        ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
        c.arrange();
        HzCrc64Config config = xzConfig();
        EXPECT_EQ(hzSetSessionCrc64Config(&session, &config), c.result);
        // The provider is gone, yet the state still says set up. Code that uses the provider
        // therefore has to test the pointer and cannot rely on the state.
        EXPECT_EQ(session.internal->provider, nullptr);
        EXPECT_EQ(session.internal->state, HZ_STATE_SETUP);

        UINT8 source[64] = {}, destination[64];
        UINT32 sourceLength = sizeof(source), destinationLength = sizeof(destination);
        EXPECT_EQ(hzCompress(&session, source, &sourceLength, destination, &destinationLength, 1), HZ_BAD_PARAMETER);
        // Ending reports the missing provider but still frees the parameters and clears the set-up
        // flag. Stopping at the error would leak them and keep the release from finishing cleanly.
        EXPECT_EQ(hzEndSession(&session), HZ_BAD_PARAMETER);
        EXPECT_EQ(session.internal->params, nullptr);
        EXPECT_EQ(session.internal->setUp, 0);
        EXPECT_EQ(hzReleaseSession(&session), HZ_OK);
        EXPECT_EQ(fakeHooks.unregisterCalls, 1);
        EXPECT_EQ(sessionCount, 0);
        // Blanks the released session so that the next row's init starts from zeroes.
        session = {};
    }
}

TEST_F(SessionCrc64, LostProviderSessionCanBeSetUpAgain)
{
    init();
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    opens(FAKE_HYL, HZ_FAILED);
    HzCrc64Config config = xzConfig();
    ASSERT_EQ(hzSetSessionCrc64Config(&session, &config), HZ_FAILED);
    // A session with a provider would answer HZ_ALREADY here. Having lost its provider it may be
    // set up again, without being ended first, and it starts from the default model: the initial
    // value is 0, not that of the failed change.
    EXPECT_EQ(hzSetupLz4Session(&session, NULL), HZ_OK);
    EXPECT_STREQ(mainProvider(), "hyllz4");
    EXPECT_EQ(session.internal->params->crc64.config.initial, 0u);
}

#ifdef _KERNEL_MODE
TEST_F(SessionCrc64, NoMemoryForTheTemporaryParametersGives14)
{
    init();
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    // Armed after the set-up, so it hits the temporary copy made for the change. That copy has to
    // be allocated before the old provider is closed; on failure the session keeps its provider,
    // its model and a single open.
    HylPoolInjectFailure(HZ_POOL_TAG, 0, 1);
    HzCrc64Config config = xzConfig();
    EXPECT_EQ(hzSetSessionCrc64Config(&session, &config), HZ_NO_MEMORY);
    HylPoolClearFailure();
    EXPECT_EQ(session.internal->state, HZ_STATE_SETUP);
    EXPECT_EQ(session.internal->params->crc64.config.initial, 0u);
    EXPECT_EQ(state(FAKE_HYL).opens, 1);
}
#endif

} // namespace
