#include "crc.h"
#include "crc_cpu.h"
#include "crc_fold_constants.h"
#include "crc_paths.h"

#include <gtest/gtest.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Bit-at-a-time references, straight from the polynomials, sharing nothing with the routines.
std::uint16_t crc16_bitwise(const unsigned char* p, std::size_t n, std::uint16_t start)
{
    std::uint32_t crc = start;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= std::uint32_t{p[i]} << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = ((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1) & 0xFFFF;
    }
    return static_cast<std::uint16_t>(crc);
}

std::uint32_t crc32_bitwise_step(std::uint32_t crc, unsigned char b)
{
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit)
        crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    return crc;
}

std::uint32_t crc32_bitwise(const unsigned char* p, std::size_t n, std::uint32_t start)
{
    std::uint32_t crc = ~start;
    for (std::size_t i = 0; i < n; ++i)
        crc = crc32_bitwise_step(crc, p[i]);
    return ~crc;
}

std::uint32_t crc32_bitwise_backward(const unsigned char* p, std::size_t n, std::uint32_t start)
{
    std::uint32_t crc = ~start;
    for (std::size_t i = n; i-- > 0;)
        crc = crc32_bitwise_step(crc, p[i]);
    return ~crc;
}

std::vector<unsigned char> random_bytes(std::size_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> bytes(n);
    for (auto& b : bytes)
        b = static_cast<unsigned char>(gen());
    return bytes;
}

const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};

// The paths by name, for the tests' names and messages.
struct named_path {
    const char* name;
    crc_path path;
};

const named_path paths[] = {{"table", crc_path::table},
                            {"clmul128", crc_path::clmul128},
                            {"clmul128_avx", crc_path::clmul128_avx},
                            {"clmul256", crc_path::clmul256},
                            {"clmul512", crc_path::clmul512}};

const char* name_of(crc_path path)
{
    for (const named_path& p : paths)
        if (p.path == path)
            return p.name;
    return "(no path)";
}

void PrintTo(const named_path& p, std::ostream* os)
{
    *os << p.name;
}

// Real processors as CPUID and XGETBV describe them, and the path each can take, as a fact of that
// processor: what it lacks, or what its operating system does not save. Leaf 1 ECX and EDX, leaf 7
// (sub-leaf 0) EBX and ECX as the processor answers them, XCR0 as the operating system set it.
struct processor {
    const char* name;
    bool has_cpuid;
    std::uint32_t max_leaf; // leaf 0 EAX
    std::uint32_t leaf1_ecx, leaf1_edx, leaf7_ebx, leaf7_ecx;
    std::uint32_t xcr0; // unused where OSXSAVE (leaf 1 ECX bit 27) is clear: XGETBV faults there
    crc_path path;
};

// clang-format off
const processor processors[] = {
    // CPUID, highest leaf, leaf 1 ECX and EDX, leaf 7 EBX and ECX, XCR0: the path
    {"486 without CPUID",
     false, 0x0,  0x00000000, 0x00000000, 0x00000000, 0x00000000, 0x000, crc_path::table},
    {"Pentium 4 Prescott: SSE3, highest leaf 5",
     true,  0x5,  0x0000441D, 0xBFEBFBFF, 0x00000000, 0x00000000, 0x000, crc_path::table},
    {"Core 2 Conroe: SSSE3, no SSE4.1 or PCLMULQDQ",
     true,  0xA,  0x0000E3BD, 0xBFEBFBFF, 0x00000000, 0x00000000, 0x000, crc_path::table},
    {"Core 2 Penryn: SSE4.1 and XSAVE, no PCLMULQDQ",
     true,  0xD,  0x0C08E3FD, 0xBFEBFBFF, 0x00000000, 0x00000000, 0x003, crc_path::table},
    {"Westmere: PCLMULQDQ, no AVX or XSAVE",
     true,  0xB,  0x029EE3FF, 0xBFEBFBFF, 0x00000000, 0x00000000, 0x000, crc_path::clmul128},
    {"Sandy Bridge: AVX, no AVX2",
     true,  0xD,  0x1FBAE3FF, 0xBFEBFBFF, 0x00000000, 0x00000000, 0x007, crc_path::clmul128_avx},
    {"Sandy Bridge, the system without XSAVE (OSXSAVE clear)",
     true,  0xD,  0x17BAE3FF, 0xBFEBFBFF, 0x00000000, 0x00000000, 0x000, crc_path::clmul128},
    {"Sandy Bridge, the system saving x87 and SSE state only (XCR0 without ymm)",
     true,  0xD,  0x1FBAE3FF, 0xBFEBFBFF, 0x00000000, 0x00000000, 0x003, crc_path::clmul128},
    {"Haswell: AVX2, no VPCLMULQDQ",
     true,  0xD,  0x7FFAFBBF, 0xBFEBFBFF, 0x000027AB, 0x00000000, 0x007, crc_path::clmul128_avx},
    {"Skylake-SP: AVX-512 F, VL and BW, no VPCLMULQDQ",
     true,  0x16, 0x7FFEFBFF, 0xBFEBFBFF, 0xD39FFFFB, 0x00000018, 0x2E7, crc_path::clmul128_avx},
    {"Xeon Phi Knights Landing: AVX-512 F without VL or BW, no VPCLMULQDQ",
     true,  0xD,  0x7FF8F3BF, 0xBFEBFBFF, 0x1C0D23AB, 0x00000001, 0x0E7, crc_path::clmul128_avx},
    {"Ice Lake: VPCLMULQDQ and AVX-512",
     true,  0x1B, 0x7FFAFBBF, 0xBFEBFBFF, 0xF2BF27EF, 0x40405F5E, 0x2E7, crc_path::clmul512},
    {"Ice Lake, the system saving ymm and not zmm (Windows 7 SP1)",
     true,  0x1B, 0x7FFAFBBF, 0xBFEBFBFF, 0xF2BF27EF, 0x40405F4E, 0x007, crc_path::clmul256},
    {"Ice Lake guest, AVX-512 F and VL without BW (hidden by the hypervisor)",
     true,  0x1B, 0xFFFAFBBF, 0xBFEBFBFF, 0xB2BF27EF, 0x40404F1C, 0x2E7, crc_path::clmul256},
    {"Ice Lake guest, AVX-512 F and BW without VL (hidden by the hypervisor)",
     true,  0x1B, 0xFFFAFBBF, 0xBFEBFBFF, 0x72BF27EF, 0x40405F5E, 0x2E7, crc_path::clmul256},
    {"Zen 3: VPCLMULQDQ on ymm, no AVX-512",
     true,  0x10, 0x7ED8320B, 0x178BFBFF, 0x219C97A9, 0x0040069C, 0x207, crc_path::clmul256},
    {"Zen 3 guest, VPCLMULQDQ without AVX2 (hidden by the hypervisor)",
     true,  0x10, 0xFED8320B, 0x178BFBFF, 0x219C9789, 0x0040069C, 0x207, crc_path::clmul128_avx},
    {"Zen 4: VPCLMULQDQ and AVX-512",
     true,  0x10, 0x7EF8320B, 0x178BFBFF, 0xF1BF97A9, 0x00415FDE, 0x2E7, crc_path::clmul512},
};
// clang-format on

// A processor of the table behind the instructions crc_read_cpu_words asks, noting what the real one
// would not have answered: CPUID where there is none, a leaf above the highest (a processor answers
// that with another leaf's words), XGETBV while OSXSAVE is clear (an illegal instruction).
struct simulated_processor {
    const processor& p;
    std::string faults;

    std::uint32_t max_leaf() const { return p.has_cpuid ? p.max_leaf : 0; }
    void cpuid(std::uint32_t leaf, std::uint32_t sub_leaf, std::uint32_t (&regs)[4])
    {
        regs[0] = regs[1] = regs[2] = regs[3] = 0;
        if (!p.has_cpuid) {
            faults += "CPUID without CPUID; ";
            return;
        }
        if (leaf > p.max_leaf) {
            faults += "CPUID leaf " + std::to_string(leaf) + " above the highest; ";
            return;
        }
        if (leaf == 1) {
            regs[2] = p.leaf1_ecx;
            regs[3] = p.leaf1_edx;
        } else if (leaf == 7 && sub_leaf == 0) {
            regs[1] = p.leaf7_ebx;
            regs[2] = p.leaf7_ecx;
        }
    }
    std::uint32_t xgetbv0()
    {
        if (!p.has_cpuid || !((p.leaf1_ecx >> 27) & 1))
            faults += "XGETBV with OSXSAVE clear; ";
        return p.xcr0;
    }
};

// Every processor's words read as the routines read them, without an instruction that the processor
// would fault on or answer wrongly, and the path decided from them: a check dropped from either shows
// here rather than as an illegal instruction on such a machine.
TEST(CrcCpu, EachProcessorGetsThePathItCanRun)
{
    for (const processor& p : processors) {
        simulated_processor probe{p, {}};
        const crc_cpu_words words = crc_read_cpu_words(probe);
        EXPECT_EQ(probe.faults, "") << p.name;
        EXPECT_STREQ(name_of(crc_path_for(words)), name_of(p.path)) << p.name;
    }
}

#if defined(__i386__) || defined(__x86_64__)
// This machine's words, read here with instructions of the test's own.
crc_cpu_words words_here()
{
    crc_cpu_words w{};
    unsigned r[4] = {};
    if (__get_cpuid(1, &r[0], &r[1], &r[2], &r[3]) == 0)
        return w;
    w.leaf1_ecx = r[2];
    w.leaf1_edx = r[3];
    if (__get_cpuid_count(7, 0, &r[0], &r[1], &r[2], &r[3]) != 0) {
        w.leaf7_ebx = r[1];
        w.leaf7_ecx = r[2];
    }
    if ((w.leaf1_ecx >> 27) & 1) {
        unsigned low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        w.xcr0 = low;
    }
    return w;
}

// The routines read this machine's own words (the right leaves and registers).
TEST(CrcCpu, ThisMachinesPathFollowsFromItsWords)
{
    EXPECT_STREQ(name_of(crc_best_path()), name_of(crc_path_for(words_here())));
}
#endif

// Each path's entry points are the code of that path alone: no two paths share any, and each carries
// the path whose instructions it uses (the tables' for the table path). Only addresses are compared,
// so every path is looked at on any processor.
TEST(CrcEntries, EachPathHasCodeOfItsOwn)
{
    for (const named_path& p : paths) {
        const crc_entries e = crc_entries_of(p.path);
#ifdef CRC_X86
        EXPECT_STREQ(name_of(e.path), p.name);
        for (const named_path& q : paths) {
            if (q.path == p.path)
                continue;
            const crc_entries other = crc_entries_of(q.path);
            EXPECT_NE(e.crc16, other.crc16) << p.name << " and " << q.name;
            EXPECT_NE(e.crc32, other.crc32) << p.name << " and " << q.name;
            EXPECT_NE(e.crc32_backward, other.crc32_backward) << p.name << " and " << q.name;
        }
#else
        // Without folds every path is the tables'.
        EXPECT_STREQ(name_of(e.path), "table") << p.name;
#endif
    }
}

// Every routine under one signature, with the buffer given by its first byte, and its reference.
struct routine {
    const char* name;
    std::uint32_t (*run)(const unsigned char* first, std::uint32_t n, std::uint32_t start);
    std::uint32_t (*reference)(const unsigned char* first, std::size_t n, std::uint32_t start);
    std::uint32_t start_mask;
};

const routine routines[] = {
    {"crc16_update",
     [](const unsigned char* p, std::uint32_t n, std::uint32_t s) {
         return std::uint32_t{crc16_update(p, n, static_cast<std::uint16_t>(s))};
     },
     [](const unsigned char* p, std::size_t n, std::uint32_t s) {
         return std::uint32_t{crc16_bitwise(p, n, static_cast<std::uint16_t>(s))};
     },
     0xFFFF},
    {"crc32_update",
     [](const unsigned char* p, std::uint32_t n, std::uint32_t s) { return crc32_update(p, n, s); },
     crc32_bitwise, 0xFFFFFFFF},
    {"crc32_update_backward",
     [](const unsigned char* p, std::uint32_t n, std::uint32_t s) {
         // An empty piece has no last byte; its first address stands in (null stays null).
         return crc32_update_backward(n == 0 ? p : p + n - 1, n, s);
     },
     crc32_bitwise_backward, 0xFFFFFFFF},
};

TEST(CrcTables, MatchPolynomials)
{
    for (std::uint32_t i = 0; i < 256; ++i) {
        const unsigned char b = static_cast<unsigned char>(i);
        // A table entry is the register after one byte from a zero register, with the inversions undone.
        EXPECT_EQ(crc16_table[i], crc16_bitwise(&b, 1, 0)) << "crc16_table[" << i << "]";
        EXPECT_EQ(crc32_table[i], crc32_bitwise_step(0, b)) << "crc32_table[" << i << "]";
    }
}

// Polynomial long division over a list of coefficients, highest power first: the remainder of the
// dividend modulo p (given with its top term), as the coefficients below p's degree, and the quotient.
struct division {
    std::vector<int> quotient, remainder;
};

division divide(std::vector<int> dividend, const std::vector<int>& p)
{
    division d;
    const std::size_t degree = p.size() - 1;
    if (dividend.size() < degree)
        dividend.insert(dividend.begin(), degree - dividend.size(), 0);
    for (std::size_t i = 0; i + degree < dividend.size(); ++i) {
        d.quotient.push_back(dividend[i]);
        if (dividend[i])
            for (std::size_t j = 0; j <= degree; ++j)
                dividend[i + j] ^= p[j];
    }
    d.remainder.assign(dividend.end() - static_cast<std::ptrdiff_t>(degree), dividend.end());
    return d;
}

std::vector<int> coefficients(std::uint64_t p, std::size_t degree)
{
    std::vector<int> c;
    for (std::size_t i = degree + 1; i-- > 0;)
        c.push_back(static_cast<int>((p >> i) & 1));
    return c;
}

std::vector<int> x_to_the(std::size_t n)
{
    std::vector<int> c(n + 1, 0);
    c[0] = 1;
    return c;
}

// A list of coefficients, highest power first, as a value: in normal form bit j is x^j, reflected the
// highest power comes in bit 0.
std::uint64_t value(const std::vector<int>& c, bool reflected)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < c.size(); ++i)
        v |= std::uint64_t(c[i]) << (reflected ? i : c.size() - 1 - i);
    return v;
}

TEST(CrcFoldConstants, FollowFromThePolynomials)
{
    const std::vector<int> p16 = coefficients(0x11021, 16), p32 = coefficients(0x104C11DB7, 32);
    // Every power a fold or reduction might use: blocks over up to 1024 bits, plus the halves' offsets.
    for (std::uint32_t n = 0; n <= 1024 + 64; ++n) {
        EXPECT_EQ(crc_fold::crc16_k(n), value(divide(x_to_the(n), p16).remainder, false)) << "x^" << n;
        EXPECT_EQ(crc_fold::crc32_k(n), value(divide(x_to_the(n), p32).remainder, true)) << "x^" << n;
    }
    // The Barrett constants, without their top terms.
    const std::vector<int> q80 = divide(x_to_the(80), p16).quotient;
    ASSERT_EQ(q80.size(), 65u);
    EXPECT_EQ(crc_fold::crc16_mu80, value(std::vector<int>(q80.begin() + 1, q80.end()), false));
    const std::vector<int> q96 = divide(x_to_the(96), p32).quotient;
    ASSERT_EQ(q96.size(), 65u);
    EXPECT_EQ(crc_fold::crc32_mu96, value(std::vector<int>(q96.begin() + 1, q96.end()), true));
    EXPECT_EQ(crc_fold::crc32_p_low, value(std::vector<int>(p32.begin() + 1, p32.end()), true) << 1);
}

TEST(Crc, PublishedCheckValues)
{
    EXPECT_EQ(crc16_update(digits, 9, 0x0000), 0x31C3);
    EXPECT_EQ(crc16_update(digits, 9, 0xFFFF), 0x29B1);
    EXPECT_EQ(crc32_update(digits, 9, 0), 0xCBF43926u);
    EXPECT_EQ(crc32_update_backward(&digits[8], 9, 0), 0x015F0201u);
    const unsigned char reversed[] = {'9', '8', '7', '6', '5', '4', '3', '2', '1'};
    EXPECT_EQ(crc32_update(reversed, 9, 0), 0x015F0201u);
}

// The path the routines choose for themselves, in a process of its own (a ctest entry of its own), where
// nothing has overridden it: the first call long enough to fold makes the choice, the best this
// machine allows, and the public routines then call that path's entry points.
TEST(CrcChoice, IsTheBestThisMachineAllows)
{
    const std::vector<unsigned char> bytes = random_bytes(100, 3);
    EXPECT_EQ(crc32_update(bytes.data(), 100, 0), crc32_bitwise(bytes.data(), 100, 0));
    const crc_entries now = crc_chosen_entries(), best = crc_entries_of(crc_best_path());
    EXPECT_STREQ(name_of(now.path), name_of(best.path));
    EXPECT_EQ(now.crc16, best.crc16);
    EXPECT_EQ(now.crc32, best.crc32);
    EXPECT_EQ(now.crc32_backward, best.crc32_backward);
}

// Each path in turn, through the public routines: every one the machine allows runs, and the override
// refuses the others.
class CrcWay : public testing::TestWithParam<named_path> {
protected:
    void SetUp() override
    {
        const bool allowed = static_cast<int>(GetParam().path) <= static_cast<int>(crc_best_path());
        ASSERT_EQ(crc_override_path(GetParam().path), allowed) << GetParam().name;
        if (!allowed)
            GTEST_SKIP() << "this processor (or its operating system) lacks what the " << GetParam().name
                         << " path needs";
    }
    void TearDown() override { crc_override_path(crc_best_path()); }
};

// The public routines call the forced path's own entry points, and no other path's.
TEST_P(CrcWay, RunsThatPathsCode)
{
    const crc_entries now = crc_chosen_entries(), forced = crc_entries_of(GetParam().path);
    EXPECT_STREQ(name_of(now.path), GetParam().name);
    EXPECT_EQ(now.crc16, forced.crc16);
    EXPECT_EQ(now.crc32, forced.crc32);
    EXPECT_EQ(now.crc32_backward, forced.crc32_backward);
}

TEST_P(CrcWay, EmptyInputReturnsStartAndReadsNothing)
{
    // A null address would fault if anything were read; for the backward routine it stands for a
    // "last byte" lying before any buffer.
    for (const std::uint32_t start : {0x00000000u, 0x00001234u, 0x0000FFFFu, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        for (const routine& r : routines) {
            const std::uint32_t masked = start & r.start_mask;
            EXPECT_EQ(r.run(nullptr, 0, masked), masked) << r.name;
        }
    }
}

TEST_P(CrcWay, PiecesChainToTheWhole)
{
    // One byte of room below the buffer, so that the backward piece below a cut at 0 has a valid address.
    const std::vector<unsigned char> bytes = random_bytes(1 + 700, 7);
    const unsigned char* p = bytes.data() + 1;
    const std::uint32_t n = 700;
    const routine &crc16 = routines[0], &crc32 = routines[1], &backward = routines[2];
    const std::uint32_t whole16 = crc16_bitwise(p, n, 0xFFFF);
    const std::uint32_t whole32 = crc32_bitwise(p, n, 0);
    const std::uint32_t whole_backward = crc32_bitwise_backward(p, n, 0);
    for (std::uint32_t cut = 0; cut <= n; ++cut) {
        const std::uint32_t rest = n - cut;
        EXPECT_EQ(crc16.run(p + cut, rest, crc16.run(p, cut, 0xFFFF)), whole16) << "cut " << cut;
        EXPECT_EQ(crc32.run(p + cut, rest, crc32.run(p, cut, 0)), whole32) << "cut " << cut;
        // Backward: the piece above the cut first, then the one below it.
        EXPECT_EQ(backward.run(p, cut, backward.run(p + cut, rest, 0)), whole_backward) << "cut " << cut;
    }
}

TEST_P(CrcWay, ManyPiecesOfRandomLengthsChain)
{
    const std::vector<unsigned char> bytes = random_bytes(1 << 20, 8);
    const unsigned char* p = bytes.data();
    const auto n = static_cast<std::uint32_t>(bytes.size());
    std::mt19937 gen(9);
    for (const routine& r : routines) {
        const std::uint32_t start = static_cast<std::uint32_t>(gen()) & r.start_mask;
        // Forward routines take the pieces from the front; the backward one from the back.
        const bool backward = r.reference == crc32_bitwise_backward;
        std::uint32_t crc = start;
        for (std::uint32_t done = 0; done < n;) {
            const std::uint32_t piece = std::min<std::uint32_t>(n - done,
                                                                static_cast<std::uint32_t>(gen() % 3000));
            crc = backward ? r.run(p + n - done - piece, piece, crc) : r.run(p + done, piece, crc);
            done += piece;
        }
        EXPECT_EQ(crc, r.reference(p, n, start)) << r.name;
    }
}

// Every routine against its reference on random bytes: every length up to 1100 at every alignment
// within 64 bytes, and larger lengths at a few, from random start values. Each length is also run on an
// allocation of exactly its own size, where a sanitizer build catches any read outside the bytes.
TEST_P(CrcWay, MatchesBitwiseReference)
{
    std::mt19937 gen(2);
    std::vector<std::uint32_t> large = {4096u, 65535u, 65536u + 19, 1000003u};
    for (int i = 0; i < 4; ++i)
        large.push_back(1001 + static_cast<std::uint32_t>(gen() % 2000000));
    const std::uintptr_t large_alignments[] = {0, 1, 15, 32, 63};

    // A spare byte in front, so that even the backward routine's "last byte" of an empty case lies inside.
    const std::vector<unsigned char> pool = random_bytes(1 + 4096 + 64 + 2001001, 1);
    const auto check = [&](const routine& r, std::uint32_t n, std::uintptr_t alignment) {
        // Each length starts somewhere else in the pool, so that lengths do not share prefixes.
        const unsigned char* base = pool.data() + 1 + (n * 7919u) % 4096;
        const std::uintptr_t skew = (alignment - reinterpret_cast<std::uintptr_t>(base)) % 64;
        const unsigned char* p = base + skew;
        const std::uint32_t start = static_cast<std::uint32_t>(gen()) & r.start_mask;
        const std::uint32_t got = r.run(p, n, start), expected = r.reference(p, n, start);
        EXPECT_EQ(got, expected) << r.name << " length " << n << " alignment " << alignment << " start "
                                 << start;
        return got == expected;
    };
    const auto check_exact = [&](const routine& r, std::uint32_t n) {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[n]);
        std::memcpy(exact.get(), pool.data() + (n * 7919u) % 4096, n);
        const std::uint32_t start = static_cast<std::uint32_t>(gen()) & r.start_mask;
        const std::uint32_t got = r.run(exact.get(), n, start);
        const std::uint32_t expected = r.reference(exact.get(), n, start);
        EXPECT_EQ(got, expected) << r.name << " length " << n << " exact allocation, start " << start;
        return got == expected;
    };
    for (const routine& r : routines) {
        // Stops at the first length that fails: one is enough to show, and the rest would bury it.
        bool ok = true;
        for (std::uint32_t n = 0; n <= 1100 && ok; ++n) {
            for (std::uintptr_t alignment = 0; alignment < 64 && ok; ++alignment)
                ok = check(r, n, alignment);
            if (n != 0 && ok)
                ok = check_exact(r, n);
        }
        for (const std::uint32_t n : large) {
            for (const std::uintptr_t alignment : large_alignments)
                ok = check(r, n, alignment) && ok;
            ok = check_exact(r, n) && ok;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CrcWay, testing::ValuesIn(paths),
                         [](const testing::TestParamInfo<named_path>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
