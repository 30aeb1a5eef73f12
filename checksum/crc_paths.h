#pragma once

// Internal to checksum/, its tests and benchmarks: the ways the CRC routines of crc.h can be computed,
// and the choice among them. The public routines take the tables for short buffers and the chosen path
// for the rest (crc.cpp); the choice is made on the first call that needs it (crc_dispatch.cpp).

#include <cstdint>

// The x86 processors, 32- and 64-bit, have the carry-less multiply folds; everything else the tables.
#if defined(__i386__) || defined(__x86_64__)
#define CRC_X86 1
#endif

// In order of speed; a processor that supports one supports all before it.
enum class crc_path : unsigned char {
    table,    // the byte tables, sliced; any processor
    clmul128, // 128-bit carry-less multiply folds (PCLMULQDQ with SSE4.1)
    // The same folds in the AVX encoding (PCLMULQDQ with AVX, the OS saving the ymm registers). Where
    // the processor has AVX, code that leaves the upper halves of the registers in use (AVX code that
    // returns without VZEROUPPER) makes every later legacy SSE instruction wait on them, which slows
    // the legacy folds after such a call; these never wait.
    clmul128_avx,
    clmul256, // 256-bit folds (VPCLMULQDQ with AVX2, the OS saving the ymm registers)
    clmul512, // 512-bit folds (VPCLMULQDQ with AVX512F, VL and BW, the OS saving the zmm registers)
};

// The folds take buffers of one 16-byte block and more, and the public routines of crc.h hand them
// every such buffer where the processor has them; below that every routine takes the tables, in one
// step of independent look-ups.
constexpr std::uint32_t crc_clmul_min_length = 16;

using crc16_routine = std::uint16_t (*)(const void* data, std::uint32_t length, std::uint16_t start);
using crc32_routine = std::uint32_t (*)(const void* data, std::uint32_t length, std::uint32_t start);

// A path's entry points for buffers of crc_clmul_min_length bytes and more, with the routines' own
// arguments, and the path whose instructions they use.
struct crc_entries {
    crc_path path;
    crc16_routine crc16;
    crc32_routine crc32;
    crc32_routine crc32_backward; // given the buffer's last byte
};

// The entry points of any path, the tables' for crc_path::table (crc_fold_paths.cpp). Only their
// addresses: nothing runs, so any path's may be asked for on any processor. Where there are no folds,
// every path's are the tables'.
crc_entries crc_entries_of(crc_path path);

// The path the public routines take for buffers of crc_clmul_min_length bytes and more:
// the best this processor and operating system allow, asked of them on the first call that needs it
// and kept for the process.
crc_path crc_chosen_path();

// For tests and benchmarks: from now on the public routines take path, if this processor and operating
// system allow it; otherwise nothing changes and the result is false.
bool crc_override_path(crc_path path);

// For tests: the chosen path and the entry points the public routines call for it now, choosing first
// if nothing has chosen yet. Read one by one, so not one snapshot while another thread overrides.
crc_entries crc_chosen_entries();

// The public routines' side for buffers of crc_clmul_min_length bytes and more, by the chosen path.
std::uint16_t crc16_update_chosen(const void* data, std::uint32_t length, std::uint16_t start);
std::uint32_t crc32_update_chosen(const void* data, std::uint32_t length, std::uint32_t start);
std::uint32_t crc32_update_backward_chosen(const void* last, std::uint32_t length, std::uint32_t start);
