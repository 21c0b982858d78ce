/*
 * Checks that a system thread ends by returning or by terminating itself, and that its thread
 * object is signalled only when the thread is really done. The test and the thread move in step
 * through three events: Go releases the routine, Freeing reports that the destructor of its
 * thread-local state runs, and Freed lets that destructor finish. This gives the test fixed points
 * at which the thread object must not yet be signalled.
 */
#include <wdm.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

struct Work {
    KIRQL Irql;
    HANDLE ThreadId;
    KEVENT Go;
    bool Terminate;
    // Stays false if PsTerminateSystemThread does not return to the routine.
    std::atomic<bool> PastTerminate{false};
    KEVENT Freeing; // the thread frees its thread-local state
    KEVENT Freed;   // and may finish freeing it
};

// Thread-local state of the routine, freed as the thread ends, after the routine has left.
struct LocalState {
    Work* Owner = nullptr;
    ~LocalState()
    {
        // Owner is null unless WorkRoutine ran on this thread, and then there is nobody to report
        // to.
        if (Owner != nullptr) {
            KeSetEvent(&Owner->Freeing, IO_NO_INCREMENT, FALSE);
            KeWaitForSingleObject(&Owner->Freed, Executive, KernelMode, FALSE, nullptr);
        }
    }
};
thread_local LocalState Local;

KSTART_ROUTINE WorkRoutine;
void WorkRoutine(PVOID Context)
{
    auto* work = (Work*)Context;
    work->Irql = KeGetCurrentIrql();
    work->ThreadId = PsGetCurrentThreadId();
    // This first use creates the thread's Local, so its destructor will run when the thread ends.
    Local.Owner = work;
    KeWaitForSingleObject(&work->Go, Executive, KernelMode, FALSE, nullptr);
    if (work->Terminate) {
        PsTerminateSystemThread(STATUS_SUCCESS);
        work->PastTerminate = true;
    }
}

// Starts the routine, lets it go, and waits for its end through the thread object, which is
// signalled only once the thread's thread-local state is freed.
void RunToEnd(Work& work)
{
    // The events must be ready before the thread is created, as it may use them at once.
    KeInitializeEvent(&work.Go, NotificationEvent, FALSE);
    KeInitializeEvent(&work.Freeing, NotificationEvent, FALSE);
    KeInitializeEvent(&work.Freed, NotificationEvent, FALSE);
    HANDLE handle;
    CLIENT_ID id;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, &id, WorkRoutine, &work),
        STATUS_SUCCESS);
    PVOID thread;
    // The reference keeps the thread object usable after the handle is closed, until
    // ObDereferenceObject.
    ASSERT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &thread, nullptr),
        STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    LARGE_INTEGER poll;
    poll.QuadPart = 0;
    // The thread cannot have passed Go yet, so its object must be unsignalled.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeSetEvent(&work.Go, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&work.Freeing, Executive, KernelMode, FALSE, nullptr);
    // The routine has left, but the destructor is held at Freed, so the thread does not count as
    // ended.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeSetEvent(&work.Freed, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    // A second wait succeeds too: an ended thread stays signalled.
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &poll), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(work.ThreadId, id.UniqueThread);
    EXPECT_NE(work.ThreadId, PsGetCurrentThreadId());
    EXPECT_EQ(work.Irql, PASSIVE_LEVEL);
}

TEST(SystemThread, ReturningEndsTheThread)
{
    Work work{};
    RunToEnd(work);
}

TEST(SystemThread, TerminateEndsTheThreadAtOnce)
{
    Work work{};
    work.Terminate = true;
    RunToEnd(work);
    EXPECT_FALSE(work.PastTerminate);
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER); // not a system thread
}

TEST(SystemThread, HandleClosedAtOnceLeavesTheThreadRunning)
{
    static Work work{}; // the thread may outlive the test
    // Go and Freed start signalled, so the thread runs to its end without help from the test,
    // which never waits for it.
    KeInitializeEvent(&work.Go, NotificationEvent, TRUE);
    KeInitializeEvent(&work.Freeing, NotificationEvent, FALSE);
    KeInitializeEvent(&work.Freed, NotificationEvent, TRUE);
    HANDLE handle;
    ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, WorkRoutine, &work),
        STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    // The first close made the handle value stale, so closing or looking it up again must be
    // refused.
    EXPECT_EQ(ZwClose(handle), STATUS_INVALID_HANDLE);
    PVOID object;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
        STATUS_INVALID_HANDLE);
}

} // namespace
