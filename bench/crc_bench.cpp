// All CRC routines side by side on the same buffers, with zlib's crc32() as the outside yardstick.

#include "byte_loops.h"
#include "crc.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t largest = 64u << 20;

// One buffer for every routine and size, filled once, so all of them read the same bytes.
const unsigned char* buffer()
{
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(largest);
        std::mt19937 gen(12345);
        for (auto& c : b)
            c = static_cast<unsigned char>(gen());
        return b;
    }();
    return bytes.data();
}

template <typename F>
void run(benchmark::State& state, F crc)
{
    const unsigned char* p = buffer();
    const auto n = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        // The address counts as changed every time, so no call can be lifted out of the loop.
        benchmark::DoNotOptimize(p);
        benchmark::DoNotOptimize(crc(p, n));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

void crc32_byte_loop(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::crc32_byte_loop(p, n, 0); });
}
void crc32_update(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::crc32_update(p, n, 0); });
}
void crc32_update_backward(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::crc32_update_backward(p + n - 1, n, 0); });
}
void zlib_crc32(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::crc32(0, p, n); });
}
void crc16_byte_loop(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::crc16_byte_loop(p, n, 0); });
}
void crc16_update(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::crc16_update(p, n, 0); });
}

} // namespace

#define CRC_BENCHMARK(f) BENCHMARK(f)->Arg(4 << 10)->Arg(1 << 20)->Arg(largest)

CRC_BENCHMARK(crc32_byte_loop);
CRC_BENCHMARK(crc32_update);
CRC_BENCHMARK(crc32_update_backward);
CRC_BENCHMARK(zlib_crc32);
CRC_BENCHMARK(crc16_byte_loop);
CRC_BENCHMARK(crc16_update);

BENCHMARK_MAIN();
