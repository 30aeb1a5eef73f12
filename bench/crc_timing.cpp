// A plain timing loop over the CRC routines and each of their paths, for every build (the 32-bit
// Windows one runs under Wine), with zlib, libdeflate and ISA-L as outside yardsticks where the build
// has them. Rounds rotate through the routines, so that a slow spell of the machine is spread over all
// of them, and each routine's figure is the median of its rounds. The ratios the routines aim for follow.

#include "byte_loops.h"
#include "crc.h"
#include "crc_cpu.h"
#include "crc_paths.h"

#ifdef CRC_TIMING_ZLIB
#include <zlib.h>
#endif
#ifdef CRC_TIMING_LIBDEFLATE
#include <libdeflate.h>
#endif
#ifdef CRC_TIMING_ISAL
#include <isa-l/crc.h>
// ISA-L's own 128-bit folds (SSE with PCLMULQDQ), which its dispatcher takes on a processor without
// VPCLMULQDQ. The library exports them but its header does not declare them; the signature is
// crc32_gzip_refl's.
extern "C" std::uint32_t crc32_gzip_refl_by8(std::uint32_t, const unsigned char*, std::uint64_t);
#endif

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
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

// A routine's buffer is given by its first byte, or for the backward ones by its last. The result is
// widened to 64 bits so that every wrapper below makes its call the same way, a call, a widening and
// a return: with 32-bit results a CRC-32 wrapper could jump straight into its routine while a CRC-16
// one, which widens a 16-bit result, could not, and the comparison would time the wrappers.
using crc_routine = std::uint64_t (*)(const unsigned char*, std::uint32_t);

// The machine's own choice of path, for the routines that force none.
constexpr auto as_chosen = static_cast<crc_path>(0xFF);

struct routine {
    const char* name;
    crc_routine run;
    crc_path path;          // the path the public routines are made to take while this one runs
    bool may_use_wide;      // runs the 256- or 512-bit folds where the processor has them
    bool from_last = false; // given the buffer's last byte: a backward routine
};

std::uint64_t run_crc32(const unsigned char* p, std::uint32_t n)
{
    return crc32_update(p, n, 0);
}
std::uint64_t run_backward(const unsigned char* p, std::uint32_t n)
{
    return crc32_update_backward(p, n, 0);
}
std::uint64_t run_crc16(const unsigned char* p, std::uint32_t n)
{
    return std::uint32_t{crc16_update(p, n, 0)};
}

const routine routines[] = {
    {"crc32_byte_loop",
     [](const unsigned char* p, std::uint32_t n) -> std::uint64_t { return crc32_byte_loop(p, n, 0); },
     as_chosen, false},
    {"crc32_table", run_crc32, crc_path::table, false},
    {"crc32_clmul128", run_crc32, crc_path::clmul128, false},
    {"crc32_clmul128_avx", run_crc32, crc_path::clmul128_avx, false},
    {"crc32_clmul256", run_crc32, crc_path::clmul256, true},
    {"crc32_clmul512", run_crc32, crc_path::clmul512, true},
    {"crc32_update", run_crc32, as_chosen, true},
    {"backward_table", run_backward, crc_path::table, false, true},
    {"backward_clmul128", run_backward, crc_path::clmul128, false, true},
    {"backward_clmul256", run_backward, crc_path::clmul256, true, true},
    {"backward_clmul512", run_backward, crc_path::clmul512, true, true},
    {"crc32_update_backward", run_backward, as_chosen, true, true},
#ifdef CRC_TIMING_ZLIB
    {"zlib_crc32",
     [](const unsigned char* p, std::uint32_t n) -> std::uint64_t {
         return static_cast<std::uint32_t>(crc32(0, p, n));
     },
     as_chosen, false},
#endif
#ifdef CRC_TIMING_LIBDEFLATE
    {"libdeflate_crc32",
     [](const unsigned char* p, std::uint32_t n) -> std::uint64_t { return libdeflate_crc32(0, p, n); },
     as_chosen, false},
#endif
#ifdef CRC_TIMING_ISAL
    {"isal_crc32_gzip_refl",
     [](const unsigned char* p, std::uint32_t n) -> std::uint64_t { return crc32_gzip_refl(0, p, n); },
     as_chosen, false},
    {"isal_by8_128",
     [](const unsigned char* p, std::uint32_t n) -> std::uint64_t { return crc32_gzip_refl_by8(0, p, n); },
     crc_path::clmul128, false},
#endif
    {"crc16_byte_loop",
     [](const unsigned char* p, std::uint32_t n) -> std::uint64_t {
         return std::uint32_t{crc16_byte_loop(p, n, 0)};
     },
     as_chosen, false},
    {"crc16_table", run_crc16, crc_path::table, false},
    {"crc16_clmul128", run_crc16, crc_path::clmul128, false},
    {"crc16_clmul256", run_crc16, crc_path::clmul256, true},
    {"crc16_clmul512", run_crc16, crc_path::clmul512, true},
    {"crc16_update", run_crc16, as_chosen, true},
};
constexpr std::size_t routine_count = sizeof routines / sizeof routines[0];

// The path the routines choose for themselves, asked before anything overrides it.
const crc_path best = crc_chosen_path();

bool allowed(const routine& r)
{
    return r.path == as_chosen || static_cast<int>(r.path) <= static_cast<int>(best);
}

void take_path(const routine& r)
{
    crc_override_path(r.path == as_chosen ? best : r.path);
}

volatile std::uint32_t sink;
// Read afresh for every call, so that the compiler can not lift a call with the same arguments out of
// the loop. data_last is the last byte of the buffer being timed, set before each round, so that the
// backward routines are handed their argument as ready as the forward ones are: an addition in the
// timed loop would be counted against them, and at 16 bytes it is a visible part of a call.
const unsigned char* volatile data;
const unsigned char* volatile data_last;

// ISA-L's folds return with the upper halves of the vector registers in use (no VZEROUPPER), which
// makes legacy SSE code after them wait on those halves until something clears them. Each round starts
// with them cleared, as after any call that keeps the convention, so that no routine is timed in the
// state the one before it left.
#if defined(__i386__) || defined(__x86_64__)
__attribute__((target("avx"))) void clear_upper_halves()
{
    _mm256_zeroupper();
}
const bool has_avx = __builtin_cpu_supports("avx");
#else
void clear_upper_halves() {}
const bool has_avx = false;
#endif

// Bytes per second of one round: enough calls for `total` bytes, at least two.
double round_rate(const routine& r, std::uint32_t n, std::uint64_t total = std::uint64_t{16} << 20)
{
    const std::uint64_t calls = std::max<std::uint64_t>(2, total / n);
    const unsigned char* const volatile& from = r.from_last ? data_last : data;
    const crc_routine f = r.run;
    data_last = data + n - 1;
    take_path(r);
    if (has_avx)
        clear_upper_halves();
    const auto t0 = std::chrono::steady_clock::now();
    std::uint32_t acc = 0;
    for (std::uint64_t i = 0; i < calls; ++i)
        acc ^= static_cast<std::uint32_t>(f(from, n));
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

// What asking the processor on every call, rather than once, would cost.
double detect_nanoseconds()
{
    constexpr int calls = 200;
    const auto t0 = std::chrono::steady_clock::now();
    int acc = 0;
    for (int i = 0; i < calls; ++i)
        acc += static_cast<int>(crc_best_path());
    const auto t1 = std::chrono::steady_clock::now();
    sink = static_cast<std::uint32_t>(acc);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / calls;
}

const char* path_name(crc_path p)
{
    switch (p) {
    case crc_path::clmul512:
        return "clmul512";
    case crc_path::clmul256:
        return "clmul256";
    case crc_path::clmul128_avx:
        return "clmul128_avx";
    case crc_path::clmul128:
        return "clmul128";
    default:
        return "table";
    }
}

// The median rate of every routine (0 where it did not run) at each of the sizes, in rounds that
// rotate through the routines (each round starting one further along), so that a slow spell of the
// machine is spread over all of them. spread[i] is the ratio of routine i's third quartile to its first.
struct medians {
    double rate[routine_count] = {};
    double spread[routine_count] = {};
};

bool runs(std::size_t i, bool no_wide)
{
    return allowed(routines[i]) && !(no_wide && routines[i].may_use_wide &&
                                     static_cast<int>(best) >= static_cast<int>(crc_path::clmul256));
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const double at = q * static_cast<double>(v.size() - 1);
    const auto low = static_cast<std::size_t>(at);
    const std::size_t high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}

medians measure(std::uint32_t n, int rounds, bool no_wide, const bool* chosen, std::uint64_t total)
{
    std::vector<std::vector<double>> rates(routine_count);
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t j = 0; j < routine_count; ++j) {
            const std::size_t i = (j + static_cast<std::size_t>(round)) % routine_count;
            if (chosen[i] && runs(i, no_wide))
                rates[i].push_back(round_rate(routines[i], n, total));
        }
    }
    medians m;
    for (std::size_t i = 0; i < routine_count; ++i) {
        if (rates[i].empty())
            continue;
        m.rate[i] = median(rates[i]);
        m.spread[i] = quantile(rates[i], 0.75) / quantile(rates[i], 0.25);
    }
    return m;
}

// The faster of the two outside peers that fold (libdeflate, ISA-L), where the build has either.
std::size_t fastest_peer(const medians& m)
{
    const std::size_t a = index_of("libdeflate_crc32"), b = index_of("isal_crc32_gzip_refl");
    const double ra = a == routine_count ? 0 : m.rate[a], rb = b == routine_count ? 0 : m.rate[b];
    if (ra == 0 && rb == 0)
        return routine_count;
    return ra >= rb ? a : b;
}

// The same over a stream of short pieces, each call's start the CRC of the one before, so that the
// calls wait on each other and a routine's latency counts rather than its throughput. CRC-32 and the
// peers only.
using chained_routine = std::uint32_t (*)(const unsigned char*, std::uint32_t, std::uint32_t);

struct chained {
    const char* label;
    chained_routine run;
};

const chained chained_routines[] = {
    {"crc32", [](const unsigned char* p, std::uint32_t n, std::uint32_t c) { return crc32_update(p, n, c); }},
#ifdef CRC_TIMING_ZLIB
    {"zlib", [](const unsigned char* p, std::uint32_t n,
                std::uint32_t c) { return static_cast<std::uint32_t>(crc32(c, p, n)); }},
#endif
#ifdef CRC_TIMING_LIBDEFLATE
    {"libdeflate",
     [](const unsigned char* p, std::uint32_t n, std::uint32_t c) { return libdeflate_crc32(c, p, n); }},
#endif
#ifdef CRC_TIMING_ISAL
    {"isa-l",
     [](const unsigned char* p, std::uint32_t n, std::uint32_t c) { return crc32_gzip_refl(c, p, n); }},
#endif
};
constexpr std::size_t chained_count = sizeof chained_routines / sizeof chained_routines[0];

double chained_rate(chained_routine f, std::uint32_t n)
{
    const std::uint64_t calls = (std::uint64_t{4} << 20) / n;
    crc_override_path(best);
    if (has_avx)
        clear_upper_halves();
    const auto t0 = std::chrono::steady_clock::now();
    std::uint32_t crc = 0;
    for (std::uint64_t i = 0; i < calls; ++i)
        crc = f(data, n, crc);
    const auto t1 = std::chrono::steady_clock::now();
    sink = crc;
    return static_cast<double>(calls * n) / std::chrono::duration<double>(t1 - t0).count();
}

} // namespace

// crc_timing [ROUNDS] [--no-256] [--short]: ROUNDS rounds (default 21; an odd number gives a true
// median); --no-256 leaves out whatever runs the 256- or 512-bit folds; --short times the buffers up to
// 1 KiB only. Under Wine, once a process has run AVX code, the legacy SSE encoding of the 128-bit
// folds may run slower after it, which a processor without VPCLMULQDQ never sees; --no-256 measures
// them as such a processor would.
int main(int argc, char** argv)
{
    int rounds = 21;
    bool no_wide = false, short_only = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-256") == 0)
            no_wide = true;
        else if (std::strcmp(argv[i], "--short") == 0)
            short_only = true;
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    const std::uint32_t sizes[] = {16, 4u << 10, 64u << 10, 1u << 20, 16u << 20};
    // Aligned to a cache line, whatever the C run-time's allocator gives (8 bytes on 32-bit Windows).
    std::vector<unsigned char> buffer((16u << 20) + 64);
    std::mt19937 gen(12345);
    for (auto& c : buffer)
        c = static_cast<unsigned char>(gen());
    data = buffer.data() + (64 - reinterpret_cast<std::uintptr_t>(buffer.data()) % 64) % 64;

    // Every routine computes the same CRC, the peers included, or the comparison means nothing.
    for (const std::uint32_t n : {1u, 15u, 16u, 63u, 64u, 1000u, 4096u}) {
        const std::uint32_t crc32 = crc32_byte_loop(data, n, 0), crc16 = crc16_byte_loop(data, n, 0);
        for (std::size_t i = 0; i < routine_count; ++i) {
            const bool is16 = std::strncmp(routines[i].name, "crc16", 5) == 0;
            const bool backward = routines[i].from_last;
            std::vector<unsigned char> reversed(data, data + n);
            std::reverse(reversed.begin(), reversed.end());
            const std::uint32_t expected = is16       ? crc16
                                           : backward ? crc32_byte_loop(reversed.data(), n, 0)
                                                      : crc32;
            if (!runs(i, no_wide))
                continue;
            take_path(routines[i]);
            if (routines[i].run(backward ? data + n - 1 : data, n) != expected) {
                std::printf("%s gives a different CRC over %u bytes\n", routines[i].name,
                            static_cast<unsigned>(n));
                return 1;
            }
        }
    }

    std::printf("path chosen: %s; detecting it (CPUID, XGETBV) takes %.0f ns a call\n", path_name(best),
                detect_nanoseconds());
#ifdef CRC_TIMING_LIBDEFLATE
    std::printf("libdeflate %s\n", LIBDEFLATE_VERSION_STRING);
#endif
    std::printf("median of %d rotating rounds, GB/s (spread: third quartile / first)\n", rounds);
    bool all[routine_count];
    std::fill(all, all + routine_count, true);
    for (const std::uint32_t n : sizes) {
        if (short_only)
            break;
        const medians m = measure(n, rounds, no_wide, all, std::uint64_t{16} << 20);
        const double* rate = m.rate;
        std::printf("buffer %u bytes\n", static_cast<unsigned>(n));
        for (std::size_t i = 0; i < routine_count; ++i) {
            if (rate[i] == 0) {
                std::printf("  %-24s     n/a (%s)\n", routines[i].name,
                            allowed(routines[i]) ? "left out: --no-256" : "not supported here");
                continue;
            }
            std::printf("  %-24s %7.3f  (spread %.3f)\n", routines[i].name, rate[i] / 1e9, m.spread[i]);
        }
        // A ratio with its aim, where the aim applies at this size (0: shown for information). "Level
        // with" is judged to within 2%, so that the rounds' noise alone does not decide it.
        const auto ratio_of = [&](std::size_t i, std::size_t j, double aim, double slack) {
            if (i == routine_count || j == routine_count || rate[i] == 0 || rate[j] == 0)
                return;
            const double r = rate[i] / rate[j];
            if (aim > 0)
                std::printf("  %-22s / %-20s = %5.3f  (aim >= %.2f%s: %s)\n", routines[i].name,
                            routines[j].name, r, aim, slack > 0 ? " within 2%" : "",
                            r >= aim - slack ? "met" : "MISSED");
            else
                std::printf("  %-22s / %-20s = %5.3f\n", routines[i].name, routines[j].name, r);
        };
        const auto ratio = [&](const char* a, const char* b, double aim) {
            ratio_of(index_of(a), index_of(b), aim, aim == 1.0 ? 0.02 : 0);
        };
        const bool goals = n == (64u << 10);
        ratio("crc32_update", "crc32_byte_loop", 0);
        ratio("crc32_update", "crc32_table", n == 16 ? 1.0 : 0);
        ratio("crc32_update", "zlib_crc32", goals ? 5.0 : n == (4u << 10) ? 3.0 : 0);
        // Level with or ahead of the faster peer at every size.
        ratio_of(index_of("crc32_update"), fastest_peer(m), 1.0, 0.02);
        ratio("crc32_clmul128", "libdeflate_crc32", 0);
        // Both 128-bit folds side by side: what a processor without VPCLMULQDQ gets of each.
        ratio("crc32_clmul128", "isal_by8_128", n == 16 ? 0 : 1.0);
        ratio("crc32_clmul128_avx", "crc32_clmul128", 0);
        ratio("crc32_clmul256", "crc32_clmul128", 0);
        ratio("crc32_clmul512", "crc32_clmul256", 0);
        ratio("crc32_update_backward", "crc32_update", 0.9);
        ratio("crc16_update", "crc32_update", 0.9);
        ratio("crc32_update_backward", "backward_table", n == 16 ? 1.0 : 0);
        ratio("backward_clmul128", "crc32_clmul128", 0);
        ratio("crc16_update", "crc16_table", goals ? 5.0 : n == 16 ? 1.0 : 0);
        ratio("crc16_clmul128", "crc16_table", 0);
    }

    // Short buffers, where a call's set-up is most of its cost: the public routines, their table paths
    // and the peers up to 1 KiB, 4 MiB of calls a round.
    const std::uint32_t short_sizes[] = {1,  2,  4,  8,  15,  16,  17,  20,  24,  31,  32,  40,  48,
                                         56, 63, 64, 96, 128, 192, 256, 320, 384, 511, 512, 1024};
    struct column {
        const char* routine;
        const char* label;
    };
    const column columns[] = {
        {"crc32_update", "crc32"},
        {"crc32_table", "table"},
        {"crc32_update_backward", "backward"},
        {"backward_table", "table"},
        {"crc16_update", "crc16"},
        {"crc16_table", "table"},
        {"libdeflate_crc32", "libdeflate"},
        {"isal_crc32_gzip_refl", "isa-l"},
        {"zlib_crc32", "zlib"},
    };
    bool chosen[routine_count] = {};
    std::printf(
        "buffers up to 1 KiB, GB/s; last column crc32_update / the faster of libdeflate and ISA-L\n  %5s",
        "bytes");
    for (const column& c : columns) {
        const std::size_t i = index_of(c.routine);
        if (i != routine_count && runs(i, no_wide)) {
            chosen[i] = true;
            std::printf(" %10s", c.label);
        }
    }
    std::printf("\n");
    for (const std::uint32_t n : short_sizes) {
        const medians m = measure(n, rounds, no_wide, chosen, std::uint64_t{4} << 20);
        std::printf("  %5u", static_cast<unsigned>(n));
        for (const column& c : columns) {
            const std::size_t i = index_of(c.routine);
            if (i != routine_count && chosen[i])
                std::printf(" %10.3f", m.rate[i] / 1e9);
        }
        const std::size_t peer = fastest_peer(m);
        if (peer != routine_count)
            std::printf("   %5.3f", m.rate[index_of("crc32_update")] / m.rate[peer]);
        std::printf("\n");
    }

    if (chained_count > 1) {
        std::printf(
            "buffers up to 1 KiB chained (each start the CRC before), GB/s; last column crc32 / the faster "
            "peer\n  %5s",
            "bytes");
        for (const chained& c : chained_routines)
            std::printf(" %10s", c.label);
        std::printf("\n");
        for (const std::uint32_t n : short_sizes) {
            if (n < 16)
                continue;
            std::vector<std::vector<double>> rates(chained_count);
            for (int round = 0; round < rounds; ++round)
                for (std::size_t j = 0; j < chained_count; ++j) {
                    const std::size_t i = (j + static_cast<std::size_t>(round)) % chained_count;
                    rates[i].push_back(chained_rate(chained_routines[i].run, n));
                }
            std::printf("  %5u", static_cast<unsigned>(n));
            double best_peer = 0;
            for (std::size_t i = 0; i < chained_count; ++i) {
                const double m = median(rates[i]);
                if (i > 0)
                    best_peer = std::max(best_peer, m);
                std::printf(" %10.3f", m / 1e9);
            }
            std::printf("   %5.3f\n", median(rates[0]) / best_peer);
        }
    }
    return 0;
}
