// Signatures through the whole crypto road, RSA's beside `openssl speed` with as many processes
// in the same run, ECDSA's beside the most one request per signature allows: applications of a
// temporary machine name no provider, CNG routes them to UPymProv (registered by its installer),
// UPymProv to PymProv.sys in a kernel host on the simulator's accelerator. RSA-2048 with PKCS #1
// and ECDSA P-256, from one and from eight applications; each times its signatures alone. Runs as
// root (the host reaches its callers' memory).
#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_anchors.h"
#include "bench_machine.h"

namespace {

const int SignsPerRun = 2000;

// Applications at once, each signing SignsPerRun times with a key of Algorithm; the iteration
// lasts as long as the slowest one's signatures. One application is to reach Goal.
void SignThroughTheRoad(benchmark::State& State, const char* Algorithm, const char* Goal)
{
    std::string command = std::string(ROAD_CLIENT_PATH) + " --sign " + Algorithm + " " + std::to_string(SignsPerRun);
    for (auto _ : State) {
        std::vector<FILE*> applications;
        for (int64_t i = 0; i < State.range(0); i++) {
            applications.push_back(popen((command + " 2>/dev/null").c_str(), "r"));
        }
        double slowest = 0;
        bool signed_ = true;
        for (FILE* application : applications) {
            int signs = 0;
            double seconds = 0;
            signed_ = application != nullptr && std::fscanf(application, "signed %d in %lf", &signs, &seconds) == 2 &&
                      seconds > 0 && signed_;
            signed_ = application != nullptr && pclose(application) == 0 && signed_;
            slowest = std::max(slowest, seconds);
        }
        if (!signed_) {
            State.SkipWithError("the application's signatures failed");
            break;
        }
        State.SetIterationTime(slowest);
    }
    State.SetItemsProcessed(State.iterations() * State.range(0) * SignsPerRun);
    if (State.range(0) == 1) {
        State.SetLabel(Goal);
    }
}

const int LimitRoundTrips = 20000;

// ECDSA's anchor: a signature costs one request, so an application signs at most once per
// OpenSSL's time for a signature plus a bare round trip, both measured here with as many
// processes (`openssl speed -elapsed ecdsap256` and as many bare pairs at once).
void OneRoundTripLimit(benchmark::State& State)
{
    int processes = (int)State.range(0);
    double rate = 0;
    for (auto _ : State) {
        double sign = processes / OpensslSpeed("ecdsap256", "+F4", processes);
        auto start = std::chrono::steady_clock::now();
        bool sent = RunProcesses(processes, [] { return BareRoundTrips(LimitRoundTrips); });
        double roundTrip = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                           / LimitRoundTrips;
        if (!sent || !std::isfinite(sign)) {
            State.SkipWithError("no signature time or round trip");
            break;
        }
        rate = processes / (sign + roundTrip);
        State.SetIterationTime(1.0);
    }
    State.SetItemsProcessed((int64_t)(rate * State.iterations()));
    State.SetLabel("anchor");
}

// Each figure beside its anchor with as many applications: RSA's beside `openssl speed -elapsed
// rsa2048` with as many processes.
void RegisterRound()
{
    for (int applications : {1, 8}) {
        benchmark::RegisterBenchmark("rsa2048_sign/through_the_road", SignThroughTheRoad, "RSA", "goal 0.8")
            ->Arg(applications)->Iterations(3)->UseManualTime();
        benchmark::RegisterBenchmark("rsa2048_sign/openssl_speed", OpensslSpeedAnchor, "rsa2048", "+F2")
            ->Arg(applications)->Iterations(1)->UseManualTime();
    }
    for (int applications : {1, 8}) {
        benchmark::RegisterBenchmark("ecdsap256_sign/through_the_road", SignThroughTheRoad, "ECDSA_P256", "goal 0.7")
            ->Arg(applications)->Iterations(3)->UseManualTime();
        benchmark::RegisterBenchmark("ecdsap256_sign/one_round_trip_limit", OneRoundTripLimit)->Arg(applications)
            ->Iterations(1)->UseManualTime();
    }
}

// The application's images in the machine's system folder and UPymProv registered at the top.
void InstallProvider()
{
    std::string system32 = std::string(std::getenv("HYL_ROOT")) + "/system32/";
    for (const char* image : {UPYMPROV_IMAGE_PATH, PRIMITIVES_IMAGE_PATH}) {
        for (const std::string& file : {std::string(image), std::string(image) + ".elf"}) {
            if (std::filesystem::exists(file)) {
                std::filesystem::copy_file(file, system32 + std::filesystem::path(file).filename().string());
            }
        }
    }
    if (std::system((std::string(INSTALLER_PATH) + " -register -all:top >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "the provider could not be registered\n");
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RegisterRounds(RegisterRound);
    BenchMachine machine(HYLHOST_PATH,
        {{"HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START}, {"pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START}});
    InstallProvider();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
