// Compression entries that move no data: capabilities per device, sessions in the caller's
// memory, the CRC-64 model, the session size and the metadata-size queries.
#include "accel_fixture.h"

#include <vector>

namespace {

class AccelCompression : public AccelTest {
protected:
    void SetUp() override
    {
        Device = Add(2, 1, 0);
        Table = Interface(Device);
        Compression = Handle(Device, AccelServiceCompression, 0);
    }

    static ACCEL_COMPRESSION_SETUP Setup(ULONG Type)
    {
        ACCEL_COMPRESSION_SETUP setup{};
        setup.Level = 1;
        setup.CompressionType = Type;
        setup.ChecksumKind = Type == ACCEL_COMPRESSION_DEFLATE ? ACCEL_CHECKSUM_CRC32 : ACCEL_CHECKSUM_XXHASH32;
        return setup;
    }

    // Session memory of the size entry 72 reports.
    std::vector<UCHAR> SessionMemory(ACCEL_COMPRESSION_SETUP& Setup)
    {
        ULONG size = 0;
        ULONG second = 99;
        EXPECT_EQ(Table.CompressionSessionSize(Compression, &Setup, &size, &second), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(second, 0u);
        EXPECT_GT(size, 0u);
        return std::vector<UCHAR>(size);
    }

    ULONG Device = 0;
    ACCEL_INTERFACE Table{};
    ACCEL_SERVICE_HANDLE Compression = nullptr;
};

TEST_F(AccelCompression, CapabilitiesOfferEveryKindUntilSet)
{
    ACCEL_COMPRESSION_CAPABILITIES capabilities{};
    ASSERT_EQ(Table.CompressionCapabilities(Compression, &capabilities), ACCEL_STATUS_SUCCESS);
    for (ULONG flag : capabilities.Deflate) {
        EXPECT_EQ(flag, 1u);
    }
    for (ULONG flag : capabilities.Lz4) {
        EXPECT_EQ(flag, 1u);
    }
    EXPECT_EQ(capabilities.Lz4s, 1u);

    ACCEL_COMPRESSION_CAPABILITIES noLz4s = capabilities;
    noLz4s.Lz4s = 0;
    ASSERT_EQ(HylAccelSetCompressionCapabilities(Device, &noLz4s), STATUS_SUCCESS);
    ULONG other = Add(1, 0, 0);
    ACCEL_COMPRESSION_CAPABILITIES read{};
    ASSERT_EQ(Table.CompressionCapabilities(Handle(Device, AccelServiceCompression, 1), &read), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(read.Lz4s, 0u);
    EXPECT_EQ(read.Deflate[0], 1u);
    ASSERT_EQ(Table.CompressionCapabilities(Handle(other, AccelServiceCompression, 0), &read), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(read.Lz4s, 1u);

    EXPECT_EQ(HylAccelSetCompressionCapabilities(999, &noLz4s), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(Table.CompressionCapabilities(Compression, nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionCapabilities(Handle(Device, AccelServiceAsymmetric, 0), &read),
        ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionCapabilities(nullptr, &read), ACCEL_STATUS_INVALID_PARAM);
}

TEST_F(AccelCompression, SessionsOpenOnlyForOfferedKnownTypes)
{
    ACCEL_COMPRESSION_CAPABILITIES capabilities = {};
    capabilities.Deflate[3] = 1;
    capabilities.Lz4[1] = 2; // only 1 counts
    ASSERT_EQ(HylAccelSetCompressionCapabilities(Device, &capabilities), STATUS_SUCCESS);
    struct Case {
        ULONG Type;
        ACCEL_STATUS Status;
    };
    const Case cases[] = {
        {ACCEL_COMPRESSION_DEFLATE, ACCEL_STATUS_SUCCESS},
        {ACCEL_COMPRESSION_LZ4, ACCEL_STATUS_UNSUPPORTED},
        {ACCEL_COMPRESSION_LZ4S, ACCEL_STATUS_UNSUPPORTED},
        {0, ACCEL_STATUS_INVALID_PARAM},
        {6, ACCEL_STATUS_INVALID_PARAM},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Type);
        ACCEL_COMPRESSION_SETUP setup = Setup(c.Type);
        ULONG size = 0;
        EXPECT_EQ(Table.CompressionSessionSize(Compression, &setup, &size, nullptr), c.Status);
        UCHAR memory[512] = {};
        EXPECT_EQ(Table.CompressionInitSession(Compression, memory, &setup, nullptr, nullptr), c.Status);
    }
    ULONG size = 0;
    EXPECT_EQ(Table.CompressionSessionSize(Compression, nullptr, &size, nullptr), ACCEL_STATUS_INVALID_PARAM);
}

TEST_F(AccelCompression, SessionLivesFromSetUpToRemoval)
{
    ACCEL_COMPRESSION_SETUP setup = Setup(ACCEL_COMPRESSION_LZ4);
    std::vector<UCHAR> memory = SessionMemory(setup);
    int context = 0;
    ASSERT_EQ(Table.CompressionInitSession(Compression, memory.data(), &setup, &context, &context), ACCEL_STATUS_SUCCESS);

    ACCEL_CRC64_CONTROL model = {0x42F0E1EBA9EA3693ULL, ~0ULL, 1, 1, ~0ULL};
    EXPECT_EQ(Table.CompressionResetSession(Compression, memory.data(), &model), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(Table.CompressionResetSession(Compression, memory.data(), nullptr), ACCEL_STATUS_INVALID_PARAM);
    // Another instance's handle does not own the session.
    ACCEL_SERVICE_HANDLE other = Handle(Device, AccelServiceCompression, 1);
    EXPECT_EQ(Table.CompressionResetSession(other, memory.data(), &model), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionRemoveSession(other, memory.data()), ACCEL_STATUS_INVALID_PARAM);

    EXPECT_EQ(Table.CompressionRemoveSession(Compression, memory.data()), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(Table.CompressionRemoveSession(Compression, memory.data()), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionResetSession(Compression, memory.data(), &model), ACCEL_STATUS_INVALID_PARAM);
    std::vector<UCHAR> never(memory.size());
    EXPECT_EQ(Table.CompressionRemoveSession(Compression, never.data()), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionRemoveSession(Compression, nullptr), ACCEL_STATUS_INVALID_PARAM);
}

TEST_F(AccelCompression, QueriesGiveMetadataSizesOfBufferLists)
{
    ULONG one = 0;
    ULONG most = 0;
    ASSERT_EQ(Table.CompressionQuery(Compression, 1, &one), ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(Table.CompressionQuery(Compression, ACCEL_QUERY_MAX_BUFFER_LIST, &most), ACCEL_STATUS_SUCCESS);
    EXPECT_GT(one, 0u);
    EXPECT_GT(most, one);
    ULONG answer = 7;
    EXPECT_EQ(Table.CompressionQuery(Compression, 0, &answer), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionQuery(Compression, ACCEL_QUERY_MAX_BUFFER_LIST + 1, &answer), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.CompressionQuery(Compression, 1, nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(answer, 7u);
}

TEST_F(AccelCompression, PlannedFaultsAndRemovedDevicesAnswerFirst)
{
    ASSERT_EQ(HylAccelSetFault(Device, 54, ACCEL_STATUS_NO_MEMORY, 1), STATUS_SUCCESS);
    ACCEL_COMPRESSION_CAPABILITIES capabilities{};
    EXPECT_EQ(Table.CompressionCapabilities(Compression, &capabilities), ACCEL_STATUS_NO_MEMORY);
    EXPECT_EQ(capabilities.Deflate[0], 0u);
    EXPECT_EQ(Table.CompressionCapabilities(Compression, &capabilities), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(Calls(Device, 54), 2u);

    ACCEL_COMPRESSION_SETUP setup = Setup(ACCEL_COMPRESSION_DEFLATE);
    std::vector<UCHAR> memory = SessionMemory(setup);
    ASSERT_EQ(Table.CompressionInitSession(Compression, memory.data(), &setup, nullptr, nullptr), ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(HylAccelRemoveDevice(Device), STATUS_SUCCESS);
    Added.clear();
    EXPECT_EQ(Table.CompressionRemoveSession(Compression, memory.data()), ACCEL_STATUS_INVALID_PARAM);
}

}  // namespace
