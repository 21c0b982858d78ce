// RSA-2048 signatures with the fixed key from client processes through PymProv.sys in a kernel
// host of a temporary machine, on the simulator's accelerator, beside `openssl speed rsa2048` run
// with as many processes. Each client imports the key once and signs on; its start is counted.
// Runs as root (the host reaches its callers' memory).
#include <windows.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_anchors.h"
#include "bench_machine.h"

namespace {

const char* const Hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const int SignsPerClient = 1000;

// Runs the programs at once, their output and errors to nothing; false when one of them did not
// run or did not end well.
bool RunAll(const std::vector<std::vector<std::string>>& Programs)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<pid_t> started;
    bool ran = true;
    for (const auto& program : Programs) {
        std::vector<char*> argv;
        for (const std::string& argument : program) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            ran = false;
            break;
        }
        started.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
    for (pid_t pid : started) {
        int status = 0;
        ran = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ran;
    }
    return ran;
}

void SignThroughTheHost(benchmark::State& State)
{
    std::vector<std::vector<std::string>> clients(State.range(0),
        {PYMPROV_CLIENT_PATH, "import-sign-times", Hash, std::to_string(SignsPerClient)});
    for (auto _ : State) {
        auto start = std::chrono::steady_clock::now();
        if (!RunAll(clients)) {
            State.SkipWithError("a client's signatures failed");
            break;
        }
        State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    State.SetItemsProcessed(State.iterations() * State.range(0) * SignsPerClient);
    State.SetLabel(State.range(0) == 1 ? "goal 0.85" : "goal 0.8");
}

// Each figure beside its anchor, `openssl speed -elapsed rsa2048` with as many processes.
void RegisterRound()
{
    for (int clients : {1, 8}) {
        benchmark::RegisterBenchmark("rsa2048_sign/through_the_host", SignThroughTheHost)->Arg(clients)->Iterations(2)
            ->UseManualTime();
        benchmark::RegisterBenchmark("rsa2048_sign/openssl_speed", OpensslSpeedAnchor, "rsa2048", "+F2")
            ->Arg(clients)->Iterations(1)->UseManualTime();
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RegisterRounds(RegisterRound);
    BenchMachine machine(HYLHOST_PATH,
        {{"HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START}, {"pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START}});
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
