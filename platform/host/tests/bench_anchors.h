// The anchors of the benchmarks that run processes: `openssl speed` counted against the clock on
// the wall, and bare round trips between two processes over a sequenced-packet socket pair, one
// pair or many at once.
#pragma once

#include <hyl/kernel_socket.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The rounds an executable runs its benchmarks in, one whole round after another, so a figure
// and its anchor take turns; the table sets a figure's median round beside its anchor's. The
// machine's placement of the processes swings a rate by a fifth from one second to the next.
const int BenchRounds = 5;

// Registers the benchmarks that Round registers, once a round.
inline void RegisterRounds(void (*Round)())
{
    for (int round = 0; round < BenchRounds; ++round) {
        Round();
    }
}

// Runs Body in Count processes at once; false when one of them failed.
template <typename Body> bool RunProcesses(int Count, Body Run)
{
    std::vector<pid_t> processes;
    for (int i = 0; i < Count; ++i) {
        pid_t process = fork();
        if (process == 0) {
            _exit(Run() ? 0 : 1);
        }
        processes.push_back(process);
    }
    bool failed = false;
    for (pid_t process : processes) {
        int status = 0;
        waitpid(process, &status, 0);
        failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    return !failed;
}

// A process that answers every request-sized message on Pair[1] with a reply-sized one; Pair[1]
// is closed here.
inline pid_t StartEcho(int Pair[2])
{
    pid_t echo = fork();
    if (echo == 0) {
        close(Pair[0]);
        char message[HYL_KSOCK_REQUEST_FIXED];
        while (recv(Pair[1], message, sizeof(message), 0) > 0) {
            send(Pair[1], message, sizeof(HYL_KSOCK_REPLY), MSG_NOSIGNAL);
        }
        _exit(0);
    }
    close(Pair[1]);
    return echo;
}

// RoundTrips bare round trips with an echo process of its own: a request-sized message there and a
// reply-sized one back; false when one failed.
inline bool BareRoundTrips(int RoundTrips)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        return false;
    }
    pid_t echo = StartEcho(pair);
    char message[HYL_KSOCK_REQUEST_FIXED] = {};
    bool sent = true;
    for (int n = 0; n < RoundTrips && sent; ++n) {
        sent = send(pair[0], message, sizeof(message), MSG_NOSIGNAL) > 0 && recv(pair[0], message, sizeof(message), 0) > 0;
    }
    close(pair[0]);
    waitpid(echo, nullptr, 0);
    return sent;
}

// `openssl speed -elapsed` of Algorithm for a second, with -multi for more than one process: the
// rate of its machine-readable line Tag ("+F2" gives RSA signatures per second), counted against
// the clock on the wall as the figures beside it are (by default it divides by its processor
// time, which a loaded machine does not slow); 0 when it gave none.
inline double OpensslSpeed(const char* Algorithm, const char* Tag, int Processes)
{
    std::string command = "openssl speed -mr -elapsed -seconds 1 ";
    if (Processes > 1) {
        command += "-multi " + std::to_string(Processes) + " ";
    }
    command += std::string(Algorithm) + " 2>/dev/null";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return 0;
    }
    char buffer[4096];
    for (size_t length; (length = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, length);
    }
    double rate = 0;
    size_t line = output.rfind(std::string(Tag) + ":");
    if (pclose(pipe) != 0 || line == std::string::npos
        || std::sscanf(output.c_str() + line + std::strlen(Tag), ":%*d:%*d:%lf", &rate) != 1) {
        return 0;
    }
    return rate;
}

// The anchor of signatures from as many processes as the benchmark's argument: OpensslSpeed's rate.
inline void OpensslSpeedAnchor(benchmark::State& State, const char* Algorithm, const char* Tag)
{
    double rate = 0;
    for (auto _ : State) {
        rate = OpensslSpeed(Algorithm, Tag, (int)State.range(0));
        if (rate <= 0) {
            State.SkipWithError("openssl speed gave no rate");
            break;
        }
        State.SetIterationTime(1.0);
    }
    State.SetItemsProcessed((int64_t)(rate * State.iterations()));
    State.SetLabel("anchor");
}
