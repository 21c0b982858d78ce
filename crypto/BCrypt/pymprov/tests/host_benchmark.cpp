// RSA-2048 signatures with the fixed key from client processes through PymProv.sys in a kernel
// host of a temporary machine, on the simulator's accelerator, beside `openssl speed rsa2048` run
// with as many processes. Each client imports the key once and signs on; its start is counted.
// Runs as root (the host reaches its callers' memory).
#include <windows.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_machine.h"

namespace {

const char* const Hash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const int SignsPerClient = 1000;

// Runs the programs at once, each with its output to Output (or to nothing) and its errors to
// nothing; false when one of them did not run or did not end well.
bool RunAll(const std::vector<std::vector<std::string>>& Programs, std::string* Output = nullptr)
{
    int pipeline[2];
    if (pipe(pipeline) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (Output != nullptr) {
        posix_spawn_file_actions_adddup2(&actions, pipeline[1], STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, pipeline[0]);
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
    close(pipeline[1]);
    char buffer[4096];
    for (ssize_t length; (length = read(pipeline[0], buffer, sizeof(buffer))) > 0;) {
        if (Output != nullptr) {
            Output->append(buffer, length);
        }
    }
    close(pipeline[0]);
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
}
BENCHMARK(SignThroughTheHost)->Name("rsa2048_sign/through_the_host")->Arg(1)->Arg(8)->Iterations(2)
    ->UseManualTime();

// The anchor: `openssl speed rsa2048` for a second, with -multi for more than one process; its
// machine-readable line gives signatures per second, counted against the clock on the wall as the
// clients' are (by default it divides by its processor time, which a loaded machine does not slow).
void OpensslSpeed(benchmark::State& State)
{
    std::vector<std::string> speed = {"openssl", "speed", "-mr", "-elapsed", "-seconds", "1"};
    if (State.range(0) > 1) {
        speed.insert(speed.end(), {"-multi", std::to_string(State.range(0))});
    }
    speed.push_back("rsa2048");
    double rate = 0;
    for (auto _ : State) {
        std::string output;
        size_t line = std::string::npos;
        if (RunAll({speed}, &output)) {
            line = output.rfind("+F2:");
        }
        if (line == std::string::npos
            || std::sscanf(output.c_str() + line, "+F2:%*d:%*d:%lf", &rate) != 1 || rate <= 0) {
            State.SkipWithError("openssl speed gave no rate");
            break;
        }
        State.SetIterationTime(1.0);
    }
    State.SetItemsProcessed((int64_t)(rate * State.iterations()));
    State.SetLabel("anchor");
}
BENCHMARK(OpensslSpeed)->Name("rsa2048_sign/openssl_speed")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    BenchMachine machine(HYLHOST_PATH,
        {{"HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START}, {"pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START}});
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
