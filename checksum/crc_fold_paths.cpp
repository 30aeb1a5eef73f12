// The entry points of the folds, one per width and routine, each compiled for its own instruction set
// (crc_vector.h), and the choice among them for a path and a length.

#include "crc_fold_paths.h"

#ifdef CRC_X86

#include "crc_fold.h"

#include <cstdint>

namespace crc_fold {
namespace {

// The routine over a buffer of 16 bytes or more, by the folds of one width: its start and result are
// the routine's own.
template <kind K>
CRC_ENTRY(CRC_TARGET128)
std::uint32_t fold128_path(const unsigned char* p, std::uint32_t length, std::uint32_t start)
{
    return finish<K>(fold_blocks<v128, K>(p, length, begin<K>(start)));
}

// The 128-bit folds in the AVX encoding: AVX alone, so that a processor with AVX and without AVX2 or
// VPCLMULQDQ can take them.
template <kind K>
CRC_ENTRY(CRC_TARGET128_AVX)
std::uint32_t fold128_avx_path(const unsigned char* p, std::uint32_t length, std::uint32_t start)
{
    return finish<K>(fold_blocks<v128, K>(p, length, begin<K>(start)));
}

template <kind K>
CRC_ENTRY(CRC_TARGET256)
std::uint32_t fold256_path(const unsigned char* p, std::uint32_t length, std::uint32_t start)
{
    return finish<K>(fold_blocks<v256, K>(p, length, begin<K>(start)));
}

template <kind K>
CRC_ENTRY(CRC_TARGET512)
std::uint32_t fold512_path(const unsigned char* p, std::uint32_t length, std::uint32_t start)
{
    return finish<K>(fold_blocks<v512, K>(p, length, begin<K>(start)));
}

// The routine by the given path, for length >= crc_clmul_min_length.
template <kind K>
std::uint32_t fold(crc_path path, const unsigned char* p, std::uint32_t length, std::uint32_t crc)
{
    // Under four blocks, the wider paths would come down to the 128-bit folds anyway (see
    // fold_blocks); going there at once saves the call's detour. Where the processor has AVX they are
    // taken in its encoding (see crc_path::clmul128_avx).
    if (path == crc_path::clmul128)
        return fold128_path<K>(p, length, crc);
    if (length < 64 || path == crc_path::clmul128_avx)
        return fold128_avx_path<K>(p, length, crc);
    return path == crc_path::clmul512 ? fold512_path<K>(p, length, crc) : fold256_path<K>(p, length, crc);
}

} // namespace
} // namespace crc_fold

using crc_fold::fold;
using crc_fold::kind;

std::uint16_t crc16_fold(crc_path path, const void* data, std::uint32_t length, std::uint16_t start)
{
    return static_cast<std::uint16_t>(
        fold<kind::crc16>(path, static_cast<const unsigned char*>(data), length, start));
}

std::uint32_t crc32_fold(crc_path path, const void* data, std::uint32_t length, std::uint32_t start)
{
    return fold<kind::crc32>(path, static_cast<const unsigned char*>(data), length, start);
}

// The folds take the cursor one past the highest byte.
std::uint32_t crc32_backward_fold(crc_path path, const void* last, std::uint32_t length, std::uint32_t start)
{
    return fold<kind::crc32_backward>(path, static_cast<const unsigned char*>(last) + 1, length, start);
}

#endif
