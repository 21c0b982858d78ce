#include "session_fixture.h"

#ifdef _KERNEL_MODE
#include <hyl/kernel.h>
#endif

#include <vector>

namespace {

const UINT64 untouched = 0xDEADULL;

class BlockMetadata : public SessionFixture {
protected:
    // The driver is present: failures keep their own codes.
    void SetUp() override
    {
        SessionFixture::SetUp();
        fakeHooks.driverResult = HZ_OK;
    }

    void TearDown() override
    {
        hzFreeBlockMetadata(list);
        SessionFixture::TearDown();
    }

    HzBlockMetadata* allocate(UINT64 dataLength, UINT32 blockSize)
    {
        hzFreeBlockMetadata(list);
        list = NULL;
        EXPECT_EQ(hzAllocBlockMetadata(&list, dataLength, blockSize), HZ_OK);
        return list;
    }

    void setUpLz4(UINT32 hwBufferSize = 65536)
    {
        init();
        HzLz4Params record = lz4Record();
        record.common.hwBufferSize = hwBufferSize;
        ASSERT_EQ(hzSetupLz4Session(&session, &record), HZ_OK);
    }

    struct Call {
        int result;
        UINT64 flags;
        UINT32 destinationLength;
    };

    Call compress(UINT32 length, UINT32 blockSize, UINT32 bufferSize = 0, UINT32 last = 1)
    {
        std::vector<UINT8> source(length), destination(65536);
        UINT32 capacity = (UINT32)destination.size();
        UINT64 flags = untouched;
        int result = hzCompressWithMetadata(&session, source.data(), &length, destination.data(), &capacity,
            last, &flags, list, blockSize, bufferSize);
        return { result, flags, capacity };
    }

    static FakeProviderState& lz4() { return fakeProviderStates[FAKE_HYLLZ4]; }

    HzBlockMetadata* list = NULL;
};

TEST_F(BlockMetadata, AllocationLimits)
{
    struct Case {
        UINT64 dataLength;
        UINT32 blockSize;
        int result;
        UINT64 blockCount;
    } cases[] = {
        { 100000, 65536, HZ_OK, 2 },
        { 100000, 0x80000000U, HZ_OK, 1 },
        { 65536, 65536, HZ_OK, 1 },
        { 1, 1024, HZ_OK, 1 },
        { 0x3FFFFFFF, 524288, HZ_OK, 2048 },
        { 100000, 524288, HZ_OK, 1 },
        { 100000, 512, HZ_BAD_PARAMETER, 0 },
        { 100000, 3000, HZ_BAD_PARAMETER, 0 },
        { 100000, 1048576, HZ_BAD_PARAMETER, 0 },
        { 100000, 0, HZ_BAD_PARAMETER, 0 },
        { 0, 65536, HZ_BAD_PARAMETER, 0 },
        { 0x40000000, 65536, HZ_BAD_PARAMETER, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dataLength << " in blocks of " << c.blockSize);
        HzBlockMetadata* made = NULL;
        ASSERT_EQ(hzAllocBlockMetadata(&made, c.dataLength, c.blockSize), c.result);
        if (c.result != HZ_OK) {
            EXPECT_EQ(made, nullptr);
            continue;
        }
        EXPECT_EQ(made->version, 1u);
        EXPECT_EQ(made->bufferSize, 0u);
        EXPECT_EQ(made->blockSize, c.blockSize);
        EXPECT_EQ(made->blockCount, c.blockCount);
        EXPECT_EQ(made->blocksRecorded, 0u);
#ifdef _KERNEL_MODE
        HYL_POOL_TAG_USAGE usage = {};
        HylPoolQueryTag(HZ_POOL_TAG, &usage);
        EXPECT_EQ(usage.BytesInUse, (c.blockCount + 3) * 16);
#endif
        EXPECT_EQ(hzFreeBlockMetadata(made), HZ_OK);
    }
    EXPECT_EQ(hzAllocBlockMetadata(NULL, 100000, 65536), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzFreeBlockMetadata(NULL), HZ_BAD_PARAMETER);
}

TEST_F(BlockMetadata, EntriesAreReadAndWrittenFieldByField)
{
    allocate(100000, 65536);
    UINT32 previous = 7, size = 9000, compressed = 1, checksum = 0xCAFE;
    ASSERT_EQ(hzSetBlockMetadata(1, list, &previous, &size, &compressed, &checksum), HZ_OK);
    UINT32 newChecksum = 0xBEEF;
    ASSERT_EQ(hzSetBlockMetadata(1, list, NULL, NULL, NULL, &newChecksum), HZ_OK);

    UINT32 got[4] = { 0, 0, 0, 0 };
    ASSERT_EQ(hzGetBlockMetadata(1, list, &got[0], &got[1], &got[2], &got[3]), HZ_OK);
    EXPECT_EQ(got[0], 7u);
    EXPECT_EQ(got[1], 9000u);
    EXPECT_EQ(got[2], 1u);
    EXPECT_EQ(got[3], 0xBEEFu);
    const HzBlockMetadataEntry& entry = hzBlockMetadataEntries(list)[1];
    EXPECT_EQ(entry.previousSize, 7u);
    EXPECT_EQ(entry.compressedSize, 9000u);
    EXPECT_EQ(entry.compressed, 1u);
    EXPECT_EQ(entry.checksum, 0xBEEFu);
    EXPECT_EQ(hzBlockMetadataEntries(list)[0].checksum, 0u);

    // No output pointer: nothing delivered, yet the call succeeds.
    EXPECT_EQ(hzGetBlockMetadata(1, list, NULL, NULL, NULL, NULL), HZ_OK);
    UINT32 only = 0x55;
    EXPECT_EQ(hzGetBlockMetadata(0, list, NULL, NULL, &only, NULL), HZ_OK);
    EXPECT_EQ(only, 0u);

    UINT32 probe = 0x55;
    EXPECT_EQ(hzGetBlockMetadata(2, list, &probe, &probe, &probe, &probe), HZ_METADATA_INDEX);
    EXPECT_EQ(hzSetBlockMetadata(2, list, &probe, &probe, &probe, &probe), HZ_METADATA_INDEX);
    EXPECT_EQ(hzGetBlockMetadata(0xFFFFFFFF, list, &probe, NULL, NULL, NULL), HZ_METADATA_INDEX);
    EXPECT_EQ(probe, 0x55u);
    EXPECT_EQ(hzGetBlockMetadata(0, NULL, &probe, NULL, NULL, NULL), HZ_BAD_PARAMETER);
    EXPECT_EQ(hzSetBlockMetadata(0, NULL, &probe, NULL, NULL, NULL), HZ_BAD_PARAMETER);
}

TEST_F(BlockMetadata, CompressionWritesTheHeaderAndReachesTheProvider)
{
    struct Case {
        const char* what;
        UINT32 hwBufferSize, length, blockSize, bufferSize;
        UINT32 listedBlockSize, listedBufferSize;
    } cases[] = {
        { "block size of the session", 65536, 100000, 0, 0, 65536, 65536 },
        { "own block size and buffer size", 65536, 100000, 4096, 5000, 4096, 5000 },
        { "smallest block", 1024, 1024, 1024, 0, 1024, 1024 },
        { "whole input", 65536, 100000, 0x80000000U, 0, 0x80000000U, 65536 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setUpLz4(c.hwBufferSize);
        allocate(100000, 1024);
        lz4().producedLength = 777;
        int calls = lz4().metaCalls;
        Call call = compress(c.length, c.blockSize, c.bufferSize);
        EXPECT_EQ(call.result, HZ_OK);
        EXPECT_EQ(call.flags, 0u);
        EXPECT_EQ(call.destinationLength, 777u);
        EXPECT_EQ(lz4().metaCalls, calls + 1);
        EXPECT_EQ(lz4().lastMetadata.blockSize, c.listedBlockSize);
        EXPECT_EQ(lz4().lastMetadata.bufferSize, c.listedBufferSize);
        EXPECT_EQ(list->blockSize, c.listedBlockSize);
        EXPECT_EQ(session.internal->inFlight, 0);
        closeSession();
    }
}

TEST_F(BlockMetadata, CompressionRefusals)
{
    struct Case {
        const char* what;
        UINT32 hwBufferSize;
        UINT64 listData;
        UINT32 listBlock;
        UINT32 length, blockSize, last, version;
        int result;
    } cases[] = {
        { "too few entries", 65536, 1024, 1024, 2048, 1024, 1, 1, HZ_METADATA_TOO_SHORT },
        { "too few at the session's size", 65536, 65536, 65536, 65537, 0, 1, 1, HZ_METADATA_TOO_SHORT },
        { "block above 64 KiB", 0x80000000U, 100000, 1024, 4096, 524288, 1, 1, HZ_BAD_PARAMETER },
        { "block above the session's buffer", 4096, 100000, 1024, 4096, 8192, 1, 1, HZ_BAD_PARAMETER },
        { "whole-input session, own block size", 0x80000000U, 100000, 1024, 4096, 0, 1, 1, HZ_BAD_PARAMETER },
        { "not a power of two", 65536, 100000, 1024, 4096, 3000, 1, 1, HZ_BAD_PARAMETER },
        { "below 1024", 65536, 100000, 1024, 4096, 512, 1, 1, HZ_BAD_PARAMETER },
        { "last above 1", 65536, 100000, 1024, 4096, 0, 2, 1, HZ_BAD_PARAMETER },
        { "version 2", 65536, 100000, 1024, 4096, 0, 1, 2, HZ_BAD_PARAMETER },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setUpLz4(c.hwBufferSize);
        allocate(c.listData, c.listBlock);
        list->version = c.version;
        EXPECT_EQ(compress(c.length, c.blockSize, 0, c.last).result, c.result);
        EXPECT_EQ(lz4().metaCalls, 0);
        EXPECT_EQ(session.internal->inFlight, 0);
        closeSession();
    }

    setUpLz4();
    hzFreeBlockMetadata(list);
    list = NULL;
    EXPECT_EQ(compress(4096, 0).result, HZ_BAD_PARAMETER);
    closeSession();

    // A deflate session has no block list.
    allocate(100000, 1024);
    init();
    HzDeflateExtParams record = deflateRecord();
    ASSERT_EQ(hzSetupDeflateExtSession(&session, &record), HZ_OK);
    Call call = compress(4096, 0);
    EXPECT_EQ(call.result, HZ_NOT_LZ4);
    EXPECT_EQ(call.flags, 0u);
    EXPECT_EQ(fakeProviderStates[FAKE_HYL].metaCalls, 0);
    closeSession();

    // An uninitialised session is set up with the default (deflate) parameters and undone.
    EXPECT_EQ(compress(4096, 0).result, HZ_NOT_LZ4);
    EXPECT_EQ(session.internal, nullptr);
    EXPECT_EQ(sessionCount, 0);
}

TEST_F(BlockMetadata, ProviderFailures)
{
    setUpLz4();
    allocate(100000, 1024);
    lz4().dataResult = HZ_TIMEOUT;
    Call call = compress(4096, 0);
    EXPECT_EQ(call.result, HZ_FAILED);
    EXPECT_EQ(call.flags, HZ_RESULT_HW_TIMEOUT);

    // A failure while the driver is absent or has no accelerator instance says so.
    lz4().dataResult = HZ_FAILED;
    for (int presence : { HZ_NO_ACCEL_INSTANCES, HZ_UNAVAILABLE }) {
        fakeHooks.driverResult = presence;
        EXPECT_EQ(compress(4096, 0).result, presence);
    }
    fakeHooks.driverResult = HZ_OK;
    call = compress(4096, 0);
    EXPECT_EQ(call.result, HZ_FAILED);
    EXPECT_EQ(call.flags, 0u);
    EXPECT_EQ(lz4().metaCalls, 4);
    EXPECT_EQ(session.internal->inFlight, 0);
}

} // namespace
