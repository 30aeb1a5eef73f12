#include "crc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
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
         return crc32_update_backward(p + n - 1, n, s);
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

TEST(Crc, PublishedCheckValues)
{
    EXPECT_EQ(crc16_update(digits, 9, 0x0000), 0x31C3);
    EXPECT_EQ(crc16_update(digits, 9, 0xFFFF), 0x29B1);
    EXPECT_EQ(crc32_update(digits, 9, 0), 0xCBF43926u);
    EXPECT_EQ(crc32_update_backward(&digits[8], 9, 0), 0x015F0201u);
    const unsigned char reversed[] = {'9', '8', '7', '6', '5', '4', '3', '2', '1'};
    EXPECT_EQ(crc32_update(reversed, 9, 0), 0x015F0201u);
}

TEST(Crc, EmptyInputReturnsStartAndReadsNothing)
{
    // A null address would fault if anything were read; for the backward routine it stands for a
    // "last byte" lying before any buffer.
    for (const std::uint32_t start : {0x00000000u, 0x00001234u, 0x0000FFFFu, 0xDEADBEEFu, 0xFFFFFFFFu}) {
        const auto start16 = static_cast<std::uint16_t>(start);
        EXPECT_EQ(crc16_update(nullptr, 0, start16), start16);
        EXPECT_EQ(crc32_update(nullptr, 0, start), start);
        EXPECT_EQ(crc32_update_backward(nullptr, 0, start), start);
    }
}

TEST(Crc, PiecesChainToTheWhole)
{
    // One byte of room below the buffer, so that the backward piece below a cut at 0 has a valid address.
    const std::vector<unsigned char> bytes = random_bytes(1 + 300, 7);
    const unsigned char* p = bytes.data() + 1;
    const std::uint32_t n = 300;
    const std::uint16_t whole16 = crc16_update(p, n, 0xFFFF);
    const std::uint32_t whole32 = crc32_update(p, n, 0);
    const std::uint32_t whole_backward = crc32_update_backward(p + n - 1, n, 0);
    for (std::uint32_t cut = 0; cut <= n; ++cut) {
        const std::uint32_t rest = n - cut;
        EXPECT_EQ(crc16_update(p + cut, rest, crc16_update(p, cut, 0xFFFF)), whole16) << "cut " << cut;
        EXPECT_EQ(crc32_update(p + cut, rest, crc32_update(p, cut, 0)), whole32) << "cut " << cut;
        // Backward: the piece above the cut first, then the one below it.
        const std::uint32_t upper = crc32_update_backward(p + n - 1, rest, 0);
        EXPECT_EQ(crc32_update_backward(p + cut - 1, cut, upper), whole_backward) << "cut " << cut;
    }
}

// Every routine against its reference on random bytes: every length up to 1000 and a few large
// ones, at every alignment within 16 bytes, from random start values. Each case is also run on an
// allocation of exactly its own size, where a sanitizer build catches any read outside the bytes.
TEST(Crc, MatchesBitwiseReference)
{
    std::vector<std::uint32_t> lengths;
    for (std::uint32_t n = 0; n <= 1000; ++n)
        lengths.push_back(n);
    for (const std::uint32_t n : {4096u, 65535u, 65536u + 19, 1000003u})
        lengths.push_back(n);

    // A spare byte in front, so that even the backward routine's "last byte" of an empty case lies inside.
    const std::vector<unsigned char> pool = random_bytes(1 + 4096 + 16 + 1000003, 1);
    std::mt19937 gen(2);
    for (const routine& r : routines) {
        for (const std::uint32_t n : lengths) {
            for (std::uintptr_t alignment = 0; alignment < 16; ++alignment) {
                // Each length starts somewhere else in the pool, so that lengths do not share prefixes.
                const unsigned char* base = pool.data() + 1 + (n * 7919u) % 4096;
                const std::uintptr_t skew = (alignment - reinterpret_cast<std::uintptr_t>(base)) % 16;
                const unsigned char* p = base + skew;
                const std::uint32_t start = static_cast<std::uint32_t>(gen()) & r.start_mask;
                ASSERT_EQ(r.run(p, n, start), r.reference(p, n, start))
                    << r.name << " length " << n << " alignment " << alignment << " start " << start;
            }
            if (n == 0)
                continue;
            std::unique_ptr<unsigned char[]> exact(new unsigned char[n]);
            std::memcpy(exact.get(), pool.data() + (n * 7919u) % 4096, n);
            const std::uint32_t start = static_cast<std::uint32_t>(gen()) & r.start_mask;
            ASSERT_EQ(r.run(exact.get(), n, start), r.reference(exact.get(), n, start))
                << r.name << " length " << n << " exact allocation, start " << start;
        }
    }
}

} // namespace
