// Duskpress as a process over a 64 MiB corpus (C headers and ELF images that installed packages
// put on the machine, then generated text), beside the standard tools on the same file in the
// same run, each a whole process writing its output file, its start counted: ogzip at level 1
// beside `gzip -1` (at the default 64 KiB chunk and at 256 KiB, where its output is smaller),
// software LZ4 beside `lz4 -1`. The corpus is large enough that a process start (a few
// milliseconds) is not what is measured; "start_4k" sets the starts themselves side by side on
// a 4 KiB file. "_calls" figures are Duskpress's own timing of the library calls, without its
// start and file I/O, set beside the libraries' own calls in this process over the same 64 KiB
// chunks into one destination as large as Duskpress's (liblz4's LZ4_compress_default, libdeflate
// at level 1). Figures with a goal say so in their label ("goal 0.8": at least 0.8 times the
// anchor's rate). Threaded runs (Duskpress's own timing) are set beside one thread, each run
// pinned to the N processors idlest just before it of those the benchmark may use (a benchmark
// pinned to two processors keeps every run there), one thread on each. The hardware providers on
// the simulated accelerator through a kernel host, deflate (hyl) and LZ4 (hyllz4), are each set
// beside the simulator's own engine on the same chunks (libdeflate level 1, LZ4_compress_default):
// what the driver, the host and the copies of the caller's memory cost on top of the engine. The
// host runs as root; these run last.
// Counters: the compressed size, the processor time the processes got per second of their lives
// ("cores"), and the idle share of the processors they could use, looked at just before the
// figure ("idle": on a loaded machine the figures are not the tools' alone).
#include "bench_machine.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <lz4.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

const size_t CorpusLength = 64 << 20;
const size_t StartLength = 4 << 10;
// The threaded runs compress 16 MiB of the corpus, one copy per thread.
const size_t ThreadLength = 16 << 20;

std::string ReadFile(const std::string& Path)
{
    std::ifstream file(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Regular files under Folder whose names hold Part, in name order, until Data holds Limit bytes.
void AppendFiles(std::string* Data, const std::string& Folder, const std::string& Part, size_t Limit)
{
    std::vector<std::string> files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(Folder, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file(error) && !it->is_symlink(error)
            && it->path().filename().string().find(Part) != std::string::npos) {
            files.push_back(it->path().string());
        }
    }
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        if (Data->size() >= Limit) {
            break;
        }
        *Data += ReadFile(file);
    }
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
        for (const char* file : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0"}) {
            data += ReadFile(file);
        }
        AppendFiles(&data, "/usr/include", ".h", CorpusLength * 3 / 8);
        AppendFiles(&data, "/usr/lib/x86_64-linux-gnu", ".so", CorpusLength * 6 / 8);
        std::mt19937 random(5);
        const char* words[] = {"block ", "stream ", "member ", "deflate ", "frame ", "header\n", "chunk ", "thread "};
        while (data.size() < CorpusLength) {
            data += random() % 16 == 0 ? std::string(1, (char)random()) : words[random() % 8];
        }
        data.resize(CorpusLength);
        Path = Root + "/corpus";
        std::ofstream(Path, std::ios::binary).write(data.data(), (std::streamsize)data.size());
        StartPath = Root + "/start";
        std::ofstream(StartPath, std::ios::binary).write(data.data(), (std::streamsize)StartLength);
        ThreadPath = Root + "/threads";
        std::ofstream threads(ThreadPath, std::ios::binary);
        for (size_t at = 0; at < CorpusLength; at += CorpusLength / 4) {
            threads.write(data.data() + at, (std::streamsize)ThreadLength / 4);
        }
    }
    ~Corpus() { fs::remove_all(Root); }
    static void InstallUlxl(const std::string& Machine)
    {
        fs::create_directories(Machine + "/system32");
        for (const char* file : {"ulx-l.dll", "ulx-l.dll.elf"}) {
            fs::copy_file(std::string(ULXL_IMAGE_FOLDER) + "/" + file, Machine + "/system32/" + file,
                fs::copy_options::overwrite_existing);
        }
        std::string list
            = "cd " + Quote(Machine) + " && sha256sum system32/ulx-l.dll system32/ulx-l.dll.elf > signed.sha256";
        if (std::system(list.c_str()) != 0) {
            std::exit(1);
        }
    }
    std::string Root;
    std::string Path;      // the corpus
    std::string StartPath; // its first 4 KiB
    std::string ThreadPath; // 4 MiB from each quarter of it
};

const Corpus& TheCorpus()
{
    static Corpus corpus;
    return corpus;
}

struct Ran {
    bool ok;
    double seconds;
    double processorSeconds; // user and system time of the command's processes
    std::string output;
};

double ChildProcessorSeconds()
{
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return (double)(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + (double)(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Ran RunCommand(const std::string& Command)
{
    double processor = ChildProcessorSeconds();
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
    return {status == 0, seconds, ChildProcessorSeconds() - processor, output};
}

// What a figure compresses: the corpus, or its first 4 KiB for the process starts.
struct Input {
    std::string Path;
    size_t Length;
};

Input Whole() { return {TheCorpus().Path, CorpusLength}; }
Input Start() { return {TheCorpus().StartPath, StartLength}; }

// Launcher is a command that runs Duskpress (taskset), or empty.
std::string Duskpress(const std::string& Machine, const std::string& Options, const std::string& In,
    const std::string& Output, const std::string& Launcher = "")
{
    return "HYL_ROOT=" + Quote(Machine) + " " + Launcher + Quote(DUSKPRESS_PATH) + " " + Options + " -i " + Quote(In)
        + " -o " + Quote(Output);
}

double FileSize(const std::string& Path)
{
    struct stat status;
    return stat(Path.c_str(), &status) == 0 ? (double)status.st_size : 0;
}

// The processors this process may run on: a run pinned to some keeps its figures on them.
std::vector<int> AllowedProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> allowed;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++) {
            if (CPU_ISSET(cpu, &set)) {
                allowed.push_back(cpu);
            }
        }
    }
    return allowed;
}

// The N processors of those allowed that were idlest over a short look at /proc/stat, and their
// idle share.
std::vector<int> IdlestProcessors(size_t Count, double* Idle)
{
    auto sample = [] {
        std::vector<std::pair<double, double>> times; // idle, total
        std::ifstream stat("/proc/stat");
        std::string line;
        while (std::getline(stat, line)) {
            if (line.compare(0, 3, "cpu") != 0 || line.size() < 4 || !std::isdigit((unsigned char)line[3])) {
                continue;
            }
            std::istringstream fields(line.substr(line.find(' ')));
            double value, idle = 0, total = 0;
            for (int field = 0; fields >> value; field++) {
                total += value;
                idle += field == 3 || field == 4 ? value : 0;
            }
            times.push_back({idle, total});
        }
        return times;
    };
    auto before = sample();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto after = sample();
    std::vector<std::pair<double, int>> idle;
    std::vector<int> allowed = AllowedProcessors();
    for (size_t cpu = 0; cpu < before.size() && cpu < after.size(); cpu++) {
        if (std::find(allowed.begin(), allowed.end(), (int)cpu) == allowed.end()) {
            continue;
        }
        double total = after[cpu].second - before[cpu].second;
        idle.push_back({total > 0 ? (after[cpu].first - before[cpu].first) / total : 0, (int)cpu});
    }
    std::sort(idle.begin(), idle.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::vector<int> chosen;
    *Idle = 0;
    for (size_t i = 0; i < Count && i < idle.size(); i++) {
        chosen.push_back(idle[i].second);
        *Idle += idle[i].first / (double)Count;
    }
    return chosen;
}

// The idle share of the processors allowed just before a figure.
double MachineIdle()
{
    double idle;
    IdlestProcessors(AllowedProcessors().size(), &idle);
    return idle;
}

// Bytes, the processor time the processes got per second of their lives, and the idle share of
// the processors they could use, looked at before.
void Account(benchmark::State& State, size_t Length, double Seconds, double ProcessorSeconds, double Idle)
{
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)Length);
    State.counters["cores"] = Seconds > 0 ? ProcessorSeconds / Seconds : 0;
    State.counters["idle"] = Idle;
}

// A whole process per iteration; the compressed size beside it.
void Process(benchmark::State& State, const std::string& Command, const Input& In, const std::string& Output,
    bool Anchor)
{
    double idle = MachineIdle();
    double seconds = 0, processor = 0;
    for (auto _ : State) {
        Ran ran = RunCommand(Command);
        if (!ran.ok) {
            State.SkipWithError("the process failed");
            break;
        }
        State.SetIterationTime(ran.seconds);
        seconds += ran.seconds, processor += ran.processorSeconds;
    }
    Account(State, In.Length, seconds, processor, idle);
    State.counters["compressed"] = FileSize(Output);
    if (Anchor) {
        State.SetLabel("anchor");
    }
}

void Tool(benchmark::State& State, const char* Name, Input (*Of)())
{
    Input in = Of();
    std::string output = TheCorpus().Root + "/" + Name + ".out";
    Process(State, std::string(Name) + " -1 -c " + Quote(in.Path) + " > " + Quote(output), in, output, true);
}

void DuskpressProcess(benchmark::State& State, const char* Options, Input (*Of)(), const char* Goal = nullptr)
{
    Input in = Of();
    std::string output = TheCorpus().Root + "/duskpress.out";
    Process(State, Duskpress(TheCorpus().Root, Options, in.Path, output), in, output, false);
    if (Goal != nullptr) {
        State.SetLabel(Goal);
    }
}

// Duskpress's own total time of a run: the second field of its CSV summary, in milliseconds.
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

// The time of the library call of Duskpress's one iteration on the whole input: the first field
// of its CSV line, the line before the summary's header, in milliseconds.
double CallSeconds(const std::string& Output)
{
    size_t header = Output.find("Avg Block time w/ overhead");
    size_t end = header == std::string::npos || header == 0 ? std::string::npos : Output.rfind('\n', header - 1);
    size_t line = end == std::string::npos ? end : Output.rfind('\n', end - 1);
    if (line == std::string::npos) {
        return -1;
    }
    return std::stod(Output.substr(line + 1)) / 1000;
}

// Runs Command per iteration, timed by Duskpress's own CSV output (Seconds of it).
void Reported(benchmark::State& State, const std::string& Command, size_t Length, double Idle,
    const char* Expected = "", double (*Seconds)(const std::string&) = ReportedSeconds)
{
    double seconds = 0, processor = 0;
    for (auto _ : State) {
        Ran ran = RunCommand(Command);
        double reported = Seconds(ran.output);
        if (!ran.ok || reported <= 0 || ran.output.find(Expected) == std::string::npos) {
            State.SkipWithError("the run failed");
            break;
        }
        State.SetIterationTime(reported);
        seconds += ran.seconds, processor += ran.processorSeconds;
    }
    Account(State, Length, seconds, processor, Idle);
}

// Duskpress's own timing of its library calls, the process start and file I/O left out.
void DuskpressReported(benchmark::State& State, const char* Options)
{
    std::string output = TheCorpus().Root + "/duskpress.out";
    Reported(State, Duskpress(TheCorpus().Root, std::string(Options) + " -x 1", TheCorpus().Path, output),
        CorpusLength, MachineIdle());
    State.counters["compressed"] = FileSize(output);
}

// The time of Duskpress's one library call on the whole corpus, beside the library's own calls.
void DuskpressCall(benchmark::State& State, const char* Options)
{
    std::string output = TheCorpus().Root + "/duskpress.out";
    Reported(State, Duskpress(TheCorpus().Root, std::string(Options) + " -x 1", TheCorpus().Path, output),
        CorpusLength, MachineIdle(), "", CallSeconds);
    State.counters["compressed"] = FileSize(output);
    State.SetLabel("goal 0.9");
}

// A block of the process heap, where Duskpress's input and destination live: the same pages
// (large ones for blocks this big) under the library's calls as under Duskpress's.
struct HeapBlock {
    explicit HeapBlock(size_t Length) : Base((char*)HeapAlloc(GetProcessHeap(), 0, Length)), Length(Length) {}
    ~HeapBlock() { HeapFree(GetProcessHeap(), 0, Base); }
    char* Base;
    size_t Length;
};

// A library's own calls over the corpus, 64 KiB at a time, each output behind the one before in a
// destination as large as Duskpress's, its pages present before the timing.
template <typename Chunk>
void LibraryCalls(benchmark::State& State, Chunk CompressChunk)
{
    std::string file = ReadFile(TheCorpus().Path);
    HeapBlock data(file.size());
    std::copy(file.begin(), file.end(), data.Base);
    HeapBlock out((size_t)((double)data.Length * 1.3) / 32768 * 32780 + 32780);
    for (size_t at = 0; at < out.Length; at += 4096) {
        out.Base[at] = 0;
    }
    size_t produced = 0;
    for (auto _ : State) {
        produced = 0;
        for (size_t at = 0; at < data.Length; at += 65536) {
            size_t length = std::min<size_t>(65536, data.Length - at);
            produced += CompressChunk(data.Base + at, length, out.Base + produced, out.Length - produced);
        }
        benchmark::DoNotOptimize(out.Base);
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)data.Length);
    State.counters["compressed"] = (double)produced;
    State.SetLabel("anchor");
}

void Liblz4Calls(benchmark::State& State)
{
    LibraryCalls(State, [](const char* In, size_t Length, char* Out, size_t Room) {
        return (size_t)LZ4_compress_default(In, Out, (int)Length, (int)std::min<size_t>(Room, INT32_MAX));
    });
}

void LibdeflateCalls(benchmark::State& State)
{
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    LibraryCalls(State, [compressor](const char* In, size_t Length, char* Out, size_t Room) {
        return libdeflate_deflate_compress(compressor, In, Length, Out, Room);
    });
    libdeflate_free_compressor(compressor);
}

// Every thread compresses its own copy of the input: N x 16 MiB per run, the process and each
// of its N threads held to its own one of N processors.
void Threads(benchmark::State& State, const std::string& Machine, const std::string& Provider)
{
    int threads = (int)State.range(0);
    double idle;
    std::vector<int> processors = IdlestProcessors((size_t)threads, &idle);
    std::string list;
    UINT64 mask = 0;
    for (int cpu : processors) {
        list += (list.empty() ? "" : ",") + std::to_string(cpu);
        mask |= (UINT64)1 << cpu;
    }
    char hex[17];
    std::snprintf(hex, sizeof(hex), "%llX", (unsigned long long)mask);
    std::string options = "-p " + Provider + " -x 1 -k 64 -c 64 -t " + std::to_string(threads) + " -Q -a " + hex;
    std::string pinned = "taskset -c " + list + " ";
    Reported(State, Duskpress(Machine, options, TheCorpus().ThreadPath, Machine + "/threads.out", pinned),
        (size_t)threads * ThreadLength, idle);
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

// One thread of a hardware provider over the whole corpus, 4 MiB a call in 64 KiB chunks.
void Hardware(benchmark::State& State, const char* Provider)
{
    const std::string& machine = HardwareMachine();
    Reported(State,
        Duskpress(machine, std::string("-p ") + Provider + " -x 1 -k 4096 -c 64", TheCorpus().Path, machine + "/hw.out"),
        CorpusLength, MachineIdle(), "completed only using hardware");
    State.counters["compressed"] = FileSize(machine + "/hw.out0"); // a threaded run's file: its thread's number added
    State.SetLabel("goal 0.5");
}

// The simulator's compression engine on the same data, 64 KiB at a time, as the chunks reach it.
template <typename Chunk>
void Engine(benchmark::State& State, Chunk CompressChunk)
{
    std::string data = ReadFile(TheCorpus().Path);
    std::vector<char> out(65536 * 2);
    for (auto _ : State) {
        for (size_t at = 0; at < data.size(); at += 65536) {
            benchmark::DoNotOptimize(
                CompressChunk(data.data() + at, std::min<size_t>(65536, data.size() - at), out.data(), out.size()));
        }
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)CorpusLength);
    State.SetLabel("anchor");
}

void DeflateEngine(benchmark::State& State)
{
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    Engine(State, [compressor](const char* In, size_t Length, char* Out, size_t Room) {
        return libdeflate_deflate_compress(compressor, In, Length, Out, Room);
    });
    libdeflate_free_compressor(compressor);
}

void Lz4Engine(benchmark::State& State)
{
    Engine(State, [](const char* In, size_t Length, char* Out, size_t Room) {
        return LZ4_compress_default(In, Out, (int)Length, (int)Room);
    });
}

int ThreadLimit() { return (int)std::max<size_t>(1, std::min<size_t>(8, AllowedProcessors().size())); }

void ThreadCounts(benchmark::internal::Benchmark* Benchmark)
{
    for (int threads = 1; threads <= ThreadLimit(); threads *= 2) {
        Benchmark->Arg(threads);
    }
}

// Each figure over the whole corpus is the mean of three runs of about a second or less.
#define WHOLE(figure) figure->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3)
#define CALLS(figure) figure->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)

WHOLE(BENCHMARK_CAPTURE(Tool, gzip, "gzip", Whole)->Name("deflate_l1_64m/gzip_1"));
WHOLE(BENCHMARK_CAPTURE(DuskpressProcess, ogzip, "-p ogzip -l 1", Whole, "goal 0.8")
        ->Name("deflate_l1_64m/duskpress_ogzip"));
WHOLE(BENCHMARK_CAPTURE(DuskpressProcess, ogzip256, "-p ogzip -l 1 -c 256", Whole)
        ->Name("deflate_l1_64m/duskpress_ogzip_c256"));
WHOLE(BENCHMARK_CAPTURE(DuskpressReported, ogzip, "-p ogzip -l 1")->Name("deflate_l1_64m/duskpress_ogzip_calls"));
WHOLE(BENCHMARK_CAPTURE(DuskpressReported, ogzip256, "-p ogzip -l 1 -c 256")
        ->Name("deflate_l1_64m/duskpress_ogzip_c256_calls"));
CALLS(BENCHMARK(LibdeflateCalls)->Name("deflate_l1_calls_64m/libdeflate_1"));
WHOLE(BENCHMARK_CAPTURE(DuskpressCall, ogzip, "-p ogzip -l 1")->Name("deflate_l1_calls_64m/duskpress_ogzip"));
WHOLE(BENCHMARK_CAPTURE(Tool, lz4, "lz4", Whole)->Name("lz4_64m/lz4_1"));
WHOLE(BENCHMARK_CAPTURE(DuskpressProcess, lz4, "-p hyllz4 -SW", Whole, "goal 0.8")
        ->Name("lz4_64m/duskpress_hyllz4_sw"));
WHOLE(BENCHMARK_CAPTURE(DuskpressReported, lz4, "-p hyllz4 -SW")->Name("lz4_64m/duskpress_hyllz4_sw_calls"));
CALLS(BENCHMARK(Liblz4Calls)->Name("lz4_calls_64m/liblz4_default"));
WHOLE(BENCHMARK_CAPTURE(DuskpressCall, lz4, "-p hyllz4 -SW")->Name("lz4_calls_64m/duskpress_hyllz4_sw"));
BENCHMARK_CAPTURE(Tool, lz4, "lz4", Start)->Name("start_4k/lz4_1")->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK_CAPTURE(DuskpressProcess, lz4, "-p hyllz4 -SW", Start)->Name("start_4k/duskpress_hyllz4_sw")
    ->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(SoftwareThreads)->Name("ogzip_threads_16m")->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(DeflateEngine)->Name("hyl_64m/simulator_engine")->Unit(benchmark::kMillisecond)->UseRealTime();
WHOLE(BENCHMARK_CAPTURE(Hardware, hyl, "hyl")->Name("hyl_64m/duskpress_hyl"));
BENCHMARK(Lz4Engine)->Name("hyllz4_64m/simulator_engine")->Unit(benchmark::kMillisecond)->UseRealTime();
WHOLE(BENCHMARK_CAPTURE(Hardware, hyllz4, "hyllz4")->Name("hyllz4_64m/duskpress_hyllz4"));

} // namespace

BENCHMARK_MAIN();
