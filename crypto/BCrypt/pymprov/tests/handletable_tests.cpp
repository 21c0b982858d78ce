// Per-process handle tables: values, reuse, isolation between processes, deferred
// destruction while referenced, and destruction at process exit and at unload.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <list>
#include <thread>
#include <vector>

#include <hyl/kernel.h>

#include "handletable.h"
#include "pymprov.h"

namespace {

struct TestObject {
    std::atomic<int> Destroyed{0};
    NTSTATUS Result = STATUS_SUCCESS;
    ULONG64 Arguments[2] = {};
};

NTSTATUS DestroyObject(PVOID Object)
{
    auto* object = static_cast<TestObject*>(Object);
    object->Destroyed++;
    return object->Result;
}

NTSTATUS DestroyAlgorithm(PVOID Object, ULONG OpenFlags)
{
    static_cast<TestObject*>(Object)->Arguments[0] = OpenFlags;
    return DestroyObject(Object);
}

NTSTATUS DestroyGeneric(ULONG64 Argument1, PVOID Object, ULONG64 Argument2)
{
    static_cast<TestObject*>(Object)->Arguments[0] = Argument1;
    static_cast<TestObject*>(Object)->Arguments[1] = Argument2;
    return DestroyObject(Object);
}

constexpr ULONG ProcessA = 0x1234;
constexpr ULONG ProcessB = 0x5678;

PYM_HANDLE HandleOf(ULONG ProcessId, ULONG Low)
{
    return ((PYM_HANDLE)ProcessId << 32) | Low;
}

class HandleTable : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(HandleTablesInitialize(), STATUS_SUCCESS); }
    void TearDown() override
    {
        Shutdown();
        HYL_POOL_TAG_USAGE usage;
        HylPoolQueryTag(PYM_POOL_TAG, &usage);
        EXPECT_EQ(usage.BlocksInUse, 0u);
    }

    void Shutdown()
    {
        if (!shutDown_) {
            HandleTablesShutdown();
            shutDown_ = true;
        }
    }

    PYM_HANDLE Create(ULONG ProcessId, TestObject* Object)
    {
        return HandleCreateKey(ProcessId, Object, DestroyObject);
    }

    // Objects outlive the tables, which destroy what is left at the test's end.
    std::vector<TestObject>& Objects(size_t Count)
    {
        return objects_.emplace_back(Count);
    }
    TestObject& Object() { return Objects(1)[0]; }

    std::list<std::vector<TestObject>> objects_;
    bool shutDown_ = false;
};

TEST_F(HandleTable, ValuesCountUpThroughRootLevelTwoAndLevelThree)
{
    constexpr size_t count = 262145;
    std::vector<TestObject>& objects = Objects(count);
    for (size_t i = 0; i < count; i++) {
        PYM_HANDLE handle = Create(ProcessA, &objects[i]);
        ASSERT_EQ(handle, HandleOf(ProcessA, (ULONG)i)) << i;
    }
    EXPECT_EQ(Create(ProcessA, &objects[0]) & 0xFFFFFFFF, 0x40001u);
    PYM_HANDLE_REFERENCE reference;
    EXPECT_EQ(HandleLookup(ProcessA, HandleOf(ProcessA, 0x200), &reference), &objects[0x200]);
    HandleRelease(&reference);
    EXPECT_EQ(HandleLookup(ProcessA, HandleOf(ProcessA, 0x40000), &reference), &objects[0x40000]);
    HandleRelease(&reference);

    Shutdown();
    EXPECT_EQ(objects[0].Destroyed, 2);
    for (size_t i = 1; i < count; i++) {
        ASSERT_EQ(objects[i].Destroyed, 1) << i;
    }
}

TEST_F(HandleTable, ClosedEntryIsGivenOutAgain)
{
    std::vector<TestObject>& objects = Objects(514);
    for (int i = 0; i < 10; i++) {
        Create(ProcessA, &objects[i]);
    }
    EXPECT_EQ(HandleClose(ProcessA, HandleOf(ProcessA, 5)), STATUS_SUCCESS);
    EXPECT_EQ(objects[5].Destroyed, 1);
    EXPECT_EQ(Create(ProcessA, &objects[10]), HandleOf(ProcessA, 5));
    EXPECT_EQ(Create(ProcessA, &objects[11]), HandleOf(ProcessA, 10));
}

TEST_F(HandleTable, FullRootSpillsToLevelTwoUntilAnEntryIsFreed)
{
    std::vector<TestObject>& objects = Objects(514);
    for (int i = 0; i < 512; i++) {
        Create(ProcessA, &objects[i]);
    }
    EXPECT_EQ(Create(ProcessA, &objects[512]), HandleOf(ProcessA, 0x200));
    EXPECT_EQ(HandleClose(ProcessA, HandleOf(ProcessA, 300)), STATUS_SUCCESS);
    EXPECT_EQ(Create(ProcessA, &objects[513]), HandleOf(ProcessA, 300));
}

TEST_F(HandleTable, OtherProcessAndMalformedValuesResolveToNothing)
{
    TestObject& object = Object();
    PYM_HANDLE handle = Create(ProcessA, &object);
    Create(ProcessB, &object);
    PYM_HANDLE_REFERENCE reference;

    const PYM_HANDLE cases[] = {
        HandleOf(ProcessB, (ULONG)handle) + 1,  // free entry of B
        HandleOf(ProcessA, 0x08000000),         // index field beyond its page
        HandleOf(ProcessA, 0x200),              // level-2 page never made
        HandleOf(ProcessA, 0x40000),            // level-3 table never made
        HandleOf(ProcessA, 0x80000000),         // bits above the level-3 number
        HandleOf(ProcessA, 1),                  // free entry of A
    };
    for (PYM_HANDLE value : cases) {
        EXPECT_EQ(HandleLookup(ProcessA, value, &reference), nullptr) << std::hex << value;
        EXPECT_EQ(HandleClose(ProcessA, value), STATUS_NOT_FOUND) << std::hex << value;
    }
    // The same value sent by another process names nothing there.
    EXPECT_EQ(HandleLookup(ProcessB, handle, &reference), nullptr);
    EXPECT_EQ(HandleClose(ProcessB, handle), STATUS_NOT_FOUND);
    EXPECT_EQ(object.Destroyed, 0);
}

TEST_F(HandleTable, SecondCloseFindsNothingAndDestructorStatusReachesTheCloser)
{
    TestObject& object = Object();
    object.Result = STATUS_DEVICE_BUSY;
    PYM_HANDLE handle = Create(ProcessA, &object);
    EXPECT_EQ(HandleClose(ProcessA, handle), STATUS_DEVICE_BUSY);
    EXPECT_EQ(HandleClose(ProcessA, handle), STATUS_NOT_FOUND);
    EXPECT_EQ(object.Destroyed, 1);
    // The failing destructor freed the entry all the same.
    EXPECT_EQ(Create(ProcessA, &object), handle);
}

TEST_F(HandleTable, CloseWhileReferencedDefersTheDestructorToTheLastRelease)
{
    TestObject& object = Object();
    PYM_HANDLE handle = Create(ProcessA, &object);
    PYM_HANDLE_REFERENCE first, second;
    ASSERT_EQ(HandleLookup(ProcessA, handle, &first), &object);
    ASSERT_EQ(HandleLookup(ProcessA, handle, &second), &object);

    EXPECT_EQ(HandleClose(ProcessA, handle), STATUS_SUCCESS);
    EXPECT_EQ(object.Destroyed, 0);
    PYM_HANDLE_REFERENCE late;
    EXPECT_EQ(HandleLookup(ProcessA, handle, &late), nullptr);
    EXPECT_EQ(HandleClose(ProcessA, handle), STATUS_NOT_FOUND);

    HandleRelease(&first);
    EXPECT_EQ(object.Destroyed, 0);
    HandleRelease(&second);
    EXPECT_EQ(object.Destroyed, 1);
}

TEST_F(HandleTable, DestructorsGetTheArgumentsOfTheirType)
{
    TestObject& algorithm = Object();
    TestObject& generic = Object();
    TestObject& plain = Object();
    PYM_HANDLE algorithmHandle = HandleCreateAlgorithm(ProcessA, &algorithm, 0x8, DestroyAlgorithm);
    PYM_HANDLE_ENTRY contents = {};
    contents.Destructor.Generic = DestroyGeneric;
    contents.Object = &generic;
    contents.Argument1 = 0x1111;
    contents.Argument2 = 0x2222;
    PYM_HANDLE genericHandle = HandleCreate(ProcessA, PymHandleTypeGenericWithArguments, &contents);
    contents = {};
    PYM_HANDLE missing = HandleCreate(ProcessA, PymHandleTypeGeneric, &contents);
    PYM_HANDLE secret = HandleCreateSecret(ProcessA, &plain, DestroyObject);
    EXPECT_EQ(HandleCreate(ProcessA, 5, &contents), PYM_INVALID_HANDLE);

    EXPECT_EQ(HandleClose(ProcessA, algorithmHandle), STATUS_SUCCESS);
    EXPECT_EQ(algorithm.Arguments[0], 0x8u);
    EXPECT_EQ(HandleClose(ProcessA, genericHandle), STATUS_SUCCESS);
    EXPECT_EQ(generic.Arguments[0], 0x1111u);
    EXPECT_EQ(generic.Arguments[1], 0x2222u);
    EXPECT_EQ(HandleClose(ProcessA, missing), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HandleClose(ProcessA, secret), STATUS_SUCCESS);
    EXPECT_EQ(plain.Destroyed, 1);
}

TEST_F(HandleTable, ProcessExitDestroysEachObjectOnceAndTheReusedIdStartsEmpty)
{
    std::vector<TestObject>& objects = Objects(600);
    for (auto& object : objects) {
        Create(ProcessA, &object);
    }
    TestObject& other = Object();
    PYM_HANDLE otherHandle = Create(ProcessB, &other);
    EXPECT_EQ(HandleClose(ProcessA, HandleOf(ProcessA, 7)), STATUS_SUCCESS);

    ProcessNotifyRoutine(NULL, (HANDLE)(ULONG_PTR)ProcessB, TRUE);  // creation is ignored
    ProcessNotifyRoutine(NULL, (HANDLE)(ULONG_PTR)ProcessA, FALSE);

    TestObject& reborn = Object();
    PYM_HANDLE_REFERENCE reference;
    EXPECT_EQ(HandleLookup(ProcessA, HandleOf(ProcessA, 1), &reference), nullptr);
    EXPECT_EQ(Create(ProcessA, &reborn), HandleOf(ProcessA, 0));
    EXPECT_EQ(HandleLookup(ProcessB, otherHandle, &reference), &other);
    HandleRelease(&reference);

    Shutdown();
    for (auto& object : objects) {
        EXPECT_EQ(object.Destroyed, 1);
    }
    EXPECT_EQ(other.Destroyed, 1);
    EXPECT_EQ(reborn.Destroyed, 1);
}

// More processes than the tables have locks, so some share a lock and its list: each resolves
// its own values only, and the exit of any one leaves the others' tables as they were.
TEST_F(HandleTable, ManyProcessesKeepTheirOwnTablesThroughEachOthersExits)
{
    constexpr ULONG Processes = 40;
    std::vector<TestObject>& objects = Objects(Processes);
    std::vector<PYM_HANDLE> handles;
    for (ULONG p = 0; p < Processes; p++) {
        handles.push_back(Create(ProcessA + p, &objects[p]));
        ASSERT_EQ(handles.back(), HandleOf(ProcessA + p, 0));
    }
    for (ULONG p = 0; p < Processes; p += 3) {
        ProcessNotifyRoutine(NULL, (HANDLE)(ULONG_PTR)(ProcessA + p), FALSE);
    }
    for (ULONG p = 0; p < Processes; p++) {
        bool exited = p % 3 == 0;
        while (exited && objects[p].Destroyed == 0) {
            std::this_thread::yield();
        }
        PYM_HANDLE_REFERENCE reference;
        EXPECT_EQ(HandleLookup(ProcessA + p, handles[p], &reference), exited ? nullptr : &objects[p]) << p;
        HandleRelease(&reference);
        EXPECT_EQ(HandleLookup(ProcessA + p, handles[(p + 1) % Processes] + 1, &reference), nullptr) << p;
    }
    Shutdown();
    for (ULONG p = 0; p < Processes; p++) {
        EXPECT_EQ(objects[p].Destroyed, 1) << p;
    }
}

// Requests of several processes look up, create and close at once while other processes
// exit; each request sees only its own objects, each object is destroyed once.
TEST_F(HandleTable, ProcessesWorkAtOnceWhileOthersExit)
{
    constexpr int Workers = 6;
    constexpr int Rounds = 300;
    std::vector<TestObject>& kept = Objects(Workers);
    std::vector<TestObject>& churned = Objects(Workers * Rounds);
    std::vector<TestObject>& exiting = Objects(Rounds);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int w = 0; w < Workers; w++) {
        threads.emplace_back([&, w] {
            ULONG process = ProcessB + w;
            PYM_HANDLE handle = Create(process, &kept[w]);
            for (int r = 0; r < Rounds; r++) {
                PYM_HANDLE_REFERENCE reference;
                wrong += HandleLookup(process, handle, &reference) != &kept[w];
                HandleRelease(&reference);
                PYM_HANDLE other = Create(process, &churned[w * Rounds + r]);
                wrong += HandleClose(process, other) != STATUS_SUCCESS;
            }
        });
    }
    for (int r = 0; r < Rounds; r++) {
        ULONG process = ProcessA + 100 + r;
        Create(process, &exiting[r]);
        ProcessNotifyRoutine(NULL, (HANDLE)(ULONG_PTR)process, FALSE);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    Shutdown();
    for (const auto* group : {&kept, &churned, &exiting}) {
        for (const TestObject& object : *group) {
            EXPECT_EQ(object.Destroyed, 1);
        }
    }
}

TEST_F(HandleTable, RequestRunningAtProcessExitKeepsItsObjectUntilItReleases)
{
    TestObject& busy = Object();
    TestObject& idle = Object();
    PYM_HANDLE busyHandle = Create(ProcessA, &busy);
    Create(ProcessA, &idle);
    PYM_HANDLE_REFERENCE reference;
    ASSERT_EQ(HandleLookup(ProcessA, busyHandle, &reference), &busy);

    ProcessNotifyRoutine(NULL, (HANDLE)(ULONG_PTR)ProcessA, FALSE);
    // A new process with the same id gets the same value for a new object.
    TestObject& reborn = Object();
    EXPECT_EQ(Create(ProcessA, &reborn), busyHandle);

    HandleRelease(&reference);
    EXPECT_EQ(HandleLookup(ProcessA, busyHandle, &reference), &reborn);
    HandleRelease(&reference);
    EXPECT_EQ(reborn.Destroyed, 0);
    Shutdown();
    EXPECT_EQ(busy.Destroyed, 1);
    EXPECT_EQ(idle.Destroyed, 1);
    EXPECT_EQ(reborn.Destroyed, 1);
}

// Each exit's clean-up thread is kept for the wait at unload only while it runs: a later exit
// lets go of the threads that have ended, so a driver serving many processes holds few.
// Waits until the clean-up threads started since Running was read have ended for good.
bool CleanUpThreadsEnd(ULONG Running)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (HylSystemThreadsRunning() > Running) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST_F(HandleTable, EndedCleanUpThreadsAreLetGoAtALaterExit)
{
    constexpr int Exits = 50;
    std::vector<TestObject>& objects = Objects(Exits);
    ULONG running = HylSystemThreadsRunning();
    HYL_POOL_TAG_USAGE before;
    HylPoolQueryTag(PYM_POOL_TAG, &before);
    HYL_POOL_TAG_USAGE now;
    for (int exit = 0; exit < Exits; exit++) {
        ULONG process = ProcessA + 1 + exit;
        Create(process, &objects[exit]);
        ProcessNotifyRoutine(NULL, (HANDLE)(ULONG_PTR)process, FALSE);
        // The earlier threads had ended: this exit let go of them, and holds only its own
        // thread and, while the thread runs, the table.
        HylPoolQueryTag(PYM_POOL_TAG, &now);
        EXPECT_LE(now.BlocksInUse, before.BlocksInUse + 2) << "exit " << exit;
        ASSERT_TRUE(CleanUpThreadsEnd(running)) << "exit " << exit;
        EXPECT_EQ(objects[exit].Destroyed, 1);
    }
    // The last thread has ended, its table gone; its record waits for the next exit or unload.
    HylPoolQueryTag(PYM_POOL_TAG, &now);
    EXPECT_EQ(now.BlocksInUse, before.BlocksInUse + 1);
}

TEST_F(HandleTable, CreationFailsCleanlyWhenPoolIsExhausted)
{
    TestObject& object = Object();
    HylPoolInjectFailure(PYM_POOL_TAG, 0, MAXULONG);
    EXPECT_EQ(Create(ProcessA, &object), PYM_INVALID_HANDLE);
    HylPoolClearFailure();
    EXPECT_EQ(Create(ProcessA, &object), HandleOf(ProcessA, 0));

    std::vector<TestObject>& objects = Objects(511);
    for (auto& filler : objects) {
        Create(ProcessA, &filler);
    }
    // The root is full and the first level-2 page cannot be made.
    HylPoolInjectFailure(PYM_POOL_TAG, 0, MAXULONG);
    EXPECT_EQ(Create(ProcessA, &object), PYM_INVALID_HANDLE);
    HylPoolClearFailure();
    EXPECT_EQ(Create(ProcessA, &object), HandleOf(ProcessA, 0x200));
}

}  // namespace
