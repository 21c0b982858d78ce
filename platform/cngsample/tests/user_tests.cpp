// The sample library in the test's own process, and the tests it shares with the sample driver
// run through a back end of the test's making.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <sys/resource.h>

#include "../sample.h"
#include "machine_folder.h"
#include "sample_record.h"

namespace {

typedef ::TestResult* RUN_USER_TEST(void* Scratch, TestParameters* Parameters);

long PeakMemoryKiB()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

class SampleLibrary : public MachineFolderTest {
protected:
    void SetUp() override
    {
        MachineFolderTest::SetUp();
        Module = LoadLibraryA(SAMPLE_USERDLL_PATH);
        ASSERT_NE(Module, nullptr);
        Run = (RUN_USER_TEST*)GetProcAddress(Module, "runUserTest");
        ASSERT_NE(Run, nullptr);
    }
    void TearDown() override
    {
        FreeLibrary(Module);
        MachineFolderTest::TearDown();
    }
    ::TestResult Test(const std::vector<std::string>& Words)
    {
        TestParameters parameters = SampleRecord(Words);
        ::TestResult* result = Run(Scratch, &parameters);
        EXPECT_EQ((void*)result, (void*)Scratch);
        return *result;
    }

    HMODULE Module = nullptr;
    RUN_USER_TEST* Run = nullptr;
    alignas(8) UCHAR Scratch[SAMPLE_USER_SCRATCH_BYTES];
};

TEST_F(SampleLibrary, RunsEveryOperationOfTheBuiltFamiliesAndChecksEachResult)
{
    const std::vector<std::vector<std::string>> cases = {
        {"algo=RSA", "op=encrypt"}, {"algo=RSA", "op=decrypt", "pad=4"}, {"algo=RSA", "op=decrypt", "pad=1", "key=1024"},
        {"algo=RSA", "op=encrypt", "pad=8"}, {"algo=RSA", "op=decrypt", "pad=8"},
        {"algo=ECDH", "op=finalizekey"}, {"algo=ECDH", "op=secretagreement"}, {"algo=ECDH", "op=derivekey"},
        {"algo=ECDH", "op=finalizesecret"}, {"algo=ECDH", "op=secretderive", "curve=nistP384"},
        {"algo=ECDSA", "op=sign"}, {"algo=ECDSA", "op=verify"}, {"algo=ECDSA", "op=generatekey", "curve=nistP521"},
        {"algo=AES", "chain=ChainingModeCBC", "op=encrypt"}, {"algo=AES", "chain=ChainingModeGCM", "op=decrypt", "key=32"},
        {"algo=AES", "chain=ChainingModeCBC", "op=decrypt", "buf=100"},
        {"algo=DH", "op=secretagreement"}, {"algo=DH", "op=finalizesecret", "key=768"},
        {"algo=DH", "op=secretderive", "key=1536"},
        {"algo=ECDHE-P256-RSA-2K", "op=decrypt", "op=secretagreement"},
        {"algo=ECDHE-ECDSA-P256", "op=sign", "op=secretderive"},
    };
    for (std::vector<std::string> words : cases) {
        words.insert(words.end(), {"iter=5", "threads=2"});
        ::TestResult result = Test(words);
        EXPECT_EQ(result.iterations, 5u) << words[0] << " " << words[1] << " " << result.stage;
        EXPECT_GT(result.time, 0) << words[0] << " " << words[1];
        EXPECT_LE(result.coreLoad, 100u);
        EXPECT_LE(result.overallLoad, result.coreLoad);
    }
    // Threads on core 0 only.
    ::TestResult pinned = Test({"algo=ECDH", "op=secretagreement", "iter=3", "threads=3", "mask=0x1"});
    EXPECT_EQ(pinned.iterations, 3u) << pinned.stage;
    // The accelerator-backed choice opens the HYL provider by name: on this machine none is
    // registered, and the run fails rather than measure the primitive one.
    ::TestResult routed = Test({"algo=ECDH", "op=secretagreement", "iter=3", "threads=3", "provider=hy", "mask=0x1"});
    EXPECT_EQ(routed.iterations, 0u);
    EXPECT_STREQ(routed.stage, "Test failed: 0xC0000225");
}

TEST_F(SampleLibrary, ReportsWhatTheStandInLacksAndRefusesMalformedRecords)
{
    const std::vector<std::pair<std::vector<std::string>, const char*>> cases = {
        {{"algo=ECDSA", "curve=secP256k1", "op=sign"}, "Test failed: 0xC0000002"}, // not built
        {{"algo=RSA"}, "Test failed: 0xC000000D"},                                 // no operation
        {{"unterminated", "op=encrypt"}, "Test failed: 0xC000000D"},
        {{"algo=RSA", "op=encrypt", "threads=1025"}, "Test failed: 0xC000000D"},
        {{"algo=RSA", "op=encrypt", "mask=0x8000000000000000"}, "Test failed: 0xC000000D"}, // no such core
        // OAEP over SHA-256 takes 66 bytes of a block, more than a 512-bit key has.
        {{"algo=RSA", "op=encrypt", "pad=4", "key=512"}, "Test failed: 0xC000000D"},
        {{"algo=RSA", "op=decrypt", "pad=4", "key=512"}, "Test failed: 0xC000000D"},
        // 512 MiB texts: the plain, the cipher and the thread's output hold more than a test may.
        {{"algo=AES", "chain=ChainingModeCBC", "op=encrypt", "buf=536870912", "threads=1"}, "Test failed: 0xC000000D"},
    };
    for (const auto& [words, stage] : cases) {
        std::vector<std::string> all = words;
        all.push_back("iter=2");
        long before = PeakMemoryKiB();
        ::TestResult result = Test(all);
        EXPECT_EQ(result.iterations, 0u) << words[0];
        EXPECT_EQ(result.time, 0);
        EXPECT_EQ(result.interopFailed, 1);
        EXPECT_STREQ(result.stage, stage) << words[0];
        // A refused record is refused before its data is made: no plain text sized by the gap.
        EXPECT_LT(PeakMemoryKiB() - before, 256L * 1024) << words[0];
    }
}

LONGLONG TestNow()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart * 100;
}

NTSTATUS TestThreads(ULONG Count, ULONG64 AffinityMask, SAMPLE_THREAD_BODY* Body, PVOID Context)
{
    std::vector<std::thread> threads;
    for (ULONG i = 0; i < Count; i++) {
        threads.emplace_back(Body, Context, i);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return STATUS_SUCCESS;
}

class SampleInterop : public MachineFolderTest {};

TEST_F(SampleInterop, TwoProvidersThatAgreePassAndAnUnreachableOneIsNamedInTheStage)
{
    // The primitive provider standing in for both sides: every comparison holds.
    SAMPLE_BACKEND both = {TestThreads, TestNow, MS_PRIMITIVE_PROVIDER};
    const std::vector<std::vector<std::string>> passing = {{"algo=AES", "chain=ChainingModeCBC"},
        {"algo=AES", "chain=ChainingModeGCM", "key=24"}, {"algo=RSA", "pad=1"}, {"algo=RSA", "pad=4"}};
    for (const auto& words : passing) {
        TestParameters parameters = SampleRecord(words);
        ::TestResult result;
        ASSERT_EQ(SampleRunInterop(&both, &parameters, &result), STATUS_SUCCESS);
        EXPECT_EQ(result.interopFailed, 0) << words[0] << " " << result.stage;
        EXPECT_STREQ(result.stage, "All interoperability tests passed");
        EXPECT_EQ(std::memcmp(result.inputPlainText, result.pymDecryptedText, SAMPLE_TEXT_BYTES), 0);
        EXPECT_EQ(std::memcmp(result.inputPlainText, result.pymDecryptedTextNative, SAMPLE_TEXT_BYTES), 0);
        if (words[1] != "pad=4") { // OAEP is randomised; the others give one cipher text
            EXPECT_EQ(std::memcmp(result.msEncryptedText, result.pymEncryptedText, SAMPLE_TEXT_BYTES), 0);
        }
    }
    // No provider of that name is registered.
    SAMPLE_BACKEND absent = {TestThreads, TestNow, SAMPLE_PYM_PROVIDER};
    TestParameters parameters = SampleRecord({"algo=AES", "chain=ChainingModeCBC"});
    ::TestResult result;
    ASSERT_EQ(SampleRunInterop(&absent, &parameters, &result), STATUS_SUCCESS);
    EXPECT_EQ(result.interopFailed, 1);
    EXPECT_STREQ(result.stage, "Cannot open the HYL provider: 0xC0000225");
    parameters = SampleRecord({"algo=ECDSA"});
    ASSERT_EQ(SampleRunInterop(&both, &parameters, &result), STATUS_SUCCESS);
    EXPECT_STREQ(result.stage, "The interoperability test covers RSA and AES only");
}

} // namespace
