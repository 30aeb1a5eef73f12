#pragma once

// The constants of the carry-less multiply folds, derived at compile time from the two polynomials so
// that none is typed in by hand. Internal to checksum/ and its tests.
//
// Polynomials are held in normal form here: bit j is the coefficient of x^j. Both CRCs are a message
// M(x) (with the start value added to its first 16 or 32 bits) times x^16 or x^32, modulo P. The
// folds keep a 128-bit remainder-to-be of the message read so far: a value congruent to it modulo P.
// Stepping that value over D more bits of message is a multiplication by x^D, which is done as two
// 64 x 32-bit carry-less products of its halves with the residues x^n mod P; the final reduction
// comes down to 96 bits (CRC-32) or 80 (CRC-16) that way and ends with a Barrett division by P.

#include <cstdint>

namespace crc_fold {

// CRC-16: x^16 + x^12 + x^5 + 1, the x^16 term implied.
constexpr std::uint32_t crc16_degree = 16;
constexpr std::uint64_t crc16_poly = 0x1021;
// CRC-32: x^32 + x^26 + x^23 + x^22 + x^16 + x^12 + x^11 + x^10 + x^8 + x^7 + x^5 + x^4 + x^2 + x + 1.
constexpr std::uint32_t crc32_degree = 32;
constexpr std::uint64_t crc32_poly = 0x04C11DB7;

// x^n mod P, for P = x^degree + low (degree up to 32): multiply by x n times, subtracting P whenever
// the x^degree term appears.
constexpr std::uint64_t xpow_mod(std::uint32_t n, std::uint64_t low, std::uint32_t degree)
{
    const std::uint64_t top = std::uint64_t{1} << degree;
    std::uint64_t r = 1;
    for (std::uint32_t i = 0; i < n; ++i) {
        r <<= 1;
        if (r & top)
            r ^= top | low;
    }
    return r;
}

// The bits-wide value v with its bit order reversed: bit j goes to bit bits - 1 - j.
constexpr std::uint64_t reflect(std::uint64_t v, std::uint32_t bits)
{
    std::uint64_t r = 0;
    for (std::uint32_t i = 0; i < bits; ++i)
        r |= ((v >> i) & 1) << (bits - 1 - i);
    return r;
}

// CRC-32 is reflected: a 16-byte block loaded little-endian puts the message's first bit in bit 0, so
// bit k of a w-bit register is the coefficient of x^(w-1-k), and the carry-less product of two 64-bit
// halves comes out one power of x too high. A residue reflected into the low 32 bits of a 64-bit
// operand stands for itself times x^32. So multiplying a half by crc32_k(n) = reflect32(x^n mod P)
// multiplies it by x^(n+33):
// - folding a block over D bits: the low half (the earlier 64 bits) by crc32_k(D + 31), the high
//   half by crc32_k(D - 33);
// - the final reduction: crc32_k(95), then a Barrett division, as crc_reduce.h explains.
constexpr std::uint64_t crc32_k(std::uint32_t n)
{
    return reflect(xpow_mod(n, crc32_poly, crc32_degree), 32);
}
// The terms of floor(x^n / P) below x^64, for P of degree up to 32 and n - degree = 64 (the quotient's
// x^64 term is implied): long division of x^n, one quotient bit for each power from x^n down, the top
// one shifted out.
constexpr std::uint64_t x_div_low(std::uint32_t n, std::uint64_t low, std::uint32_t degree)
{
    const std::uint64_t top = std::uint64_t{1} << degree;
    std::uint64_t r = 0, q = 0;
    for (int bit = static_cast<int>(n); bit >= 0; --bit) {
        r = (r << 1) | (bit == static_cast<int>(n) ? 1 : 0);
        q <<= 1;
        if (r & top) {
            r ^= top | low;
            q |= 1;
        }
    }
    return q;
}

// Barrett on the 96-bit value of the final reduction (crc_reduce.h): floor(x^96 / P) less its x^64
// term, reflected in 64 bits, and P less its x^32 term, reflected in 32 bits and moved up one, so that
// the product's low 32 terms land in the register's third 32 bits.
constexpr std::uint64_t crc32_mu96 = reflect(x_div_low(96, crc32_poly, crc32_degree), 64);
constexpr std::uint64_t crc32_p_low = reflect(crc32_poly, 32) << 1;

// CRC-16 is taken most significant bit first: a block is byte-swapped on loading, so bit k of the
// register is the coefficient of x^k and products need no correction. crc16_k(n) = x^n mod P:
// - folding a block over D bits: the high half (the earlier 64 bits) by crc16_k(D + 64), the low half
//   by crc16_k(D);
// - the final reduction: crc16_k(80), then a Barrett division.
constexpr std::uint64_t crc16_k(std::uint32_t n)
{
    return xpow_mod(n, crc16_poly, crc16_degree);
}
// Barrett on the 80-bit value of the final reduction: floor(x^80 / P) less its x^64 term (P less its
// x^16 term is crc16_poly).
constexpr std::uint64_t crc16_mu80 = x_div_low(80, crc16_poly, crc16_degree);

// Checks against the polynomials themselves, by an identity the derivations above do not use:
// x^n = floor(x^n / P) * P + (x^n mod P), with the product worked out a term at a time.
constexpr bool barrett_identity(std::uint32_t n, std::uint64_t low, std::uint32_t degree)
{
    const std::uint64_t mu = x_div_low(n, low, degree);
    const std::uint64_t p = (std::uint64_t{1} << degree) | low;
    // The 128-bit carry-less product (x^64 + mu) * p, as two halves.
    std::uint64_t hi = p, lo = 0;
    for (std::uint32_t i = 0; i <= degree; ++i) {
        if ((p >> i) & 1) {
            lo ^= mu << i;
            hi ^= i == 0 ? 0 : mu >> (64 - i);
        }
    }
    return hi == std::uint64_t{1} << (n - 64) && lo == xpow_mod(n, low, degree);
}
static_assert(barrett_identity(80, crc16_poly, crc16_degree), "CRC-16 Barrett multiplier");
static_assert(barrett_identity(96, crc32_poly, crc32_degree), "CRC-32 Barrett multiplier");
// x^degree mod P is P's own low terms, which reflected is the CRC-32 table's entry 0x80.
static_assert(crc16_k(16) == crc16_poly && crc32_k(32) == 0xEDB88320u, "residues");

} // namespace crc_fold
