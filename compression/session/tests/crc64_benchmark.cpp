// Throughput of crc64Update over buffers of a few sizes, beside liblzma's lzma_crc64 on the same
// data and model (the reflected one of xz); the unreflected default model alongside.
#include "hzinternal.h"

#include <benchmark/benchmark.h>
#include <lzma.h>

#include <cstring>
#include <vector>

// Starts from all ones, reflects input and output, and inverts the result.
static const HzCrc64Config xzModel = { 0x42F0E1EBA9EA3693ULL, ~0ULL, 1, 1, ~0ULL };

// Shared body of both crc64Update benchmarks. The block starts zeroed, so whatever crc64Update
// prepares on first use is paid for inside the timed loop, once per run of this function.
static void crc64UpdateOf(benchmark::State& state, const HzCrc64Config& config)
{
    std::vector<UINT8> data((size_t)state.range(0), 0xA5);
    HzCrc64Block block;
    std::memset(&block, 0, sizeof(block));
    block.config = config;
    UINT64 crc = 0;
    for (auto _ : state) {
        // Feeding each result into the next call makes the iterations depend on one another, so
        // none can be dropped or overlapped freely.
        crc = crc64Update(crc, data.data(), (UINT32)data.size(), &block);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    state.SetLabel("goal 1.0");
}

static void crc64UpdateThroughput(benchmark::State& state)
{
    crc64UpdateOf(state, hzDefaultCrc64Config);
}
BENCHMARK(crc64UpdateThroughput)->Name("crc64/update_default_model")->Arg(4096)->Arg(65536)->Arg(1 << 20);

static void crc64UpdateXzModel(benchmark::State& state)
{
    crc64UpdateOf(state, xzModel);
}
BENCHMARK(crc64UpdateXzModel)->Name("crc64/update_xz_model")->Arg(4096)->Arg(65536)->Arg(1 << 20);

// Uses the same fill byte, sizes and chaining as the crc64Update runs, so the throughput figures
// can be compared directly.
static void lzmaCrc64(benchmark::State& state)
{
    std::vector<UINT8> data((size_t)state.range(0), 0xA5);
    uint64_t crc = 0;
    for (auto _ : state) {
        crc = lzma_crc64(data.data(), data.size(), crc);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    state.SetLabel("anchor");
}
BENCHMARK(lzmaCrc64)->Name("crc64/lzma_crc64")->Arg(4096)->Arg(65536)->Arg(1 << 20);

BENCHMARK_MAIN();
