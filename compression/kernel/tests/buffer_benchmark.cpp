// CfProcessBuffer compressing and decompressing 64 KiB chunks on the simulated accelerator,
// beside the rate of the simulator's own engines (libdeflate and zlib, chunk by chunk), which the
// per-buffer path is to keep at least 0.9 of, and of the standard tools (`gzip -1`, `lz4 -1`, each
// a process over a file of the data, its start counted) on the same data in the same run.
#include "accel_fixture.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <chrono>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const ULONG Chunk = 65536;
const size_t DataLength = 4 << 20;

// The driver over one simulated device, as the tests set it up.
struct Driver : CfAccelTest {
    Driver()
    {
        SetUp();
        Arrive(NewDevice(1), 0);
        Session = Open(CF_SETUP_DEFLATE_BLOCKS);
        Lz4Session = Open(CF_SETUP_LZ4_FRAME);
    }
    ~Driver() override { TearDown(); }
    void TestBody() override {}

    static INT Open(INT SetupCode)
    {
        CfSetupBuffer setup = Setup(SetupCode, Chunk);
        // Dynamic Huffman codes, as the session library sets up by default: the simulator then
        // compresses with libdeflate, as SimulatorCompress does.
        setup.params.dynamicHuffman = 1;
        if (CfSessionCreate(&setup) != 0) {
            std::fprintf(stderr, "benchmark set-up failed\n");
            std::exit(1);
        }
        return setup.sessionIndex;
    }

    INT Session = 0;
    INT Lz4Session = 0;
};

Driver& TheDriver()
{
    static Driver driver;
    return driver;
}

// Text with some noise: it compresses about as much as ordinary files.
const std::vector<UCHAR>& Data()
{
    static std::vector<UCHAR> data = [] {
        std::mt19937 random(3);
        std::vector<UCHAR> bytes(DataLength);
        for (UCHAR& byte : bytes) {
            byte = random() % 8 == 0 ? (UCHAR)random() : (UCHAR)("the quick brown fox "[random() % 20]);
        }
        return bytes;
    }();
    return data;
}

std::vector<UCHAR> Compressed()
{
    std::vector<UCHAR> out(DataLength * 2);
    IO_STATUS_BLOCK result = {};
    CfProcessBuffer(KernelMode, 1, TheDriver().Session, (PVOID)Data().data(), (ULONG)DataLength, out.data(),
        (ULONG)out.size(), &result, nullptr, nullptr);
    out.resize(result.Status == STATUS_SUCCESS ? result.Information : 0);
    return out;
}

void CfHylCompress(benchmark::State& State, INT Driver::*Session, const char* Label)
{
    // The driver's set-up is not timed.
    INT session = TheDriver().*Session;
    std::vector<UCHAR> out(DataLength * 2);
    for (auto _ : State) {
        IO_STATUS_BLOCK result = {};
        CfProcessBuffer(KernelMode, 1, session, (PVOID)Data().data(), (ULONG)DataLength, out.data(),
            (ULONG)out.size(), &result, nullptr, nullptr);
        if (result.Status != STATUS_SUCCESS) {
            State.SkipWithError("compression failed");
        }
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)DataLength);
    State.SetLabel(Label);
}

void CfHylDecompress(benchmark::State& State, const char* Label)
{
    std::vector<UCHAR> stream = Compressed();
    std::vector<UCHAR> out(DataLength);
    for (auto _ : State) {
        IO_STATUS_BLOCK result = {};
        CfProcessBuffer(KernelMode, 0, TheDriver().Session, stream.data(), (ULONG)stream.size(), out.data(),
            (ULONG)out.size(), &result, nullptr, nullptr);
        if (result.Status != STATUS_SUCCESS) {
            State.SkipWithError("decompression failed");
        }
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)DataLength);
    State.SetLabel(Label);
}

// The simulator's compression engine: libdeflate at the session's level, chunk by chunk, with
// the CRC-32 of each chunk that the session's chunks carry.
void SimulatorCompress(benchmark::State& State)
{
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    std::vector<UCHAR> out(Chunk * 2);
    for (auto _ : State) {
        for (size_t at = 0; at < DataLength; at += Chunk) {
            benchmark::DoNotOptimize(
                libdeflate_deflate_compress(compressor, Data().data() + at, Chunk, out.data(), out.size()));
            benchmark::DoNotOptimize(libdeflate_crc32(0, Data().data() + at, Chunk));
        }
    }
    libdeflate_free_compressor(compressor);
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)DataLength);
    State.SetLabel("anchor");
}

// The simulator's decompression engine: zlib's raw inflate, chunk by chunk, with the CRC-32 of
// each chunk's output.
void SimulatorDecompress(benchmark::State& State)
{
    std::vector<UCHAR> stream = Compressed();
    std::vector<UCHAR> out(Chunk);
    for (auto _ : State) {
        for (size_t at = 0; at + 4 <= stream.size();) {
            ULONG length = (ULONG)stream[at] | (ULONG)stream[at + 1] << 8 | (ULONG)stream[at + 2] << 16 |
                (ULONG)stream[at + 3] << 24;
            z_stream z = {};
            inflateInit2(&z, -15);
            z.next_in = stream.data() + at + 4;
            z.avail_in = length;
            z.next_out = out.data();
            z.avail_out = (uInt)out.size();
            inflate(&z, Z_FINISH);
            benchmark::DoNotOptimize(libdeflate_crc32(0, out.data(), z.total_out));
            inflateEnd(&z);
            at += 4 + length;
        }
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)DataLength);
    State.SetLabel("anchor");
}

// The data in a file of its own, for the standard tools, removed at the end of the run.
struct DataFile {
    DataFile()
    {
        char path[] = "/tmp/hyl-bench-data-XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0) {
            return;
        }
        Path = path;
        if (write(fd, Data().data(), DataLength) != (ssize_t)DataLength) {
            Path.clear();
        }
        close(fd);
    }
    ~DataFile() { unlink(Path.c_str()); }
    std::string Path;
};

// A standard tool compressing a file of the data to nothing, its process start included.
void StandardTool(benchmark::State& State, const char* Tool)
{
    static const DataFile data;
    const std::string& file = data.Path;
    char* argv[] = {(char*)Tool, (char*)"-1", (char*)"-c", (char*)file.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : State) {
        auto start = std::chrono::steady_clock::now();
        pid_t tool;
        int status = 0;
        if (file.empty() || posix_spawnp(&tool, Tool, &actions, nullptr, argv, environ) != 0
            || waitpid(tool, &status, 0) != tool || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            State.SkipWithError("the tool did not run");
            break;
        }
        State.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    posix_spawn_file_actions_destroy(&actions);
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)DataLength);
    State.SetLabel("anchor");
}

// The per-buffer path beside the engine it drives.
BENCHMARK(SimulatorCompress)->Name("engine_compress_4m/simulator_engine")->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(CfHylCompress, engine, &Driver::Session, "goal 0.9")->Name("engine_compress_4m/cfhyl_per_buffer")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SimulatorDecompress)->Name("engine_inflate_4m/simulator_engine")->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(CfHylDecompress, engine, "goal 0.9")->Name("engine_inflate_4m/cfhyl_per_buffer")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
// The accelerator's path beside the standard tools.
BENCHMARK_CAPTURE(CfHylCompress, deflate, &Driver::Session, "")->Name("deflate_compress_4m/cfhyl_on_accelerator")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StandardTool, gzip, "gzip")->Name("deflate_compress_4m/gzip_1")->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_CAPTURE(CfHylCompress, lz4, &Driver::Lz4Session, "")->Name("lz4_compress_4m/cfhyl_on_accelerator")
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StandardTool, lz4, "lz4")->Name("lz4_compress_4m/lz4_1")->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
