// Process and thread identity (the Linux process and thread ids), and the threads a program
// starts: one host thread each, its handle a waitable object signalled when the routine returns.
#include <windows.h>

#include <hyl/win32_handle.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace {

struct Thread {
    HylWin32Object Head;
    LPTHREAD_START_ROUTINE Routine;
    LPVOID Parameter;
    std::atomic<pid_t> Id{0}; // set once the thread runs
    std::atomic<bool> Ended{false};
};

void DestroyThread(HylWin32Object* Object) { delete reinterpret_cast<Thread*>(Object); }

const HylWin32ObjectType ThreadType = {"Thread", DestroyThread, true};

#define CURRENT_THREAD_PSEUDO_HANDLE ((HANDLE)(LONG_PTR)-2)

// Holds a reference to the thread's object until the routine has returned.
void* RunThread(void* Argument)
{
    auto* thread = static_cast<Thread*>(Argument);
    thread->Id.store(gettid());
    thread->Id.notify_all();
    thread->Routine(thread->Parameter);
    thread->Ended.store(true);
    HylWin32Signal(&thread->Head);
    HylWin32ObjectRelease(&thread->Head);
    return nullptr;
}

// The host thread a handle names while it runs, or 0.
pid_t RunningThreadOf(HANDLE Handle)
{
    if (Handle == CURRENT_THREAD_PSEUDO_HANDLE) {
        return gettid();
    }
    HylWin32Object* object = HylWin32HandleReference(Handle, &ThreadType);
    if (object == nullptr) {
        return 0;
    }
    auto* thread = reinterpret_cast<Thread*>(object);
    pid_t id = thread->Ended.load() ? 0 : thread->Id.load();
    HylWin32ObjectRelease(object);
    if (id == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return id;
}

DWORD_PTR MachineProcessorMask()
{
    SYSTEM_INFO info;
    GetNativeSystemInfo(&info);
    return info.dwActiveProcessorMask;
}

} // namespace

HYL_PLATFORM_API DWORD GetCurrentProcessId(void) { return (DWORD)getpid(); }

HYL_PLATFORM_API DWORD GetCurrentThreadId(void) { return (DWORD)gettid(); }

HYL_PLATFORM_API HANDLE GetCurrentThread(void) { return CURRENT_THREAD_PSEUDO_HANDLE; }

HYL_PLATFORM_API HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId)
{
    if (dwCreationFlags != 0) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* thread = new Thread;
    HylWin32ObjectInitialize(&thread->Head, &ThreadType, true, false);
    thread->Routine = lpStartAddress;
    thread->Parameter = lpParameter;
    HANDLE handle = HylWin32HandleCreate(&thread->Head);
    if (handle == nullptr) {
        HylWin32ObjectRelease(&thread->Head);
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (dwStackSize != 0) {
        pthread_attr_setstacksize(&attributes, std::max(dwStackSize, (SIZE_T)PTHREAD_STACK_MIN));
    }
    HylWin32ObjectReference(&thread->Head); // the running thread's
    pthread_t host;
    int error = pthread_create(&host, &attributes, RunThread, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        HylWin32ObjectRelease(&thread->Head);
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    thread->Id.wait(0);
    if (lpThreadId != nullptr) {
        *lpThreadId = (DWORD)thread->Id.load();
    }
    return handle;
}

HYL_PLATFORM_API DWORD_PTR SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask)
{
    DWORD_PTR machine = MachineProcessorMask();
    if ((dwThreadAffinityMask & machine) != dwThreadAffinityMask || dwThreadAffinityMask == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    pid_t id = RunningThreadOf(hThread);
    if (id == 0) {
        return 0;
    }
    cpu_set_t previous, wanted;
    CPU_ZERO(&wanted);
    for (int cpu = 0; cpu < 64; cpu++) {
        if (dwThreadAffinityMask & ((DWORD_PTR)1 << cpu)) {
            CPU_SET(cpu, &wanted);
        }
    }
    if (sched_getaffinity(id, sizeof(previous), &previous) != 0 || sched_setaffinity(id, sizeof(wanted), &wanted) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    DWORD_PTR mask = 0;
    for (int cpu = 0; cpu < 64; cpu++) {
        if (CPU_ISSET(cpu, &previous)) {
            mask |= (DWORD_PTR)1 << cpu;
        }
    }
    return mask & machine;
}
