// A client process of the kernel host tests: one request per run, its result on standard output.
//   open NAME ACCESS     error E          (CreateFileW with that access, in hex)
//   echo NAME            error E          (a buffered request, its output checked)
//   echoes NAME COUNT    error E          (COUNT echo requests: the first error, or 0)
//   bad-buffers NAME     unreadable E ending E read-only E   (echo requests with an input on a page
//                                          this process cannot read, one that runs into such a
//                                          page, and an output on a read-only page)
//   echo-pended NAME     error E pended P (one the driver pends and completes at once, on an
//                                          overlapped handle: P 1 when the call said it pended)
//   write NAME           error E          (a write-access request on a read-only handle)
//   identity NAME        pid P self S     (the process id the driver sees, and ours)
//   threads NAME         threads N        (the threads this process has more after echo requests
//                                          than before it opened the device)
//   exits NAME PID       exits N          (process-notify exits the driver saw for PID)
//   loads NAME           loads N
//   wait-exit NAME PID   exits N          (once the driver saw PID exit at least once)
//   pend NAME COUNT [BYTES]   pending     (then waits to be killed with COUNT requests pending,
//                                          each with BYTES of buffered input)
//   busy NAME            busy             (then sends requests from four threads until killed)
//   pend-without-threads NAME   pended E ended F then G   (a request that pends on an overlapped
//                                          handle while this process can start no thread: E of the
//                                          call, F of its end; then G of an echo on a new handle)
//   steady NAME COUNT    steady E         (COUNT echo requests from one thread: the first error, or
//                                          0; then waits to be killed with the connection open)
//   beside NAME          holding N released S   (a request held in the driver on one thread, and
//                                          beside it on another, on the same connection, how many
//                                          the driver holds; then the status of their release)
//   fork NAME            child C inherited E fresh P   (a forked child's requests)
//   quota NAME           buffered H P direct H P neither H P   (for each kind of buffer: the error
//                        of one 2 GiB request, then how many of eight 4 MiB ones pended at once)
//   reuse NAME HOST      write S memory untouched|written   (in a pid namespace of its own with
//                        a host of its own: a client exits inside a long request, a new process
//                        takes its pid, and the request's answer is written; or "unsupported")
//   connect NAME COUNT   connected N      (COUNT idle connections to the host, N of them kept open;
//                        then waits to be killed)
//   read-only-answer NAME   error E untouched|written then F   (a request held in the driver, its
//                        output made read-only meanwhile, answered by the I/O manager's copy
//                        alone; then an echo into the page made writable again)
//   hold-past-stop NAME HOSTPID   ended E untouched|written   (a request held in the driver for
//                        half a second; the host is told to stop meanwhile, the call ends with
//                        the connection, and a second later the buffer is looked at)
//   unread NAME          disconnected|still connected   (a request pending, then status requests
//                        on a second connection whose replies it never reads; then waits to be
//                        killed)
//   shared-identity NAME   child refused|served parent P S self Q   (one raw connection of this
//                        process: it opens the device and asks who it is, a child asks the same on
//                        it with the parent's file, then the parent asks again: the pid P and
//                        status S of that answer; "unasked S" when the first question failed)
//   children NAME COUNT  children N       (COUNT children in turn each send a request on one raw
//                        connection of this process, read its reply and exit; then this process
//                        sends one; then waits to be killed with the connection open)
//   drop NAME            error E          (run as root: opens for reading, becomes nobody, then
//                                          opens for reading and writing)
//   interrupted NAME     failed N         (400 threads send held requests while each is interrupted
//                        by a signal, without SA_RESTART, every 5 ms: N of them failed)
//   pass-descriptors NAME   empty closed|kept query closed|kept   (the write end of a pipe sent to
//                        the host with an empty message, then with a query, over a raw connection;
//                        whether the host let go of it)
//   carried-lengths NAME   matching R longer R unknown R   (echo requests on raw connections
//                        whose copies match their lengths, are shorter than the input length
//                        says, or come with an unknown flag: R answered or closed)
#include <windows.h>

#include <hyl/kernel_socket.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_test_driver.h"

namespace {

std::u16string DevicePath(const char* Name)
{
    std::u16string path = u"\\\\.\\";
    for (const char* c = Name; *c != '\0'; ++c) {
        path += (char16_t)*c;
    }
    return path;
}

HANDLE Open(const char* Name, DWORD Access = GENERIC_READ | GENERIC_WRITE, DWORD Flags = 0)
{
    return CreateFileW(DevicePath(Name).c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        Flags, nullptr);
}

template <typename T> bool Query(HANDLE Device, DWORD Code, const void* Input, DWORD InputLength, T* Value)
{
    DWORD returned = 0;
    return DeviceIoControl(Device, Code, (LPVOID)Input, InputLength, Value, sizeof(T), &returned, nullptr)
        && returned == sizeof(T);
}

// On an overlapped handle (Pended not null) the answer is waited for, and Pended says whether the
// call returned before it.
DWORD Echo(HANDLE Device, DWORD Code, bool* Pended = nullptr)
{
    UCHAR input[16];
    UCHAR output[16] = {};
    for (int i = 0; i < 16; ++i) {
        input[i] = (UCHAR)(i * 7);
    }
    DWORD returned = 0;
    OVERLAPPED overlapped = {};
    BOOL done = DeviceIoControl(Device, Code, input, sizeof(input), output, sizeof(output), &returned,
        Pended != nullptr ? &overlapped : nullptr);
    if (Pended != nullptr) {
        *Pended = !done && GetLastError() == ERROR_IO_PENDING;
        done = done || (*Pended && GetOverlappedResult(Device, &overlapped, &returned, TRUE));
    }
    if (!done) {
        return GetLastError();
    }
    for (int i = 0; i < 16; ++i) {
        if (output[i] != (UCHAR)(input[i] + 1)) {
            return ERROR_INVALID_DATA;
        }
    }
    return returned == sizeof(input) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

// Echo requests of 16 bytes between buffers this process may not be able to reach: their errors.
void BadBuffers(HANDLE Device)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<PUCHAR>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (pages == MAP_FAILED || mprotect(pages + page, page, PROT_NONE) != 0
        || mprotect(pages + 2 * page, page, PROT_READ) != 0) {
        std::printf("no pages\n");
        return;
    }
    auto echo = [Device](PUCHAR Input, PUCHAR Output) {
        DWORD returned = 0;
        return DeviceIoControl(Device, IOCTL_HOST_TEST_ECHO, Input, 16, Output, 16, &returned, nullptr)
            ? (unsigned)ERROR_SUCCESS
            : (unsigned)GetLastError();
    };
    unsigned unreadable = echo(pages + page, pages);
    unsigned ending = echo(pages + page - 8, pages);
    unsigned readOnly = echo(pages, pages + 2 * page);
    std::printf("unreadable %u ending %u read-only %u\n", unreadable, ending, readOnly);
    munmap(pages, 3 * page);
}

ULONG64 Identity(HANDLE Device)
{
    ULONG64 pid = 0;
    return Query(Device, IOCTL_HOST_TEST_IDENTITY, nullptr, 0, &pid) ? pid : 0;
}

int Threads()
{
    return (int)std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
}

[[noreturn]] void WaitToBeKilled()
{
    for (;;) {
        pause();
    }
}

int Pend(const char* Name, int Count, DWORD Bytes)
{
    HANDLE device = Open(Name, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    std::vector<UCHAR> input(Bytes);
    std::vector<OVERLAPPED> requests(Count);
    for (OVERLAPPED& request : requests) {
        request = {};
        request.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (DeviceIoControl(device, IOCTL_HOST_TEST_PEND, input.data(), Bytes, nullptr, 0, nullptr, &request)
            || GetLastError() != ERROR_IO_PENDING) {
            std::printf("error %u\n", (unsigned)GetLastError());
            return 1;
        }
    }
    std::printf("pending\n");
    std::fflush(stdout);
    WaitToBeKilled();
}

int Busy(const char* Name)
{
    HANDLE device = Open(Name);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([device] {
            for (;;) {
                Echo(device, IOCTL_HOST_TEST_ECHO);
            }
        });
    }
    std::printf("busy\n");
    std::fflush(stdout);
    WaitToBeKilled();
}

int Fork(const char* Name)
{
    HANDLE inherited = Open(Name);
    if (inherited == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        UCHAR byte = 0;
        DWORD inheritedError = DeviceIoControl(inherited, IOCTL_HOST_TEST_ECHO, &byte, 1, &byte, 1, nullptr, nullptr)
            ? ERROR_SUCCESS
            : GetLastError();
        HANDLE fresh = Open(Name);
        std::printf("child %d inherited %u fresh %llu\n", (int)getpid(), (unsigned)inheritedError,
            fresh == INVALID_HANDLE_VALUE ? 0ULL : (unsigned long long)Identity(fresh));
        std::fflush(stdout);
        _exit(0);
    }
    int status;
    waitpid(child, &status, 0);
    // The parent's handle still works after its child came and went.
    return Echo(inherited, IOCTL_HOST_TEST_ECHO) == ERROR_SUCCESS ? 0 : 1;
}

// Sends a request on an overlapped handle: ERROR_IO_PENDING, or the error it failed with.
DWORD Send(HANDLE Device, DWORD Code, PVOID Input, DWORD InputLength, PVOID Output, DWORD OutputLength,
    OVERLAPPED* Request)
{
    *Request = {};
    Request->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (DeviceIoControl(Device, Code, Input, InputLength, Output, OutputLength, nullptr, Request)) {
        return ERROR_SUCCESS;
    }
    return GetLastError();
}

// Every thread this process starts from now on fails to start, as on a system that has none to
// give: its call for a new thread answers EAGAIN.
bool RefuseNewThreads()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {sizeof(filter) / sizeof(filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A request that pends while no thread can be had for its connection's watcher, then an echo on
// a handle opened after it.
int PendWithoutThreads(const char* Name)
{
    HANDLE device = Open(Name, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    if (device == INVALID_HANDLE_VALUE || !RefuseNewThreads()) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    OVERLAPPED request;
    DWORD sent = Send(device, IOCTL_HOST_TEST_PEND, nullptr, 0, nullptr, 0, &request);
    DWORD returned = 0;
    DWORD ended = sent != ERROR_IO_PENDING                             ? sent
        : GetOverlappedResult(device, &request, &returned, TRUE) ? ERROR_SUCCESS
                                                                   : GetLastError();
    HANDLE again = Open(Name);
    DWORD then = again == INVALID_HANDLE_VALUE ? GetLastError() : Echo(again, IOCTL_HOST_TEST_ECHO);
    std::printf("pended %u ended %u then %u\n", (unsigned)sent, (unsigned)ended, (unsigned)then);
    return 0;
}

// One request far over the quota, then eight of 4 MiB on a handle of their own, which pend until
// it is closed.
std::string TryQuota(const char* Name, DWORD Code, bool ByInput, PUCHAR Buffer, DWORD Size)
{
    HANDLE device = Open(Name, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    OVERLAPPED requests[8];
    DWORD huge = 0x80000000;
    DWORD error = ByInput ? Send(device, Code, Buffer, huge, nullptr, 0, &requests[0])
                          : Send(device, Code, nullptr, 0, Buffer, huge, &requests[0]);
    CloseHandle(requests[0].hEvent);
    int pended = 0;
    for (OVERLAPPED& request : requests) {
        DWORD sent = ByInput ? Send(device, Code, Buffer, Size, nullptr, 0, &request)
                             : Send(device, Code, nullptr, 0, Buffer, Size, &request);
        pended += sent == ERROR_IO_PENDING;
    }
    CloseHandle(device);
    for (OVERLAPPED& request : requests) {
        WaitForSingleObject(request.hEvent, INFINITE);
        CloseHandle(request.hEvent);
    }
    return std::to_string(error) + " " + std::to_string(pended);
}

// Count write locks of Bytes each (whole pages), pended as far as the quotas let them: "pending" and how many.
int PendWriteLocks(const char* Name, int Count, DWORD Bytes)
{
    HANDLE device = Open(Name, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    auto* output = static_cast<PUCHAR>(mmap(nullptr, Bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (output == MAP_FAILED) {
        return 1;
    }
    std::vector<OVERLAPPED> requests(Count);
    int pended = 0;
    for (OVERLAPPED& request : requests) {
        DWORD sent = Send(device, IOCTL_HOST_TEST_PEND_OUT_DIRECT, nullptr, 0, output, Bytes, &request);
        if (sent != ERROR_IO_PENDING && sent != ERROR_NOT_ENOUGH_QUOTA) {
            std::printf("error %u\n", (unsigned)sent);
            return 1;
        }
        pended += sent == ERROR_IO_PENDING;
    }
    std::printf("pending %d\n", pended);
    std::fflush(stdout);
    WaitToBeKilled();
}

// Count held requests, sixteen at a time, whose outputs are unmapped while the driver holds them:
// each completion finds its output out of reach.
int UnreachableOutputs(const char* Name, int Count)
{
    HANDLE device = Open(Name, GENERIC_READ, FILE_FLAG_OVERLAPPED);
    const int batch = 16;
    int sent = 0;
    for (int done = 0; done < Count; done += batch) {
        auto* pages = static_cast<PUCHAR>(
            mmap(nullptr, batch * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (pages == MAP_FAILED) {
            return 1;
        }
        ULONG milliseconds = 50;
        OVERLAPPED requests[batch];
        for (int i = 0; i < batch; ++i) {
            sent += Send(device, IOCTL_HOST_TEST_HOLD_PENDED, &milliseconds, sizeof(milliseconds), pages + i * 4096, 16,
                        &requests[i])
                == ERROR_IO_PENDING;
        }
        munmap(pages, batch * 4096);
        for (OVERLAPPED& request : requests) {
            WaitForSingleObject(request.hEvent, INFINITE);
            CloseHandle(request.hEvent);
        }
    }
    std::printf("sent %d\n", sent);
    return 0;
}

int Quota(const char* Name)
{
    const DWORD size = 4 << 20;
    auto* buffer = static_cast<PUCHAR>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (buffer == MAP_FAILED) {
        return 1;
    }
    std::string buffered = TryQuota(Name, IOCTL_HOST_TEST_PEND, true, buffer, size);
    std::string direct = TryQuota(Name, IOCTL_HOST_TEST_PEND_DIRECT, false, buffer, size);
    std::string neither = TryQuota(Name, IOCTL_HOST_TEST_LOCK, true, buffer, size);
    std::printf("buffered %s direct %s neither %s\n", buffered.c_str(), direct.c_str(), neither.c_str());
    return 0;
}

// What the long request's answer must never reach: the same address in every fork of this
// process, filled before any fork.
UCHAR Target[64];

// Runs Body in a child process; its exit code, or -1.
template <typename Body> int InChild(Body body)
{
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        int code = body();
        std::fflush(stdout);
        _exit(code);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A request of a fresh child process; its LONG output, or -1.
LONG AskChild(const char* Name, DWORD Code, ULONG64 Input = 0)
{
    int pipes[2];
    if (pipe(pipes) != 0) {
        return -1;
    }
    InChild([&] {
        HANDLE device = Open(Name, GENERIC_READ);
        LONG value = -1;
        if (device != INVALID_HANDLE_VALUE) {
            Query(device, Code, &Input, sizeof(Input), &value);
        }
        return write(pipes[1], &value, sizeof(value)) == sizeof(value) ? 0 : 1;
    });
    LONG value = -1;
    if (read(pipes[0], &value, sizeof(value)) != sizeof(value)) {
        value = -1;
    }
    close(pipes[0]);
    close(pipes[1]);
    return value;
}

pid_t StartHost(const char* Host)
{
    int ready[2];
    if (pipe(ready) != 0) {
        return -1;
    }
    pid_t host = fork();
    if (host == 0) {
        dup2(ready[1], STDOUT_FILENO);
        execl(Host, Host, "--foreground", (char*)nullptr);
        _exit(127);
    }
    close(ready[1]);
    char line[8] = {};
    bool up = read(ready[0], line, 5) == 5 && std::strncmp(line, "ready", 5) == 0;
    close(ready[0]);
    return up ? host : -1;
}

// The system's request for a new process, as far as a chosen pid needs it.
struct CloneArgs {
    ULONG64 Flags;
    ULONG64 PidFd;
    ULONG64 ChildTid;
    ULONG64 ParentTid;
    ULONG64 ExitSignal;
    ULONG64 Stack;
    ULONG64 StackSize;
    ULONG64 Tls;
    ULONG64 SetTid;
    ULONG64 SetTidSize;
    ULONG64 Cgroup;
};
static_assert(sizeof(CloneArgs) == 88);

// A fork whose child gets pid Pid (the caller is the namespace's pid 1); -1 with EEXIST while
// another task holds it.
pid_t ForkAs(pid_t Pid)
{
    pid_t wanted = Pid;
    CloneArgs args = {};
    args.ExitSignal = SIGCHLD;
    args.SetTid = (ULONG64)(ULONG_PTR)&wanted;
    args.SetTidSize = 1;
    return (pid_t)syscall(SYS_clone3, &args, sizeof(args));
}

// Pid 1 of a new pid namespace, with its own /proc and kernel host.
int ReuseInNamespace(const char* Name, const char* Host)
{
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::printf("unsupported\n");
        return 0;
    }
    pid_t host = StartHost(Host);
    if (host < 0) {
        std::printf("no host\n");
        return 1;
    }
    std::memset(Target, 0x4E, sizeof(Target));
    std::fflush(stdout);
    pid_t victim = fork();
    if (victim == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(126);
        }
        HANDLE device = Open(Name, GENERIC_READ);
        DWORD returned;
        DeviceIoControl(device, IOCTL_HOST_TEST_HOLD, nullptr, 0, Target, sizeof(Target), &returned, nullptr);
        _exit(0);
    }
    for (int i = 0; i < 3000 && AskChild(Name, IOCTL_HOST_TEST_HOLDING) < 1; ++i) {
        usleep(10000);
    }
    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
    // The next process of this namespace takes the victim's pid, asked for by number; while a
    // thread the host started meanwhile holds it, it is asked for again until it is free.
    int go[2] = {-1, -1};
    if (pipe(go) != 0) {
        std::printf("unsupported\n");
        kill(host, SIGKILL);
        return 0;
    }
    std::fflush(stdout);
    pid_t heir = ForkAs(victim);
    for (int i = 0; i < 3000 && heir < 0 && errno == EEXIST; ++i) {
        usleep(10000);
        heir = ForkAs(victim);
    }
    if (heir == 0) {
        char byte;
        close(go[1]);
        if (read(go[0], &byte, 1) != 1) {
            _exit(2);
        }
        for (UCHAR b : Target) {
            if (b != 0x4E) {
                _exit(1);
            }
        }
        _exit(0);
    }
    close(go[0]);
    if (heir != victim) {
        std::printf("pid %d not reused (%d, error %d)\n", (int)victim, (int)heir, errno);
        if (heir > 0) {
            kill(heir, SIGKILL);
        }
        kill(host, SIGKILL);
        return 1;
    }
    LONG status = AskChild(Name, IOCTL_HOST_TEST_RELEASE);
    // The host ends the victim's process once the request has left the driver.
    for (int i = 0; i < 3000 && AskChild(Name, IOCTL_HOST_TEST_EXITS, (ULONG64)victim) < 1; ++i) {
        usleep(10000);
    }
    int result = write(go[1], "G", 1) == 1 && waitpid(heir, &result, 0) == heir && WIFEXITED(result)
        ? WEXITSTATUS(result)
        : -1;
    std::printf("write %08lX memory %s\n", (unsigned long)status, result == 0 ? "untouched" : "written");
    kill(host, SIGTERM);
    waitpid(host, nullptr, 0);
    return 0;
}

// The process that makes the namespace can start no other once its first child is gone, so it is
// a child of its own.
int Reuse(const char* Name, const char* Host)
{
    return InChild([&] {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            std::printf("unsupported\n");
            return 0;
        }
        return InChild([&] { return ReuseInNamespace(Name, Host); });
    });
}

// A raw connection to the machine's kernel socket, speaking with our credentials.
int ConnectToHost()
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/" HYL_KERNEL_SOCKET, std::getenv("HYL_ROOT"));
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A connection the host refused is closed from its side unanswered; one it serves answers a
// query, however long the host takes to accept it. The connections are idle after that.
int Connect(int Count)
{
    std::vector<int> connections;
    for (int i = 0; i < Count; ++i) {
        int fd = ConnectToHost();
        if (fd >= 0) {
            connections.push_back(fd);
        }
    }
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockQueryService;
    for (int fd : connections) {
        send(fd, &request, HYL_KSOCK_REQUEST_FIXED, MSG_NOSIGNAL);
    }
    int kept = 0;
    for (int fd : connections) {
        pollfd answered = {fd, POLLIN, 0};
        HYL_KSOCK_REPLY reply;
        kept += poll(&answered, 1, 30000) == 1 && recv(fd, &reply, sizeof(reply), MSG_DONTWAIT) == sizeof(reply);
    }
    std::printf("connected %d\n", kept);
    std::fflush(stdout);
    WaitToBeKilled();
}

// A synchronous open of the device for reading, sent on a raw connection.
bool SendOpen(int Fd, const char* Name)
{
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockOpen;
    std::u16string path = u"\\??\\" + std::u16string(Name, Name + std::strlen(Name));
    request.NameLength = (ULONG)path.size();
    std::memcpy(request.Name, path.data(), path.size() * sizeof(WCHAR));
    request.Open = {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, TRUE};
    return send(Fd, &request, HYL_KSOCK_REQUEST_FIXED + path.size() * sizeof(WCHAR), MSG_NOSIGNAL) > 0;
}

// A request that names no file, and its reply.
bool CloseNothing(int Fd)
{
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockClose;
    HYL_KSOCK_REPLY reply;
    return send(Fd, &request, HYL_KSOCK_REQUEST_FIXED, MSG_NOSIGNAL) > 0 && recv(Fd, &reply, sizeof(reply), 0) > 0;
}

// A device control on a raw connection with no input and a buffered output that the host writes
// into the sender's memory: the status of its answer.
NTSTATUS RawControl(int Fd, ULONG64 File, ULONG Code, void* Output, ULONG OutputLength)
{
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockDeviceControl;
    request.Tag = 1;
    request.DeviceControl = {File, 0, (ULONG64)Output, Code, 0, OutputLength, 0};
    if (send(Fd, &request, HYL_KSOCK_REQUEST_FIXED, MSG_NOSIGNAL) <= 0) {
        return STATUS_UNSUCCESSFUL;
    }
    HYL_KSOCK_REPLY reply;
    while (recv(Fd, &reply, sizeof(reply), 0) == sizeof(reply)) {
        if (reply.Kind != HylKsockCompletion) {
            return reply.Status;
        }
    }
    return STATUS_UNSUCCESSFUL;
}

int SharedIdentity(const char* Name)
{
    int fd = ConnectToHost();
    HYL_KSOCK_REPLY opened = {};
    if (fd < 0 || !SendOpen(fd, Name) || recv(fd, &opened, sizeof(opened), 0) != sizeof(opened) || opened.Status != 0) {
        std::printf("unopened\n");
        return 1;
    }
    static ULONG64 pid = 0;
    if (NTSTATUS first = RawControl(fd, opened.Value, IOCTL_HOST_TEST_IDENTITY, &pid, sizeof(pid)); first != 0) {
        std::printf("unasked %08lX\n", (unsigned long)first);
        return 1;
    }
    int child = InChild([&] { return RawControl(fd, opened.Value, IOCTL_HOST_TEST_IDENTITY, &pid, sizeof(pid)) == STATUS_INVALID_HANDLE; });
    pid = 0;
    NTSTATUS status = RawControl(fd, opened.Value, IOCTL_HOST_TEST_IDENTITY, &pid, sizeof(pid));
    std::printf("child %s parent %llu %08lX self %d\n", child == 1 ? "refused" : "served", (unsigned long long)pid,
        (unsigned long)status, (int)getpid());
    return 0;
}

int Children(int Count)
{
    int fd = ConnectToHost();
    int answered = 0;
    for (int i = 0; i < Count; ++i) {
        answered += InChild([&] { return CloseNothing(fd) ? 0 : 1; }) == 0;
    }
    std::printf("children %d\n", CloseNothing(fd) ? answered : -1);
    std::fflush(stdout);
    WaitToBeKilled();
}

int Drop(const char* Name)
{
    if (Open(Name, GENERIC_READ) == INVALID_HANDLE_VALUE || setgid(65534) != 0 || setuid(65534) != 0) {
        std::printf("unprepared %u\n", (unsigned)GetLastError());
        return 1;
    }
    HANDLE device = Open(Name);
    std::printf("error %u\n", device == INVALID_HANDLE_VALUE ? (unsigned)GetLastError() : 0U);
    return 0;
}

int Steady(const char* Name, int Count)
{
    HANDLE device = Open(Name);
    DWORD error = device == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    for (int i = 0; i < Count && error == ERROR_SUCCESS; ++i) {
        error = Echo(device, IOCTL_HOST_TEST_ECHO);
    }
    std::printf("steady %u\n", (unsigned)error);
    std::fflush(stdout);
    WaitToBeKilled();
}

// The held request is let go only by the release asked beside it, or at the end of its bound.
int Beside(const char* Name)
{
    HANDLE device = Open(Name);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    std::thread holder([device] {
        ULONG milliseconds = 30000;
        UCHAR output[16];
        DWORD returned;
        DeviceIoControl(device, IOCTL_HOST_TEST_HOLD, &milliseconds, sizeof(milliseconds), output, sizeof(output),
            &returned, nullptr);
    });
    LONG holding = 0;
    for (int i = 0; i < 3000 && Query(device, IOCTL_HOST_TEST_HOLDING, nullptr, 0, &holding) && holding < 1; ++i) {
        usleep(1000);
    }
    LONG released = -1;
    Query(device, IOCTL_HOST_TEST_RELEASE, nullptr, 0, &released);
    holder.join();
    std::printf("holding %d released %d\n", (int)holding, (int)released);
    return 0;
}

void Interrupted(int) {}

// Most of the requests wait to be sent while the host holds as many as it serves at once, so
// some signals come while a thread waits in its send.
int Interrupt(const char* Name)
{
    struct sigaction action = {};
    action.sa_handler = Interrupted; // no SA_RESTART: a call waiting when it comes ends with EINTR
    sigaction(SIGUSR1, &action, nullptr);
    HANDLE device = Open(Name, GENERIC_READ);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    const int count = 400;
    std::atomic<int> failed = 0;
    std::atomic<int> ended = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            ULONG milliseconds = 100;
            UCHAR output[16];
            DWORD returned;
            failed += !DeviceIoControl(device, IOCTL_HOST_TEST_HOLD, &milliseconds, sizeof(milliseconds), output,
                sizeof(output), &returned, nullptr);
            ended++;
        });
    }
    while (ended < count) {
        for (std::thread& thread : threads) {
            pthread_kill(thread.native_handle(), SIGUSR1);
        }
        usleep(5000);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::printf("failed %d\n", failed.load());
    return 0;
}

// Sends the write end of a new pipe with a message of Length bytes of Request, lets go of it here,
// and waits for the host's answer or its end of the connection: whether the host let go of it too.
const char* PassDescriptor(const HYL_KSOCK_REQUEST& Request, size_t Length)
{
    int pipes[2];
    int fd = ConnectToHost();
    if (fd < 0 || pipe2(pipes, O_CLOEXEC) != 0) {
        return "unconnected";
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec iov = {const_cast<HYL_KSOCK_REQUEST*>(&Request), Length};
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &pipes[1], sizeof(int));
    bool sent = sendmsg(fd, &message, MSG_NOSIGNAL) == (ssize_t)Length;
    close(pipes[1]);
    pollfd answered = {fd, POLLIN, 0};
    HYL_KSOCK_REPLY reply;
    sent = sent && poll(&answered, 1, 30000) == 1 && recv(fd, &reply, sizeof(reply), 0) >= 0;
    close(fd);
    pollfd hangup = {pipes[0], 0, 0};
    bool closed = sent && poll(&hangup, 1, 5000) == 1 && (hangup.revents & POLLHUP) != 0;
    close(pipes[0]);
    return !sent ? "unanswered" : closed ? "closed" : "kept";
}

int PassDescriptors()
{
    HYL_KSOCK_REQUEST request = {};
    const char* empty = PassDescriptor(request, 0);
    request.Kind = HylKsockQueryService;
    const char* query = PassDescriptor(request, HYL_KSOCK_REQUEST_FIXED);
    std::printf("empty %s query %s\n", empty, query);
    return 0;
}

// An echo request sent on a new raw connection with Copied bytes of copies behind it, the input
// length and carried flags given: whether the host answered it or closed the connection.
const char* SendCarried(const char* Name, ULONG InputLength, ULONG Flags, size_t Copied)
{
    int fd = ConnectToHost();
    HYL_KSOCK_REPLY reply = {};
    if (fd < 0 || !SendOpen(fd, Name) || recv(fd, &reply, sizeof(reply), 0) != sizeof(reply) || reply.Status != 0) {
        return "unopened";
    }
    static UCHAR input[512];
    static UCHAR output[16];
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockDeviceControl;
    request.Tag = 1;
    request.DeviceControl = {reply.Value, (ULONG64)input, (ULONG64)output, IOCTL_HOST_TEST_ECHO, InputLength,
        sizeof(output), Flags};
    std::memset(request.Name, 0x11, Copied);
    bool sent = send(fd, &request, HYL_KSOCK_REQUEST_FIXED + Copied, MSG_NOSIGNAL) > 0;
    pollfd answered = {fd, POLLIN, 0};
    ssize_t got = sent && poll(&answered, 1, 30000) == 1 ? recv(fd, &reply, sizeof(reply), 0) : -1;
    close(fd);
    return got > 0 ? "answered" : got == 0 ? "closed" : "unanswered";
}

int CarriedLengths(const char* Name)
{
    const char* matching = SendCarried(Name, 16, HYL_KSOCK_CARRIES_INPUT, 16);
    const char* longer = SendCarried(Name, 512, HYL_KSOCK_CARRIES_INPUT, 16);
    const char* unknown = SendCarried(Name, 16, HYL_KSOCK_CARRIES_INPUT | HYL_KSOCK_TAKES_OUTPUT << 1, 16);
    std::printf("matching %s longer %s unknown %s\n", matching, longer, unknown);
    return 0;
}

// A request held in the driver whose output this process makes read-only once a child (forked
// before either has a thread, on a connection of its own) sees it held; the child then lets it
// go. The error of the call, whether the page changed, and the error of an echo into the page made
// writable again.
int ReadOnlyAnswer(const char* Name)
{
    const size_t page = (size_t)sysconf(_SC_PAGESIZE);
    auto* output = static_cast<PUCHAR>(mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    int held[2];
    int madeReadOnly[2];
    if (output == MAP_FAILED || pipe(held) != 0 || pipe(madeReadOnly) != 0) {
        std::printf("no set-up\n");
        return 1;
    }
    std::memset(output, 0x4E, page);
    std::fflush(stdout);
    if (fork() == 0) {
        close(held[0]);
        close(madeReadOnly[1]);
        HANDLE asking = Open(Name, GENERIC_READ);
        LONG holding = 0;
        for (int i = 0; i < 30000 && Query(asking, IOCTL_HOST_TEST_HOLDING, nullptr, 0, &holding) && holding < 1; ++i) {
            usleep(1000);
        }
        char byte = 0;
        bool told = write(held[1], &byte, 1) == 1 && read(madeReadOnly[0], &byte, 1) == 1;
        NTSTATUS written;
        _exit(Query(asking, IOCTL_HOST_TEST_RELEASE, nullptr, 0, &written) && told ? 0 : 1);
    }
    close(held[1]);
    close(madeReadOnly[0]);
    HANDLE device = Open(Name);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    std::thread protector([&] {
        char byte = 0;
        if (read(held[0], &byte, 1) == 1 && mprotect(output, page, PROT_READ) == 0) {
            (void)!write(madeReadOnly[1], &byte, 1);
        }
        close(madeReadOnly[1]); // told or not, the child lets the request go
    });
    DWORD returned = 0;
    DWORD error = DeviceIoControl(device, IOCTL_HOST_TEST_HOLD_BUFFERED, nullptr, 0, output, 16, &returned, nullptr)
        ? ERROR_SUCCESS
        : GetLastError();
    protector.join();
    wait(nullptr);
    bool untouched = true;
    for (size_t i = 0; i < page; ++i) {
        untouched &= output[i] == 0x4E;
    }
    mprotect(output, page, PROT_READ | PROT_WRITE);
    UCHAR input[16] = {};
    DWORD echoed = DeviceIoControl(device, IOCTL_HOST_TEST_ECHO, input, sizeof(input), output, 16, &returned, nullptr)
        ? ERROR_SUCCESS
        : GetLastError();
    std::printf("error %u %s then %u\n", (unsigned)error, untouched ? "untouched" : "written", (unsigned)echoed);
    return 0;
}

int HoldPastStop(const char* Name, pid_t Host)
{
    HANDLE device = Open(Name);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    std::memset(Target, 0x4E, sizeof(Target));
    DWORD error = 0;
    std::thread holder([&] {
        ULONG milliseconds = 500;
        DWORD returned;
        DeviceIoControl(device, IOCTL_HOST_TEST_HOLD, &milliseconds, sizeof(milliseconds), Target, sizeof(Target),
            &returned, nullptr);
        error = GetLastError();
    });
    // Asked beside the held request, on the same connection: no fork while it is held.
    HANDLE asking = Open(Name, GENERIC_READ);
    LONG holding = 0;
    for (int i = 0; i < 3000 && Query(asking, IOCTL_HOST_TEST_HOLDING, nullptr, 0, &holding) && holding < 1; ++i) {
        usleep(1000);
    }
    kill(Host, SIGTERM);
    holder.join();
    Sleep(1000);
    bool untouched = true;
    for (UCHAR b : Target) {
        untouched = untouched && b == 0x4E;
    }
    std::printf("ended %u %s\n", (unsigned)error, untouched ? "untouched" : "written");
    return 0;
}

int Unread(const char* Name)
{
    HANDLE device = Open(Name, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    OVERLAPPED pending = {};
    pending.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (device == INVALID_HANDLE_VALUE
        || DeviceIoControl(device, IOCTL_HOST_TEST_PEND, nullptr, 0, nullptr, 0, nullptr, &pending)
        || GetLastError() != ERROR_IO_PENDING) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    int fd = ConnectToHost();
    bool sent = SendOpen(fd, Name);
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockStatus;
    for (int i = 0; sent && i < 200000; ++i) {
        request.Tag = i;
        sent = send(fd, &request, HYL_KSOCK_REQUEST_FIXED, MSG_NOSIGNAL) > 0;
    }
    std::printf(sent ? "still connected\n" : "disconnected\n");
    std::fflush(stdout);
    WaitToBeKilled();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    std::string command = argv[1];
    const char* name = argv[2];
    if (command == "pend" && (argc == 4 || argc == 5)) {
        return Pend(name, std::atoi(argv[3]), argc == 5 ? (DWORD)std::atol(argv[4]) : 0);
    }
    if (command == "fork") {
        return Fork(name);
    }
    if (command == "busy") {
        return Busy(name);
    }
    if (command == "pend-without-threads") {
        return PendWithoutThreads(name);
    }
    if (command == "steady" && argc == 4) {
        return Steady(name, std::atoi(argv[3]));
    }
    if (command == "beside") {
        return Beside(name);
    }
    if (command == "pend-write-locks" && argc == 5) {
        return PendWriteLocks(name, std::atoi(argv[3]), (DWORD)std::atol(argv[4]));
    }
    if (command == "unreachable-outputs" && argc == 4) {
        return UnreachableOutputs(name, std::atoi(argv[3]));
    }
    if (command == "quota") {
        return Quota(name);
    }
    if (command == "connect" && argc == 4) {
        return Connect(std::atoi(argv[3]));
    }
    if (command == "read-only-answer") {
        return ReadOnlyAnswer(name);
    }
    if (command == "hold-past-stop" && argc == 4) {
        return HoldPastStop(name, (pid_t)std::atoi(argv[3]));
    }
    if (command == "unread") {
        return Unread(name);
    }
    if (command == "shared-identity") {
        return SharedIdentity(name);
    }
    if (command == "children" && argc == 4) {
        return Children(std::atoi(argv[3]));
    }
    if (command == "drop") {
        return Drop(name);
    }
    if (command == "interrupted") {
        return Interrupt(name);
    }
    if (command == "pass-descriptors") {
        return PassDescriptors();
    }
    if (command == "carried-lengths") {
        return CarriedLengths(name);
    }
    if (command == "reuse" && argc == 4) {
        return Reuse(name, argv[3]);
    }
    int threads = command == "threads" ? Threads() : 0;
    DWORD access = command == "open" && argc == 4 ? (DWORD)std::strtoul(argv[3], nullptr, 16)
        : command == "write"                     ? GENERIC_READ
                                                 : GENERIC_READ | GENERIC_WRITE;
    HANDLE device = Open(name, access, command == "echo-pended" ? FILE_FLAG_OVERLAPPED : 0);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 0;
    }
    if (command == "open") {
        std::printf("error 0\n");
    } else if (command == "echo") {
        std::printf("error %u\n", (unsigned)Echo(device, IOCTL_HOST_TEST_ECHO));
    } else if (command == "echoes" && argc == 4) {
        DWORD error = ERROR_SUCCESS;
        for (int i = std::atoi(argv[3]); i > 0 && error == ERROR_SUCCESS; --i) {
            error = Echo(device, IOCTL_HOST_TEST_ECHO);
        }
        std::printf("error %u\n", (unsigned)error);
    } else if (command == "bad-buffers") {
        BadBuffers(device);
    } else if (command == "echo-pended") {
        bool pended = false;
        DWORD error = Echo(device, IOCTL_HOST_TEST_ECHO_PENDED, &pended);
        std::printf("error %u pended %d\n", (unsigned)error, (int)pended);
    } else if (command == "write") {
        std::printf("error %u\n", (unsigned)Echo(device, IOCTL_HOST_TEST_WRITE));
    } else if (command == "threads") {
        for (int i = 0; i < 3; ++i) {
            Echo(device, IOCTL_HOST_TEST_ECHO);
        }
        std::printf("threads %d\n", Threads() - threads);
    } else if (command == "identity") {
        std::printf("pid %llu self %d\n", (unsigned long long)Identity(device), (int)getpid());
    } else if (command == "exits" && argc == 4) {
        ULONG64 pid = std::strtoull(argv[3], nullptr, 10);
        LONG exits = -1;
        Query(device, IOCTL_HOST_TEST_EXITS, &pid, sizeof(pid), &exits);
        std::printf("exits %ld\n", (long)exits);
    } else if (command == "wait-exit" && argc == 4) {
        ULONG64 pid = std::strtoull(argv[3], nullptr, 10);
        LONG exits = 0;
        for (int i = 0; i < 3000 && exits == 0; ++i) {
            Sleep(10);
            Query(device, IOCTL_HOST_TEST_EXITS, &pid, sizeof(pid), &exits);
        }
        std::printf("exits %ld\n", (long)exits);
    } else if (command == "open-device" && argc == 4) {
        std::u16string target;
        for (const char* c = argv[3]; *c != 0; c++) {
            target += (char16_t)*c;
        }
        DWORD returned = 0;
        BOOL done = DeviceIoControl(device, IOCTL_HOST_TEST_OPEN_DEVICE, target.data(),
            (DWORD)(target.size() * sizeof(char16_t)), nullptr, 0, &returned, nullptr);
        std::printf("error %u\n", done ? 0U : (unsigned)GetLastError());
    } else if (command == "loads") {
        LONG loads = -1;
        Query(device, IOCTL_HOST_TEST_LOADS, nullptr, 0, &loads);
        std::printf("loads %ld\n", (long)loads);
    } else {
        return 2;
    }
    CloseHandle(device);
    return 0;
}
