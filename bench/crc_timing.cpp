// A plain timing loop over the CRC routines and each of their paths, for every build (the 32-bit
// Windows one runs under Wine), with zlib and libdeflate as outside yardsticks where the build has
// them. Rounds rotate through the routines, so that a slow spell of the machine is spread over all of
// them, and each routine's figure is the median of its rounds. The ratios the routines aim for follow.

#include "byte_loops.h"
#include "crc.h"
#include "crc_paths.h"

#ifdef CRC_TIMING_ZLIB
#include <zlib.h>
#endif
#ifdef CRC_TIMING_LIBDEFLATE
#include <libdeflate.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using crc_routine = std::uint32_t (*)(const unsigned char*, std::uint32_t);

struct routine {
    const char* name;
    crc_routine run;
    bool (*available)();
    bool may_use_256; // runs the 256-bit folds where the processor has them
};

bool always()
{
    return true;
}
bool have128()
{
    return crc_path_supported(crc_path::clmul128);
}
bool have256()
{
    return crc_path_supported(crc_path::clmul256);
}

const routine routines[] = {
    {"crc32_byte_loop", [](const unsigned char* p, std::uint32_t n) { return crc32_byte_loop(p, n, 0); },
     always, false},
    {"crc32_table", [](const unsigned char* p, std::uint32_t n) { return crc32_update_table(p, n, 0); },
     always, false},
    {"crc32_clmul128",
     [](const unsigned char* p, std::uint32_t n) { return crc32_update_on(crc_path::clmul128, p, n, 0); },
     have128, false},
    {"crc32_clmul256",
     [](const unsigned char* p, std::uint32_t n) { return crc32_update_on(crc_path::clmul256, p, n, 0); },
     have256, true},
    {"crc32_update", [](const unsigned char* p, std::uint32_t n) { return crc32_update(p, n, 0); }, always,
     true},
    {"backward_table",
     [](const unsigned char* p, std::uint32_t n) { return crc32_update_backward_table(p + n - 1, n, 0); },
     always, false},
    {"backward_clmul128",
     [](const unsigned char* p, std::uint32_t n) {
         return crc32_update_backward_on(crc_path::clmul128, p + n - 1, n, 0);
     },
     have128, false},
    {"backward_clmul256",
     [](const unsigned char* p, std::uint32_t n) {
         return crc32_update_backward_on(crc_path::clmul256, p + n - 1, n, 0);
     },
     have256, true},
    {"crc32_update_backward",
     [](const unsigned char* p, std::uint32_t n) { return crc32_update_backward(p + n - 1, n, 0); }, always,
     true},
#ifdef CRC_TIMING_ZLIB
    {"zlib_crc32",
     [](const unsigned char* p, std::uint32_t n) { return static_cast<std::uint32_t>(crc32(0, p, n)); },
     always, false},
#endif
#ifdef CRC_TIMING_LIBDEFLATE
    {"libdeflate_crc32", [](const unsigned char* p, std::uint32_t n) { return libdeflate_crc32(0, p, n); },
     always, false},
#endif
    {"crc16_byte_loop",
     [](const unsigned char* p, std::uint32_t n) { return std::uint32_t{crc16_byte_loop(p, n, 0)}; }, always,
     false},
    {"crc16_table",
     [](const unsigned char* p, std::uint32_t n) { return std::uint32_t{crc16_update_table(p, n, 0)}; },
     always, false},
    {"crc16_clmul128",
     [](const unsigned char* p, std::uint32_t n) {
         return std::uint32_t{crc16_update_on(crc_path::clmul128, p, n, 0)};
     },
     have128, false},
    {"crc16_clmul256",
     [](const unsigned char* p, std::uint32_t n) {
         return std::uint32_t{crc16_update_on(crc_path::clmul256, p, n, 0)};
     },
     have256, true},
    {"crc16_update",
     [](const unsigned char* p, std::uint32_t n) { return std::uint32_t{crc16_update(p, n, 0)}; }, always,
     true},
};
constexpr std::size_t routine_count = sizeof routines / sizeof routines[0];

volatile std::uint32_t sink;
// Read afresh for every call, so that the compiler can not lift a call with the same arguments out of
// the loop.
const unsigned char* volatile data;

// Bytes per second of one round: enough calls for 16 MiB, at least two.
double round_rate(crc_routine f, std::uint32_t n)
{
    const std::uint64_t calls = std::max<std::uint64_t>(2, (std::uint64_t{16} << 20) / n);
    const auto t0 = std::chrono::steady_clock::now();
    std::uint32_t acc = 0;
    for (std::uint64_t i = 0; i < calls; ++i)
        acc ^= f(data, n);
    const auto t1 = std::chrono::steady_clock::now();
    sink = acc;
    return static_cast<double>(calls * n) / std::chrono::duration<double>(t1 - t0).count();
}

std::size_t index_of(const char* name)
{
    for (std::size_t i = 0; i < routine_count; ++i)
        if (std::strcmp(routines[i].name, name) == 0)
            return i;
    return routine_count;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// What choosing the path on every call, rather than once, would cost.
double detect_nanoseconds()
{
    constexpr int calls = 200;
    const auto t0 = std::chrono::steady_clock::now();
    int acc = 0;
    for (int i = 0; i < calls; ++i)
        acc += static_cast<int>(crc_detect_path());
    const auto t1 = std::chrono::steady_clock::now();
    sink = static_cast<std::uint32_t>(acc);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

const char* path_name(crc_path p)
{
    return p == crc_path::clmul256 ? "clmul256" : p == crc_path::clmul128 ? "clmul128" : "table";
}

} // namespace

// crc_timing [ROUNDS] [--no-256]: ROUNDS rounds (default 21; an odd number gives a true median);
// --no-256 leaves out whatever runs the 256-bit folds. Under Wine, once a process has run AVX code, the
// legacy SSE encoding of the 128-bit folds may run a quarter slower after it, which a processor
// without VPCLMULQDQ never sees; --no-256 measures them as such a processor would.
int main(int argc, char** argv)
{
    int rounds = 21;
    bool no256 = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-256") == 0)
            no256 = true;
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    const std::uint32_t sizes[] = {16, 4u << 10, 64u << 10, 16u << 20};
    // Aligned to a cache line, whatever the C run-time's allocator gives (8 bytes on 32-bit Windows).
    std::vector<unsigned char> buffer((16u << 20) + 64);
    std::mt19937 gen(12345);
    for (auto& c : buffer)
        c = static_cast<unsigned char>(gen());
    data = buffer.data() + (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64;

    std::printf("path chosen: %s; detecting it (CPUID, XGETBV) takes %.0f ns a call\n",
                path_name(crc_detect_path()), detect_nanoseconds());
    std::printf("median of %d rotating rounds, GB/s\n", rounds);
    for (const std::uint32_t n : sizes) {
        std::vector<std::vector<double>> rates(routine_count);
        for (int round = 0; round < rounds; ++round) {
            for (std::size_t j = 0; j < routine_count; ++j) {
                const std::size_t i = (j + static_cast<std::size_t>(round)) % routine_count;
                const bool left_out = no256 && routines[i].may_use_256 && have256();
                if (routines[i].available() && !left_out)
                    rates[i].push_back(round_rate(routines[i].run, n));
            }
        }
        std::printf("buffer %u bytes\n", static_cast<unsigned>(n));
        double rate[routine_count] = {};
        for (std::size_t i = 0; i < routine_count; ++i) {
            if (rates[i].empty()) {
                std::printf("  %-24s     n/a (%s)\n", routines[i].name,
                            routines[i].available() ? "left out: --no-256" : "not supported here");
                continue;
            }
            rate[i] = median(rates[i]);
            std::printf("  %-24s %7.3f\n", routines[i].name, rate[i] / 1e9);
        }
        // A ratio with its aim, where the aim applies at this size (0: shown for information). "No
        // slower" at 16 bytes is judged to within 2%, about what a call that short can be timed to.
        const auto ratio = [&](const char* a, const char* b, double aim) {
            const std::size_t i = index_of(a), j = index_of(b);
            if (i == routine_count || j == routine_count || rate[i] == 0 || rate[j] == 0)
                return;
            const double r = rate[i] / rate[j];
            const double slack = n == 16 && aim == 1.0 ? 0.02 : 0;
            if (aim > 0)
                std::printf("  %-22s / %-18s = %5.3f  (aim >= %.2f%s: %s)\n", a, b, r, aim,
                            slack > 0 ? " within 2%" : "", r >= aim - slack ? "met" : "MISSED");
            else
                std::printf("  %-22s / %-18s = %5.3f\n", a, b, r);
        };
        const bool goals = n == (64u << 10);
        ratio("crc32_update", "crc32_byte_loop", 0);
        ratio("crc32_update", "crc32_table", n == 16 ? 1.0 : 0);
        ratio("crc32_update", "zlib_crc32", goals ? 5.0 : n == (4u << 10) ? 3.0 : 0);
        ratio("crc32_update", "libdeflate_crc32", goals ? 1.6 : 0);
        ratio("crc32_clmul128", "libdeflate_crc32", goals ? 0.95 : 0);
        ratio("crc32_clmul256", "crc32_clmul128", 0);
        ratio("crc32_update_backward", "crc32_update", n == 16 ? 0 : 0.9);
        ratio("crc32_update_backward", "backward_table", n == 16 ? 1.0 : 0);
        ratio("backward_clmul128", "crc32_clmul128", 0);
        ratio("crc16_update", "crc16_table", goals ? 5.0 : n == 16 ? 1.0 : 0);
        ratio("crc16_clmul128", "crc16_table", 0);
    }
    return 0;
}
