// A plain timing loop over the CRC routines, for builds without Google Benchmark (the 32-bit Windows
// build under Wine). Every routine runs on the same buffer at each size; the best of several rounds
// is reported, followed by the ratios the routines are meant to reach.

#include "byte_loops.h"
#include "crc.h"

#ifdef CRC_TIMING_ZLIB
#include <zlib.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using crc_routine = std::uint32_t (*)(const unsigned char*, std::uint32_t);

struct routine {
    const char* name;
    crc_routine run;
};

const routine routines[] = {
    {"crc32_byte_loop", [](const unsigned char* p, std::uint32_t n) { return crc32_byte_loop(p, n, 0); }},
    {"crc32_update", [](const unsigned char* p, std::uint32_t n) { return crc32_update(p, n, 0); }},
    {"crc32_update_backward",
     [](const unsigned char* p, std::uint32_t n) { return crc32_update_backward(p + n - 1, n, 0); }},
#ifdef CRC_TIMING_ZLIB
    {"zlib_crc32",
     [](const unsigned char* p, std::uint32_t n) { return static_cast<std::uint32_t>(crc32(0, p, n)); }},
#endif
    {"crc16_byte_loop",
     [](const unsigned char* p, std::uint32_t n) { return std::uint32_t{crc16_byte_loop(p, n, 0)}; }},
    {"crc16_update",
     [](const unsigned char* p, std::uint32_t n) { return std::uint32_t{crc16_update(p, n, 0)}; }},
};
constexpr std::size_t routine_count = sizeof routines / sizeof routines[0];

volatile std::uint32_t sink;
// Read afresh for every call, so that the compiler can not lift a call with the same arguments out of
// the loop.
const unsigned char* volatile data;

// Bytes per second of the best round; each round runs the routine over at least 256 MiB.
double measure(crc_routine f, std::uint32_t n)
{
    constexpr std::uint64_t round_bytes = 256u << 20;
    const std::uint64_t calls = (round_bytes + n - 1) / n;
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        std::uint32_t acc = 0;
        for (std::uint64_t i = 0; i < calls; ++i)
            acc ^= f(data, n);
        const auto t1 = std::chrono::steady_clock::now();
        sink = acc;
        const double seconds = std::chrono::duration<double>(t1 - t0).count();
        const double rate = static_cast<double>(calls * n) / seconds;
        if (rate > best)
            best = rate;
    }
    return best;
}

std::size_t index_of(const char* name)
{
    for (std::size_t i = 0; i < routine_count; ++i)
        if (std::strcmp(routines[i].name, name) == 0)
            return i;
    return routine_count;
}

} // namespace

int main()
{
    const std::uint32_t sizes[] = {4u << 10, 1u << 20, 64u << 20};
    std::vector<unsigned char> buffer(64u << 20);
    std::mt19937 gen(12345);
    for (auto& c : buffer)
        c = static_cast<unsigned char>(gen());
    data = buffer.data();

    for (const std::uint32_t n : sizes) {
        std::printf("buffer %u bytes\n", static_cast<unsigned>(n));
        double rate[routine_count];
        for (std::size_t i = 0; i < routine_count; ++i) {
            rate[i] = measure(routines[i].run, n);
            std::printf("  %-24s %7.3f GB/s\n", routines[i].name, rate[i] / 1e9);
        }
        const auto ratio = [&](const char* a, const char* b) {
            const std::size_t i = index_of(a), j = index_of(b);
            if (i < routine_count && j < routine_count)
                std::printf("  %s / %s = %.2f\n", a, b, rate[i] / rate[j]);
        };
        ratio("crc32_update", "crc32_byte_loop");
        ratio("crc32_update", "zlib_crc32");
        ratio("crc32_update_backward", "crc32_update");
        ratio("crc16_update", "crc16_byte_loop");
    }
    return 0;
}
