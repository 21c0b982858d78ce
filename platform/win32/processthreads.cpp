// Process and thread identity (the Linux process and thread ids), the process's processor times
// and processors, and the threads a program starts: one host thread each, its handle a waitable
// object signalled when the routine returns.
#include "private.h"

#include <windows.h>

#include <hyl/win32_handle.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// Answers questions about the calling process from Linux's own records and runs threads behind
// waitable handles. CreateThread makes a reference-counted object, starts a detached host thread
// on it and returns once that thread has published its id. The object is shared by the handle and
// the running thread, so either may finish first. Affinity calls turn a handle into a host thread
// id and convert between Windows masks and Linux processor sets, while the time calls convert to
// 100-nanosecond units.
struct Thread {
    // Has to stay first, because the object pointer is cast straight to Thread when it is
    // destroyed or looked up.
    HylWin32Object Head;
    LPTHREAD_START_ROUTINE Routine;
    LPVOID Parameter;
    std::atomic<pid_t> Id{0}; // set once the thread runs
    std::atomic<bool> Ended{false};
};

void DestroyThread(HylWin32Object* Object) { delete reinterpret_cast<Thread*>(Object); }

const HylWin32ObjectType ThreadType = {"Thread", DestroyThread, true};

// Constants, not entries made by HylWin32HandleCreate, so they are compared before a handle is
// looked up and need no closing.
#define CURRENT_PROCESS_PSEUDO_HANDLE ((HANDLE)(LONG_PTR)-1)
#define CURRENT_THREAD_PSEUDO_HANDLE ((HANDLE)(LONG_PTR)-2)

// 100-nanosecond units from 1 January 1601 to 1 January 1970.
constexpr ULONGLONG UnixEpochIn100ns = 116444736000000000ULL;

// Holds a reference to the thread's object until the routine has returned.
void* RunThread(void* Argument)
{
    auto* thread = static_cast<Thread*>(Argument);
    thread->Id.store(gettid());
    // Wakes CreateThread, which waits for the id to change from 0.
    thread->Id.notify_all();
    thread->Routine(thread->Parameter);
    // Set before the signal, so whoever wakes from waiting on the handle already finds the thread
    // ended, and RunningThreadOf no longer gives out an id the kernel may reuse.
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
    // The lookup's reference keeps the object alive for these reads and is given back right after.
    // An ended thread yields 0, reported as an invalid handle.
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

DWORD_PTR MaskOf(const cpu_set_t& Processors)
{
    DWORD_PTR mask = 0;
    // A mask has 64 bits, so processors from number 64 up are left out. Processors 0 and 2 give 1
    // + 4 = 5.
    for (int cpu = 0; cpu < 64; cpu++) {
        if (CPU_ISSET(cpu, &Processors)) {
            mask |= (DWORD_PTR)1 << cpu;
        }
    }
    return mask;
}

void SetFileTime(LPFILETIME Time, ULONGLONG Value)
{
    Time->dwLowDateTime = (DWORD)Value;
    Time->dwHighDateTime = (DWORD)(Value >> 32);
}

// One and a half seconds is 1 s and 500,000 microseconds: 10,000,000 + 5,000,000 units.
ULONGLONG In100ns(const timeval& Time) { return (ULONGLONG)Time.tv_sec * 10'000'000 + (ULONGLONG)Time.tv_usec * 10; }

// Fractions of a unit are cut off: 250 ns gives 2.
ULONGLONG In100ns(const timespec& Time) { return (ULONGLONG)Time.tv_sec * 10'000'000 + (ULONGLONG)Time.tv_nsec / 100; }

// When the process started, from its start in clock ticks after boot (the 22nd field of its stat
// file) and the boot's time; 0 when the file cannot be read.
ULONGLONG ProcessStart()
{
    std::ifstream file("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The program's name stands in parentheses and may itself hold spaces or a closing
    // parenthesis, so the last one marks its end.
    size_t end = stat.rfind(')');
    if (end == std::string::npos) {
        return 0;
    }
    // The fields after the name begin with the state, the 3rd.
    std::istringstream fields(stat.substr(end + 1));
    std::string field;
    // Each pass overwrites the same string, so after twenty reads it holds the 22nd field. With
    // too few fields the stream fails, which is checked below together with leftover characters
    // that are not digits.
    for (int i = 3; i <= 22; i++) {
        fields >> field;
    }
    char* rest;
    ULONGLONG ticks = std::strtoull(field.c_str(), &rest, 10);
    if (fields.fail() || *rest != 0) {
        return 0;
    }
    timespec now, sinceBoot;
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    // The boot time is the wall clock less the time since boot, so the result follows changes of
    // the wall clock. At 100 ticks a second, 250 ticks add 25,000,000 units, or 2.5 seconds.
    ULONGLONG boot = In100ns(now) - In100ns(sinceBoot);
    return UnixEpochIn100ns + boot + ticks * 10'000'000 / (ULONGLONG)sysconf(_SC_CLK_TCK);
}

// Only the calling process's records are read.
bool IsCurrentProcess(HANDLE Process, const char* Function)
{
    // Only the pseudo-handle is accepted; a real handle is refused without being looked up.
    if (Process == CURRENT_PROCESS_PSEUDO_HANDLE) {
        return true;
    }
    Win32NotSupported(Function, "another process");
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

} // namespace

HYL_PLATFORM_API DWORD GetCurrentProcessId(void) { return (DWORD)getpid(); }

HYL_PLATFORM_API DWORD GetCurrentThreadId(void) { return (DWORD)gettid(); }

HYL_PLATFORM_API HANDLE GetCurrentProcess(void) { return CURRENT_PROCESS_PSEUDO_HANDLE; }

HYL_PLATFORM_API BOOL GetProcessTimes(HANDLE hProcess, LPFILETIME lpCreationTime, LPFILETIME lpExitTime,
    LPFILETIME lpKernelTime, LPFILETIME lpUserTime)
{
    if (!IsCurrentProcess(hProcess, "GetProcessTimes")) {
        return FALSE;
    }
    if (lpCreationTime == nullptr || lpExitTime == nullptr || lpKernelTime == nullptr || lpUserTime == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    SetFileTime(lpCreationTime, ProcessStart());
    // The process asking is still running, so there is no exit time to give.
    SetFileTime(lpExitTime, 0);
    SetFileTime(lpKernelTime, In100ns(usage.ru_stime));
    SetFileTime(lpUserTime, In100ns(usage.ru_utime));
    return TRUE;
}

HYL_PLATFORM_API BOOL GetProcessAffinityMask(HANDLE hProcess, PDWORD_PTR lpProcessAffinityMask,
    PDWORD_PTR lpSystemAffinityMask)
{
    if (!IsCurrentProcess(hProcess, "GetProcessAffinityMask")) {
        return FALSE;
    }
    if (lpProcessAffinityMask == nullptr || lpSystemAffinityMask == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    cpu_set_t processors;
    if (sched_getaffinity(getpid(), sizeof(processors), &processors) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Both results are limited to this mask, so the process's processors are a subset of the
    // system's.
    DWORD_PTR machine = MachineProcessorMask();
    *lpProcessAffinityMask = MaskOf(processors) & machine;
    *lpSystemAffinityMask = machine;
    return TRUE;
}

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
    // From here the handle owns the object's first reference. If none could be made, the release
    // below destroys the object.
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
        // pthread_attr_setstacksize rejects sizes under the minimum, so small requests are raised
        // to it. A size of 0 keeps the host's default.
        pthread_attr_setstacksize(&attributes, std::max(dwStackSize, (SIZE_T)PTHREAD_STACK_MIN));
    }
    // Taken before the thread starts, since a short routine could return and release it before
    // pthread_create does.
    HylWin32ObjectReference(&thread->Head); // the running thread's
    pthread_t host;
    int error = pthread_create(&host, &attributes, RunThread, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        // No thread will run to give up its reference, so it is dropped here and closing the
        // handle drops the other. The error is set last so that the clean-up cannot replace it.
        HylWin32ObjectRelease(&thread->Head);
        CloseHandle(handle);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Returns once the id is no longer 0. The handle has not been given out yet, so the object
    // outlives even a routine that has already returned.
    thread->Id.wait(0);
    if (lpThreadId != nullptr) {
        *lpThreadId = (DWORD)thread->Id.load();
    }
    return handle;
}

HYL_PLATFORM_API DWORD_PTR SetThreadAffinityMask(HANDLE hThread, DWORD_PTR dwThreadAffinityMask)
{
    DWORD_PTR machine = MachineProcessorMask();
    // Refuses an empty mask and any processor the machine lacks: with a machine mask of 0xF, 0x3
    // passes and 0x10 does not.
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
    // The old set is read before the new one replaces it, because it is the return value; 0 is
    // kept for failure.
    if (sched_getaffinity(id, sizeof(previous), &previous) != 0 || sched_setaffinity(id, sizeof(wanted), &wanted) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return MaskOf(previous) & machine;
}
