/*
 * Covers the life of a session: initialise, set up, end and release, with the providers
 * unregistered by the last release. The tests drive the hz calls over fake hooks and providers,
 * then inspect the internal record, the global sessionCount and the fakes' call counters. The
 * set-up step is imitated by a helper that fills the internal record directly. Sessions and
 * registry are process-wide, so a test must release what it initialised, which TearDown checks.
 * The last two tests race threads against each other around the point where the session count
 * reaches zero.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>

#ifdef _KERNEL_MODE
#include <hyl/kernel.h>
#endif

#include <cstring>
#include <thread>
#include <vector>

namespace {

class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFakeHooks();
        resetFakeProviders();
    }
    void TearDown() override
    {
        // Checked before the providers are dropped: a count above zero means that a test did not
        // release a session.
        EXPECT_EQ(sessionCount, 0);
        unregisterAllProviders();
        expectNoLibraryBlocksInUse();
    }

    // Gives an initialised session what a successful set-up leaves: parameters, the open
    // "hyl" provider, setUp and state SETUP.
    static void fakeSetUp(HzSession* session)
    {
        HzSessionInternal* internal = session->internal;
        // The session takes over this block, and hzEndSession frees it. The zero fill of osAlloc
        // leaves swProvider at 0, which stands for no fallback.
        internal->params = static_cast<HzInternalParams*>(osAlloc(sizeof(HzInternalParams)));
        ASSERT_EQ(cfOpenProvider("hyl", internal->params, &internal->provider), HZ_OK);
        internal->setUp = 1;
        internal->state = HZ_STATE_SETUP;
    }

    static bool hylRegistered()
    {
        // Compares record addresses, so another provider that happens to be named "hyl" would not
        // count.
        for (int i = 0; i < cfProviderCount; i++) {
            if (cfProviders[i] == &fakeHylProvider) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(Session, InitRefusesBadArgumentsAndRepeats)
{
    HzSession session = {};
    EXPECT_EQ(hzInitSession(NULL, 0), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzInitSession(&session, 3), HZ_BAD_PARAMETER);
    // Junk values show that initialising clears these fields and does not rely on a zeroed record.
    session.hwStatus = HZ_UNAVAILABLE;
    session.reserved0 = 7;
    session.reserved1 = 9;
    ASSERT_EQ(hzInitSession(&session, 0), HZ_OK);
    EXPECT_EQ(session.hwStatus, 0);
    EXPECT_EQ(session.reserved0, 0u);
    EXPECT_EQ(session.reserved1, 0u);
    HzSessionInternal* internal = session.internal;
    // The second call must change nothing: had it allocated again, the first internal record would
    // be lost and the count would be 2.
    EXPECT_EQ(hzInitSession(&session, 1), HZ_ALREADY);
    EXPECT_EQ(session.internal, internal);
    EXPECT_EQ(sessionCount, 1);
    EXPECT_EQ(hzReleaseSession(&session), HZ_OK);
    EXPECT_EQ(session.internal, nullptr);
}

// Flag 0 is satisfied by a device or by software, while flags 1 and 2 need software. With a device
// but no software, flag 1 gives HZ_SOFTWARE_ABSENT and flag 2 HZ_UNAVAILABLE; with neither present
// the result is HZ_UNAVAILABLE for all three.
TEST_F(Session, AvailabilityOfFlagsDeviceAndSoftware)
{
    const int device = HZ_OK, absent = HZ_HW_ABSENT, software = HZ_OK, none = HZ_SOFTWARE_ABSENT;
    struct Case {
        int registerResult, softwareResult;
        UINT8 flags;
        int result;
    } cases[] = {
        { device, software, 0, HZ_OK }, { device, software, 1, HZ_OK }, { device, software, 2, HZ_OK },
        { device, none, 0, HZ_OK }, { device, none, 1, HZ_SOFTWARE_ABSENT }, { device, none, 2, HZ_UNAVAILABLE },
        { absent, software, 0, HZ_OK }, { absent, software, 1, HZ_OK }, { absent, software, 2, HZ_OK },
        { absent, none, 0, HZ_UNAVAILABLE }, { absent, none, 1, HZ_UNAVAILABLE }, { absent, none, 2, HZ_UNAVAILABLE },
    };
    for (const Case& c : cases) {
        fakeHooks.registerResult = c.registerResult;
        fakeHooks.softwareResult = c.softwareResult;
        HzSession session = {};
        EXPECT_EQ(hzInitSession(&session, c.flags), c.result)
            << "device " << c.registerResult << " software " << c.softwareResult << " flags " << int(c.flags);
        // The global is expected to hold the software result even in the rows where initialisation
        // fails.
        EXPECT_EQ(softwareStatus, c.softwareResult);
        EXPECT_EQ(session.internal != nullptr, c.result == HZ_OK);
        if (session.internal != nullptr) {
            EXPECT_EQ(session.internal->softwareOnly, c.flags == 2);
            EXPECT_EQ(session.internal->state, HZ_STATE_CREATED);
            EXPECT_EQ(hzReleaseSession(&session), HZ_OK);
        }
    }
}

#ifdef _KERNEL_MODE
TEST_F(Session, InitWithoutMemoryGivesMinus104)
{
    // A skip of 0 makes the first tagged allocation fail and a skip of 1 the second. In the second
    // case the block already obtained has to be given back, which the block check in TearDown
    // confirms.
    for (ULONG skip = 0; skip < 2; skip++) {
        HylPoolInjectFailure(HZ_POOL_TAG, skip, 1);
        HzSession session = {};
        EXPECT_EQ(hzInitSession(&session, 0), HZ_INIT_NO_MEMORY) << skip;
        HylPoolClearFailure();
        EXPECT_EQ(session.internal, nullptr);
        EXPECT_EQ(sessionCount, 0);
    }
}
#endif

TEST_F(Session, StateTransitionTable)
{
    const int ok = HZ_OK, no = HZ_FAILED;
    // Rows are the present state and columns the requested one, both by numeric value. Row 2, for
    // example, allows a move to state 1 alone, so a request for 3 fails and the session stays in
    // 2.
    const int table[HZ_STATE_COUNT][HZ_STATE_COUNT] = {
        { ok, ok, no, no, ok },
        { no, ok, ok, ok, ok },
        { no, ok, no, no, no },
        { no, no, no, ok, ok },
        { no, no, no, no, ok },
    };
    HzSession session = {};
    ASSERT_EQ(hzInitSession(&session, 0), HZ_OK);
    for (int from = 0; from < HZ_STATE_COUNT; from++) {
        for (int to = 0; to < HZ_STATE_COUNT; to++) {
            // Written directly, bypassing the transition rules, so that each cell starts from its
            // row's state whatever the previous step left.
            session.internal->state = from;
            EXPECT_EQ(sessionSetState(&session, to), table[from][to]) << from << " -> " << to;
            EXPECT_EQ(session.internal->state, table[from][to] == ok ? to : from) << from << " -> " << to;
        }
        session.internal->state = from;
        EXPECT_EQ(sessionSetState(&session, HZ_STATE_COUNT), HZ_BAD_PARAMETER);
        EXPECT_EQ(sessionSetState(&session, -1), HZ_BAD_PARAMETER);
        EXPECT_EQ(session.internal->state, from);
    }
    EXPECT_EQ(sessionSetState(NULL, HZ_STATE_SETUP), HZ_BAD_PARAMETER);
    HzSession uninitialised = {};
    EXPECT_EQ(sessionSetState(&uninitialised, HZ_STATE_SETUP), HZ_BAD_PARAMETER);
    // The loop leaves the state of the last row behind, and release depends on the state, so one
    // that permits it is set by hand.
    session.internal->state = HZ_STATE_CLOSING;
    EXPECT_EQ(hzReleaseSession(&session), HZ_OK);
}

// The same untouched record gets two different answers: HZ_FAILED while no session exists in the
// process, HZ_BAD_PARAMETER once another one does. The session count is thus looked at before the
// argument.
TEST_F(Session, EndAndReleaseNeedAnInitialisedSession)
{
    HzSession session = {};
    EXPECT_EQ(hzEndSession(&session), HZ_FAILED);
    EXPECT_EQ(hzReleaseSession(&session), HZ_FAILED);
    HzSession other = {};
    ASSERT_EQ(hzInitSession(&other, 0), HZ_OK);
    EXPECT_EQ(hzEndSession(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzEndSession(&session), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzReleaseSession(NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzReleaseSession(&session), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzReleaseSession(&other), HZ_OK);
}

// The error result does not mean that nothing happened: the state has moved on to
// HZ_STATE_CLOSING, and the release succeeds from there.
TEST_F(Session, EndWithoutProviderClosesTheStateAndGivesMinusOne)
{
    HzSession session = {};
    ASSERT_EQ(hzInitSession(&session, 0), HZ_OK);
    EXPECT_EQ(hzEndSession(&session), HZ_BAD_PARAMETER);
    EXPECT_EQ(session.internal->state, HZ_STATE_CLOSING);
    EXPECT_EQ(hzReleaseSession(&session), HZ_OK);
}

// The refusal must come before any change, or calls still running would lose their provider. The
// count is set by hand in place of a real call; back at 0, the same end succeeds.
TEST_F(Session, EndWithCallsInFlightIsRefused)
{
    HzSession session = {};
    ASSERT_EQ(hzInitSession(&session, 0), HZ_OK);
    fakeSetUp(&session);
    session.internal->inFlight = 1;
    EXPECT_EQ(hzEndSession(&session), HZ_FAILED);
    EXPECT_EQ(session.internal->state, HZ_STATE_SETUP);
    EXPECT_NE(session.internal->provider, nullptr);
    session.internal->inFlight = 0;
    EXPECT_EQ(hzEndSession(&session), HZ_OK);
    EXPECT_EQ(hzReleaseSession(&session), HZ_OK);
}

TEST_F(Session, EndClosesProviderAndSoftwareFallback)
{
    // Chooses the fakes to be registered at initialisation; "ogzip" has to be among them for the
    // fallback to open below.
    fakeHooks.registered = { FAKE_HYL, FAKE_OGZIP };
    HzSession session = {};
    ASSERT_EQ(hzInitSession(&session, 1), HZ_OK);
    fakeSetUp(&session);
    HzSessionInternal* internal = session.internal;
    CfProviderHandle* fallback = NULL;
    ASSERT_EQ(cfOpenProvider("ogzip", internal->params, &fallback), HZ_OK);
    // The test gives the session no other reference to the fallback, so hzEndSession has to close
    // it before it frees params.
    internal->params->swProvider = (UINT64)(ULONG_PTR)fallback;
    internal->state = HZ_STATE_ACTIVE;

    // Release is refused in the active state, which forces the order of end first and release
    // second.
    EXPECT_EQ(hzReleaseSession(&session), HZ_FAILED);
    EXPECT_EQ(hzEndSession(&session), HZ_OK);
    EXPECT_EQ(fakeProviderStates[FAKE_HYL].closes, 1);
    EXPECT_EQ(fakeProviderStates[FAKE_OGZIP].closes, 1);
    EXPECT_EQ(internal->provider, nullptr);
    EXPECT_EQ(internal->params, nullptr);
    EXPECT_EQ(internal->setUp, 0);
    EXPECT_EQ(internal->state, HZ_STATE_CLOSING);
    EXPECT_EQ(hzReleaseSession(&session), HZ_OK);
}

// A failed close is reported, but the session is ended all the same and can be released,
// so the last release still unregisters the providers.
TEST_F(Session, FailedCloseStillEndsTheSession)
{
    HzSession session = {};
    ASSERT_EQ(hzInitSession(&session, 0), HZ_OK);
    fakeSetUp(&session);
    // The provider reports HZ_DATA_ERROR, but hzEndSession answers HZ_FAILED instead of passing
    // the code on as cfCloseProvider does.
    fakeProviderStates[FAKE_HYL].closeResult = HZ_DATA_ERROR;
    EXPECT_EQ(hzEndSession(&session), HZ_FAILED);
    EXPECT_EQ(session.internal->provider, nullptr);
    EXPECT_EQ(session.internal->params, nullptr);
    EXPECT_EQ(session.internal->setUp, 0);
    EXPECT_EQ(hzReleaseSession(&session), HZ_OK);
    EXPECT_EQ(fakeHooks.unregisterCalls, 1);
}

TEST_F(Session, LastReleaseUnregistersAndNextInitRegistersAgain)
{
    HzSession first = {}, second = {};
    ASSERT_EQ(hzInitSession(&first, 0), HZ_OK);
    ASSERT_EQ(hzInitSession(&second, 0), HZ_OK);
    // The registration hook runs on each initialisation, yet the registry still holds one record
    // afterwards, because a name already present is not added twice.
    EXPECT_EQ(fakeHooks.registerCalls, 2);
    EXPECT_TRUE(hylRegistered());
    EXPECT_EQ(cfProviderCount, 1);

    EXPECT_EQ(hzReleaseSession(&first), HZ_OK);
    EXPECT_EQ(fakeHooks.unregisterCalls, 0);
    EXPECT_TRUE(hylRegistered());
    EXPECT_EQ(hzReleaseSession(&second), HZ_OK);
    EXPECT_EQ(fakeHooks.unregisterCalls, 1);
    EXPECT_FALSE(hylRegistered());

    // The record can be used again because its release has set internal back to null.
    ASSERT_EQ(hzInitSession(&first, 0), HZ_OK);
    EXPECT_EQ(fakeHooks.registerCalls, 3);
    EXPECT_TRUE(hylRegistered());
    EXPECT_EQ(hzReleaseSession(&first), HZ_OK);
    EXPECT_EQ(fakeHooks.unregisterCalls, 2);
}

// The call counter runs on across rounds, so after round 5 it must be exactly 5: a second
// unregistration would make it too high, a missed one too low. Many rounds raise the chance that
// the two releases really collide.
TEST_F(Session, ConcurrentLastReleasesUnregisterOnce)
{
    for (int round = 1; round <= 300; round++) {
        HzSession sessions[2] = {};
        ASSERT_EQ(hzInitSession(&sessions[0], 0), HZ_OK);
        ASSERT_EQ(hzInitSession(&sessions[1], 0), HZ_OK);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (HzSession& session : sessions) {
            threads.emplace_back([&ready, &session] {
                ready++;
                // Spins until both threads have arrived, so that the releases overlap as closely
                // as possible.
                while (ready < 2) {
                }
                EXPECT_EQ(hzReleaseSession(&session), HZ_OK);
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        ASSERT_EQ(fakeHooks.unregisterCalls, round);
        ASSERT_FALSE(hylRegistered());
    }
}

// While a thread holds a session, a release in another thread must not take the provider away.
// Four threads run 200 short sessions each, so the session count can fall to zero and rise again
// many times while others are initialising.
TEST_F(Session, ConcurrentInitialisationsKeepTheProvidersRegistered)
{
    std::vector<std::thread> threads;
    std::atomic<int> missing{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&missing] {
            for (int i = 0; i < 200; i++) {
                HzSession session = {};
                if (hzInitSession(&session, 0) != HZ_OK) {
                    // A failed initialisation is counted as well, and it leaves nothing to
                    // release.
                    missing++;
                    continue;
                }
                if (!hylRegistered()) {
                    missing++;
                }
                hzReleaseSession(&session);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(missing, 0);
    EXPECT_FALSE(hylRegistered());
}

} // namespace
