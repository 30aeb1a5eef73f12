// All CRC routines and their paths side by side on the same buffers, with zlib's crc32() and, where
// the build found them, libdeflate's and ISA-L's as outside yardsticks. A forced path the processor
// lacks is skipped with the reason.

#include "byte_loops.h"
#include "crc.h"
#include "crc_paths.h"

#include <benchmark/benchmark.h>
#include <zlib.h>
#ifdef CRC_BENCH_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef CRC_BENCH_ISAL
#include <isa-l/crc.h>
#endif

#include <cstdint>
#include <random>
#include <vector>

namespace {

constexpr std::uint32_t largest = 16u << 20;

// One buffer for every routine and size, filled once, so all of them read the same bytes.
const unsigned char* buffer()
{
    static const std::vector<unsigned char> bytes = [] {
        std::vector<unsigned char> b(largest + 64);
        std::mt19937 gen(12345);
        for (auto& c : b)
            c = static_cast<unsigned char>(gen());
        return b;
    }();
    // Aligned to a cache line, as in crc_timing.
    return bytes.data() + (64 - reinterpret_cast<std::uintptr_t>(bytes.data()) % 64) % 64;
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

// One of the public routines with its path forced for the benchmark's run, then the machine's own
// choice again; skipped with the reason where the processor lacks the path.
template <typename F>
void run_on(benchmark::State& state, crc_path path, F crc)
{
    const crc_path chosen = crc_chosen_path();
    if (!crc_override_path(path)) {
        state.SkipWithError("this processor lacks the instructions of this path");
        return;
    }
    run(state, crc);
    crc_override_path(chosen);
}

std::uint32_t crc32_from_first(const unsigned char* p, std::uint32_t n)
{
    return ::crc32_update(p, n, 0);
}
std::uint32_t backward_from_first(const unsigned char* p, std::uint32_t n)
{
    return ::crc32_update_backward(p + n - 1, n, 0);
}
std::uint16_t crc16_from_first(const unsigned char* p, std::uint32_t n)
{
    return ::crc16_update(p, n, 0);
}

void crc32_byte_loop(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::crc32_byte_loop(p, n, 0); });
}
void crc32_update(benchmark::State& s)
{
    run(s, crc32_from_first);
}
// crc32_update with one path forced.
template <crc_path Path>
void crc32_path(benchmark::State& s)
{
    run_on(s, Path, crc32_from_first);
}
void crc32_update_backward(benchmark::State& s)
{
    run(s, backward_from_first);
}
template <crc_path Path>
void crc32_backward_path(benchmark::State& s)
{
    run_on(s, Path, backward_from_first);
}
void zlib_crc32(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::crc32(0, p, n); });
}
#ifdef CRC_BENCH_LIBDEFLATE
void libdeflate_crc32(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::libdeflate_crc32(0, p, n); });
}
#endif
#ifdef CRC_BENCH_ISAL
void isal_crc32_gzip_refl(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::crc32_gzip_refl(0, p, n); });
}
#endif
void crc16_byte_loop(benchmark::State& s)
{
    run(s, [](const unsigned char* p, std::uint32_t n) { return ::crc16_byte_loop(p, n, 0); });
}
void crc16_update(benchmark::State& s)
{
    run(s, crc16_from_first);
}
template <crc_path Path>
void crc16_path(benchmark::State& s)
{
    run_on(s, Path, crc16_from_first);
}

} // namespace

#define CRC_BENCHMARK(...) BENCHMARK(__VA_ARGS__)->Arg(16)->Arg(4 << 10)->Arg(64 << 10)->Arg(largest)

CRC_BENCHMARK(crc32_byte_loop);
CRC_BENCHMARK(crc32_path<crc_path::table>);
CRC_BENCHMARK(crc32_path<crc_path::clmul128>);
CRC_BENCHMARK(crc32_path<crc_path::clmul128_avx>);
CRC_BENCHMARK(crc32_path<crc_path::clmul256>);
CRC_BENCHMARK(crc32_path<crc_path::clmul512>);
CRC_BENCHMARK(crc32_update);
CRC_BENCHMARK(crc32_backward_path<crc_path::table>);
CRC_BENCHMARK(crc32_backward_path<crc_path::clmul128>);
CRC_BENCHMARK(crc32_backward_path<crc_path::clmul128_avx>);
CRC_BENCHMARK(crc32_backward_path<crc_path::clmul256>);
CRC_BENCHMARK(crc32_backward_path<crc_path::clmul512>);
CRC_BENCHMARK(crc32_update_backward);
CRC_BENCHMARK(zlib_crc32);
#ifdef CRC_BENCH_LIBDEFLATE
CRC_BENCHMARK(libdeflate_crc32);
#endif
#ifdef CRC_BENCH_ISAL
CRC_BENCHMARK(isal_crc32_gzip_refl);
#endif
CRC_BENCHMARK(crc16_byte_loop);
CRC_BENCHMARK(crc16_path<crc_path::table>);
CRC_BENCHMARK(crc16_path<crc_path::clmul128>);
CRC_BENCHMARK(crc16_path<crc_path::clmul128_avx>);
CRC_BENCHMARK(crc16_path<crc_path::clmul256>);
CRC_BENCHMARK(crc16_path<crc_path::clmul512>);
CRC_BENCHMARK(crc16_update);

BENCHMARK_MAIN();
