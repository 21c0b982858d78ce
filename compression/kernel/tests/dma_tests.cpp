// DMA memory over the simulated accelerator: the pool filled once at the first adoption, a
// fill stopped short, and which sessions borrow a group of it.
#include "accel_fixture.h"

#include <memory>

namespace {

class CfDma : public CfAccelTest {
protected:
    // The pool as at driver start: not started, filled by the first adoption.
    void SetUp() override
    {
        CfAccelTest::SetUp();
        RtlZeroMemory(&CfPool, sizeof(CfPool));
    }

    void TearDown() override
    {
        for (CfSession* session : Sessions) {
            CfSessionFreeDma(session);
            CfFreeZeroed(session, sizeof(CfSession), CF_SESSION_TAG);
        }
        CfAccelTest::TearDown();
    }

    // A session record as creation prepares it, with its DMA memory allocated.
    CfSession* NewSession(ULONG ChunkSize, INT* Result = nullptr)
    {
        auto* session = (CfSession*)CfAllocateZeroed(sizeof(CfSession), CF_SESSION_TAG);
        session->poolGroup = -1;
        for (CfRequestSlot& slot : session->slots) {
            slot.poolIndex = -1;
        }
        session->setup.params.hwBufferSize = ChunkSize;
        INT result = CfSessionAllocateDma(session);
        if (Result != nullptr) {
            *Result = result;
        } else {
            EXPECT_EQ(result, 0);
        }
        Sessions.push_back(session);
        return session;
    }

    static ULONG64 MetadataWord(const CfBufferList* List) { return *(const ULONG64*)List->head.PrivateMetadata; }

    std::vector<CfSession*> Sessions;
};

TEST_F(CfDma, TheFirstAdoptedInstanceFillsThePoolOnce)
{
    PACCEL_DEVICE_RECORD device = NewDevice(2);
    HYL_POOL_TAG_USAGE contiguousBefore = Usage(HYL_CONTIGUOUS_TAG);
    Arrive(device, 0);
    EXPECT_EQ(CfPool.state, CfPoolReady);
    EXPECT_EQ(CfPool.allocated, CF_POOL_BUFFERS);
    EXPECT_EQ(CfPool.lent, 0);
    EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, (ULONG64)CF_POOL_BUFFERS);
    // Each list: its flat buffer, its data block and its metadata block.
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse - contiguousBefore.BlocksInUse, 3ull * CF_POOL_BUFFERS);
    for (const CfBufferList* list : {CfPool.buffers[0], CfPool.buffers[CF_POOL_BUFFERS - 1]}) {
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->head.NumBuffers, 1u);
        EXPECT_EQ(list->head.TotalLength, (ULONG)CF_POOL_BOUNCE_SIZE);
        EXPECT_EQ(list->head.Buffers[0].Length, (ULONG)CF_POOL_BOUNCE_SIZE);
        EXPECT_EQ(list->head.Buffers[0].Buffer, (PUCHAR)list->head.DataAddress);
        EXPECT_EQ(MetadataWord(list), CF_FRESH_METADATA);
    }

    // The pool is the same whatever the setting; a second arrival fills nothing more.
    ULONG64 lists = Usage(CF_LIST_TAG).Allocations;
    Arrive(device, 1);
    EXPECT_EQ(Usage(CF_LIST_TAG).Allocations, lists);
    EXPECT_EQ(CfPool.allocated, CF_POOL_BUFFERS);

    CfPoolFree();
    EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, 0u);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguousBefore.BlocksInUse);
}

TEST_F(CfDma, AFillStoppedShortLendsAndKeepsNothing)
{
    PACCEL_DEVICE_RECORD device = NewDevice(2);
    HYL_POOL_TAG_USAGE contiguousBefore = Usage(HYL_CONTIGUOUS_TAG);
    // Well into the fill, one contiguous block cannot be had.
    HylPoolInjectFailure(HYL_CONTIGUOUS_TAG, 3000, 1);
    Arrive(device, 0);
    HylPoolClearFailure();
    EXPECT_EQ(CfPool.state, CfPoolFilling);
    EXPECT_EQ(CfPool.allocated, 0);
    EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, 0u);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguousBefore.BlocksInUse);

    // Nothing to lend: a session that may borrow makes its own bounce lists.
    CfPreAllocatedMemorySessions = 1;
    CfSession* session = NewSession(65536);
    EXPECT_EQ(session->poolGroup, -1);
    EXPECT_EQ(session->slots[0].poolIndex, -1);
    ASSERT_NE(session->slots[0].bounceList, nullptr);
    EXPECT_EQ(session->slots[0].bounceList->head.TotalLength, (ULONG)CF_POOL_BOUNCE_SIZE);

    // And no later arrival fills again.
    ULONG64 lists = Usage(CF_LIST_TAG).Allocations;
    Arrive(device, 1);
    EXPECT_EQ(Usage(CF_LIST_TAG).Allocations, lists);
}

TEST_F(CfDma, SessionsWithChunksUpTo64KiBBorrowAGroupWhenTheSettingAllows)
{
    PACCEL_DEVICE_RECORD device = NewDevice(1);
    Arrive(device, 0);
    CfPreAllocatedMemorySessions = 1;
    for (LONG g = 0; g < CF_POOL_GROUPS; g++) {
        CfSession* session = NewSession(g % 2 == 0 ? 65536 : 1024);
        ASSERT_EQ(session->poolGroup, g);
        EXPECT_EQ(session->slots[0].bounceList, CfPool.buffers[g * CF_MAX_JOBS]);
        EXPECT_EQ(session->slots[CF_MAX_JOBS - 1].bounceList, CfPool.buffers[g * CF_MAX_JOBS + CF_MAX_JOBS - 1]);
        EXPECT_EQ(session->slots[CF_MAX_JOBS - 1].poolIndex, g * CF_MAX_JOBS + CF_MAX_JOBS - 1);
    }
    EXPECT_EQ(CfPool.lent, CF_POOL_BUFFERS);
    // The 17th gets its own.
    CfSession* own = NewSession(65536);
    EXPECT_EQ(own->poolGroup, -1);
    for (const CfRequestSlot& slot : own->slots) {
        EXPECT_EQ(slot.poolIndex, -1);
        ASSERT_NE(slot.bounceList, nullptr);
        EXPECT_EQ(slot.bounceList->head.TotalLength, (ULONG)CF_POOL_BOUNCE_SIZE);
        EXPECT_EQ(MetadataWord(slot.bounceList), CF_FRESH_METADATA);
    }
}

TEST_F(CfDma, OtherSessionsNeverBorrow)
{
    PACCEL_DEVICE_RECORD device = NewDevice(1);
    Arrive(device, 0);
    struct Case {
        const char* Name;
        LONG Setting;
        ULONG Chunk;
        LONG BounceSize; // 0: no bounce lists
    };
    const Case cases[] = {
        {"without the setting", -1, 65536, CF_POOL_BOUNCE_SIZE},
        {"with the setting 0", 0, 65536, CF_POOL_BOUNCE_SIZE},
        {"131,072", 1, 131072, 131072 * 9 / 8 + 64},
        {"whole-buffer: window lists only", 1, CF_WHOLE_BUFFER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CfPreAllocatedMemorySessions = c.Setting;
        CfSession* session = NewSession(c.Chunk);
        EXPECT_EQ(session->poolGroup, -1);
        for (const CfRequestSlot& slot : session->slots) {
            ASSERT_NE(slot.sourceList, nullptr);
            ASSERT_NE(slot.destinationList, nullptr);
            EXPECT_EQ(slot.sourceList->head.NumBuffers, (ULONG)CF_WINDOW_BUFFERS);
            EXPECT_EQ(slot.destinationList->head.NumBuffers, (ULONG)CF_WINDOW_BUFFERS);
            EXPECT_EQ(slot.poolIndex, -1);
            if (c.BounceSize == 0) {
                EXPECT_EQ(slot.bounceList, nullptr);
            } else {
                ASSERT_NE(slot.bounceList, nullptr);
                EXPECT_EQ(slot.bounceList->head.TotalLength, (ULONG)c.BounceSize);
            }
        }
        CfSessionFreeDma(session);
    }
    EXPECT_EQ(CfPool.lent, 0);
}

TEST_F(CfDma, AReturnedGroupIsFreshAgainAndLentOnce)
{
    PACCEL_DEVICE_RECORD device = NewDevice(1);
    Arrive(device, 0);
    CfPreAllocatedMemorySessions = 1;
    CfSession* first = NewSession(65536);
    ASSERT_EQ(first->poolGroup, 0);
    // The accelerator wrote into the metadata of the lists it used.
    for (CfRequestSlot& slot : first->slots) {
        *(ULONG64*)slot.bounceList->head.PrivateMetadata = 0x1234;
    }
    ULONG64 lists = Usage(CF_LIST_TAG).BlocksInUse;
    EXPECT_EQ(CfSessionFreeDma(first), 0);
    // Only the window lists went; the bounce lists are the pool's again, as fresh ones.
    EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, lists - 2 * CF_MAX_JOBS);
    EXPECT_EQ(CfPool.lent, 0);
    EXPECT_EQ(CfPool.groupTaken[0], 0);
    EXPECT_EQ(first->poolGroup, -1);
    for (LONG j = 0; j < CF_MAX_JOBS; j++) {
        EXPECT_EQ(MetadataWord(CfPool.buffers[j]), CF_FRESH_METADATA) << j;
        EXPECT_EQ(first->slots[j].bounceList, nullptr);
    }
    // Returning twice gives back nothing more.
    EXPECT_FALSE(CfPoolReturnGroup(first));
    EXPECT_EQ(CfPool.lent, 0);
    EXPECT_EQ(NewSession(65536)->poolGroup, 0);
}

TEST_F(CfDma, SizingNeedsAnInstanceAndAFailedListIsLeftForTheTeardown)
{
    INT result = 0;
    NewSession(65536, &result);
    EXPECT_EQ(result, ACCEL_STATUS_FAIL);

    ULONG simulator = 0;
    PACCEL_DEVICE_RECORD device = NewDevice(1, &simulator);
    Arrive(device, 0);
    ASSERT_EQ(HylAccelSetFault(simulator, 73, ACCEL_STATUS_INVALID_PARAM, 1), STATUS_SUCCESS);
    NewSession(65536, &result);
    EXPECT_EQ(result, ACCEL_STATUS_INVALID_PARAM);

    // The 300th window list cannot be had: what exists stays for the teardown.
    HylPoolInjectFailure(CF_LIST_TAG, 299, 1);
    CfSession* session = NewSession(CF_WHOLE_BUFFER, &result);
    HylPoolClearFailure();
    EXPECT_EQ(result, ACCEL_STATUS_NO_MEMORY);
    EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, (ULONG64)CF_POOL_BUFFERS + 299);
    CfSessionFreeDma(session);
    EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, (ULONG64)CF_POOL_BUFFERS);
}

} // namespace
