// Requests from this process to a driver in a kernel host of a temporary machine, beside a bare
// round trip of a message of the same size between two processes over a sequenced-packet socket
// pair. Runs as root (the host reaches its callers' memory).
#include <windows.h>

#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_anchors.h"
#include "bench_machine.h"
#include "host_test_driver.h"

namespace {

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
    state.SetLabel("goal 0.85");
}

const int RequestsPerProcess = 2000;

// Processes at once, each with RequestsPerProcess round trips of its own made by Body: their
// round trips in all per second.
template <typename Body> void RoundTripsOfProcesses(benchmark::State& state, Body Run)
{
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!RunProcesses(state.range(0), Run)) {
            state.SkipWithError("a process's round trips failed");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0) * RequestsPerProcess);
}

// Client processes at once, each with requests of its own; eight of them are to run beside as
// many bare pairs.
void RequestsFromClients(benchmark::State& state)
{
    RoundTripsOfProcesses(state, [] {
        HANDLE device = CreateFileW(u"\\\\.\\HylHostTest", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
            OPEN_EXISTING, 0, nullptr);
        UCHAR input[16] = {};
        UCHAR output[16];
        DWORD returned = 0;
        for (int n = 0; n < RequestsPerProcess; ++n) {
            if (!DeviceIoControl(device, IOCTL_HOST_TEST_ECHO, input, sizeof(input), output, sizeof(output),
                    &returned, nullptr)) {
                return false;
            }
        }
        return true;
    });
    state.SetLabel(state.range(0) == 1 ? "goal 0.85" : "goal 0.8");
}

// The clients' anchor: as many pairs of processes at once, each making bare round trips as the anchor
// below does, so the table shows how far the machine itself lets pairs run side by side.
void BareRoundTripsOfPairs(benchmark::State& state)
{
    RoundTripsOfProcesses(state, [] { return BareRoundTrips(RequestsPerProcess); });
    state.SetLabel("anchor");
}

// The anchor: a request-sized message to another process and a reply-sized one back.
void BareRoundTrip(benchmark::State& state)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    pid_t echo = StartEcho(pair);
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

// Each figure beside its anchor, one and eight clients apart.
void RegisterRound()
{
    benchmark::RegisterBenchmark("request/through_the_host", RequestThroughTheHost)->UseRealTime();
    benchmark::RegisterBenchmark("request/bare_seqpacket_round_trip", BareRoundTrip)->UseRealTime();
    for (int clients : {1, 8}) {
        benchmark::RegisterBenchmark("clients/requests_through_the_host", RequestsFromClients)->Arg(clients)
            ->UseManualTime();
        benchmark::RegisterBenchmark("clients/bare_seqpacket_round_trips", BareRoundTripsOfPairs)->Arg(clients)
            ->UseManualTime();
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RegisterRounds(RegisterRound);
    BenchMachine machine(HYLHOST_PATH, {{"HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START}});
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
