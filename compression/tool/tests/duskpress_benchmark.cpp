// Duskpress as a process over a 4 MiB corpus (text and ELF files that installed packages put on
// the machine, and generated data), beside the standard tools on the same file in the same run:
// ogzip at level 1 beside `gzip -1`, software LZ4 beside `lz4 -1` (each a whole process, its
// start counted, the compressed size as a counter; "_calls" figures are Duskpress's own timing
// of the library calls, without its start and file I/O), threaded runs beside one thread (Duskpress's
// own timing of the library calls), and the hardware provider on the simulated accelerator beside
// the simulator's engine (libdeflate level 1, chunk by chunk). The hardware figure starts a kernel
// host, so it runs as root, last.
#include "bench_machine.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const size_t CorpusLength = 4 << 20;

std::string ReadFile(const std::string& Path)
{
    std::ifstream file(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string Quote(const std::string& Text) { return "'" + Text + "'"; }

// A machine folder with ulx-l.dll, and the corpus in it; removed at the end of the run.
struct Corpus {
    Corpus()
    {
        std::string pattern = (fs::temp_directory_path() / "hyl-duskpress-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::exit(1);
        }
        Root = pattern;
        InstallUlxl(Root);
        std::string data;
        for (const char* file : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                 "/usr/bin/env", "/usr/bin/ls", "/usr/bin/cp"}) {
            data += ReadFile(file);
        }
        std::mt19937 random(5);
        const char* words[] = {"block ", "stream ", "member ", "deflate ", "frame ", "header\n", "chunk ", "thread "};
        while (data.size() < CorpusLength) {
            data += random() % 16 == 0 ? std::string(1, (char)random()) : words[random() % 8];
        }
        data.resize(CorpusLength);
        Path = Root + "/corpus";
        std::ofstream(Path, std::ios::binary).write(data.data(), (std::streamsize)data.size());
    }
    ~Corpus() { fs::remove_all(Root); }
    static void InstallUlxl(const std::string& Machine)
    {
        fs::create_directories(Machine + "/system32");
        for (const char* file : {"ulx-l.dll", "ulx-l.dll.elf"}) {
            fs::copy_file(std::string(ULXL_IMAGE_FOLDER) + "/" + file, Machine + "/system32/" + file,
                fs::copy_options::overwrite_existing);
        }
        std::string list = "cd " + Quote(Machine) + " && sha256sum system32/ulx-l.dll system32/ulx-l.dll.elf > signed.sha256";
        if (std::system(list.c_str()) != 0) {
            std::exit(1);
        }
    }
    std::string Root;
    std::string Path;
};

const Corpus& TheCorpus()
{
    static Corpus corpus;
    return corpus;
}

struct Ran {
    bool ok;
    double seconds;
    std::string output;
};

Ran RunCommand(const std::string& Command)
{
    auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen(Command.c_str(), "r");
    std::string output;
    char buffer[4096];
    size_t n;
    while (pipe != nullptr && (n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, n);
    }
    int status = pipe != nullptr ? pclose(pipe) : -1;
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {status == 0, seconds, output};
}

std::string Duskpress(const std::string& Machine, const std::string& Options, const std::string& Output)
{
    return "HYL_ROOT=" + Quote(Machine) + " " + Quote(DUSKPRESS_PATH) + " " + Options + " -i "
        + Quote(TheCorpus().Path) + " -o " + Quote(Output);
}

double FileSize(const std::string& Path)
{
    struct stat status;
    return stat(Path.c_str(), &status) == 0 ? (double)status.st_size : 0;
}

// A whole process per iteration; the compressed size beside it.
void Process(benchmark::State& State, const std::string& Command, const std::string& Output, bool Anchor)
{
    for (auto _ : State) {
        Ran ran = RunCommand(Command);
        if (!ran.ok) {
            State.SkipWithError("the process failed");
            break;
        }
        State.SetIterationTime(ran.seconds);
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)CorpusLength);
    State.counters["compressed"] = FileSize(Output);
    if (Anchor) {
        State.SetLabel("anchor");
    }
}

void Tool(benchmark::State& State, const char* Name)
{
    std::string output = TheCorpus().Root + "/" + Name + ".out";
    Process(State, std::string(Name) + " -1 -c " + Quote(TheCorpus().Path) + " > " + Quote(output), output, true);
}

void DuskpressProcess(benchmark::State& State, const char* Options)
{
    std::string output = TheCorpus().Root + "/duskpress.out";
    Process(State, Duskpress(TheCorpus().Root, Options, output), output, false);
}

// Duskpress's own total time of a run: the second field of its CSV summary, in milliseconds.
double ReportedSeconds(const std::string& Output);

// Duskpress's own timing of its library calls (its CSV summary), the process start left out.
void DuskpressReported(benchmark::State& State, const char* Options)
{
    std::string output = TheCorpus().Root + "/duskpress.out";
    for (auto _ : State) {
        Ran ran = RunCommand(Duskpress(TheCorpus().Root, std::string(Options) + " -x 1", output));
        double seconds = ReportedSeconds(ran.output);
        if (!ran.ok || seconds <= 0) {
            State.SkipWithError("the run failed");
            break;
        }
        State.SetIterationTime(seconds);
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)CorpusLength);
    State.counters["compressed"] = FileSize(output);
}

double ReportedSeconds(const std::string& Output)
{
    size_t header = Output.find("Avg Block time w/ overhead");
    size_t line = header == std::string::npos ? header : Output.find('\n', header);
    if (line == std::string::npos) {
        return -1;
    }
    size_t comma = Output.find(", ", line + 1);
    return comma == std::string::npos ? -1 : std::stod(Output.substr(comma + 2)) / 1000;
}

// Every thread compresses its own copy of the corpus: N x the corpus per run.
void Threads(benchmark::State& State, const std::string& Machine, const std::string& Provider)
{
    int threads = (int)State.range(0);
    std::string options = "-p " + Provider + " -x 1 -k 64 -c 64 -t " + std::to_string(threads) + " -Q";
    for (auto _ : State) {
        Ran ran = RunCommand(Duskpress(Machine, options, Machine + "/threads.out"));
        double seconds = ReportedSeconds(ran.output);
        if (!ran.ok || seconds <= 0) {
            State.SkipWithError("the run failed");
            break;
        }
        State.SetIterationTime(seconds);
    }
    State.SetBytesProcessed((int64_t)State.iterations() * threads * (int64_t)CorpusLength);
    if (threads == 1) {
        State.SetLabel("anchor");
    }
}

void SoftwareThreads(benchmark::State& State) { Threads(State, TheCorpus().Root, "ogzip"); }

// A machine with the simulated accelerator and CfHyl.sys in a kernel host, for the rest of the run.
const std::string& HardwareMachine()
{
    static BenchMachine machine(HYLHOST_PATH,
        {{"HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START}, {"cfHyl", CFHYL_IMAGE_PATH, SERVICE_AUTO_START}});
    static std::string root = [] {
        std::string folder = std::getenv("HYL_ROOT");
        Corpus::InstallUlxl(folder);
        return folder;
    }();
    return root;
}

void HardwareOneThread(benchmark::State& State)
{
    const std::string& machine = HardwareMachine();
    for (auto _ : State) {
        Ran ran = RunCommand(Duskpress(machine, "-p hyl -x 1 -k 4096 -c 64", machine + "/hw.out"));
        double seconds = ReportedSeconds(ran.output);
        if (!ran.ok || seconds <= 0 || ran.output.find("completed only using hardware") == std::string::npos) {
            State.SkipWithError("the run failed or went to software");
            break;
        }
        State.SetIterationTime(seconds);
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)CorpusLength);
}

// The simulator's compression engine on the same data: libdeflate at level 1, 64 KiB at a time.
void SimulatorEngine(benchmark::State& State)
{
    std::string data = ReadFile(TheCorpus().Path);
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    std::vector<char> out(65536 * 2);
    for (auto _ : State) {
        for (size_t at = 0; at < data.size(); at += 65536) {
            benchmark::DoNotOptimize(libdeflate_deflate_compress(compressor, data.data() + at,
                std::min<size_t>(65536, data.size() - at), out.data(), out.size()));
        }
    }
    libdeflate_free_compressor(compressor);
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)CorpusLength);
    State.SetLabel("anchor");
}

int ThreadLimit() { return (int)std::max(1u, std::min(8u, std::thread::hardware_concurrency())); }

void ThreadCounts(benchmark::internal::Benchmark* Benchmark)
{
    for (int threads = 1; threads <= ThreadLimit(); threads *= 2) {
        Benchmark->Arg(threads);
    }
}

BENCHMARK_CAPTURE(Tool, gzip, "gzip")->Name("deflate_l1_4m/gzip_1")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(DuskpressProcess, ogzip, "-p ogzip -l 1")->Name("deflate_l1_4m/duskpress_ogzip")
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(DuskpressProcess, ogzip256, "-p ogzip -l 1 -c 256")->Name("deflate_l1_4m/duskpress_ogzip_c256")
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(DuskpressReported, ogzip, "-p ogzip -l 1")->Name("deflate_l1_4m/duskpress_ogzip_calls")
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(Tool, lz4, "lz4")->Name("lz4_4m/lz4_1")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(DuskpressProcess, lz4, "-p hyllz4 -SW")->Name("lz4_4m/duskpress_hyllz4_sw")
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(DuskpressReported, lz4, "-p hyllz4 -SW")->Name("lz4_4m/duskpress_hyllz4_sw_calls")
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(SoftwareThreads)->Name("ogzip_threads_4m")->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(SimulatorEngine)->Name("hyl_4m/simulator_engine")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(HardwareOneThread)->Name("hyl_4m/duskpress_hyl")->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
