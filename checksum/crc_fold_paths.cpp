// The entry points of the folds, one per width and routine, each compiled for its own instruction set
// (crc_vector.h), with the public routines' arguments and results.

#include "crc_fold_paths.h"

#ifdef CRC_X86

#include "crc_fold.h"

#include <cstdint>
#include <type_traits>

namespace crc_fold {
namespace {

// The running value of each routine.
template <kind K>
using crc_type = std::conditional_t<K == kind::crc16, std::uint16_t, std::uint32_t>;

// The folds' cursor: forward the first byte, backward one past the highest.
template <kind K>
const unsigned char* cursor(const void* data)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    return K == kind::crc32_backward ? p + 1 : p;
}

// The routine over a buffer of 16 bytes or more, by the folds of one width (under 64 bytes every width
// takes the short fold's 128-bit registers), compiled for that width's instruction set: one entry
// point per width, alike but for the target, which no template can take.
#define CRC_FOLD_ENTRY(name, target, width)                                                                  \
    template <kind K>                                                                                        \
    CRC_ENTRY(target)                                                                                        \
    crc_type<K> name(const void* data, std::uint32_t length, crc_type<K> start)                              \
    {                                                                                                        \
        return static_cast<crc_type<K>>(                                                                     \
            finish<K>(fold_message<width, K>(cursor<K>(data), length, begin<K>(start))));                    \
    }

CRC_FOLD_ENTRY(fold128_path, CRC_TARGET128, v128)
// The 128-bit folds in the AVX encoding: AVX alone, so that a processor with AVX and without AVX2 or
// VPCLMULQDQ can take them (see crc_path::clmul128_avx).
CRC_FOLD_ENTRY(fold128_avx_path, CRC_TARGET128_AVX, v128)
CRC_FOLD_ENTRY(fold256_path, CRC_TARGET256, v256)
CRC_FOLD_ENTRY(fold512_path, CRC_TARGET512, v512)

#undef CRC_FOLD_ENTRY

} // namespace
} // namespace crc_fold

crc_fold_entries crc_fold_entries_of(crc_path path)
{
    using crc_fold::kind;
    switch (path) {
    case crc_path::clmul128:
        return {crc_fold::fold128_path<kind::crc16>, crc_fold::fold128_path<kind::crc32>,
                crc_fold::fold128_path<kind::crc32_backward>};
    case crc_path::clmul256:
        return {crc_fold::fold256_path<kind::crc16>, crc_fold::fold256_path<kind::crc32>,
                crc_fold::fold256_path<kind::crc32_backward>};
    case crc_path::clmul512:
        return {crc_fold::fold512_path<kind::crc16>, crc_fold::fold512_path<kind::crc32>,
                crc_fold::fold512_path<kind::crc32_backward>};
    default:
        return {crc_fold::fold128_avx_path<kind::crc16>, crc_fold::fold128_avx_path<kind::crc32>,
                crc_fold::fold128_avx_path<kind::crc32_backward>};
    }
}

#endif
