// Signatures through the whole crypto road, beside `openssl speed` with as many processes in
// the same run: applications of a temporary machine name no provider, CNG routes them to
// UPymProv (registered by its installer), UPymProv to PymProv.sys in a kernel host on the
// simulator's accelerator. RSA-2048 with PKCS #1 and ECDSA P-256, from one and from eight
// applications; each times its signatures alone. Runs as root (the host reaches its callers'
// memory).
#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_machine.h"

namespace {

const int SignsPerRun = 2000;

// What a command writes to its standard output (its errors go nowhere); empty when it failed.
std::string Output(const std::string& Command)
{
    std::string output;
    FILE* pipe = popen((Command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char buffer[4096];
    for (size_t length; (length = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        output.append(buffer, length);
    }
    return pclose(pipe) == 0 ? output : std::string();
}

// Applications at once, each signing SignsPerRun times with a key of Algorithm; the iteration
// lasts as long as the slowest one's signatures.
void SignThroughTheRoad(benchmark::State& State, const char* Algorithm)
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
}
BENCHMARK_CAPTURE(SignThroughTheRoad, rsa2048, "RSA")->Name("rsa2048_sign/through_the_road")->Arg(1)->Arg(8)
    ->Iterations(3)->UseManualTime();
BENCHMARK_CAPTURE(SignThroughTheRoad, ecdsap256, "ECDSA_P256")->Name("ecdsap256_sign/through_the_road")->Arg(1)
    ->Arg(8)->Iterations(3)->UseManualTime();

// The anchor: `openssl speed` for a second, with -multi for more than one process; its
// machine-readable line Tag gives signatures per second.
void OpensslSpeed(benchmark::State& State, const char* Algorithm, const char* Tag)
{
    std::string speed = "openssl speed -mr -seconds 1 ";
    if (State.range(0) > 1) {
        speed += "-multi " + std::to_string(State.range(0)) + " ";
    }
    double rate = 0;
    for (auto _ : State) {
        std::string output = Output(speed + Algorithm);
        size_t line = output.rfind(Tag);
        if (line == std::string::npos ||
            std::sscanf(output.c_str() + line + std::strlen(Tag), ":%*d:%*d:%lf", &rate) != 1 || rate <= 0) {
            State.SkipWithError("openssl speed gave no rate");
            break;
        }
        State.SetIterationTime(1.0);
    }
    State.SetItemsProcessed((int64_t)(rate * State.iterations()));
    State.SetLabel("anchor");
}
BENCHMARK_CAPTURE(OpensslSpeed, rsa2048, "rsa2048", "+F2")->Name("rsa2048_sign/openssl_speed")->Arg(1)->Arg(8)
    ->Iterations(1)->UseManualTime();
BENCHMARK_CAPTURE(OpensslSpeed, ecdsap256, "ecdsap256", "+F4")->Name("ecdsap256_sign/openssl_speed")->Arg(1)
    ->Arg(8)->Iterations(1)->UseManualTime();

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
    BenchMachine machine(HYLHOST_PATH,
        {{"HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START}, {"pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START}});
    InstallProvider();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
