// Algorithm registry: which names register, exact lookup, the list order, algorithm objects,
// and the software handles opened once on first use.
#include "algreg.h"
#include "pymprov.h"
#include "lock_contention.h"

#include <hyl/cng_control.h>
#include <hyl/kernel.h>
#include <hyl/trace.h>
#include <pymtrace.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

namespace {

#define TEST_ALG_MAGIC 'GLAT'

// Algorithm has to stay the first member: the factory hands out its address, and the tests cast
// that pointer back to reach FactoryFlags.
struct TEST_ALG_OBJECT {
    PYM_ALG_OBJECT Algorithm;
    ULONG FactoryFlags;
};

// The magic is written by TestFactory, so this accepts objects made there and rejects a header
// with another value.
BOOLEAN TestValidateAlgorithm(PVOID Object)
{
    return ((PPYM_OBJECT_HEADER)Object)->Magic == TEST_ALG_MAGIC;
}

// Fills in only the magic and the flags it was given. The operations table stays zeroed, so a test
// that later finds it filled knows that CreateAlgorithmObject did it. The caller owns the block
// and releases it with FreeAlgorithmObject.
PPYM_ALG_OBJECT TestFactory(ULONG OpenFlags)
{
    TEST_ALG_OBJECT* object = (TEST_ALG_OBJECT*)PoolAllocateZeroed(sizeof(TEST_ALG_OBJECT), NonPagedPoolNx);
    if (object == nullptr) {
        return nullptr;
    }
    object->Algorithm.Header.Magic = TEST_ALG_MAGIC;
    object->FactoryFlags = OpenFlags;
    return &object->Algorithm;
}

// Builds the same object as TestFactory but has a different address, which lets a test tell which
// of two registrations was kept.
PPYM_ALG_OBJECT OtherFactory(ULONG OpenFlags)
{
    return TestFactory(OpenFlags);
}

PPYM_ALG_OBJECT FailingFactory(ULONG)
{
    return nullptr;
}

// One operation is set and the others are null, so a test can check both a filled and an empty
// entry after the table reaches an object.
const PYM_ALG_OPS TestOps = {.ValidateAlgorithm = TestValidateAlgorithm};

ULONG64 ProviderBlocksInUse()
{
    HYL_POOL_TAG_USAGE usage = {};
    HylPoolQueryTag(PYM_POOL_TAG, &usage);
    return usage.BlocksInUse;
}

class AlgorithmRegistry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ExInitializeFastMutex(&PymSoftwareHandleMutex);
        PYM_PROV_CONFIG config = {TRUE, PYM_WINDOWS_10_VERSION_CODE};
        InitAlgorithmRegistry(&config);
        // Taken after the registry is initialised, so the baseline holds whatever was allocated
        // before the test body.
        blocksBefore = ProviderBlocksInUse();
    }

    // Unregisters the recorded names, lifts the injected failures, which are global and would
    // spill into the next test, and then checks for leaks. Names that were refused or already
    // removed are simply not found; the result is ignored for that reason.
    void TearDown() override
    {
        for (LPCWSTR name : registered) {
            PymUnregisterAlgorithm(name);
        }
        HylCngSetEnumerationFailure(STATUS_SUCCESS);
        HylCngSetOpenFailure(nullptr, STATUS_SUCCESS);
        HylPoolClearFailure();
        EXPECT_EQ(ProviderBlocksInUse(), blocksBefore);
    }

    BOOLEAN Register(LPCWSTR Name, PYM_ALG_FACTORY* Factory = TestFactory)
    {
        // Recorded before the attempt, so cleanup does not depend on its outcome. Only the pointer
        // is kept: the name must live until TearDown, as a string literal does.
        registered.push_back(Name);
        return PymRegisterAlgorithm(Name, Factory, &TestOps);
    }

    std::vector<LPCWSTR> registered;
    ULONG64 blocksBefore = 0;
};

TEST_F(AlgorithmRegistry, InitStoresTheConfigurationOrZero)
{
    // The version differs from the one SetUp stored, so the check would fail if the second
    // initialisation were ignored.
    PYM_PROV_CONFIG config = {TRUE, PYM_WINDOWS_8_VERSION_CODE};
    InitAlgorithmRegistry(&config);
    EXPECT_EQ(PymDriverConfig.SoftwareFailOver, TRUE);
    EXPECT_EQ(PymDriverConfig.WindowsVersion, PYM_WINDOWS_8_VERSION_CODE);
    InitAlgorithmRegistry(nullptr);
    EXPECT_EQ(PymDriverConfig.SoftwareFailOver, FALSE);
    EXPECT_EQ(PymDriverConfig.WindowsVersion, 0u);
}

TEST_F(AlgorithmRegistry, OnlyNamesTheSoftwareProviderServes)
{
    // The refused names include near misses: "rsa" differs from a served name only in case and
    // "RSA " only by a trailing space, so the comparison has to be exact.
    struct {
        LPCWSTR Name;
        BOOLEAN Served;
    } cases[] = {
        {u"RSA", TRUE},
        {u"DSA", TRUE},
        {u"ECDH", TRUE},
        {u"SHA256", TRUE},
        {u"rsa", FALSE},
        {u"RSA ", FALSE},
        {u"PYM", FALSE},
        {u"", FALSE},
        {nullptr, FALSE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSoftwareProviderAlgorithm(c.Name), c.Served) << (c.Name != nullptr ? "named" : "null");
    }
}

TEST_F(AlgorithmRegistry, NamesFollowTheEmulatedWindowsVersion)
{
    setenv("HYL_WINDOWS_VERSION", "6.3", 1);
    BOOLEAN ecdh = IsSoftwareProviderAlgorithm(u"ECDH");
    BOOLEAN ecdhP256 = IsSoftwareProviderAlgorithm(u"ECDH_P256");
    // The variable affects the whole process, so both answers are collected first and it is
    // removed before they are checked.
    unsetenv("HYL_WINDOWS_VERSION");
    EXPECT_FALSE(ecdh);
    EXPECT_TRUE(ecdhP256);
}

TEST_F(AlgorithmRegistry, FailedEnumerationRegistersDsaOnly)
{
    // DSA is accepted without help from the enumeration, while the other two names need it. The
    // failure stays in force until TearDown lifts it.
    HylCngSetEnumerationFailure(STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(Register(u"RSA"));
    EXPECT_FALSE(Register(u"ECDH_P256"));
    EXPECT_TRUE(Register(u"DSA"));
    EXPECT_EQ(FindAlgorithm(u"RSA"), nullptr);
    ASSERT_NE(FindAlgorithm(u"DSA"), nullptr);
}

TEST_F(AlgorithmRegistry, RefusesMissingFactoryOrTable)
{
    // Calls the registry directly because the Register helper always supplies an operations table.
    EXPECT_FALSE(PymRegisterAlgorithm(u"RSA", nullptr, &TestOps));
    EXPECT_FALSE(PymRegisterAlgorithm(u"RSA", TestFactory, nullptr));
    EXPECT_EQ(FindAlgorithm(u"RSA"), nullptr);
}

TEST_F(AlgorithmRegistry, RefusesADuplicateAndKeepsTheFirst)
{
    EXPECT_TRUE(Register(u"RSA", TestFactory));
    EXPECT_FALSE(Register(u"RSA", OtherFactory));
    PPYM_ALG_REGISTRATION registration = FindAlgorithm(u"RSA");
    ASSERT_NE(registration, nullptr);
    EXPECT_EQ(registration->Factory, TestFactory);
    // A null Next shows that the refused duplicate was not appended behind the first entry either.
    EXPECT_EQ(registration->Next, nullptr);
}

TEST_F(AlgorithmRegistry, RefusesWhenOutOfMemory)
{
    HylPoolInjectFailure(PYM_POOL_TAG, 0, 1);
    EXPECT_FALSE(Register(u"RSA"));
    EXPECT_EQ(FindAlgorithm(u"RSA"), nullptr);
    // The injected failure covers one allocation. This second attempt succeeds only if the first
    // left no entry behind, since a duplicate would be refused.
    EXPECT_TRUE(Register(u"RSA"));
}

TEST_F(AlgorithmRegistry, LookupIsExact)
{
    ASSERT_TRUE(Register(u"RSA"));
    // Shares its first three characters with "RSA", so a lookup that compared only a prefix could
    // return the wrong entry. The names below probe the same edge: one shorter, one between the
    // two and one longer than both.
    ASSERT_TRUE(Register(u"RSA_SIGN"));
    PPYM_ALG_REGISTRATION rsa = FindAlgorithm(u"RSA");
    ASSERT_NE(rsa, nullptr);
    EXPECT_EQ(std::u16string_view(rsa->Name), u"RSA");
    EXPECT_EQ(std::u16string_view(FindAlgorithm(u"RSA_SIGN")->Name), u"RSA_SIGN");
    for (LPCWSTR name : {u"rsa", u"Rsa", u"RS", u"RSA_", u"RSA_SIGNX", u""}) {
        EXPECT_EQ(FindAlgorithm(name), nullptr);
    }
    EXPECT_EQ(FindAlgorithm(nullptr), nullptr);
}

TEST_F(AlgorithmRegistry, KeepsRegistrationOrderThroughUnregistration)
{
    ASSERT_TRUE(Register(u"RSA"));
    ASSERT_TRUE(Register(u"DSA"));
    ASSERT_TRUE(Register(u"DH"));
    PPYM_ALG_REGISTRATION rsa = FindAlgorithm(u"RSA");
    // The list is now RSA, DSA, DH; the steps below remove the middle entry, then the tail, then
    // the head.
    EXPECT_EQ(rsa->Next, FindAlgorithm(u"DSA"));
    EXPECT_EQ(rsa->Next->Next, FindAlgorithm(u"DH"));

    EXPECT_TRUE(PymUnregisterAlgorithm(u"DSA"));
    EXPECT_EQ(rsa->Next, FindAlgorithm(u"DH"));
    // Removing the tail moves it back, so the next name follows the one before.
    EXPECT_TRUE(PymUnregisterAlgorithm(u"DH"));
    EXPECT_EQ(rsa->Next, nullptr);
    ASSERT_TRUE(Register(u"ECDH_P256"));
    EXPECT_EQ(rsa->Next, FindAlgorithm(u"ECDH_P256"));

    // Removing the head leaves ECDH_P256 first. The rsa pointer refers to a removed entry from
    // here on and must not be read again.
    EXPECT_TRUE(PymUnregisterAlgorithm(u"RSA"));
    EXPECT_EQ(FindAlgorithm(u"RSA"), nullptr);
    ASSERT_TRUE(Register(u"DSA"));
    // A name registered again goes to the end and does not regain its old place: the list is now
    // ECDH_P256, DSA.
    EXPECT_EQ(FindAlgorithm(u"ECDH_P256")->Next, FindAlgorithm(u"DSA"));
}

TEST_F(AlgorithmRegistry, UnregisteringAnUnknownNameChangesNothing)
{
    ASSERT_TRUE(Register(u"RSA"));
    EXPECT_FALSE(PymUnregisterAlgorithm(u"DSA"));
    EXPECT_FALSE(PymUnregisterAlgorithm(u"rsa"));
    EXPECT_FALSE(PymUnregisterAlgorithm(nullptr));
    EXPECT_NE(FindAlgorithm(u"RSA"), nullptr);
}

TEST_F(AlgorithmRegistry, AlgorithmObjectsCarryTheFamilyTable)
{
    ASSERT_TRUE(Register(u"RSA"));
    ASSERT_TRUE(Register(u"DSA", FailingFactory));

    PPYM_ALG_OBJECT algorithm = CreateAlgorithmObject(u"RSA", BCRYPT_PROV_DISPATCH);
    ASSERT_NE(algorithm, nullptr);
    EXPECT_EQ(algorithm->Header.Magic, TEST_ALG_MAGIC);
    // The open flags reach the factory unchanged.
    EXPECT_EQ(((TEST_ALG_OBJECT*)algorithm)->FactoryFlags, (ULONG)BCRYPT_PROV_DISPATCH);
    EXPECT_EQ(algorithm->Header.Ops.ValidateAlgorithm, TestValidateAlgorithm);
    EXPECT_EQ(algorithm->Header.Ops.OpenAlgorithm, nullptr);
    FreeAlgorithmObject(algorithm);

    // Two different ways to get null: DSA is registered but its factory fails, while DH was never
    // registered.
    EXPECT_EQ(CreateAlgorithmObject(u"DSA", 0), nullptr);
    EXPECT_EQ(CreateAlgorithmObject(u"DH", 0), nullptr);
    // Freeing null has to be harmless, so callers need no check of their own.
    FreeAlgorithmObject(nullptr);
}

TEST_F(AlgorithmRegistry, NamesAreCutTo63Characters)
{
    WCHAR name[PYM_ALG_NAME_CHARS];
    std::u16string longName(80, u'A');
    CopyAlgorithmName(name, longName.c_str());
    // The view reads up to the terminator, so this checks both the cut and the termination: 80
    // characters go in and 63 come out.
    EXPECT_EQ(std::u16string_view(name), longName.substr(0, 63));
    // Copying a short name over the long one shows that the terminator follows the new name and
    // hides what remains of the old.
    CopyAlgorithmName(name, u"RSA");
    EXPECT_EQ(std::u16string_view(name), u"RSA");
}

TEST_F(AlgorithmRegistry, SoftwareHandlesOpenOnFirstUse)
{
    ASSERT_TRUE(Register(u"SHA256"));
    PPYM_ALG_REGISTRATION registration = FindAlgorithm(u"SHA256");
    EXPECT_EQ(registration->PlainHandle, nullptr);
    EXPECT_EQ(registration->DispatchHandle, nullptr);

    // Flags other than 0 and the dispatch bit select nothing and open nothing.
    EXPECT_EQ(GetSoftwareAlgorithmHandle(u"SHA256", 2), nullptr);
    EXPECT_EQ(registration->PlainHandle, nullptr);
    EXPECT_EQ(registration->DispatchHandle, nullptr);

    BCRYPT_ALG_HANDLE plain = GetSoftwareAlgorithmHandle(u"SHA256", 0);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(registration->PlainHandle, plain);
    // Each flag value has its own slot; opening the plain handle must not open the dispatch one.
    EXPECT_EQ(registration->DispatchHandle, nullptr);
    BCRYPT_ALG_HANDLE dispatch = GetSoftwareAlgorithmHandle(u"SHA256", BCRYPT_PROV_DISPATCH);
    ASSERT_NE(dispatch, nullptr);
    EXPECT_NE(dispatch, plain);
    // Later calls return the stored handles instead of opening new ones.
    EXPECT_EQ(GetSoftwareAlgorithmHandle(u"SHA256", 0), plain);
    EXPECT_EQ(GetSoftwareAlgorithmHandle(u"SHA256", BCRYPT_PROV_DISPATCH), dispatch);

    // SHA1 has no registration here, and the handles are kept in registrations, so there is
    // nothing to return.
    EXPECT_EQ(GetSoftwareAlgorithmHandle(u"SHA1", 0), nullptr);
    EXPECT_EQ(GetSoftwareAlgorithmHandle(nullptr, 0), nullptr);
}

TEST_F(AlgorithmRegistry, AFailedOpenIsTracedAndTriedAgain)
{
    ASSERT_TRUE(Register(u"MD5"));
    HylCngSetOpenFailure(u"MD5", STATUS_NO_MEMORY);
    setenv("HYL_TRACE", "1", 1);
    TraceProviderStart(&PymTraceProvider);
    // Cleared after the provider starts, so the single record expected below can only come from
    // the failed open.
    HylTraceClear();
    EXPECT_EQ(GetSoftwareAlgorithmHandle(u"MD5", BCRYPT_PROV_DISPATCH), nullptr);
    // Copied out before tracing stops; the checks then work on the copy. The record carries the
    // name, the flags and the failure status, in that order.
    std::vector<HylTraceRecord> records = HylTraceRecords();
    TraceProviderStop(&PymTraceProvider);
    unsetenv("HYL_TRACE");
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].Arguments.size(), 3u);
    NTSTATUS status = STATUS_NO_MEMORY;
    ULONG flags = BCRYPT_PROV_DISPATCH;
    EXPECT_EQ(records[0].Arguments[0], std::vector<UCHAR>((const UCHAR*)u"MD5", (const UCHAR*)u"MD5" + 8));
    EXPECT_EQ(records[0].Arguments[1], std::vector<UCHAR>((const UCHAR*)&flags, (const UCHAR*)(&flags + 1)));
    EXPECT_EQ(records[0].Arguments[2], std::vector<UCHAR>((const UCHAR*)&status, (const UCHAR*)(&status + 1)));
    // The failure leaves the slot empty, which is what allows a later call to try again.
    EXPECT_EQ(FindAlgorithm(u"MD5")->DispatchHandle, nullptr);
    EXPECT_EQ(GetSoftwareAlgorithmHandle(u"MD5", 0), nullptr);
    // With the failure lifted the same call succeeds, so an earlier failed open is not remembered.
    HylCngSetOpenFailure(nullptr, STATUS_SUCCESS);
    BCRYPT_ALG_HANDLE handle = GetSoftwareAlgorithmHandle(u"MD5", 0);
    EXPECT_NE(handle, nullptr);
    EXPECT_EQ(FindAlgorithm(u"MD5")->PlainHandle, handle);
}

TEST_F(AlgorithmRegistry, ConcurrentFirstUsesOpenEachHandleOnce)
{
    ASSERT_TRUE(Register(u"SHA256"));
    ASSERT_TRUE(Register(u"MD5"));
    const int threadCount = 8;
    // Two names with two flag values give four separate first uses, each contended by eight
    // threads.
    for (LPCWSTR name : {u"SHA256", u"MD5"}) {
        for (ULONG flags : {0, BCRYPT_PROV_DISPATCH}) {
            BCRYPT_ALG_HANDLE seen[threadCount] = {};
            // Each thread writes only its own element of seen, so the array needs no lock. Reading
            // it below relies on the threads having finished when this call returns.
            RunBehindSoftwareHandleLock(threadCount, [&](int t) { seen[t] = GetSoftwareAlgorithmHandle(name, flags); });
            // A second open would have replaced the stored handle and left the first unclosed.
            PPYM_ALG_REGISTRATION registration = FindAlgorithm(name);
            BCRYPT_ALG_HANDLE stored = flags == 0 ? registration->PlainHandle : registration->DispatchHandle;
            ASSERT_NE(stored, nullptr);
            for (BCRYPT_ALG_HANDLE handle : seen) {
                EXPECT_EQ(handle, stored);
            }
        }
    }
}

} // namespace
