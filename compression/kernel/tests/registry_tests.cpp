// Service parameters: "PreAllocatedMemorySessions" counts only as a four-byte REG_DWORD.
#include <cstring>
#include <optional>
#include <vector>

#include <winreg.h>

#include "cfhyl.h"
#include "machine_folder.h"
#include <hyl/kernel.h>

namespace {

class CfParameters : public MachineFolderTest {
protected:
    // Creates the key if it is absent and opens it otherwise, so a test that never calls this runs
    // without the key. A failed ASSERT leaves only this helper, not the calling test.
    void SetValue(const WCHAR* Name, ULONG Type, const std::vector<UCHAR>& Data)
    {
        HKEY key = NULL;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\cfHyl\\Parameters", 0,
                      NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL),
            ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, Name, 0, Type, Data.data(), (DWORD)Data.size()), ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

// Takes the low bytes of Value in little-endian order, so 0xFFFFFFFB over 4 bytes reads back as
// -5. Length must not exceed 8, the size of the source.
std::vector<UCHAR> Bytes(ULONG64 Value, size_t Length)
{
    std::vector<UCHAR> data(Length);
    std::memcpy(data.data(), &Value, Length);
    return data;
}

TEST_F(CfParameters, OnlyAFourByteDwordIsTaken)
{
    struct Case {
        const char* Name;
        std::optional<ULONG> Type;
        std::vector<UCHAR> Data;
        LONG Setting;
    };
    const Case cases[] = {
        {"missing", std::nullopt, {}, -1},
        {"1", REG_DWORD, Bytes(1, 4), 1},
        {"16", REG_DWORD, Bytes(16, 4), 16},
        {"0", REG_DWORD, Bytes(0, 4), 0},
        {"-5", REG_DWORD, Bytes(0xFFFFFFFB, 4), -5},
        {"qword", REG_QWORD, Bytes(1, 8), -1},
        {"binary of 4 bytes", REG_BINARY, Bytes(1, 4), -1},
        {"dword of 8 bytes", REG_DWORD, Bytes(1, 8), -1},
        {"dword of 2 bytes", REG_DWORD, Bytes(1, 2), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from a fresh machine folder, or a value stored by one case would still
        // be there for the next.
        TearDown();
        SetUp();
        // Makes the key exist in every case, so "missing" tests an absent value and not an absent
        // key.
        SetValue(u"Other", REG_DWORD, Bytes(7, 4));
        if (c.Type) {
            SetValue(u"PreAllocatedMemorySessions", *c.Type, c.Data);
        }
        // No case expects 1234, so a refused value passes only if the reader itself sets -1.
        CfPreAllocatedMemorySessions = 1234;
        CfReadRegistryParameters();
        EXPECT_EQ(CfPreAllocatedMemorySessions, c.Setting);
    }
}

TEST_F(CfParameters, MissingKeyKeepsTheDefaultAndFreesNothingLeft)
{
    HYL_POOL_TAG_USAGE before = {};
    HylPoolQueryTag(CF_REGISTRY_TAG, &before);
    CfPreAllocatedMemorySessions = 1234;
    CfReadRegistryParameters();
    EXPECT_EQ(CfPreAllocatedMemorySessions, -1);

    // Value names ignore case, so the lower-case spelling must be found too.
    SetValue(u"preallocatedmemorysessions", REG_DWORD, Bytes(3, 4));
    CfReadRegistryParameters();
    EXPECT_EQ(CfPreAllocatedMemorySessions, 3);
    HYL_POOL_TAG_USAGE after = {};
    HylPoolQueryTag(CF_REGISTRY_TAG, &after);
    // The two reads together make one allocation, and it is freed again by the end.
    EXPECT_EQ(after.Allocations, before.Allocations + 1);
    EXPECT_EQ(after.BlocksInUse, before.BlocksInUse);
}

TEST_F(CfParameters, NoMemoryForTheValueKeepsTheDefault)
{
    SetValue(u"PreAllocatedMemorySessions", REG_DWORD, Bytes(1, 4));
    // Fails every allocation under this tag, so a valid stored 1 cannot be read and the default
    // must stand.
    HylPoolInjectFailure(CF_REGISTRY_TAG, 0, MAXULONG);
    CfReadRegistryParameters();
    HylPoolClearFailure();
    EXPECT_EQ(CfPreAllocatedMemorySessions, -1);
}

}  // namespace
