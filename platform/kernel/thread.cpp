// System threads: each runs its start routine at PASSIVE_LEVEL on a thread of its own, and
// its thread object is signalled for good once the thread has ended. Threads are joined by one
// reaper thread, which alone can tell that a thread has left every code it ran, its
// thread-local destructors included.
#include <hyl/khandle.h>

#include <atomic>

#include <pthread.h>
#include <unistd.h>

#include "private.h"

struct _KTHREAD {
    DISPATCHER_HEADER Header; // first, so the thread can be waited on
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
    HANDLE ThreadId;
    KEVENT Started;
};

namespace {

OBJECT_TYPE ThreadObjectType = {"Thread", nullptr};
POBJECT_TYPE ThreadObjectTypePointer = &ThreadObjectType;

thread_local PKTHREAD CurrentSystemThread;

// Joins each thread that has ended its body, then says so, in the order they end.
KiOrderedWork& Reaper = *new KiOrderedWork;

std::atomic<ULONG> SystemThreads{0}; // started, their objects not signalled yet

struct ReapedStart {
    void (*Body)(PVOID);
    void (*Ended)(PVOID);
    PVOID Context;
};

// Runs when the body returns and when PsTerminateSystemThread unwinds the thread: the reaper
// joins it from here on.
struct ThreadEnd {
    ReapedStart Start;
    ~ThreadEnd()
    {
        Reaper.Add([thread = pthread_self(), ended = Start.Ended, context = Start.Context] {
            pthread_join(thread, nullptr);
            ended(context);
        });
    }
};

void* ReapedMain(void* Argument)
{
    auto* start = static_cast<ReapedStart*>(Argument);
    ThreadEnd end{*start};
    delete start;
    end.Start.Body(end.Start.Context);
    return nullptr;
}

void SystemThreadMain(PVOID Argument)
{
    auto* thread = (PKTHREAD)Argument;
    CurrentSystemThread = thread;
    thread->ThreadId = PsGetCurrentThreadId();
    KeSetEvent(&thread->Started, IO_NO_INCREMENT, FALSE);
    thread->StartRoutine(thread->StartContext);
}

void SystemThreadEnded(PVOID Argument)
{
    auto* thread = (PKTHREAD)Argument;
    KiSignalForever(&thread->Header);
    SystemThreads--;
    ObDereferenceObject(thread);
}

} // namespace

HYL_PLATFORM_API int HylStartThread(void (*Body)(PVOID), void (*Ended)(PVOID), PVOID Context)
{
    // The reaper comes with the first thread, so a thread's end never adds one.
    Reaper.Start();
    auto* start = new ReapedStart{Body, Ended, Context};
    pthread_t id;
    int error = pthread_create(&id, nullptr, ReapedMain, start);
    if (error != 0) {
        delete start;
    }
    return error;
}

extern "C" {
__attribute__((visibility("default"))) POBJECT_TYPE* PsThreadType = &ThreadObjectTypePointer;
}

// Starts a system thread in the system process; the handle can be waited on through its object.
HYL_PLATFORM_API NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
    POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
    PVOID StartContext)
{
    KI_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
    if (ProcessHandle != nullptr) {
        KiNotImplemented(__func__, "a thread in a process other than the system process");
        return STATUS_NOT_IMPLEMENTED;
    }
    auto* thread = (PKTHREAD)HylObjectCreate(*PsThreadType, sizeof(_KTHREAD));
    if (thread == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KiInitializeDispatcherHeader(&thread->Header, KiThreadObject, 0);
    KeInitializeEvent(&thread->Started, NotificationEvent, FALSE);
    thread->StartRoutine = StartRoutine;
    thread->StartContext = StartContext;
    HANDLE handle;
    HylHandleCreate(thread, DesiredAccess, &handle);
    // The creation reference passes to the running thread.
    SystemThreads++;
    if (HylStartThread(SystemThreadMain, SystemThreadEnded, thread) != 0) {
        SystemThreads--;
        ZwClose(handle);
        ObDereferenceObject(thread);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KeWaitForSingleObject(&thread->Started, Executive, KernelMode, FALSE, nullptr);
    if (ClientId != nullptr) {
        ClientId->UniqueProcess = (HANDLE)(ULONG_PTR)getpid();
        ClientId->UniqueThread = thread->ThreadId;
    }
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

// Ends the calling system thread; from any other thread STATUS_INVALID_PARAMETER.
HYL_PLATFORM_API NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    if (CurrentSystemThread == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    pthread_exit(nullptr);
}

HYL_PLATFORM_API ULONG HylSystemThreadsRunning(void) { return SystemThreads; }

HYL_PLATFORM_API HANDLE PsGetCurrentThreadId(void) { return (HANDLE)(ULONG_PTR)gettid(); }
