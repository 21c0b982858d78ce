// Client processes of the kernel, the requestor of the calling thread, and process-exit
// notification.
#include "iop.h"

#include <algorithm>
#include <new>
#include <shared_mutex>
#include <vector>

namespace {

void DeleteProcess(PVOID Object) { static_cast<PEPROCESS>(Object)->~_KPROCESS(); }

OBJECT_TYPE ProcessType = {"Process", DeleteProcess};

thread_local PEPROCESS CurrentProcess = nullptr; // nullptr: the System process
thread_local KPROCESSOR_MODE PreviousMode = KernelMode;

#define SYSTEM_PROCESS_ID ((HANDLE)(ULONG_PTR)4)
#define MAXIMUM_NOTIFY_ROUTINES 64

PEPROCESS NewProcess(HANDLE ProcessId, int MemoryPid, bool Administrator)
{
    PVOID body = HylObjectCreate(&ProcessType, sizeof(_KPROCESS));
    if (body == nullptr) {
        return nullptr;
    }
    PEPROCESS process = new (body) _KPROCESS{};
    process->ProcessId = ProcessId;
    process->MemoryPid = MemoryPid;
    process->Administrator = Administrator;
    process->NextFile = 4;
    return process;
}

PEPROCESS SystemProcess()
{
    static PEPROCESS system = NewProcess(SYSTEM_PROCESS_ID, 0, true);
    return system;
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

HYL_PLATFORM_API PEPROCESS HylProcessCreate(HANDLE ProcessId, int MemoryPid, ULONG UserId)
{
    return NewProcess(ProcessId, MemoryPid, UserId == 0);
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
    if (--Process->Calls == 0) {
        Process->CallsDone.notify_all();
    }
}

// As a process ends only once its threads have left the kernel, the requests still inside a
// driver finish before its files close and the notify routines hear of its exit.
HYL_PLATFORM_API void HylProcessExit(PEPROCESS Process)
{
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
