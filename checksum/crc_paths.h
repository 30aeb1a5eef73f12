#pragma once

// Internal to checksum/ and its tests: the ways each CRC routine can be computed, each callable on its
// own so that a test can force one. The public routines of crc.h take the tables for short buffers and
// the path chosen once for the rest (see crc.cpp and crc_clmul.cpp).

#include <cstdint>

// In order of speed; a processor that supports one supports all before it.
enum class crc_path : unsigned char {
    table,    // the byte tables, sliced; any processor
    clmul128, // 128-bit carry-less multiply folds (PCLMULQDQ with SSE4.1)
    // The same folds in the AVX encoding (PCLMULQDQ with AVX, the OS saving the ymm registers). Where
    // the processor has AVX, code that leaves the upper halves of the registers in use (AVX code that
    // returns without VZEROUPPER) makes every later legacy SSE instruction wait on them: measured,
    // the legacy folds ran at half speed after such a call; these never do.
    clmul128_avx,
    clmul256, // 256-bit folds (VPCLMULQDQ with AVX2, the OS saving the ymm registers)
    clmul512, // 512-bit folds (VPCLMULQDQ with AVX512F, VL and BW, the OS saving the zmm registers)
};

// The folds take buffers of one 16-byte block and more; below that every routine takes the tables.
constexpr std::uint32_t crc_clmul_min_length = 16;

// Where the public routines of crc.h hand buffers to the folds: below these lengths a fold's set-up
// and final reduction cost more than the tables need (measured: bench/crc_timing, short buffers).
// CRC-32's tables take 16 to 19 bytes in one step; CRC-16's take 16 bytes a step and four after.
constexpr std::uint32_t crc32_fold_from = 20;
constexpr std::uint32_t crc16_fold_from = 24;

// The fastest path this processor and operating system support, asked afresh of CPUID and XGETBV at
// every call (which is slow: on a virtual machine CPUID traps to the hypervisor).
crc_path crc_detect_path();

// Whether path can run here.
bool crc_path_supported(crc_path path);

// The routines of crc.h by the given path, which must be supported; they take buffers of any length.
std::uint16_t crc16_update_on(crc_path path, const void* data, std::uint32_t length, std::uint16_t start);
std::uint32_t crc32_update_on(crc_path path, const void* data, std::uint32_t length, std::uint32_t start);
std::uint32_t crc32_update_backward_on(crc_path path, const void* last, std::uint32_t length,
                                       std::uint32_t start);

// The routines of crc.h by the path chosen for this processor, once, as the program starts (see
// crc_clmul.cpp), for buffers of crc_clmul_min_length bytes and more.
std::uint16_t crc16_update_chosen(const void* data, std::uint32_t length, std::uint16_t start);
std::uint32_t crc32_update_chosen(const void* data, std::uint32_t length, std::uint32_t start);
std::uint32_t crc32_update_backward_chosen(const void* last, std::uint32_t length, std::uint32_t start);

// The table paths, as the routines of crc.h.
std::uint16_t crc16_update_table(const void* data, std::uint32_t length, std::uint16_t start);
std::uint32_t crc32_update_table(const void* data, std::uint32_t length, std::uint32_t start);
std::uint32_t crc32_update_backward_table(const void* last, std::uint32_t length, std::uint32_t start);
