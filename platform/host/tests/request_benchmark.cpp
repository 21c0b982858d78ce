// Requests from this process to a driver in a kernel host of a temporary machine, beside a bare
// round trip of a message of the same size between two processes over a sequenced-packet socket
// pair. Runs as root (the host reaches its callers' memory).
#include <windows.h>

#include <hyl/kernel_socket.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_test_driver.h"

namespace {

void SetDword(HKEY Key, const char16_t* Name, DWORD Value)
{
    RegSetValueExW(Key, Name, 0, REG_DWORD, (const BYTE*)&Value, sizeof(Value));
}

// A machine folder with the test driver registered and a host serving it, for the whole run.
struct Machine {
    Machine()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hyl-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        Root = pattern;
        setenv("HYL_ROOT", Root.c_str(), 1);
        std::filesystem::create_directories(Root + "/system32/drivers");
        std::filesystem::copy_file(DRIVER_A_PATH, Root + "/system32/drivers/HylHostTestA.sys");
        HKEY service;
        std::u16string image = u"\\SystemRoot\\System32\\Drivers\\HylHostTestA.sys";
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\HylHostTest", 0, nullptr, 0,
                KEY_ALL_ACCESS, nullptr, &service, nullptr)
            != ERROR_SUCCESS) {
            std::fprintf(stderr, "cannot register the test driver\n");
            std::exit(1);
        }
        SetDword(service, u"Type", SERVICE_KERNEL_DRIVER);
        SetDword(service, u"Start", SERVICE_AUTO_START);
        SetDword(service, u"ErrorControl", SERVICE_ERROR_NORMAL);
        RegSetValueExW(service, u"ImagePath", 0, REG_EXPAND_SZ, (const BYTE*)image.c_str(),
            (DWORD)((image.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(service);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            std::exit(1);
        }
        Host = fork();
        if (Host == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(ready[1], STDOUT_FILENO);
            int log = open((Root + "/host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            dup2(log, STDERR_FILENO);
            execl(HYLHOST_PATH, HYLHOST_PATH, "--foreground", (char*)nullptr);
            _exit(127);
        }
        close(ready[1]);
        char line[5];
        if (read(ready[0], line, sizeof(line)) != sizeof(line)) {
            std::fprintf(stderr, "the kernel host did not start (it runs as root)\n");
            std::exit(1);
        }
        close(ready[0]);
    }
    ~Machine()
    {
        kill(Host, SIGTERM);
        waitpid(Host, nullptr, 0);
        std::filesystem::remove_all(Root);
    }
    std::string Root;
    pid_t Host = 0;
};

// A buffered request of 16 bytes in and out, the driver completing it at once.
void RequestThroughTheHost(benchmark::State& state)
{
    HANDLE device = CreateFileW(u"\\\\.\\HylHostTest", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
        OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        state.SkipWithError("no device");
        return;
    }
    UCHAR input[16] = {};
    UCHAR output[16];
    for (auto _ : state) {
        DWORD returned = 0;
        if (!DeviceIoControl(device, IOCTL_HOST_TEST_ECHO, input, sizeof(input), output, sizeof(output), &returned,
                nullptr)) {
            state.SkipWithError("the request failed");
            break;
        }
    }
    CloseHandle(device);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RequestThroughTheHost)->Name("request/through_the_host")->UseRealTime();

// Client processes at once, each with requests of its own: their requests in all per second.
void RequestsFromClients(benchmark::State& state)
{
    const int requests = 2000;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> clients;
        for (int i = 0; i < state.range(0); ++i) {
            pid_t client = fork();
            if (client == 0) {
                HANDLE device = CreateFileW(u"\\\\.\\HylHostTest", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
                UCHAR input[16] = {};
                UCHAR output[16];
                DWORD returned = 0;
                for (int n = 0; n < requests; ++n) {
                    if (!DeviceIoControl(device, IOCTL_HOST_TEST_ECHO, input, sizeof(input), output, sizeof(output),
                            &returned, nullptr)) {
                        _exit(1);
                    }
                }
                _exit(0);
            }
            clients.push_back(client);
        }
        bool failed = false;
        for (pid_t client : clients) {
            int status = 0;
            waitpid(client, &status, 0);
            failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
        }
        if (failed) {
            state.SkipWithError("a client's request failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * requests);
}
BENCHMARK(RequestsFromClients)->Name("clients/requests_through_the_host")->Arg(1)->Arg(8)->UseManualTime();

// The anchor: a request-sized message to another process and a reply-sized one back.
void BareRoundTrip(benchmark::State& state)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    pid_t echo = fork();
    if (echo == 0) {
        close(pair[0]);
        char message[HYL_KSOCK_REQUEST_FIXED];
        while (recv(pair[1], message, sizeof(message), 0) > 0) {
            send(pair[1], message, sizeof(HYL_KSOCK_REPLY), MSG_NOSIGNAL);
        }
        _exit(0);
    }
    close(pair[1]);
    char message[HYL_KSOCK_REQUEST_FIXED] = {};
    for (auto _ : state) {
        send(pair[0], message, sizeof(message), MSG_NOSIGNAL);
        recv(pair[0], message, sizeof(message), 0);
    }
    close(pair[0]);
    waitpid(echo, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("anchor");
}
BENCHMARK(BareRoundTrip)->Name("request/bare_seqpacket_round_trip")->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Machine machine;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
