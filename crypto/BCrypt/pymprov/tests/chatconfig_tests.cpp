// "CngChatConfiguration" through the AES provider: the table's defaults, values read from the
// Parameters key at each query, kept when they go or cannot be read, and the bound of the AES
// path that "HardwareMinSize" also sets.
#include "aes.h"
#include "parameters_key.h"

namespace {

// The table as the driver starts with it.
const PYM_CHAT_CONFIGURATION InitialTable = PymChatConfiguration;

class ChatConfiguration : public ParametersKeyTest {
protected:
    void SetUp() override
    {
        ParametersKeyTest::SetUp();
        PymChatConfiguration = InitialTable;
        PymDriverConfig.SoftwareFailOver = TRUE;
        ASSERT_EQ(PymCipherFunctionTable.OpenAlgorithmProvider(&Aes, u"AES", 0), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(PymCipherFunctionTable.CloseAlgorithmProvider(Aes, 0), STATUS_SUCCESS);
        ParametersKeyTest::TearDown();
    }

    PYM_CHAT_CONFIGURATION Query()
    {
        PYM_CHAT_CONFIGURATION table = {};
        ULONG size = 0;
        EXPECT_EQ(PymCipherFunctionTable.GetProperty(Aes, u"CngChatConfiguration", (PUCHAR)&table, sizeof(table),
                      &size, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(size, 160u);
        return table;
    }

    static std::vector<ULONG64> Values(const PYM_CHAT_CONFIGURATION& Table)
    {
        std::vector<ULONG64> values;
        for (const PYM_CHAT_ENTRY& entry : Table.Entries) {
            values.push_back(entry.Value);
        }
        return values;
    }

    BCRYPT_ALG_HANDLE Aes = nullptr;
};

TEST_F(ChatConfiguration, DefaultsWithoutRegistryValues)
{
    PymHardwareMinSize = 777;
    PYM_CHAT_CONFIGURATION table = Query();
    EXPECT_EQ(table.Marker, 0xFFFFFFFFu);
    EXPECT_EQ(table.Reserved1, 0u);
    EXPECT_EQ(table.Version, 1u);
    EXPECT_EQ(table.Reserved2, 0u);
    const USHORT ids[] = {0, 1, 2, 3, 5, 0, 1, 4, 5};
    for (ULONG i = 0; i < PYM_CHAT_ENTRIES; ++i) {
        EXPECT_EQ(table.Entries[i].Id, ids[i]);
        EXPECT_EQ(table.Entries[i].Group, i < 5 ? 1 : 2);
        EXPECT_EQ(table.Entries[i].Reserved, 0u);
    }
    EXPECT_EQ(Values(table), (std::vector<ULONG64>{36, 32768, 4096, 131072, 0, 1, 4096, 1, 512}));
    // The AES path keeps its start-up bound.
    EXPECT_EQ(PymHardwareMinSize, 777u);
    // Also a key answers.
    std::vector<ULONG64> object(64);
    BCRYPT_KEY_HANDLE key = nullptr;
    UCHAR secret[16] = {};
    ASSERT_EQ(PymCipherFunctionTable.GenerateKey(Aes, &key, (PUCHAR)object.data(), 512, secret, 16, 0),
        STATUS_SUCCESS);
    PYM_CHAT_CONFIGURATION fromKey = {};
    ULONG size = 0;
    EXPECT_EQ(PymCipherFunctionTable.GetProperty(key, u"CngChatConfiguration", (PUCHAR)&fromKey, 160, &size, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(std::memcmp(&fromKey, &table, 160), 0);
    EXPECT_EQ(PymCipherFunctionTable.DestroyKey(key), STATUS_SUCCESS);
}

TEST_F(ChatConfiguration, RegistryValuesAreReadAtEachQuery)
{
    SetValue(u"HardwareThreads", REG_DWORD, Dword(8));
    SetValue(u"HardwareMinSize", REG_DWORD, Dword(65536));
    SetValue(u"SoftwareMinThrottleSize", REG_BINARY, {0x00, 0x04, 0x00, 0x00});
    SetValue(u"SoftwareThreads", REG_BINARY, {7, 0}); // too short: skipped
    PymHardwareMinSize = 0;
    EXPECT_EQ(Values(Query()), (std::vector<ULONG64>{8, 32768, 65536, 131072, 0, 1, 4096, 1, 1024}));
    EXPECT_EQ(PymHardwareMinSize, 65536u);

    // A value deleted after a read keeps its number; a changed one is seen at the next query.
    DeleteValue(u"HardwareThreads");
    SetValue(u"SoftwareTargetSize", REG_DWORD, Dword(2048));
    EXPECT_EQ(Values(Query()), (std::vector<ULONG64>{8, 32768, 65536, 131072, 0, 1, 2048, 1, 1024}));
    DeleteValue(u"HardwareMinSize");
    PymHardwareMinSize = 5;
    EXPECT_EQ(Query().Entries[2].Value, 65536u);
    EXPECT_EQ(PymHardwareMinSize, 5u);
}

TEST_F(ChatConfiguration, SizeRulesAndAShortOutput)
{
    ULONG size = 0;
    EXPECT_EQ(PymCipherFunctionTable.GetProperty(Aes, u"CngChatConfiguration", nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 160u);
    // An output of 159 bytes reads no registry: the table and the bound stay.
    SetValue(u"HardwareMinSize", REG_DWORD, Dword(12));
    PymHardwareMinSize = 3;
    UCHAR output[159];
    size = 0;
    EXPECT_EQ(PymCipherFunctionTable.GetProperty(Aes, u"CngChatConfiguration", output, sizeof(output), &size, 0),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 160u);
    EXPECT_EQ(PymHardwareMinSize, 3u);
    EXPECT_EQ(PymChatConfiguration.Entries[2].Value, 4096u);
}

} // namespace
