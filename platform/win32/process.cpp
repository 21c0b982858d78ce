// Programs started as host processes with an argument vector (never a shell), their handles,
// exit codes and command lines.
#include <windows.h>

#include <hyl/command_line.h>
#include <hyl/manifest.h>
#include <hyl/process_exit.h>
#include <hyl/unicode.h>
#include <hyl/win32_handle.h>
#include <hyl/windows_path.h>

#include "private.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts programs with posix_spawn and gives the caller Windows-style handles to them.
// CreateProcessW finds the host file, passes the child its original command line and the number of
// a pipe through the environment, and leaves a detached thread to wait for the end. In the child,
// a load-time constructor takes both values out of the environment; GetCommandLineW answers from
// the line, and HylReportExitCode sends the full exit code back through the pipe. The watching
// thread stores that code before it signals the process and thread objects, which share one
// reference-counted allocation.
extern char** environ;

// The Windows command line and the exit-code pipe a starting process hands its child.
#define COMMAND_LINE_VARIABLE "HYL_COMMAND_LINE"
#define EXIT_CODE_VARIABLE "HYL_EXIT_CODE_FD"

namespace {

// A process and its main thread are two objects signalled together when the program ends.
struct Process {
    // Has to stay the first member: DestroyProcess and GetExitCodeProcess cast a pointer to it
    // straight to Process.
    HylWin32Object Head;
    // Lives inside the same allocation and owns one reference to Head, so an open thread handle
    // keeps the whole Process alive after the process handle is closed.
    HylWin32Object Thread;
    pid_t Pid;
    // Reads STILL_ACTIVE until WatchProcess stores the result; atomic because GetExitCodeProcess
    // may read it at that moment.
    std::atomic<DWORD> ExitCode{STILL_ACTIVE};
};

void DestroyProcess(HylWin32Object* Object)
{
    delete reinterpret_cast<Process*>(Object);
}

// The thread object's last reference frees nothing itself. It steps back from the member to the
// enclosing Process and gives up the reference held on Head, whose own last release deletes the
// allocation.
void ReleaseThread(HylWin32Object* Object)
{
    HylWin32ObjectRelease(&reinterpret_cast<Process*>((char*)Object - offsetof(Process, Thread))->Head);
}

const HylWin32ObjectType ProcessType = {"Process", DestroyProcess, true};
const HylWin32ObjectType ThreadType = {"Thread", ReleaseThread, true};

BOOL Fail(DWORD Error)
{
    SetLastError(Error);
    return FALSE;
}

// What the started program's entry reported, else its host status.
DWORD ExitCodeOf(int Status, int ExitPipe)
{
    DWORD reported;
    // The pipe carries all 32 bits, while a host exit status keeps only eight: a code of 256 would
    // arrive as 0. The read end does not block, so a program that reported nothing falls through
    // to its status, where exit 3 gives 3 and death by signal 9 gives 128 + 9 = 137.
    if (read(ExitPipe, &reported, sizeof(reported)) == (ssize_t)sizeof(reported)) {
        return reported;
    }
    return WIFEXITED(Status) ? (DWORD)WEXITSTATUS(Status) : (DWORD)(128 + WTERMSIG(Status));
}

// Waits for the program's end, then signals both objects; holds a reference to the process.
void WatchProcess(Process* Started, int ExitPipe)
{
    int status = 0;
    while (waitpid(Started->Pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Stored before the signals, so a waiter that wakes on either handle reads the final code and
    // not STILL_ACTIVE.
    Started->ExitCode.store(ExitCodeOf(status, ExitPipe));
    close(ExitPipe);
    HylWin32Signal(&Started->Head);
    HylWin32Signal(&Started->Thread);
    // Comes last because it may delete the Process, and with it the thread object signalled just
    // above.
    HylWin32ObjectRelease(&Started->Head);
}

std::string ProgramFolder()
{
    char path[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length; a failure
    // gives an empty string.
    ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
    std::string program(path, length > 0 ? (size_t)length : 0);
    return program.substr(0, program.rfind('/'));
}

bool IsRegularFile(const std::string& Path)
{
    struct stat status;
    return stat(Path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The host file of Name, with ".exe" added first when it has no extension (this machine's own
// programs carry none), searched for as Windows does when it has no folder.
DWORD FindProgramFile(const std::u16string& Name, std::string* Path)
{
    // A name with a separator or a colon is taken as a path and looked up in that one place,
    // without the folder search below.
    if (Name.find_last_of(u"\\/:") != std::u16string::npos) {
        DWORD error = hyl::LinuxPathOf(Name, Path);
        return error != ERROR_SUCCESS ? error : IsRegularFile(*Path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
    }
    // Order decides which of several files of the same name runs: this program's own folder, the
    // current one, then the two Windows folders. A folder that cannot be translated is passed
    // over.
    std::u16string folders[] = {hyl::WindowsPathOf(ProgramFolder()), u".", u"C:\\Windows\\System32", u"C:\\Windows"};
    for (const std::u16string& folder : folders) {
        if (hyl::LinuxPathOf(folder + u"\\" + Name, Path) == ERROR_SUCCESS && IsRegularFile(*Path)) {
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

DWORD FindProgram(const std::u16string& Name, std::string* Path)
{
    size_t lastName = Name.find_last_of(u"\\/:");
    // The dot is looked for from the last separator on, so one in a folder name does not count:
    // "C:\v1.2\tool" is tried as "tool.exe" and then as "tool", while "tool.bin" is tried only as
    // it stands.
    if (Name.find(u'.', lastName == std::u16string::npos ? 0 : lastName) == std::u16string::npos
        && FindProgramFile(Name + u".exe", Path) == ERROR_SUCCESS) {
        return ERROR_SUCCESS;
    }
    return FindProgramFile(Name, Path);
}

DWORD SpawnError(int Error)
{
    switch (Error) {
    case ENOENT:
    case ENOTDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// The caller's environment with the child's command line and exit-code pipe in place of any
// inherited ones.
std::vector<std::string> ChildEnvironment(const std::u16string& CommandLine, int ExitPipe)
{
    std::vector<std::string> variables;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        std::string_view text(*variable);
        // Dropped first because two entries of the same name would leave it open which one the
        // child reads.
        if (!text.starts_with(COMMAND_LINE_VARIABLE "=") && !text.starts_with(EXIT_CODE_VARIABLE "=")) {
            variables.emplace_back(text);
        }
    }
    variables.push_back(COMMAND_LINE_VARIABLE "=" + hyl::Utf16ToUtf8(CommandLine));
    variables.push_back(EXIT_CODE_VARIABLE "=" + std::to_string(ExitPipe));
    return variables;
}

// The pointers refer to the strings' own storage, so Texts must neither change nor go away while
// they are in use. The closing null is how posix_spawn finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& Texts)
{
    std::vector<char*> pointers;
    for (std::string& text : Texts) {
        pointers.push_back(text.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// Starts Program with Arguments; the child's end of the exit pipe is ExitPipe.
DWORD Spawn(const std::string& Program, std::vector<std::string> Arguments, std::vector<std::string> Environment,
    const std::string* Folder, int ExitPipe, pid_t* Pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe was made close-on-exec. Duplicating the descriptor onto itself clears that flag in
    // the child alone, so the number in its environment stays valid while other children started
    // meanwhile do not receive the pipe.
    posix_spawn_file_actions_adddup2(&actions, ExitPipe, ExitPipe); // the same number, kept open
    if (Folder != nullptr) {
        posix_spawn_file_actions_addchdir_np(&actions, Folder->c_str());
    }
    std::vector<char*> argv = Pointers(Arguments);
    std::vector<char*> envp = Pointers(Environment);
    // The error is the return value, not errno.
    int error = posix_spawn(Pid, Program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? ERROR_SUCCESS : SpawnError(error);
}

// What a process started by CreateProcessW was given, taken at load so its children do not
// inherit it.
struct Inherited {
    std::u16string CommandLine;
    int ExitPipe = -1;
};

// A function-local static is built on first use. The load-time constructor below can run before
// this file's ordinary globals would be initialised.
Inherited& Given()
{
    static Inherited given;
    return given;
}

// The host's arguments of this process.
std::vector<std::u16string> HostArguments()
{
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::u16string> arguments;
    // Each argument ends in a zero byte, and an empty one is kept: the bytes "a", 0, 0 give "a"
    // and then an empty string.
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        end = end == std::string::npos ? all.size() : end;
        arguments.push_back(hyl::Utf8ToUtf16(std::string_view(all).substr(start, end - start)));
        start = end + 1;
    }
    return arguments;
}

__attribute__((constructor)) void TakeInherited()
{
    if (const char* line = std::getenv(COMMAND_LINE_VARIABLE)) {
        Given().CommandLine = hyl::Utf8ToUtf16(line);
        unsetenv(COMMAND_LINE_VARIABLE);
    }
    if (const char* pipe = std::getenv(EXIT_CODE_VARIABLE)) {
        int fd = std::atoi(pipe);
        // Numbers up to 2 are the standard streams, and atoi gives 0 for text that is no number,
        // so both are refused. The fcntl call fails for a descriptor that is not open, and
        // otherwise keeps the pipe from this process's own children.
        Given().ExitPipe = fd > 2 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? fd : -1;
        unsetenv(EXIT_CODE_VARIABLE);
    }
}

// The given line when its arguments are the ones the host passed (the program was started by
// CreateProcessW), else the host's arguments quoted into a line.
std::u16string OwnCommandLine()
{
    std::vector<std::u16string> host = HostArguments();
    const std::u16string& given = Given().CommandLine;
    if (!given.empty()) {
        std::vector<std::u16string> split = hyl::SplitCommandLine(given);
        // The first argument is left out of the comparison because CreateProcessW replaces it with
        // the path of the file found. A mismatch in the rest means the line was meant for another
        // start, and it is not used.
        if (!host.empty() && split.size() == host.size() && std::equal(split.begin() + 1, split.end(), host.begin() + 1)) {
            return given;
        }
    }
    std::u16string line;
    char program[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", program, sizeof(program) - 1);
    line = hyl::QuoteCommandLineArgument(hyl::WindowsPathOf(std::string(program, length > 0 ? (size_t)length : 0)));
    for (size_t i = 1; i < host.size(); ++i) {
        line += u" " + hyl::QuoteCommandLineArgument(host[i]);
    }
    return line;
}

} // namespace

HYL_PLATFORM_API VOID HylReportExitCode(DWORD ExitCode)
{
    // Only the first report counts: the pipe is closed and set to -1, so a later call neither
    // writes nor closes a descriptor that has since been reused.
    if (Given().ExitPipe >= 0) {
        (void)!write(Given().ExitPipe, &ExitCode, sizeof(ExitCode));
        close(Given().ExitPipe);
        Given().ExitPipe = -1;
    }
}

HYL_PLATFORM_API LPWSTR GetCommandLineW(void)
{
    // Built once and never freed, so every call returns the same pointer and it stays valid until
    // the process ends.
    static std::u16string* line = new std::u16string(OwnCommandLine());
    return line->data();
}

HYL_PLATFORM_API BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
    LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
    LPPROCESS_INFORMATION lpProcessInformation)
{
    if ((lpApplicationName == nullptr && lpCommandLine == nullptr) || lpStartupInfo == nullptr
        || lpProcessInformation == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (dwCreationFlags != 0 || lpEnvironment != nullptr || lpStartupInfo->dwFlags != 0) {
        Win32NotSupported("CreateProcessW", "creation flags, an environment block or start-up information");
        return Fail(ERROR_INVALID_PARAMETER);
    }
    std::u16string line = lpCommandLine != nullptr ? lpCommandLine : u"";
    std::vector<std::u16string> arguments = hyl::SplitCommandLine(line);
    // An application name decides which file runs, but the arguments still come from the command
    // line. Without one, the first argument names the program.
    std::u16string name = lpApplicationName != nullptr ? std::u16string(lpApplicationName) : arguments[0];
    std::string program, folder;
    DWORD error = name.empty() ? ERROR_FILE_NOT_FOUND : FindProgram(name, &program);
    if (error == ERROR_SUCCESS && lpCurrentDirectory != nullptr) {
        error = hyl::LinuxPathOf(lpCurrentDirectory, &folder);
        struct stat status;
        error = error != ERROR_SUCCESS ? error
            : stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode) ? ERROR_SUCCESS
                                                                            : ERROR_DIRECTORY;
    }
    if (error == ERROR_SUCCESS) {
        error = HylCheckRequestedExecutionLevel(program.c_str());
    }
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    std::vector<std::string> argv;
    for (const std::u16string& argument : arguments) {
        argv.push_back(hyl::Utf16ToUtf8(argument));
    }
    // Needs SplitCommandLine to yield at least one element, even for an empty line.
    argv[0] = program;
    int pipes[2];
    if (pipe2(pipes, O_CLOEXEC | O_NONBLOCK) != 0) {
        return Fail(ERROR_NO_SYSTEM_RESOURCES);
    }
    auto* started = new Process;
    HylWin32ObjectInitialize(&started->Head, &ProcessType, true, false);
    HylWin32ObjectInitialize(&started->Thread, &ThreadType, true, false);
    error = Spawn(program, argv, ChildEnvironment(line, pipes[1]), lpCurrentDirectory != nullptr ? &folder : nullptr,
        pipes[1], &started->Pid);
    // Only the child's side may keep the write end, so that the read end can reach end of file
    // once the program is gone.
    close(pipes[1]);
    if (error != ERROR_SUCCESS) {
        close(pipes[0]);
        // Deleted directly, not released: no handle, watcher or further reference exists yet.
        delete started;
        return Fail(error);
    }
    // Head's first reference passes to the process handle. These two are taken before the watcher
    // starts, since a child that ends at once lets it release its share while this function still
    // uses the object.
    HylWin32ObjectReference(&started->Head); // the thread object's
    HylWin32ObjectReference(&started->Head); // the watcher's
    std::thread(WatchProcess, started, pipes[0]).detach();
    HANDLE process = HylWin32HandleCreate(&started->Head);
    HANDLE thread = process != nullptr ? HylWin32HandleCreate(&started->Thread) : nullptr;
    if (thread == nullptr) {
        // A created handle owns its object's first reference, so closing it gives that up; without
        // a handle it is released directly. Releasing the thread object then drops its share of
        // Head, and the watcher's reference lasts until the child ends.
        process != nullptr ? (void)CloseHandle(process) : HylWin32ObjectRelease(&started->Head);
        HylWin32ObjectRelease(&started->Thread);
        return Fail(ERROR_NO_SYSTEM_RESOURCES); // the program runs on, as a handle-less child would
    }
    lpProcessInformation->hProcess = process;
    lpProcessInformation->hThread = thread;
    lpProcessInformation->dwProcessId = (DWORD)started->Pid;
    // On Linux the main thread's id equals the process id, so one number serves for both.
    lpProcessInformation->dwThreadId = (DWORD)started->Pid;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HYL_PLATFORM_API BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    if (lpExitCode == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    HylWin32Object* object = HylWin32HandleReference(hProcess, &ProcessType);
    if (object == nullptr) {
        return FALSE;
    }
    *lpExitCode = reinterpret_cast<Process*>(object)->ExitCode.load();
    HylWin32ObjectRelease(object);
    return TRUE;
}
