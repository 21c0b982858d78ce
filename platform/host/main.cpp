// The kernel host: the kernel of one machine (HYL_ROOT) as a long-lived process. It loads the
// driver services that start with the system, serves user programs on the machine's kernel
// socket, and on SIGTERM or SIGINT ends its client processes and unloads the drivers in reverse
// order. It runs as root (or with CAP_SYS_PTRACE) to reach every user's memory.
//   hylhost               detached: logs to HYL_ROOT/host.log, returns once it serves
//   hylhost --foreground  logs to standard error, prints "ready" once it serves
#include "host.h"

#include <windows.h>

#include <hyl/machine.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

void HostLog(const char* Format, ...)
{
    static std::mutex lock;
    char line[1024];
    va_list arguments;
    va_start(arguments, Format);
    std::vsnprintf(line, sizeof(line), Format, arguments);
    va_end(arguments);
    std::lock_guard guard(lock);
    std::fprintf(stderr, "hylhost: %s\n", line);
}

namespace {

// Detaches from the caller, who waits on the returned pipe until the host serves.
int Detach(const std::string& Root)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("hylhost: pipe");
        std::exit(1);
    }
    pid_t child = fork();
    if (child < 0) {
        std::perror("hylhost: fork");
        std::exit(1);
    }
    if (child > 0) {
        close(ready[1]);
        char byte;
        std::exit(read(ready[0], &byte, 1) == 1 ? 0 : 1);
    }
    close(ready[0]);
    setsid();
    int null = open("/dev/null", O_RDWR);
    int log = open((Root + "/host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (null < 0 || log < 0) {
        std::perror("hylhost: log");
        std::exit(1);
    }
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    // Nothing the caller left open stays with the host, which outlives it.
    close_range(3, ready[1] - 1, 0);
    close_range(ready[1] + 1, ~0U, 0);
    return ready[1];
}

// One host serves a machine: it holds the lock of the folder's host.lock while it lives, whatever
// became of the socket file, and a second host finds it taken. The descriptor stays open.
bool LockMachine(const std::string& Root)
{
    std::string path = Root + "/host.lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            HostLog("another kernel host serves %s", Root.c_str());
        } else {
            HostLog("cannot lock %s: %s", path.c_str(), strerror(errno));
        }
        return false;
    }
    return true;
}

// The host holds a descriptor for each connection and four for each client process: it takes
// all the descriptors the system allows it, not the 1024 a login usually starts with.
void RaiseDescriptorLimit()
{
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A memory setting in MiB, or 0 when it is not set.
DWORD MemorySetting(HKEY Key, PCWSTR Name)
{
    DWORD value = 0;
    DWORD size = sizeof(value);
    DWORD type = 0;
    if (RegQueryValueExW(Key, Name, nullptr, &type, (LPBYTE)&value, &size) != ERROR_SUCCESS || type != REG_DWORD) {
        return 0;
    }
    return value;
}

// The machine's memory settings: NonPagedPoolQuota, the MiB the I/O manager may hold for one
// client process, and NonPagedPoolUserQuota, for all processes of one user together.
void ApplyMemorySettings()
{
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management", 0,
            KEY_QUERY_VALUE, &key)
        != ERROR_SUCCESS) {
        return;
    }
    if (DWORD quota = MemorySetting(key, u"NonPagedPoolQuota"); quota != 0) {
        HylIoSetProcessQuota((ULONG64)quota << 20);
        HostLog("client processes may hold %u MiB of I/O memory each", (unsigned)quota);
    }
    if (DWORD quota = MemorySetting(key, u"NonPagedPoolUserQuota"); quota != 0) {
        HylIoSetUserQuota((ULONG64)quota << 20);
        HostLog("the processes of one user may hold %u MiB of I/O memory together", (unsigned)quota);
    }
    RegCloseKey(key);
}

} // namespace

int main(int argc, char** argv)
{
    bool foreground = argc == 2 && std::strcmp(argv[1], "--foreground") == 0;
    if (argc > 2 || (argc == 2 && !foreground)) {
        std::fprintf(stderr, "usage: hylhost [--foreground]   (the machine folder is HYL_ROOT)\n");
        return 2;
    }
    HylSetKernelProcess();
    RaiseDescriptorLimit();
    std::string root = hyl::MachineRoot();
    int ready = foreground ? -1 : Detach(root);

    // Signals arrive on a descriptor, never in a thread of a driver.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);

    int listener = LockMachine(root) ? HostListen() : -1;
    if (listener < 0) {
        return 1;
    }
    std::string pidFile = root + "/host.pid";
    if (FILE* file = std::fopen(pidFile.c_str(), "w")) {
        std::fprintf(file, "%d\n", (int)getpid());
        std::fclose(file);
    }
    ApplyMemorySettings();
    HostStartClients();
    HostLoadStartServices();
    HostLog("serving the machine %s", root.c_str());
    if (foreground) {
        std::printf("ready\n");
        std::fflush(stdout);
    } else {
        if (write(ready, "R", 1) != 1) {
            HostLog("the starter went away");
        }
        close(ready);
    }

    HostServe(listener, signalFd);
    HostStopServing(listener);
    HostEndClients();
    HostDrainWorkers();
    HostUnloadServices();
    HostJoinThreads();
    unlink(pidFile.c_str());
    HostLog("stopped");
    return 0;
}
