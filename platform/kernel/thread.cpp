// System threads: each runs its start routine at PASSIVE_LEVEL on a thread of its own, and
// its thread object is signalled for good when it ends.
#include <hyl/khandle.h>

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

// Runs when the start routine returns and when PsTerminateSystemThread unwinds the thread.
struct ThreadEnd {
    PKTHREAD Thread;
    ~ThreadEnd()
    {
        KiSignalForever(&Thread->Header);
        ObDereferenceObject(Thread);
    }
};

void* ThreadMain(void* Argument)
{
    auto* thread = (PKTHREAD)Argument;
    CurrentSystemThread = thread;
    thread->ThreadId = PsGetCurrentThreadId();
    KeSetEvent(&thread->Started, IO_NO_INCREMENT, FALSE);
    ThreadEnd end{thread};
    thread->StartRoutine(thread->StartContext);
    return nullptr;
}

} // namespace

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
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int error = pthread_create(&id, &attributes, ThreadMain, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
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

HYL_PLATFORM_API HANDLE PsGetCurrentThreadId(void) { return (HANDLE)(ULONG_PTR)gettid(); }
