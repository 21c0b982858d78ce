// A session over the fake providers of the user-mode build, ended and released after each test.
#pragma once

#include "fake_platform.h"

#include <gtest/gtest.h>

// Default records with another software-fallback mode (and algorithm).
inline HzDeflateExtParams deflateRecord(UINT8 swFallback = 1, UINT8 algorithm = HZ_ALGORITHM_DEFLATE)
{
    HzDeflateExtParams record;
    hzGetDefaultDeflateExtParams(&record);
    record.common.swFallback = swFallback;
    record.common.algorithm = algorithm;
    return record;
}

inline HzLz4Params lz4Record(UINT8 swFallback = 0)
{
    HzLz4Params record;
    hzGetDefaultLz4Params(&record);
    record.common.swFallback = swFallback;
    return record;
}

inline HzLz4sParams lz4sRecord(UINT8 swFallback = 0)
{
    HzLz4sParams record;
    hzGetDefaultLz4sParams(&record);
    record.common.swFallback = swFallback;
    return record;
}

class SessionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFakeHooks();
        resetFakeProviders();
        // Comes after the resets, so that registration starts from fresh fake state.
        registerUserModeProviders();
    }
    void TearDown() override
    {
        // Ending a session closes its providers, so this must precede unregistering them; the
        // block check then sees the final state.
        closeSession();
        EXPECT_EQ(sessionCount, 0);
        unregisterAllProviders();
        expectNoLibraryBlocksInUse();
    }

    // A failed ASSERT returns from this helper only, and the test body goes on.
    void init(UINT8 flags = HZ_INIT_HARDWARE_SOFTWARE_BACKUP)
    {
        ASSERT_EQ(hzInitSession(&session, flags), HZ_OK);
    }

    void closeSession()
    {
        if (session.internal != NULL) {
            // hzEndSession refuses while calls are in flight, so a count left by a test is cleared
            // first. The result of the end is ignored because a session without a provider gives
            // an error and can still be released.
            session.internal->inFlight = 0;
            hzEndSession(&session);
            EXPECT_EQ(hzReleaseSession(&session), HZ_OK);
        }
        // Clearing the record lets TearDown call this again after a test has closed the session
        // itself.
        session = {};
    }

    static FakeProviderState& state(FakeProviderId id) { return fakeProviderStates[id]; }

    const char* mainProvider() const { return providerName(session.internal->provider); }

    const char* fallbackProvider() const
    {
        const HzInternalParams* params = session.internal->params;
        // swProvider keeps the handle as an integer, hence the cast through ULONG_PTR.
        return params != NULL ? providerName((const CfProviderHandle*)(ULONG_PTR)params->swProvider) : NULL;
    }

    HzSession session = {};
};
