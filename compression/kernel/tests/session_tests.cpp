// Sessions over the simulated accelerator: creation results, the table's 256 slots, request
// groups and slots, teardown while a request holds the session, and sessions following
// instances that arrive and stop.
#include "accel_fixture.h"

#include <atomic>
#include <thread>

namespace {

class CfSessions : public CfAccelTest {
protected:
    // The index of a new session, which must be created.
    static LONG Create(CfSetupBuffer Setup)
    {
        EXPECT_EQ(CfSessionCreate(&Setup), 0);
        return Setup.sessionIndex;
    }

    static CfRequest* NewRequest(CfSession* Session)
    {
        auto* request = (CfRequest*)ExAllocateFromLookasideListEx(&Session->requestList);
        RtlZeroMemory(request, sizeof(*request));
        request->session = Session;
        request->processorMode = KernelMode;
        return request;
    }

    static ULONG SessionsInTable()
    {
        ULONG count = 0;
        for (INT i = 0; i < CF_SESSION_COUNT; i++) {
            count += CfSessionLookup(i) != NULL;
        }
        return count;
    }
};

TEST_F(CfSessions, CreationResults)
{
    // No instance: nothing is claimed.
    CfSetupBuffer setup = Setup(CF_SETUP_RAW_DEFLATE, 65536);
    EXPECT_EQ(CfSessionCreate(&setup), CF_SESSION_NO_INSTANCE);
    EXPECT_EQ(setup.sessionIndex, CF_NO_SESSION);
    EXPECT_EQ(SessionsInTable(), 0u);
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 0u);

    ULONG simulator = 0;
    PACCEL_DEVICE_RECORD device = NewDevice(1, &simulator);
    ACCEL_COMPRESSION_CAPABILITIES noLz4 = {};
    noLz4.Deflate[0] = 1;
    ASSERT_EQ(HylAccelSetCompressionCapabilities(simulator, &noLz4), STATUS_SUCCESS);
    Arrive(device, 0);
    HYL_POOL_TAG_USAGE contiguous = Usage(HYL_CONTIGUOUS_TAG);
    HYL_POOL_TAG_USAGE lists = Usage(CF_LIST_TAG);

    struct Case {
        const char* Name;
        INT SetupCode;
        ULONG Chunk;
        ULONG MaxJobs;
        INT Result;
    };
    const Case cases[] = {
        {"an algorithm the instance lacks", CF_SETUP_LZ4_FRAME, 65536, 32, CF_SESSION_NOT_OFFERED},
        {"MS-ZIP with 64 KiB chunks", CF_SETUP_MSZIP, 65536, 32, -1},
        {"a negative chunk size", CF_SETUP_ZLIB, 0xFFFF0000, 32, -1},
        {"a chunk size above 512 KiB", CF_SETUP_ZLIB, 1048576, 32, -1},
        {"a chunk size of 0", CF_SETUP_ZLIB, 0, 32, -1},
        {"maxJobs 0", CF_SETUP_ZLIB, 65536, 0, -1},
        {"maxJobs 512", CF_SETUP_ZLIB, 65536, 512, -1},
        {"a framing code without an algorithm", 8, 65536, 32, CF_SESSION_NOT_OFFERED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        setup = Setup(c.SetupCode, c.Chunk, c.MaxJobs);
        EXPECT_EQ(CfSessionCreate(&setup), c.Result);
        // The slot holds the record for the caller to discard; nothing else was kept or taken.
        ASSERT_EQ(setup.sessionIndex, 0);
        EXPECT_NE(CfSessionLookup(0), nullptr);
        EXPECT_EQ(CfSessionAcquire(0), nullptr);
        EXPECT_EQ(Adopted(&Instances.front())->compressSessions[0], nullptr);
        EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguous.BlocksInUse);
        EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, lists.BlocksInUse);
        CfSessionDiscard(0);
        EXPECT_EQ(CfSessionLookup(0), nullptr);
        EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 0u);
    }
    // Nothing sized from a refused chunk size reached the accelerator.
    EXPECT_EQ(Calls(simulator, 55), 0u);

    LONG msZip = Create(Setup(CF_SETUP_MSZIP, 32768));
    EXPECT_EQ(msZip, 0);
    CfSession* session = CfSessionLookup(msZip);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->slotIndex, 0);
    EXPECT_EQ(session->setup.sessionIndex, 0);
    EXPECT_EQ(session->closing, 0);
    EXPECT_NE(session->crc64Multiplier, 0u);
    EXPECT_EQ(Calls(simulator, 55), 2u);
    EXPECT_EQ(Calls(simulator, 57), 2u);
}

TEST_F(CfSessions, TheTableHolds256SessionsAndADestroyedOneFreesItsIndex)
{
    Arrive(NewDevice(1), 0);
    // A set-up refused after its claim keeps its slot until the caller discards it, so all but
    // two slots are filled cheaply; two whole-buffer sessions take the rest.
    for (LONG i = 0; i < CF_SESSION_COUNT - 2; i++) {
        CfSetupBuffer refused = Setup(CF_SETUP_LZ4_FRAME, CF_WHOLE_BUFFER, 0);
        ASSERT_EQ(CfSessionCreate(&refused), -1);
        ASSERT_EQ(refused.sessionIndex, i);
    }
    EXPECT_EQ(Create(Setup(CF_SETUP_LZ4_FRAME, CF_WHOLE_BUFFER)), CF_SESSION_COUNT - 2);
    EXPECT_EQ(Create(Setup(CF_SETUP_LZ4S, CF_WHOLE_BUFFER)), CF_SESSION_COUNT - 1);
    CfSetupBuffer setup = Setup(CF_SETUP_LZ4_FRAME, CF_WHOLE_BUFFER);
    EXPECT_EQ(CfSessionCreate(&setup), CF_SESSION_TABLE_FULL);
    EXPECT_EQ(setup.sessionIndex, CF_NO_SESSION);
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, (ULONG64)CF_SESSION_COUNT);

    // A destroyed slot, whatever it held, serves the next creation.
    setup.sessionIndex = 100;
    EXPECT_EQ(CfSessionDestroy(&setup), 0);
    EXPECT_EQ(CfSessionLookup(100), nullptr);
    EXPECT_EQ(CfSessionDestroy(&setup), -1);
    setup.sessionIndex = CF_SESSION_COUNT - 1;
    EXPECT_EQ(CfSessionDestroy(&setup), 0);
    setup.sessionIndex = CF_SESSION_COUNT;
    EXPECT_EQ(CfSessionDestroy(&setup), -1);
    EXPECT_EQ(Create(Setup(CF_SETUP_DEFLATE_BLOCKS, CF_WHOLE_BUFFER)), 100);
    EXPECT_EQ(Create(Setup(CF_SETUP_DEFLATE_BLOCKS, CF_WHOLE_BUFFER)), CF_SESSION_COUNT - 1);
}

// A client's exit looks at the owner of every session while sessions are made: a record is
// whole before it is in the table (the thread sanitizer's build watches this).
TEST_F(CfSessions, AnExitBesideCreationsSeesOnlyWholeRecords)
{
    Arrive(NewDevice(1), 0);
    HANDLE owner = (HANDLE)(ULONG_PTR)0x1234;
    std::atomic<bool> done = false;
    std::thread exits([&] {
        while (!done) {
            CfOnProcessNotify(NULL, (HANDLE)(ULONG_PTR)0x5678, FALSE);
        }
    });
    // A set-up refused after its claim stays in its slot, whole, until it is discarded.
    for (int i = 0; i < 200; i++) {
        CfSetupBuffer refused = Setup(CF_SETUP_ZLIB, 65536, 0);
        ASSERT_EQ(CfSessionCreateFor(&refused, owner), -1);
        CfSession* session = CfSessionLookup(refused.sessionIndex);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->slotIndex, refused.sessionIndex);
        EXPECT_EQ(session->owner, owner);
        CfSessionDiscard((ULONG)refused.sessionIndex);
    }
    done = true;
    exits.join();
    EXPECT_EQ(SessionsInTable(), 0u);
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 0u);
}

TEST_F(CfSessions, MaxJobsCutsTheSlotsIntoGroups)
{
    Arrive(NewDevice(1), 0);
    struct Case {
        ULONG MaxJobs;
        LONG Groups;
    };
    for (Case c : {Case{1, 511}, Case{256, 1}, Case{511, 1}, Case{100, 5}}) {
        SCOPED_TRACE(c.MaxJobs);
        LONG index = Create(Setup(CF_SETUP_GZIP, CF_WHOLE_BUFFER, c.MaxJobs));
        CfSession* session = CfSessionLookup(index);
        ASSERT_NE(session, nullptr);
        ASSERT_EQ(session->groupCount, c.Groups);
        // The last group is taken last, and covers maxJobs slots from its first.
        std::vector<CfRequest*> requests;
        for (LONG g = 0; g < c.Groups; g++) {
            CfRequest* request = NewRequest(session);
            ASSERT_TRUE(CfRequestClaimGroup(request));
            EXPECT_EQ(request->group, g);
            requests.push_back(request);
        }
        CfRequest* last = requests.back();
        EXPECT_EQ(last->firstSlot, &session->slots[(c.Groups - 1) * (LONG)c.MaxJobs]);
        EXPECT_EQ(last->firstSlot[c.MaxJobs - 1].request, last);
        EXPECT_EQ(last->instance, &Instances.front());
        EXPECT_EQ(Adopted(&Instances.front())->requestsInFlight, c.Groups);
        for (CfRequest* request : requests) {
            CfRequestRelease(request);
        }
        EXPECT_EQ(Adopted(&Instances.front())->requestsInFlight, 0);
        EXPECT_EQ(CfSessionDestroyIndex((ULONG)index), 0);
    }
}

TEST_F(CfSessions, AClaimWaitsWhileEveryGroupIsHeld)
{
    Arrive(NewDevice(1), 0);
    CfSession* session = CfSessionLookup(Create(Setup(CF_SETUP_ZLIB, CF_WHOLE_BUFFER, 300)));
    ASSERT_NE(session, nullptr);
    CfRequest* holder = NewRequest(session);
    ASSERT_TRUE(CfRequestClaimGroup(holder));
    std::atomic<bool> released = false;
    std::atomic<bool> claimedAfterRelease = false;
    CfRequest* waiter = NewRequest(session);
    std::thread claim([&] {
        EXPECT_TRUE(CfRequestClaimGroup(waiter));
        claimedAfterRelease = released.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    released = true;
    CfRequestRelease(holder);
    claim.join();
    EXPECT_TRUE(claimedAfterRelease);
    EXPECT_EQ(waiter->group, 0);
    CfRequestRelease(waiter);

    // Without an instance nothing is claimed.
    Stop(&Instances.front());
    CfRequest* orphan = NewRequest(session);
    EXPECT_FALSE(CfRequestClaimGroup(orphan));
    ExFreeToLookasideListEx(&session->requestList, orphan);
}

TEST_F(CfSessions, SlotsAreClaimedInTurnAndReleasedFresh)
{
    Arrive(NewDevice(1), 0);
    CfSession* session = CfSessionLookup(Create(Setup(CF_SETUP_DEFLATE_BLOCKS, 65536, 3)));
    ASSERT_NE(session, nullptr);
    CfRequest* request = NewRequest(session);
    request->chunked = 1;
    ASSERT_TRUE(CfRequestClaimGroup(request));
    CfRequestSlot* slots[3];
    for (CfRequestSlot*& slot : slots) {
        slot = CfSlotClaimNext(request);
        ASSERT_NE(slot, nullptr);
    }
    EXPECT_EQ(slots[0], &session->slots[0]);
    EXPECT_EQ(slots[2], &session->slots[2]);
    EXPECT_EQ(CfSlotClaimNext(request), nullptr);

    // The chunk's output went to the slot's bounce list, as a chunked compression's does.
    slots[0]->outputList = slots[0]->bounceList;
    slots[0]->results = {ACCEL_STATUS_SUCCESS, 10, 20, 30};
    *(ULONG64*)slots[0]->bounceList->head.PrivateMetadata = 7;
    slots[0]->sourceList->head.NumBuffers = 3;
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&slots[0]->lock, &lock);
    CfSlotRelease(slots[0]);
    KeReleaseInStackQueuedSpinLock(&lock);
    EXPECT_EQ(slots[0]->busy, 0);
    EXPECT_EQ(slots[0]->results.Produced, 0u);
    EXPECT_EQ(slots[0]->results.Checksum, 30u);
    EXPECT_EQ(slots[0]->sourceList->head.NumBuffers, (ULONG)CF_WINDOW_BUFFERS);
    EXPECT_EQ(*(ULONG64*)slots[0]->bounceList->head.PrivateMetadata, CF_FRESH_METADATA);
    EXPECT_EQ(request->completionCursor, 1);
    // The submit cursor wrapped to the slot just released.
    EXPECT_EQ(CfSlotClaimNext(request), slots[0]);

    EXPECT_TRUE(CfBufferListHasLength(slots[0]->bounceList, CfBounceSize(65536)));
    EXPECT_FALSE(CfBufferListHasLength(slots[0]->bounceList, 65536));
    EXPECT_FALSE(CfBufferListHasLength(nullptr, 0));
    CfRequestRelease(request);
}

TEST_F(CfSessions, ATeardownWhileARequestHoldsTheSessionFreesNothingUntilItIsDone)
{
    ULONG simulator = 0;
    Arrive(NewDevice(1, &simulator), 0);
    LONG index = Create(Setup(CF_SETUP_GZIP, 65536));
    CfSession* session = CfSessionAcquire((ULONG)index);
    ASSERT_EQ(session, CfSessionLookup(index));
    HYL_POOL_TAG_USAGE lists = Usage(CF_LIST_TAG);

    EXPECT_EQ(CfSessionTeardown(session), -1);
    EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, lists.BlocksInUse);
    EXPECT_NE(Adopted(&Instances.front())->compressSessions[index], nullptr);
    // Closing: no new request is let in.
    EXPECT_EQ(CfSessionAcquire((ULONG)index), nullptr);

    std::atomic<bool> destroyed = false;
    std::thread destroy([&] {
        EXPECT_EQ(CfSessionDestroyIndex((ULONG)index), 0);
        destroyed = true;
    });
    // The destruction has taken the record and waits for the request, however late it started.
    while (ReadAcquire(&session->destroying) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The request still works on a whole session.
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(CfSessionLookup(index), session);
    EXPECT_EQ(session->slots[CF_MAX_JOBS - 1].bounceList->head.TotalLength, (ULONG)CfBounceSize(65536));
    EXPECT_EQ(Calls(simulator, 56), 0u);
    // A second destruction finds the session taken.
    EXPECT_EQ(CfSessionDestroyIndex((ULONG)index), -1);

    CfSessionRelease(session);
    destroy.join();
    EXPECT_EQ(CfSessionLookup(index), nullptr);
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 0u);
    EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, lists.BlocksInUse - 3 * CF_MAX_JOBS);
    EXPECT_EQ(Calls(simulator, 56), 2u);
}

TEST_F(CfSessions, SessionsFollowInstancesThatArriveAndStop)
{
    // A session refused for want of an instance is not made later.
    CfSetupBuffer early = Setup(CF_SETUP_ZLIB, 65536);
    EXPECT_EQ(CfSessionCreate(&early), CF_SESSION_NO_INSTANCE);

    ULONG first = 0;
    ULONG second = 0;
    Arrive(NewDevice(1, &first), 0);
    LONG index = Create(Setup(CF_SETUP_ZLIB, 65536));
    EXPECT_EQ(SessionsInTable(), 1u);
    EXPECT_EQ(Calls(first, 55), 2u);

    PACCEL_INSTANCE_RECORD arriving = Arrive(NewDevice(1, &second), 0);
    CfInstance* record = Adopted(arriving);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Calls(second, 55), 2u);
    EXPECT_NE(record->compressSessions[index], nullptr);
    EXPECT_NE(record->decompressSessions[index], nullptr);

    Stop(arriving);
    EXPECT_EQ(Adopted(arriving), nullptr);
    EXPECT_EQ(Calls(second, 56), 2u);
    EXPECT_EQ(Calls(first, 56), 0u);
    EXPECT_NE(CfSessionLookup(index), nullptr);
}

TEST_F(CfSessions, AStopClosesTheSessionsOfSlotsEmptiedWhileItDrained)
{
    ULONG simulator = 0;
    PACCEL_INSTANCE_RECORD instance = Arrive(NewDevice(1, &simulator), 0);
    HYL_POOL_TAG_USAGE contiguous = Usage(HYL_CONTIGUOUS_TAG);
    LONG index = Create(Setup(CF_SETUP_ZLIB, CF_WHOLE_BUFFER));
    // A request in flight holds the stop in its drain, after the record has left the list.
    CfInstance* record = CfInstancePickLeastLoaded();
    ASSERT_EQ(record, Adopted(instance));
    std::thread stop([&] { Stop(instance); });
    WaitUntilNoneListed();
    // The session goes meanwhile; the stop still closes what it had on the instance.
    EXPECT_EQ(CfSessionDestroyIndex((ULONG)index), 0);
    CfInstanceRelease(record);
    stop.join();
    EXPECT_EQ(Calls(simulator, 56), 2u);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguous.BlocksInUse);
}

TEST_F(CfSessions, AnInstanceASessionCannotBeOpenedOnIsNotAdopted)
{
    Arrive(NewDevice(1), 0);
    Create(Setup(CF_SETUP_ZLIB, 65536));
    Create(Setup(CF_SETUP_LZ4S, 65536));
    HYL_POOL_TAG_USAGE contiguous = Usage(HYL_CONTIGUOUS_TAG);

    // The new device has no LZ4s: the zlib session opened on it is closed again.
    ULONG simulator = 0;
    PACCEL_DEVICE_RECORD device = NewDevice(2, &simulator);
    ACCEL_COMPRESSION_CAPABILITIES deflateOnly = {};
    deflateOnly.Deflate[0] = 1;
    ASSERT_EQ(HylAccelSetCompressionCapabilities(simulator, &deflateOnly), STATUS_SUCCESS);
    PACCEL_INSTANCE_RECORD refused = Arrive(device, 0);
    EXPECT_EQ(Adopted(refused), nullptr);
    EXPECT_EQ(refused->AcceleratorInstanceCallback, nullptr);
    EXPECT_EQ(CfInstances.count, 1);
    EXPECT_EQ(Usage(CF_INSTANCE_TAG).BlocksInUse, 1u);
    EXPECT_EQ(Calls(simulator, 55), 2u);
    EXPECT_EQ(Calls(simulator, 56), 2u);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguous.BlocksInUse);

    // A first open that fails leaves nothing either.
    ASSERT_EQ(HylAccelSetFault(simulator, 55, ACCEL_STATUS_NO_MEMORY, 1), STATUS_SUCCESS);
    EXPECT_EQ(Adopted(Arrive(device, 1)), nullptr);
    EXPECT_EQ(Usage(CF_INSTANCE_TAG).BlocksInUse, 1u);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguous.BlocksInUse);
}

} // namespace
