/*
 * Tests the provider registry and the handles opened through it: registration, removal, lookup by
 * name and the dispatch of compress and decompress calls. A test registers fake records made by
 * the fixture, opens a handle by name and passes it to the cf calls, which reach the fake
 * operations. The fakes' results are steered, and their calls observed, through the shared
 * fakeProviders state, which SetUp resets. The registry is process-wide, so TearDown empties it
 * and then checks that no library block is left allocated.
 */
#include "fake_platform.h"

#include <gtest/gtest.h>

#ifdef _KERNEL_MODE
#include <hyl/kernel.h>
#endif

#include <list>
#include <string>

namespace {

class ProviderRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFakeProviders();
        std::memset(&params, 0, sizeof(params));
    }
    void TearDown() override
    {
        // The registry points at records owned by this fixture, so it must be emptied before the
        // lists below are destroyed. The block check comes last and catches a handle that a test
        // did not close or that the library did not free.
        unregisterAllProviders();
        expectNoLibraryBlocksInUse();
    }

    // A fake record that outlives the test body, with a name string of its own.
    CfProvider* provider(const std::string& name, bool decompress = true, bool crc64 = true, bool meta = true)
    {
        // A std::list never moves its elements, so the name pointer inside the record and the
        // returned address stay valid while further records are added. A std::vector could
        // relocate both on growth.
        names.push_back(name);
        records.push_back(makeFakeProvider(names.back().c_str(), decompress, crc64, meta));
        return &records.back();
    }

    HzInternalParams params;
    std::list<std::string> names;
    std::list<CfProvider> records;
};

TEST_F(ProviderRegistry, HoldsThirtyTwoRecordsThenRefuses)
{
    for (int i = 0; i < 32; i++) {
        EXPECT_EQ(cfRegisterProvider(provider("provider" + std::to_string(i))), HZ_OK);
    }
    // The names all differ, so this refusal comes from the full table and not from the duplicate
    // check.
    EXPECT_EQ(cfRegisterProvider(provider("provider32")), HZ_FAILED);
    EXPECT_EQ(cfProviderCount, 32);
}

// The two records are distinct objects with equal name text, so the duplicate is found by
// comparing text, and slot 0 must keep the first pointer.
TEST_F(ProviderRegistry, DuplicateNameAnswersOneAndKeepsTheFirst)
{
    CfProvider* first = provider("hyl");
    EXPECT_EQ(cfRegisterProvider(first), HZ_OK);
    EXPECT_EQ(cfRegisterProvider(provider("hyl")), HZ_ALREADY);
    EXPECT_EQ(cfProviderCount, 1);
    EXPECT_EQ(cfProviders[0], first);
    EXPECT_EQ(cfRegisterProvider(NULL), HZ_BAD_PARAMETER);
}

TEST_F(ProviderRegistry, UnregistersByIdentityOfTheName)
{
    CfProvider* registered = provider("hyl");
    CfProvider* stranger = provider("hyl");
    cfRegisterProvider(registered);
    // The stranger has the same name text but a string and record of its own, so nothing is
    // removed, and yet the call reports HZ_OK. The result therefore does not tell a caller whether
    // a record was taken out.
    EXPECT_EQ(cfUnregisterProvider(stranger), HZ_OK);
    EXPECT_EQ(cfProviderCount, 1);
    EXPECT_EQ(cfUnregisterProvider(registered), HZ_OK);
    EXPECT_EQ(cfProviderCount, 0);
    EXPECT_EQ(cfProviders[0], nullptr);
}

// Slots stay contiguous: the other two records move to 0 and 1 in their old order, and the vacated
// slot 2 is cleared.
TEST_F(ProviderRegistry, RemovingSlotZeroMovesTheOthersDown)
{
    CfProvider* a = provider("a");
    CfProvider* b = provider("b");
    CfProvider* c = provider("c");
    cfRegisterProvider(a);
    cfRegisterProvider(b);
    cfRegisterProvider(c);
    cfUnregisterProvider(a);
    EXPECT_EQ(cfProviderCount, 2);
    EXPECT_EQ(cfProviders[0], b);
    EXPECT_EQ(cfProviders[1], c);
    EXPECT_EQ(cfProviders[2], nullptr);
}

// A result other than HZ_OK can still come with a handle: HZ_HW_ABSENT and HZ_NO_INSTANCE keep it,
// so a caller must look at the handle itself and close it, whereas HZ_FAILED and HZ_BAD_PARAMETER
// leave it null.
TEST_F(ProviderRegistry, OpenKeepsTheHandleForResultsFromZeroAndFreesItBelow)
{
    CfProvider* hyl = provider("hyl");
    cfRegisterProvider(hyl);
    struct Case {
        int openResult;
        bool handleKept;
    } cases[] = { { HZ_OK, true }, { HZ_HW_ABSENT, true }, { HZ_NO_INSTANCE, true },
        { HZ_FAILED, false }, { HZ_BAD_PARAMETER, false } };
    for (const Case& c : cases) {
        fakeProviders.openResult = c.openResult;
        // This non-null marker is never dereferenced; it makes sure that a null seen afterwards
        // was written by the open call.
        CfProviderHandle* handle = reinterpret_cast<CfProviderHandle*>(1);
        EXPECT_EQ(cfOpenProvider("hyl", &params, &handle), c.openResult);
        EXPECT_EQ(handle != nullptr, c.handleKept) << c.openResult;
        if (handle != nullptr) {
            EXPECT_EQ(handle->provider, hyl);
            EXPECT_EQ(cfCloseProvider(handle), HZ_OK);
        }
    }
}

TEST_F(ProviderRegistry, OpenFindsOnlyRegisteredNames)
{
    CfProviderHandle* handle = reinterpret_cast<CfProviderHandle*>(1);
    EXPECT_EQ(cfOpenProvider("hyl", &params, &handle), HZ_FAILED);
    EXPECT_EQ(handle, nullptr);
    cfRegisterProvider(provider("hyl"));
    handle = reinterpret_cast<CfProviderHandle*>(1);
    EXPECT_EQ(cfOpenProvider("xpress", &params, &handle), HZ_FAILED);
    EXPECT_EQ(handle, nullptr);
    // A mere prefix of a registered name must not match, so the comparison has to cover the full
    // length.
    EXPECT_EQ(cfOpenProvider("hy", &params, &handle), HZ_FAILED);
    EXPECT_EQ(cfOpenProvider(NULL, &params, &handle), HZ_BAD_PARAMETER);
    EXPECT_EQ(cfOpenProvider("hyl", NULL, &handle), HZ_BAD_PARAMETER);
    EXPECT_EQ(cfOpenProvider("hyl", &params, NULL), HZ_BAD_PARAMETER);
}

#ifdef _KERNEL_MODE
TEST_F(ProviderRegistry, OpenWithoutMemoryForTheHandleFails)
{
    cfRegisterProvider(provider("hyl"));
    // Makes the next pool allocation with this tag fail: none is skipped and one fails.
    HylPoolInjectFailure(HZ_POOL_TAG, 0, 1);
    CfProviderHandle* handle = reinterpret_cast<CfProviderHandle*>(1);
    EXPECT_EQ(cfOpenProvider("hyl", &params, &handle), HZ_FAILED);
    HylPoolClearFailure();
    EXPECT_EQ(handle, nullptr);
}
#endif

TEST_F(ProviderRegistry, OpenHandsTheParametersToTheProvider)
{
    cfRegisterProvider(provider("hyllz4s"));
    params.lz4sMinMatch = 4;
    CfProviderHandle* handle = NULL;
    ASSERT_EQ(cfOpenProvider("hyllz4s", &params, &handle), HZ_OK);
    // lastParams shows what the fake received, and the handle's context is a set-up buffer in
    // which the same value must be found.
    EXPECT_EQ(fakeProviders.lastParams.lz4sMinMatch, 4u);
    EXPECT_EQ(static_cast<CfSetupBuffer*>(handle->context)->params.lz4sMinMatch, 4u);
    EXPECT_EQ(cfCloseProvider(handle), HZ_OK);
}

// The handle is gone even when the provider's close reports an error; otherwise the block check in
// TearDown would find it. A caller must not close it a second time.
TEST_F(ProviderRegistry, CloseReturnsTheProvidersResultAndFreesTheHandle)
{
    CfProvider* hyl = provider("hyl");
    cfRegisterProvider(hyl);
    CfProviderHandle* handle = NULL;
    ASSERT_EQ(cfOpenProvider("hyl", &params, &handle), HZ_OK);
    fakeProviders.closeResult = HZ_DATA_ERROR;
    int closes = fakeProviders.closes;
    EXPECT_EQ(cfCloseProvider(handle), HZ_DATA_ERROR);
    EXPECT_EQ(fakeProviders.closes, closes + 1);
    EXPECT_EQ(cfCloseProvider(NULL), HZ_FAILED);
    // This handle lives on the stack and lacks a context, so close has to refuse it without trying
    // to free it.
    CfProviderHandle incomplete = { hyl, NULL };
    EXPECT_EQ(cfCloseProvider(&incomplete), HZ_FAILED);
}

// The bare provider has no decompression, CRC or metadata operation, the full one has them all.
// Passing a CRC pointer counts as asking for the CRC operation: the same compress call succeeds on
// the bare provider with NULL and fails with &crc.
TEST_F(ProviderRegistry, DispatchRefusesMissingOperationsAndArguments)
{
    cfRegisterProvider(provider("hyllz4s", false, false, false));
    CfProvider* full = provider("hyl");
    cfRegisterProvider(full);
    CfProviderHandle* bare = NULL;
    CfProviderHandle* complete = NULL;
    ASSERT_EQ(cfOpenProvider("hyllz4s", &params, &bare), HZ_OK);
    ASSERT_EQ(cfOpenProvider("hyl", &params, &complete), HZ_OK);
    UINT8 source[16] = {}, destination[64] = {};
    UINT32 sourceLength = sizeof(source), destinationLength = sizeof(destination);
    UINT64 crc = 0;
    HzBlockMetadata* metadata = reinterpret_cast<HzBlockMetadata*>(destination);

    EXPECT_EQ(cfCompress(bare, source, &sourceLength, destination, &destinationLength, NULL), HZ_OK);
    EXPECT_EQ(cfCompress(bare, source, &sourceLength, destination, &destinationLength, &crc), HZ_FAILED);
    EXPECT_EQ(cfDecompress(bare, source, &sourceLength, destination, &destinationLength, NULL), HZ_FAILED);
    EXPECT_EQ(cfDecompress(bare, source, &sourceLength, destination, &destinationLength, &crc), HZ_FAILED);
    EXPECT_EQ(cfCompressMeta(bare, source, &sourceLength, destination, &destinationLength, metadata), HZ_FAILED);

    EXPECT_EQ(cfCompress(complete, source, &sourceLength, destination, &destinationLength, &crc), HZ_OK);
    // The value comes from the fake, which shows that the CRC operation ran and wrote through the
    // pointer.
    EXPECT_EQ(crc, 0xC0FFEEu);
    EXPECT_EQ(cfDecompress(complete, source, &sourceLength, destination, &destinationLength, NULL), HZ_OK);
    // From here on the fakes answer HZ_DATA_ERROR, so each HZ_FAILED expected below must come from
    // the dispatcher's own argument checks and not from a provider.
    fakeProviders.dataResult = HZ_DATA_ERROR;
    EXPECT_EQ(cfCompressMeta(complete, source, &sourceLength, destination, &destinationLength, metadata),
        HZ_DATA_ERROR);

    EXPECT_EQ(cfCompress(NULL, source, &sourceLength, destination, &destinationLength, NULL), HZ_FAILED);
    EXPECT_EQ(cfCompress(complete, NULL, &sourceLength, destination, &destinationLength, NULL), HZ_FAILED);
    EXPECT_EQ(cfCompress(complete, source, NULL, destination, &destinationLength, NULL), HZ_FAILED);
    EXPECT_EQ(cfDecompress(complete, source, &sourceLength, NULL, &destinationLength, NULL), HZ_FAILED);
    EXPECT_EQ(cfDecompress(complete, source, &sourceLength, destination, NULL, NULL), HZ_FAILED);
    EXPECT_EQ(cfCompressMeta(complete, source, &sourceLength, destination, &destinationLength, NULL), HZ_FAILED);
    CfProviderHandle incomplete = { full, NULL };
    EXPECT_EQ(cfCompress(&incomplete, source, &sourceLength, destination, &destinationLength, NULL), HZ_FAILED);

    cfCloseProvider(bare);
    cfCloseProvider(complete);
}

} // namespace
