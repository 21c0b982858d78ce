// Client processes of the kernel, the requestor of the calling thread, and process-exit
// notification.
#include "iop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <new>
#include <shared_mutex>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

void LetUserChargeGo(PEPROCESS Process);

void DeleteProcess(PVOID Object)
{
    auto* process = static_cast<PEPROCESS>(Object);
    HylProcessReleaseMemory(process);
    LetUserChargeGo(process);
    process->~_KPROCESS();
}

OBJECT_TYPE ProcessType = {"Process", DeleteProcess};

thread_local PEPROCESS CurrentProcess = nullptr; // nullptr: the System process
thread_local KPROCESSOR_MODE PreviousMode = KernelMode;

#define SYSTEM_PROCESS_ID ((HANDLE)(ULONG_PTR)4)
// A process may hold two buffers of a GiB at once (a request's locked source and its output
// staged in driver memory) with room to spare for its small buffers; a user two such processes.
#define DEFAULT_PROCESS_QUOTA (2304ULL << 20)
#define DEFAULT_USER_QUOTA (2 * DEFAULT_PROCESS_QUOTA)

std::atomic<ULONG64> ProcessQuota = DEFAULT_PROCESS_QUOTA;
std::atomic<ULONG64> UserQuota = DEFAULT_USER_QUOTA;
std::atomic<bool> KernelProcess = false;
#define MAXIMUM_NOTIFY_ROUTINES 64

} // namespace

// What the processes of one user hold together, listed while one of them is: a charge of a
// request changes only this count, so the requests of a user's processes wait for no lock.
struct IopUserCharge {
    std::atomic<SIZE_T> Usage{0};
    size_t Processes = 0;
};

namespace {

std::mutex UserChargesLock; // guards the list, not the counts
std::map<ULONG, IopUserCharge> UserCharges;

IopUserCharge* TakeUserCharge(ULONG UserId)
{
    std::lock_guard lock(UserChargesLock);
    IopUserCharge& charge = UserCharges[UserId];
    charge.Processes++;
    return &charge;
}

void LetUserChargeGo(PEPROCESS Process)
{
    std::lock_guard lock(UserChargesLock);
    if (--Process->UserCharge->Processes == 0) {
        UserCharges.erase(Process->UserId);
    }
}

PEPROCESS NewProcess(HANDLE ProcessId, ULONG UserId)
{
    PVOID body = HylObjectCreate(&ProcessType, sizeof(_KPROCESS));
    if (body == nullptr) {
        return nullptr;
    }
    PEPROCESS process = new (body) _KPROCESS{};
    process->ProcessId = ProcessId;
    process->Directory = -1;
    process->Memory = -1;
    process->Mappings = -1;
    process->Administrator = UserId == 0;
    process->UserId = UserId;
    process->UserCharge = TakeUserCharge(UserId);
    process->NextFile = 4;
    return process;
}

PEPROCESS SystemProcess()
{
    static PEPROCESS system = NewProcess(SYSTEM_PROCESS_ID, 0);
    return system;
}

bool HasExited(int PidFd)
{
    pollfd poll = {PidFd, POLLIN, 0};
    return ::poll(&poll, 1, 0) != 0;
}

// The number of the process a pidfd names (in this process's pid namespace), or -1.
int PidOf(int PidFd)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", PidFd);
    FILE* info = std::fopen(path, "re");
    if (info == nullptr) {
        return -1;
    }
    int pid = -1;
    char line[128];
    while (std::fgets(line, sizeof(line), info) != nullptr && std::sscanf(line, "Pid: %d", &pid) != 1) {
    }
    std::fclose(info);
    return pid;
}

// The effective user of the process whose /proc directory is Directory, or -1.
long EffectiveUserOf(int Directory)
{
    int fd = openat(Directory, "status", O_RDONLY | O_CLOEXEC);
    FILE* status = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (status == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    long real = -1;
    long effective = -1;
    char line[256];
    while (std::fgets(line, sizeof(line), status) != nullptr && std::sscanf(line, "Uid: %ld %ld", &real, &effective) != 2) {
    }
    std::fclose(status);
    return effective;
}

// Opens the /proc directory and memory of the process PidFd names. The directory is the very
// process's only if that process is still running once it is open, as its pid cannot have
// passed to another before; and the process must run as UserId.
bool OpenMemory(PEPROCESS Process, int PidFd, ULONG UserId)
{
    int pid = PidOf(PidFd);
    if (pid <= 0) {
        return false;
    }
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%d", pid);
    Process->Directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Process->Directory < 0) {
        return false;
    }
    if (!HasExited(PidFd) && EffectiveUserOf(Process->Directory) == (long)UserId) {
        Process->Memory = openat(Process->Directory, "mem", O_RDWR | O_CLOEXEC);
        Process->Mappings = openat(Process->Directory, "maps", O_RDONLY | O_CLOEXEC);
    }
    if (Process->Memory < 0) {
        close(Process->Directory);
        Process->Directory = -1;
        return false;
    }
    return true;
}

// Calls in progress hold the lock shared, so a removal waits for them.
std::shared_mutex NotifyLock;
std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> NotifyRoutines;

} // namespace

IopRequestorScope::IopRequestorScope(PEPROCESS Process, KPROCESSOR_MODE Mode)
    : SavedProcess(CurrentProcess), SavedMode(PreviousMode)
{
    CurrentProcess = Process;
    PreviousMode = Mode;
}

IopRequestorScope::~IopRequestorScope()
{
    CurrentProcess = SavedProcess;
    PreviousMode = SavedMode;
}

// The process the thread works for: a request's caller, else the System process.
HYL_PLATFORM_API PEPROCESS PsGetCurrentProcess(void)
{
    return CurrentProcess != nullptr ? CurrentProcess : SystemProcess();
}

HYL_PLATFORM_API HANDLE PsGetCurrentProcessId(void) { return PsGetCurrentProcess()->ProcessId; }

HYL_PLATFORM_API HANDLE PsGetProcessId(PEPROCESS Process) { return Process->ProcessId; }

// UserMode while the thread serves a user request, else KernelMode.
HYL_PLATFORM_API KPROCESSOR_MODE ExGetPreviousMode(void) { return PreviousMode; }

// Adds or removes a routine; at most 64, each once. Removing an unknown one:
// STATUS_PROCEDURE_NOT_FOUND.
HYL_PLATFORM_API NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine,
    BOOLEAN Remove)
{
    PAGED_CODE();
    std::unique_lock lock(NotifyLock);
    auto found = std::find(NotifyRoutines.begin(), NotifyRoutines.end(), NotifyRoutine);
    if (Remove) {
        if (found == NotifyRoutines.end()) {
            return STATUS_PROCEDURE_NOT_FOUND;
        }
        NotifyRoutines.erase(found);
        return STATUS_SUCCESS;
    }
    if (found != NotifyRoutines.end() || NotifyRoutines.size() >= MAXIMUM_NOTIFY_ROUTINES) {
        return STATUS_INVALID_PARAMETER;
    }
    NotifyRoutines.push_back(NotifyRoutine);
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API PEPROCESS HylProcessCreate(HANDLE ProcessId, int PidFd, ULONG UserId)
{
    PEPROCESS process = NewProcess(ProcessId, UserId);
    if (process != nullptr && !OpenMemory(process, PidFd, UserId)) {
        ObDereferenceObject(process);
        return nullptr;
    }
    return process;
}

HYL_PLATFORM_API void HylIoSetProcessQuota(ULONG64 Bytes) { ProcessQuota = Bytes; }

HYL_PLATFORM_API void HylIoSetUserQuota(ULONG64 Bytes) { UserQuota = Bytes; }

HYL_PLATFORM_API void HylSetKernelProcess(void) { KernelProcess = true; }

HYL_PLATFORM_API BOOLEAN HylIsKernelProcess(void) { return KernelProcess; }

NTSTATUS IopChargeQuota(PEPROCESS Process, SIZE_T Bytes)
{
    ULONG64 quota = ProcessQuota;
    ULONG64 userQuota = UserQuota;
    std::lock_guard lock(Process->Lock);
    if (Bytes > quota || Process->QuotaUsage > quota - Bytes) {
        return STATUS_QUOTA_EXCEEDED;
    }
    std::atomic<SIZE_T>& user = Process->UserCharge->Usage;
    SIZE_T held = user.load(std::memory_order_relaxed);
    do {
        if (Bytes > userQuota || held > userQuota - Bytes) {
            return STATUS_QUOTA_EXCEEDED;
        }
    } while (!user.compare_exchange_weak(held, held + Bytes, std::memory_order_relaxed));
    Process->QuotaUsage += Bytes;
    return STATUS_SUCCESS;
}

void IopReturnQuota(PEPROCESS Process, SIZE_T Bytes)
{
    if (Bytes == 0) {
        return;
    }
    std::lock_guard lock(Process->Lock);
    Process->QuotaUsage -= Bytes;
    Process->UserCharge->Usage.fetch_sub(Bytes, std::memory_order_relaxed);
}

HYL_PLATFORM_API NTSTATUS PsChargeProcessNonPagedPoolQuota(PEPROCESS Process, SIZE_T Amount)
{
    return IopChargeQuota(Process, Amount);
}

HYL_PLATFORM_API void PsReturnProcessNonPagedPoolQuota(PEPROCESS Process, SIZE_T Amount)
{
    IopReturnQuota(Process, Amount);
}

bool IopEnterProcessCall(PEPROCESS Process)
{
    std::lock_guard lock(Process->Lock);
    if (Process->Exited) {
        return false;
    }
    Process->Calls++;
    return true;
}

void IopLeaveProcessCall(PEPROCESS Process)
{
    std::lock_guard lock(Process->Lock);
    if (--Process->Calls == 0 && Process->Exited) {
        Process->CallsDone.notify_all();
    }
}

// The descriptors of its memory go with it: an object a connection still references holds none.
HYL_PLATFORM_API void HylProcessReleaseMemory(PEPROCESS Process)
{
    std::lock_guard access(Process->MemoryLock);
    Process->MemoryReleased = true;
    for (int* descriptor : {&Process->Memory, &Process->Directory, &Process->Mappings}) {
        if (*descriptor >= 0) {
            close(*descriptor);
            *descriptor = -1;
        }
    }
}

// As a process ends only once its threads have left the kernel, the requests still inside a
// driver finish before its files close and the notify routines hear of its exit.
HYL_PLATFORM_API void HylProcessExit(PEPROCESS Process)
{
    HylProcessReleaseMemory(Process);
    std::map<ULONG64, PFILE_OBJECT> files;
    {
        std::unique_lock lock(Process->Lock);
        if (Process->Exited) {
            return;
        }
        Process->Exited = true;
        Process->CallsDone.wait(lock, [Process] { return Process->Calls == 0; });
        files.swap(Process->Files);
    }
    {
        IopRequestorScope scope(Process, UserMode);
        for (auto& [id, file] : files) {
            IopCloseFile(file);
        }
    }
    std::shared_lock lock(NotifyLock);
    for (PCREATE_PROCESS_NOTIFY_ROUTINE routine : NotifyRoutines) {
        routine(nullptr, Process->ProcessId, FALSE);
    }
}
