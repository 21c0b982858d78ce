// Throughput of crc64Update over buffers of a few sizes, default configuration.
#include "hzinternal.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

static void crc64UpdateThroughput(benchmark::State& state)
{
    std::vector<UINT8> data((size_t)state.range(0), 0xA5);
    HzCrc64Block block;
    std::memset(&block, 0, sizeof(block));
    block.config = hzDefaultCrc64Config;
    UINT64 crc = 0;
    for (auto _ : state) {
        crc = crc64Update(crc, data.data(), (UINT32)data.size(), &block);
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(crc64UpdateThroughput)->Arg(4096)->Arg(65536)->Arg(1 << 20);

BENCHMARK_MAIN();
