// The entry points of every path, with the public routines' arguments and results: the tables', and
// the folds' of each width, each compiled for its own instruction set (crc_vector.h).

#include "crc_paths.h"
#include "crc_table.h"

#ifdef CRC_X86
#include "crc_fold.h"

#include <type_traits>
#endif

#include <cstdint>

namespace {

// The tables for long buffers, out of line.
std::uint16_t crc16_tables(const void* data, std::uint32_t length, std::uint16_t start)
{
    return crc_table::crc16_by_tables(data, length, start);
}
std::uint32_t crc32_tables(const void* data, std::uint32_t length, std::uint32_t start)
{
    return crc_table::crc32_by_tables(data, length, start);
}
std::uint32_t crc32_backward_tables(const void* last, std::uint32_t length, std::uint32_t start)
{
    return crc_table::crc32_backward_by_tables(last, length, start);
}

constexpr crc_entries table_entries{crc_path::table, crc16_tables, crc32_tables, crc32_backward_tables};

} // namespace

#ifdef CRC_X86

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

CRC_FOLD_ENTRY(fold128, CRC_TARGET128, v128)
// The 128-bit folds in the AVX encoding: AVX alone, so that a processor with AVX and without AVX2 or
// VPCLMULQDQ can take them (see crc_path::clmul128_avx).
CRC_FOLD_ENTRY(fold128_avx, CRC_TARGET128_AVX, v128)
CRC_FOLD_ENTRY(fold256, CRC_TARGET256, v256)
CRC_FOLD_ENTRY(fold512, CRC_TARGET512, v512)

#undef CRC_FOLD_ENTRY

// Each width's entry points, with the path whose instructions its target uses.
constexpr crc_entries fold128_entries{crc_path::clmul128, fold128<kind::crc16>, fold128<kind::crc32>,
                                      fold128<kind::crc32_backward>};
constexpr crc_entries fold128_avx_entries{crc_path::clmul128_avx, fold128_avx<kind::crc16>,
                                          fold128_avx<kind::crc32>, fold128_avx<kind::crc32_backward>};
constexpr crc_entries fold256_entries{crc_path::clmul256, fold256<kind::crc16>, fold256<kind::crc32>,
                                      fold256<kind::crc32_backward>};
constexpr crc_entries fold512_entries{crc_path::clmul512, fold512<kind::crc16>, fold512<kind::crc32>,
                                      fold512<kind::crc32_backward>};

} // namespace
} // namespace crc_fold

crc_entries crc_entries_of(crc_path path)
{
    // Every path by name and no default, so that the compiler points out a path added without its own.
    switch (path) {
    case crc_path::table:
        return table_entries;
    case crc_path::clmul128:
        return crc_fold::fold128_entries;
    case crc_path::clmul128_avx:
        return crc_fold::fold128_avx_entries;
    case crc_path::clmul256:
        return crc_fold::fold256_entries;
    case crc_path::clmul512:
        return crc_fold::fold512_entries;
    }
    return table_entries; // no path: what runs anywhere
}

#else

crc_entries crc_entries_of(crc_path)
{
    return table_entries;
}

#endif
