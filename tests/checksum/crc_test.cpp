#include "crc.h"
#include "crc_fold_constants.h"
#include "crc_paths.h"

#include <gtest/gtest.h>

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

// What a test runs: one path forced through the internal header, or the public routines, which choose
// for themselves.
struct way {
    const char* name;
    bool forced;
    crc_path path;
};

// So that a failing case names its way.
void PrintTo(const way& w, std::ostream* os)
{
    *os << w.name;
}

const way ways[] = {
    {"table", true, crc_path::table},
    {"clmul128", true, crc_path::clmul128},
    {"clmul128_avx", true, crc_path::clmul128_avx},
    {"clmul256", true, crc_path::clmul256},
    {"clmul512", true, crc_path::clmul512},
    {"public", false, crc_path::table},
};

// Every routine under one signature, with the buffer given by its first byte, and its reference.
struct routine {
    const char* name;
    std::uint32_t (*run)(const way& w, const unsigned char* first, std::uint32_t n, std::uint32_t start);
    std::uint32_t (*reference)(const unsigned char* first, std::size_t n, std::uint32_t start);
    std::uint32_t start_mask;
};

const routine routines[] = {
    {"crc16_update",
     [](const way& w, const unsigned char* p, std::uint32_t n, std::uint32_t s) {
         const auto s16 = static_cast<std::uint16_t>(s);
         return std::uint32_t{w.forced ? crc16_update_on(w.path, p, n, s16) : crc16_update(p, n, s16)};
     },
     [](const unsigned char* p, std::size_t n, std::uint32_t s) {
         return std::uint32_t{crc16_bitwise(p, n, static_cast<std::uint16_t>(s))};
     },
     0xFFFF},
    {"crc32_update",
     [](const way& w, const unsigned char* p, std::uint32_t n, std::uint32_t s) {
         return w.forced ? crc32_update_on(w.path, p, n, s) : crc32_update(p, n, s);
     },
     crc32_bitwise, 0xFFFFFFFF},
    {"crc32_update_backward",
     [](const way& w, const unsigned char* p, std::uint32_t n, std::uint32_t s) {
         // An empty piece has no last byte; its first address stands in (null stays null).
         const unsigned char* last = n == 0 ? p : p + n - 1;
         return w.forced ? crc32_update_backward_on(w.path, last, n, s) : crc32_update_backward(last, n, s);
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
    EXPECT_EQ(crc_fold::crc16_mu, value(divide(x_to_the(64), p16).quotient, false));
    EXPECT_EQ(crc_fold::crc16_p, value(p16, false));
    EXPECT_EQ(crc_fold::crc32_mu, value(divide(x_to_the(64), p32).quotient, true));
    EXPECT_EQ(crc_fold::crc32_p, value(p32, true));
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

class CrcWay : public testing::TestWithParam<way> {
protected:
    void SetUp() override
    {
        if (GetParam().forced && !crc_path_supported(GetParam().path))
            GTEST_SKIP() << "this processor (or its operating system) lacks what the " << GetParam().name
                         << " path needs; CPUID says no";
    }
};

TEST_P(CrcWay, EmptyInputReturnsStartAndReadsNothing)
{
    // A null address would fault if anything were read; for the backward routine it stands for a
    // "last byte" lying before any buffer.
    for (const std::uint32_t start : {0x00000000u, 0x00001234u, 0x0000FFFFu, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        for (const routine& r : routines) {
            const std::uint32_t masked = start & r.start_mask;
            EXPECT_EQ(r.run(GetParam(), nullptr, 0, masked), masked) << r.name;
        }
    }
}

TEST_P(CrcWay, PiecesChainToTheWhole)
{
    // One byte of room below the buffer, so that the backward piece below a cut at 0 has a valid address.
    const std::vector<unsigned char> bytes = random_bytes(1 + 700, 7);
    const unsigned char* p = bytes.data() + 1;
    const std::uint32_t n = 700;
    const way& w = GetParam();
    const routine &crc16 = routines[0], &crc32 = routines[1], &backward = routines[2];
    const std::uint32_t whole16 = crc16_bitwise(p, n, 0xFFFF);
    const std::uint32_t whole32 = crc32_bitwise(p, n, 0);
    const std::uint32_t whole_backward = crc32_bitwise_backward(p, n, 0);
    for (std::uint32_t cut = 0; cut <= n; ++cut) {
        const std::uint32_t rest = n - cut;
        EXPECT_EQ(crc16.run(w, p + cut, rest, crc16.run(w, p, cut, 0xFFFF)), whole16) << "cut " << cut;
        EXPECT_EQ(crc32.run(w, p + cut, rest, crc32.run(w, p, cut, 0)), whole32) << "cut " << cut;
        // Backward: the piece above the cut first, then the one below it.
        EXPECT_EQ(backward.run(w, p, cut, backward.run(w, p + cut, rest, 0)), whole_backward)
            << "cut " << cut;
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
            crc = backward ? r.run(GetParam(), p + n - done - piece, piece, crc)
                           : r.run(GetParam(), p + done, piece, crc);
            done += piece;
        }
        EXPECT_EQ(crc, r.reference(p, n, start)) << r.name;
    }
}

// Every routine against its reference on random bytes: every length up to 1000 at every alignment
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
        const std::uint32_t got = r.run(GetParam(), p, n, start), expected = r.reference(p, n, start);
        EXPECT_EQ(got, expected) << r.name << " length " << n << " alignment " << alignment << " start "
                                 << start;
        return got == expected;
    };
    const auto check_exact = [&](const routine& r, std::uint32_t n) {
        std::unique_ptr<unsigned char[]> exact(new unsigned char[n]);
        std::memcpy(exact.get(), pool.data() + (n * 7919u) % 4096, n);
        const std::uint32_t start = static_cast<std::uint32_t>(gen()) & r.start_mask;
        const std::uint32_t got = r.run(GetParam(), exact.get(), n, start);
        const std::uint32_t expected = r.reference(exact.get(), n, start);
        EXPECT_EQ(got, expected) << r.name << " length " << n << " exact allocation, start " << start;
        return got == expected;
    };
    for (const routine& r : routines) {
        // Stops at the first length that fails: one is enough to show, and the rest would bury it.
        bool ok = true;
        for (std::uint32_t n = 0; n <= 1000 && ok; ++n) {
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

INSTANTIATE_TEST_SUITE_P(Paths, CrcWay, testing::ValuesIn(ways),
                         [](const testing::TestParamInfo<way>& param) {
                             return std::string(param.param.name);
                         });

} // namespace
