// CfProcessBuffer compressing and decompressing 64 KiB chunks on the simulated accelerator,
// beside the rate of the simulator's own engines (libdeflate and zlib, chunk by chunk) on the
// same data in the same run.
#include "accel_fixture.h"

#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <random>

namespace {

const ULONG Chunk = 65536;
const size_t DataLength = 4 << 20;

// The driver over one simulated device, as the tests set it up.
struct Driver : CfAccelTest {
    Driver()
    {
        SetUp();
        Arrive(NewDevice(1), 0);
        CfSetupBuffer setup = Setup(CF_SETUP_DEFLATE_BLOCKS, Chunk);
        if (CfSessionCreate(&setup) != 0) {
            std::fprintf(stderr, "benchmark set-up failed\n");
            std::exit(1);
        }
        Session = setup.sessionIndex;
    }
    ~Driver() override { TearDown(); }
    void TestBody() override {}

    INT Session = 0;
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

void CfHylCompress(benchmark::State& State)
{
    std::vector<UCHAR> out(DataLength * 2);
    for (auto _ : State) {
        IO_STATUS_BLOCK result = {};
        CfProcessBuffer(KernelMode, 1, TheDriver().Session, (PVOID)Data().data(), (ULONG)DataLength, out.data(),
            (ULONG)out.size(), &result, nullptr, nullptr);
        if (result.Status != STATUS_SUCCESS) {
            State.SkipWithError("compression failed");
        }
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)DataLength);
}

void CfHylDecompress(benchmark::State& State)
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
}

// The simulator's compression engine: libdeflate at the session's level, chunk by chunk.
void SimulatorCompress(benchmark::State& State)
{
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
    std::vector<UCHAR> out(Chunk * 2);
    for (auto _ : State) {
        for (size_t at = 0; at < DataLength; at += Chunk) {
            benchmark::DoNotOptimize(
                libdeflate_deflate_compress(compressor, Data().data() + at, Chunk, out.data(), out.size()));
        }
    }
    libdeflate_free_compressor(compressor);
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)DataLength);
}

// The simulator's decompression engine: zlib's raw inflate, chunk by chunk.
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
            inflateEnd(&z);
            at += 4 + length;
        }
    }
    State.SetBytesProcessed((int64_t)State.iterations() * (int64_t)DataLength);
}

BENCHMARK(SimulatorCompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CfHylCompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SimulatorDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CfHylDecompress)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
