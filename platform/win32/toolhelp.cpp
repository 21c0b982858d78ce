// Toolhelp process snapshots over /proc: every process of this machine when the snapshot is
// taken, named as Windows names it, by its image's file name (".exe" added to a name without an
// extension). The machine's processes are those that run with the caller's machine folder
// (HYL_ROOT, or none); a process whose environment cannot be read is listed, as a snapshot
// lists every process. A process whose exit is under way has ended: it is on no machine (its
// environment is gone with its memory, so any machine's program would otherwise be listed
// everywhere until its parent reaps it).
#include <windows.h>

#include <tlhelp32.h>

#include <hyl/unicode.h>
#include <hyl/win32_handle.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "private.h"

namespace {

struct ProcessEntry {
    DWORD Id;
    DWORD Parent;
    DWORD Threads;
    std::u16string Name;
};

struct Snapshot : HylWin32Object {
    std::mutex Lock;
    std::vector<ProcessEntry> Processes;
    size_t Next;
};

void DestroySnapshot(HylWin32Object* Object) { delete static_cast<Snapshot*>(Object); }

const HylWin32ObjectType SnapshotType = {"Snapshot", DestroySnapshot, false};

std::string Base(const std::string& Path)
{
    size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// The image's file name: the executable's, else the first word of its command line, else the
// kernel's short name (kernel threads have only that).
std::string ImageName(const std::string& Folder, const std::string& ShortName)
{
    char target[PATH_MAX];
    ssize_t length = readlink((Folder + "/exe").c_str(), target, sizeof target - 1);
    std::string name;
    if (length > 0) {
        name = Base(std::string(target, (size_t)length));
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0) {
            name.resize(name.size() - deleted.size());
        }
    } else {
        std::ifstream commandLine(Folder + "/cmdline");
        std::getline(commandLine, name, '\0');
        name = Base(name);
    }
    if (name.empty()) {
        name = ShortName;
    }
    return name.find('.') == std::string::npos ? name + ".exe" : name;
}

#define PF_EXITING 0x00000004 // the process flag of an exit under way

// The process in /proc/Pid, or false when it is gone or going.
bool ReadProcess(const std::string& Pid, ProcessEntry* Entry)
{
    std::string folder = "/proc/" + Pid;
    std::ifstream statFile(folder + "/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) {
        return false;
    }
    // pid (comm) state ppid ... flags is field 9, num_threads 20; comm may hold blanks and parentheses.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return false;
    }
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
        size_t end = stat.find(' ', at);
        fields.push_back(stat.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? stat.size() : end + 1;
    }
    if (fields.size() < 18 || (std::strtoul(fields[6].c_str(), nullptr, 10) & PF_EXITING) != 0) {
        return false;
    }
    Entry->Id = (DWORD)std::strtoul(Pid.c_str(), nullptr, 10);
    Entry->Parent = (DWORD)std::strtoul(fields[1].c_str(), nullptr, 10);
    Entry->Threads = (DWORD)std::strtoul(fields[17].c_str(), nullptr, 10);
    Entry->Name = hyl::Utf8ToUtf16(ImageName(folder, stat.substr(open + 1, close - open - 1)));
    return true;
}

// The value of HYL_ROOT in a process's environment ("" without one); false when it cannot be read.
bool MachineOf(const std::string& Pid, std::string* Root)
{
    std::ifstream environment("/proc/" + Pid + "/environ");
    if (!environment) {
        return false;
    }
    Root->clear();
    const std::string name = "HYL_ROOT=";
    for (std::string variable; std::getline(environment, variable, '\0');) {
        if (variable.compare(0, name.size(), name) == 0) {
            *Root = variable.substr(name.size());
        }
    }
    return !environment.bad();
}

// The caller is on its machine whatever it changed in its environment since it started.
bool OnThisMachine(const std::string& Pid)
{
    if (std::strtoul(Pid.c_str(), nullptr, 10) == (unsigned long)getpid()) {
        return true;
    }
    const char* own = std::getenv("HYL_ROOT");
    std::string root;
    return !MachineOf(Pid, &root) || root == (own != nullptr ? own : "");
}

std::vector<ProcessEntry> ListProcesses()
{
    std::vector<ProcessEntry> processes;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return processes;
    }
    while (dirent* entry = readdir(proc)) {
        std::string name = entry->d_name;
        ProcessEntry process;
        if (name.find_first_not_of("0123456789") == std::string::npos && OnThisMachine(name)
            && ReadProcess(name, &process)) {
            processes.push_back(std::move(process));
        }
    }
    closedir(proc);
    return processes;
}

// The snapshot's process at its cursor (the first one when First), moving the cursor on.
bool NextProcess(HANDLE Handle, bool First, ProcessEntry* Entry)
{
    auto* snapshot = static_cast<Snapshot*>(HylWin32HandleReference(Handle, &SnapshotType));
    if (snapshot == nullptr) {
        return false;
    }
    bool found;
    {
        std::lock_guard lock(snapshot->Lock);
        if (First) {
            snapshot->Next = 0;
        }
        found = snapshot->Next < snapshot->Processes.size();
        if (found) {
            *Entry = snapshot->Processes[snapshot->Next++];
        }
    }
    HylWin32ObjectRelease(snapshot);
    if (!found) {
        SetLastError(ERROR_NO_MORE_FILES);
    }
    return found;
}

void CopyName(const std::u16string& Name, LPPROCESSENTRY32W Record)
{
    size_t length = std::min(Name.size(), (size_t)MAX_PATH - 1);
    std::memcpy(Record->szExeFile, Name.data(), length * sizeof(WCHAR));
}

void CopyName(const std::u16string& Name, LPPROCESSENTRY32 Record)
{
    int length = WideCharToMultiByte(CP_ACP, 0, Name.c_str(), (int)Name.size(), Record->szExeFile, MAX_PATH - 1,
        nullptr, nullptr);
    Record->szExeFile[length > 0 ? length : 0] = '\0';
}

// Fills the caller's wide or narrow record with the snapshot's next process.
template <typename RECORD>
BOOL Process(HANDLE Snapshot, RECORD* Record, bool First)
{
    if (Record == nullptr || Record->dwSize != sizeof *Record) {
        SetLastError(ERROR_BAD_LENGTH);
        return FALSE;
    }
    ProcessEntry entry;
    if (!NextProcess(Snapshot, First, &entry)) {
        return FALSE;
    }
    DWORD size = Record->dwSize;
    std::memset(Record, 0, sizeof *Record);
    Record->dwSize = size;
    Record->th32ProcessID = entry.Id;
    Record->th32ParentProcessID = entry.Parent;
    Record->cntThreads = entry.Threads;
    Record->pcPriClassBase = 8; // normal priority
    CopyName(entry.Name, Record);
    return TRUE;
}

} // namespace

HYL_PLATFORM_API HANDLE CreateToolhelp32Snapshot(DWORD dwFlags, DWORD th32ProcessID)
{
    if (dwFlags != TH32CS_SNAPPROCESS) {
        Win32NotSupported(__func__, "a snapshot of anything but the processes");
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    auto* snapshot = new Snapshot;
    HylWin32ObjectInitialize(snapshot, &SnapshotType, false, false);
    snapshot->Processes = ListProcesses();
    snapshot->Next = 0;
    HANDLE handle = HylWin32HandleCreate(snapshot);
    if (handle == nullptr) {
        HylWin32ObjectRelease(snapshot);
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

HYL_PLATFORM_API BOOL Process32FirstW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return Process(hSnapshot, lppe, true); }
HYL_PLATFORM_API BOOL Process32NextW(HANDLE hSnapshot, LPPROCESSENTRY32W lppe) { return Process(hSnapshot, lppe, false); }
HYL_PLATFORM_API BOOL Process32First(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) { return Process(hSnapshot, lppe, true); }
HYL_PLATFORM_API BOOL Process32Next(HANDLE hSnapshot, LPPROCESSENTRY32 lppe) { return Process(hSnapshot, lppe, false); }
