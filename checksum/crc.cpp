// CRC-16 and CRC-32 routines. The two byte tables define the checksums; the table paths take the
// bulk of a buffer several bytes at a time with further tables derived from them at compile time, and
// finish byte by byte, with the same results as the byte-at-a-time loop. Words are assembled from
// single bytes, so neither the alignment of the buffer nor the byte order of the machine matters.
// The public routines hand buffers of 64 bytes and more to the carry-less multiply folds of
// crc_clmul.cpp where the processor has them; the table paths are the fallback everywhere else.

#include "crc.h"
#include "crc_paths.h"

#include <array>
#include <cstddef>

// Polynomial x^16 + x^12 + x^5 + 1: 0x1021 in normal form, 0x8408 reflected; used here most
// significant bit first. Entry i is i placed in the upper byte of the register and shifted left eight
// times, with 0x1021 xored in after each shift that carries a 1 out of the top. Spot check: entry 0x80
// is 0x9188, entry 0xFF is 0x1EF0.
// clang-format off
extern constexpr std::uint16_t crc16_table[256] = {
    /* 0x00 */ 0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    /* 0x08 */ 0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
    /* 0x10 */ 0x1231, 0x0210, 0x3273, 0x2252, 0x52B5, 0x4294, 0x72F7, 0x62D6,
    /* 0x18 */ 0x9339, 0x8318, 0xB37B, 0xA35A, 0xD3BD, 0xC39C, 0xF3FF, 0xE3DE,
    /* 0x20 */ 0x2462, 0x3443, 0x0420, 0x1401, 0x64E6, 0x74C7, 0x44A4, 0x5485,
    /* 0x28 */ 0xA56A, 0xB54B, 0x8528, 0x9509, 0xE5EE, 0xF5CF, 0xC5AC, 0xD58D,
    /* 0x30 */ 0x3653, 0x2672, 0x1611, 0x0630, 0x76D7, 0x66F6, 0x5695, 0x46B4,
    /* 0x38 */ 0xB75B, 0xA77A, 0x9719, 0x8738, 0xF7DF, 0xE7FE, 0xD79D, 0xC7BC,
    /* 0x40 */ 0x48C4, 0x58E5, 0x6886, 0x78A7, 0x0840, 0x1861, 0x2802, 0x3823,
    /* 0x48 */ 0xC9CC, 0xD9ED, 0xE98E, 0xF9AF, 0x8948, 0x9969, 0xA90A, 0xB92B,
    /* 0x50 */ 0x5AF5, 0x4AD4, 0x7AB7, 0x6A96, 0x1A71, 0x0A50, 0x3A33, 0x2A12,
    /* 0x58 */ 0xDBFD, 0xCBDC, 0xFBBF, 0xEB9E, 0x9B79, 0x8B58, 0xBB3B, 0xAB1A,
    /* 0x60 */ 0x6CA6, 0x7C87, 0x4CE4, 0x5CC5, 0x2C22, 0x3C03, 0x0C60, 0x1C41,
    /* 0x68 */ 0xEDAE, 0xFD8F, 0xCDEC, 0xDDCD, 0xAD2A, 0xBD0B, 0x8D68, 0x9D49,
    /* 0x70 */ 0x7E97, 0x6EB6, 0x5ED5, 0x4EF4, 0x3E13, 0x2E32, 0x1E51, 0x0E70,
    /* 0x78 */ 0xFF9F, 0xEFBE, 0xDFDD, 0xCFFC, 0xBF1B, 0xAF3A, 0x9F59, 0x8F78,
    /* 0x80 */ 0x9188, 0x81A9, 0xB1CA, 0xA1EB, 0xD10C, 0xC12D, 0xF14E, 0xE16F,
    /* 0x88 */ 0x1080, 0x00A1, 0x30C2, 0x20E3, 0x5004, 0x4025, 0x7046, 0x6067,
    /* 0x90 */ 0x83B9, 0x9398, 0xA3FB, 0xB3DA, 0xC33D, 0xD31C, 0xE37F, 0xF35E,
    /* 0x98 */ 0x02B1, 0x1290, 0x22F3, 0x32D2, 0x4235, 0x5214, 0x6277, 0x7256,
    /* 0xA0 */ 0xB5EA, 0xA5CB, 0x95A8, 0x8589, 0xF56E, 0xE54F, 0xD52C, 0xC50D,
    /* 0xA8 */ 0x34E2, 0x24C3, 0x14A0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405,
    /* 0xB0 */ 0xA7DB, 0xB7FA, 0x8799, 0x97B8, 0xE75F, 0xF77E, 0xC71D, 0xD73C,
    /* 0xB8 */ 0x26D3, 0x36F2, 0x0691, 0x16B0, 0x6657, 0x7676, 0x4615, 0x5634,
    /* 0xC0 */ 0xD94C, 0xC96D, 0xF90E, 0xE92F, 0x99C8, 0x89E9, 0xB98A, 0xA9AB,
    /* 0xC8 */ 0x5844, 0x4865, 0x7806, 0x6827, 0x18C0, 0x08E1, 0x3882, 0x28A3,
    /* 0xD0 */ 0xCB7D, 0xDB5C, 0xEB3F, 0xFB1E, 0x8BF9, 0x9BD8, 0xABBB, 0xBB9A,
    /* 0xD8 */ 0x4A75, 0x5A54, 0x6A37, 0x7A16, 0x0AF1, 0x1AD0, 0x2AB3, 0x3A92,
    /* 0xE0 */ 0xFD2E, 0xED0F, 0xDD6C, 0xCD4D, 0xBDAA, 0xAD8B, 0x9DE8, 0x8DC9,
    /* 0xE8 */ 0x7C26, 0x6C07, 0x5C64, 0x4C45, 0x3CA2, 0x2C83, 0x1CE0, 0x0CC1,
    /* 0xF0 */ 0xEF1F, 0xFF3E, 0xCF5D, 0xDF7C, 0xAF9B, 0xBFBA, 0x8FD9, 0x9FF8,
    /* 0xF8 */ 0x6E17, 0x7E36, 0x4E55, 0x5E74, 0x2E93, 0x3EB2, 0x0ED1, 0x1EF0,
};
// clang-format on

// Polynomial x^32 + x^26 + x^23 + x^22 + x^16 + x^12 + x^11 + x^10 + x^8 + x^7 + x^5 + x^4 + x^2 + x + 1:
// 0x04C11DB7 in normal form, 0xEDB88320 reflected; used here least significant bit first. Entry i is i
// shifted right eight times, with 0xEDB88320 xored in after each shift that drops a 1. Spot check:
// entry 0x01 is 0x77073096, entry 0x80 is 0xEDB88320, entry 0xFF is 0x2D02EF8D.
// clang-format off
extern constexpr std::uint32_t crc32_table[256] = {
    /* 0x00 */ 0x00000000, 0x77073096, 0xEE0E612C, 0x990951BA, 0x076DC419, 0x706AF48F, 0xE963A535, 0x9E6495A3,
    /* 0x08 */ 0x0EDB8832, 0x79DCB8A4, 0xE0D5E91E, 0x97D2D988, 0x09B64C2B, 0x7EB17CBD, 0xE7B82D07, 0x90BF1D91,
    /* 0x10 */ 0x1DB71064, 0x6AB020F2, 0xF3B97148, 0x84BE41DE, 0x1ADAD47D, 0x6DDDE4EB, 0xF4D4B551, 0x83D385C7,
    /* 0x18 */ 0x136C9856, 0x646BA8C0, 0xFD62F97A, 0x8A65C9EC, 0x14015C4F, 0x63066CD9, 0xFA0F3D63, 0x8D080DF5,
    /* 0x20 */ 0x3B6E20C8, 0x4C69105E, 0xD56041E4, 0xA2677172, 0x3C03E4D1, 0x4B04D447, 0xD20D85FD, 0xA50AB56B,
    /* 0x28 */ 0x35B5A8FA, 0x42B2986C, 0xDBBBC9D6, 0xACBCF940, 0x32D86CE3, 0x45DF5C75, 0xDCD60DCF, 0xABD13D59,
    /* 0x30 */ 0x26D930AC, 0x51DE003A, 0xC8D75180, 0xBFD06116, 0x21B4F4B5, 0x56B3C423, 0xCFBA9599, 0xB8BDA50F,
    /* 0x38 */ 0x2802B89E, 0x5F058808, 0xC60CD9B2, 0xB10BE924, 0x2F6F7C87, 0x58684C11, 0xC1611DAB, 0xB6662D3D,
    /* 0x40 */ 0x76DC4190, 0x01DB7106, 0x98D220BC, 0xEFD5102A, 0x71B18589, 0x06B6B51F, 0x9FBFE4A5, 0xE8B8D433,
    /* 0x48 */ 0x7807C9A2, 0x0F00F934, 0x9609A88E, 0xE10E9818, 0x7F6A0DBB, 0x086D3D2D, 0x91646C97, 0xE6635C01,
    /* 0x50 */ 0x6B6B51F4, 0x1C6C6162, 0x856530D8, 0xF262004E, 0x6C0695ED, 0x1B01A57B, 0x8208F4C1, 0xF50FC457,
    /* 0x58 */ 0x65B0D9C6, 0x12B7E950, 0x8BBEB8EA, 0xFCB9887C, 0x62DD1DDF, 0x15DA2D49, 0x8CD37CF3, 0xFBD44C65,
    /* 0x60 */ 0x4DB26158, 0x3AB551CE, 0xA3BC0074, 0xD4BB30E2, 0x4ADFA541, 0x3DD895D7, 0xA4D1C46D, 0xD3D6F4FB,
    /* 0x68 */ 0x4369E96A, 0x346ED9FC, 0xAD678846, 0xDA60B8D0, 0x44042D73, 0x33031DE5, 0xAA0A4C5F, 0xDD0D7CC9,
    /* 0x70 */ 0x5005713C, 0x270241AA, 0xBE0B1010, 0xC90C2086, 0x5768B525, 0x206F85B3, 0xB966D409, 0xCE61E49F,
    /* 0x78 */ 0x5EDEF90E, 0x29D9C998, 0xB0D09822, 0xC7D7A8B4, 0x59B33D17, 0x2EB40D81, 0xB7BD5C3B, 0xC0BA6CAD,
    /* 0x80 */ 0xEDB88320, 0x9ABFB3B6, 0x03B6E20C, 0x74B1D29A, 0xEAD54739, 0x9DD277AF, 0x04DB2615, 0x73DC1683,
    /* 0x88 */ 0xE3630B12, 0x94643B84, 0x0D6D6A3E, 0x7A6A5AA8, 0xE40ECF0B, 0x9309FF9D, 0x0A00AE27, 0x7D079EB1,
    /* 0x90 */ 0xF00F9344, 0x8708A3D2, 0x1E01F268, 0x6906C2FE, 0xF762575D, 0x806567CB, 0x196C3671, 0x6E6B06E7,
    /* 0x98 */ 0xFED41B76, 0x89D32BE0, 0x10DA7A5A, 0x67DD4ACC, 0xF9B9DF6F, 0x8EBEEFF9, 0x17B7BE43, 0x60B08ED5,
    /* 0xA0 */ 0xD6D6A3E8, 0xA1D1937E, 0x38D8C2C4, 0x4FDFF252, 0xD1BB67F1, 0xA6BC5767, 0x3FB506DD, 0x48B2364B,
    /* 0xA8 */ 0xD80D2BDA, 0xAF0A1B4C, 0x36034AF6, 0x41047A60, 0xDF60EFC3, 0xA867DF55, 0x316E8EEF, 0x4669BE79,
    /* 0xB0 */ 0xCB61B38C, 0xBC66831A, 0x256FD2A0, 0x5268E236, 0xCC0C7795, 0xBB0B4703, 0x220216B9, 0x5505262F,
    /* 0xB8 */ 0xC5BA3BBE, 0xB2BD0B28, 0x2BB45A92, 0x5CB36A04, 0xC2D7FFA7, 0xB5D0CF31, 0x2CD99E8B, 0x5BDEAE1D,
    /* 0xC0 */ 0x9B64C2B0, 0xEC63F226, 0x756AA39C, 0x026D930A, 0x9C0906A9, 0xEB0E363F, 0x72076785, 0x05005713,
    /* 0xC8 */ 0x95BF4A82, 0xE2B87A14, 0x7BB12BAE, 0x0CB61B38, 0x92D28E9B, 0xE5D5BE0D, 0x7CDCEFB7, 0x0BDBDF21,
    /* 0xD0 */ 0x86D3D2D4, 0xF1D4E242, 0x68DDB3F8, 0x1FDA836E, 0x81BE16CD, 0xF6B9265B, 0x6FB077E1, 0x18B74777,
    /* 0xD8 */ 0x88085AE6, 0xFF0F6A70, 0x66063BCA, 0x11010B5C, 0x8F659EFF, 0xF862AE69, 0x616BFFD3, 0x166CCF45,
    /* 0xE0 */ 0xA00AE278, 0xD70DD2EE, 0x4E048354, 0x3903B3C2, 0xA7672661, 0xD06016F7, 0x4969474D, 0x3E6E77DB,
    /* 0xE8 */ 0xAED16A4A, 0xD9D65ADC, 0x40DF0B66, 0x37D83BF0, 0xA9BCAE53, 0xDEBB9EC5, 0x47B2CF7F, 0x30B5FFE9,
    /* 0xF0 */ 0xBDBDF21C, 0xCABAC28A, 0x53B39330, 0x24B4A3A6, 0xBAD03605, 0xCDD70693, 0x54DE5729, 0x23D967BF,
    /* 0xF8 */ 0xB3667A2E, 0xC4614AB8, 0x5D681B02, 0x2A6F2B94, 0xB40BBE37, 0xC30C8EA1, 0x5A05DF1B, 0x2D02EF8D,
};
// clang-format on

namespace {

// Slice k of a table is the effect on the register of one byte followed by k zero bytes. With
// consecutive slices several bytes are folded in at once: each byte looks up the slice for the number
// of bytes still to come behind it, and the entries are xored together.
template <typename Crc, std::size_t Count>
using slices = std::array<std::array<Crc, 256>, Count>;

// Slices first .. first + Count - 1 of the CRC-32 table.
template <std::size_t Count>
constexpr slices<std::uint32_t, Count> make_crc32_slices(std::size_t first)
{
    std::array<std::uint32_t, 256> s{};
    for (std::size_t i = 0; i < 256; ++i)
        s[i] = crc32_table[i];
    slices<std::uint32_t, Count> t{};
    for (std::size_t k = 0; k < first + Count; ++k) {
        if (k >= first)
            t[k - first] = s;
        for (std::size_t i = 0; i < 256; ++i)
            s[i] = (s[i] >> 8) ^ crc32_table[s[i] & 0xFF];
    }
    return t;
}

// Slices 0 .. Count - 1 of the CRC-16 table.
template <std::size_t Count>
constexpr slices<std::uint16_t, Count> make_crc16_slices()
{
    slices<std::uint16_t, Count> t{};
    for (std::size_t i = 0; i < 256; ++i)
        t[0][i] = crc16_table[i];
    for (std::size_t k = 1; k < Count; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] << 8) ^ crc16_table[t[k - 1][i] >> 8]);
    return t;
}

// A CRC-32 taken a word at a time is still one long chain of dependent look-ups, which leaves the
// processor waiting. So the bulk is dealt out to five lanes, word by word (word j goes to lane j mod 5),
// each with a register of its own that runs as if the other lanes' words were zero; the five chains
// are independent and overlap. After each of its words a lane has to step over the other four lanes'
// words as well, which its tables fold in (a byte followed by up to three more of its word and sixteen
// zero bytes). The last round joins the lanes again, one word at a time.
constexpr std::uint32_t lane_count = 5;
constexpr std::uint32_t round_bytes = 4 * lane_count;

constexpr slices<std::uint32_t, 4> crc32_word_slices = make_crc32_slices<4>(0);
// Slices 4 to 15, which with the word slices take 16 bytes in one step (block_step).
constexpr slices<std::uint32_t, 12> crc32_block_slices = make_crc32_slices<12>(4);
constexpr slices<std::uint32_t, 4> crc32_lane_slices = make_crc32_slices<4>(round_bytes - 4);

constexpr std::uint32_t reverse_bytes(std::uint32_t v)
{
    return v >> 24 | (v >> 8 & 0xFF00) | (v << 8 & 0xFF0000) | v << 24;
}

// Going backward, the bytes of a word come highest address first, the reverse of how a word would be
// loaded forward. Rather than reverse every word, the backward lanes keep their registers with the
// bytes reversed, and their tables hold the entries reversed to match.
constexpr slices<std::uint32_t, 4> make_reversed(const slices<std::uint32_t, 4>& t)
{
    slices<std::uint32_t, 4> r{};
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t i = 0; i < 256; ++i)
            r[k][i] = reverse_bytes(t[k][i]);
    return r;
}

constexpr slices<std::uint32_t, 4> crc32_reversed_lane_slices = make_reversed(crc32_lane_slices);

// CRC-16 has one 16-bit chain only; sixteen bytes a step are plenty for it.
constexpr std::uint32_t crc16_step = 16;
constexpr slices<std::uint16_t, crc16_step> crc16_slices = make_crc16_slices<crc16_step>();

// Compilers turn these into a single load (with a byte swap where the order differs).
inline std::uint32_t load_le32(const unsigned char* p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

inline std::uint32_t load_be32(const unsigned char* p)
{
    return std::uint32_t{p[3]} | std::uint32_t{p[2]} << 8 | std::uint32_t{p[1]} << 16 |
           std::uint32_t{p[0]} << 24;
}

// Four bytes, the first to be processed in the low byte of w, looked up in slices k + 3 down to k.
template <typename Crc, std::size_t Count>
inline Crc fold4(const slices<Crc, Count>& t, std::size_t k, std::uint32_t w)
{
    return static_cast<Crc>(t[k + 3][w & 0xFF] ^ t[k + 2][(w >> 8) & 0xFF] ^ t[k + 1][(w >> 16) & 0xFF] ^
                            t[k][w >> 24]);
}

inline std::uint32_t word_step(std::uint32_t crc, std::uint32_t w)
{
    return fold4(crc32_word_slices, 0, crc ^ w);
}

// Too short for the lanes, 16 to 19 bytes would be a chain of four words; taken at once, the sixteen
// look-ups are independent: each byte's in the slice for the number of bytes behind it, the register
// added to the first four. Byte by byte: a compiler splits the words into bytes here anyway.
inline std::uint32_t block_step(std::uint32_t crc, const unsigned char* p)
{
    const auto& s4 = crc32_block_slices;
    const auto& s0 = crc32_word_slices;
    return s4[11][(p[0] ^ crc) & 0xFF] ^ s4[10][(p[1] ^ (crc >> 8)) & 0xFF] ^
           s4[9][(p[2] ^ (crc >> 16)) & 0xFF] ^ s4[8][p[3] ^ (crc >> 24)] ^ s4[7][p[4]] ^ s4[6][p[5]] ^
           s4[5][p[6]] ^ s4[4][p[7]] ^ s4[3][p[8]] ^ s4[2][p[9]] ^ s4[1][p[10]] ^ s4[0][p[11]] ^
           s0[3][p[12]] ^ s0[2][p[13]] ^ s0[1][p[14]] ^ s0[0][p[15]];
}

// The same going backward, from the top down.
inline std::uint32_t backward_block_step(std::uint32_t crc, const unsigned char* end)
{
    const auto& s4 = crc32_block_slices;
    const auto& s0 = crc32_word_slices;
    return s4[11][(end[-1] ^ crc) & 0xFF] ^ s4[10][(end[-2] ^ (crc >> 8)) & 0xFF] ^
           s4[9][(end[-3] ^ (crc >> 16)) & 0xFF] ^ s4[8][end[-4] ^ (crc >> 24)] ^ s4[7][end[-5]] ^
           s4[6][end[-6]] ^ s4[5][end[-7]] ^ s4[4][end[-8]] ^ s4[3][end[-9]] ^ s4[2][end[-10]] ^
           s4[1][end[-11]] ^ s4[0][end[-12]] ^ s0[3][end[-13]] ^ s0[2][end[-14]] ^ s0[1][end[-15]] ^
           s0[0][end[-16]];
}

inline std::uint32_t lane_step(std::uint32_t crc, std::uint32_t w)
{
    return fold4(crc32_lane_slices, 0, crc ^ w);
}

// A lane step on a reversed register, with the word taken in memory order: the byte that comes first
// is now the top one.
inline std::uint32_t reversed_lane_step(std::uint32_t crc, std::uint32_t w)
{
    const std::uint32_t x = crc ^ w;
    const auto& t = crc32_reversed_lane_slices;
    return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
}

inline std::uint32_t byte_step(std::uint32_t crc, unsigned char b)
{
    return (crc >> 8) ^ crc32_table[(crc ^ b) & 0xFF];
}

#define CRC_TABLE_INLINE inline __attribute__((always_inline))

// The table paths, written once and inlined both into the functions that force them and into the
// public routines, whose short buffers thus go through no further call.
CRC_TABLE_INLINE std::uint16_t crc16_by_tables(const void* data, std::uint32_t length, std::uint16_t start)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint32_t crc = start;
    for (; length >= crc16_step; length -= crc16_step, p += crc16_step) {
        // The register's top byte meets the first data byte, its low byte the second.
        const auto& t = crc16_slices;
        crc = std::uint32_t{t[15][p[0] ^ (crc >> 8)]} ^ t[14][p[1] ^ (crc & 0xFF)] ^ t[13][p[2]] ^
              t[12][p[3]] ^ t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^
              t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
    }
    for (; length >= 4; length -= 4, p += 4) {
        const auto& t = crc16_slices;
        crc = std::uint32_t{t[3][p[0] ^ (crc >> 8)]} ^ t[2][p[1] ^ (crc & 0xFF)] ^ t[1][p[2]] ^ t[0][p[3]];
    }
    for (; length != 0; --length, ++p)
        crc = ((crc << 8) & 0xFFFF) ^ crc16_table[((crc >> 8) ^ *p) & 0xFF];
    return static_cast<std::uint16_t>(crc);
}

CRC_TABLE_INLINE std::uint32_t crc32_by_tables(const void* data, std::uint32_t length, std::uint32_t start)
{
    if (length == 0)
        return start;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    std::uint32_t crc = ~start;
    if (length >= 16 && length < round_bytes) {
        // On its own, so that this path needs none of the registers the lanes save and restore.
        crc = block_step(crc, p);
        for (p += 16, length -= 16; length != 0; --length, ++p)
            crc = byte_step(crc, *p);
        return ~crc;
    }
    if (length >= round_bytes) {
        const std::uint32_t rounds = length / round_bytes;
        length -= rounds * round_bytes;
        std::uint32_t c0 = crc, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
        const unsigned char* const last_round = p + static_cast<std::size_t>(rounds - 1) * round_bytes;
        for (; p != last_round; p += round_bytes) {
            c0 = lane_step(c0, load_le32(p));
            c1 = lane_step(c1, load_le32(p + 4));
            c2 = lane_step(c2, load_le32(p + 8));
            c3 = lane_step(c3, load_le32(p + 12));
            c4 = lane_step(c4, load_le32(p + 16));
        }
        // Each lane's register is up to date just before its own word of the last round.
        crc = word_step(c0, load_le32(p));
        crc = word_step(crc ^ c1, load_le32(p + 4));
        crc = word_step(crc ^ c2, load_le32(p + 8));
        crc = word_step(crc ^ c3, load_le32(p + 12));
        crc = word_step(crc ^ c4, load_le32(p + 16));
        p += round_bytes;
    }
    for (; length >= 4; length -= 4, p += 4)
        crc = word_step(crc, load_le32(p));
    for (; length != 0; --length, ++p)
        crc = byte_step(crc, *p);
    return ~crc;
}

// As crc32_by_tables, walking down from one past the last byte, so that no pointer below the buffer is
// ever formed. The highest byte of a word comes first, so outside the lanes words are taken most
// significant byte first.
CRC_TABLE_INLINE std::uint32_t crc32_backward_by_tables(const void* last, std::uint32_t length,
                                                        std::uint32_t start)
{
    if (length == 0)
        return start;
    std::uint32_t crc = ~start;
    if (length >= 16 && length < round_bytes) {
        // On its own, as forward; its cursor too, which the lanes would keep in a saved register.
        const unsigned char* end = static_cast<const unsigned char*>(last) + 1;
        crc = backward_block_step(crc, end);
        for (end -= 16, length -= 16; length != 0; --length)
            crc = byte_step(crc, *--end);
        return ~crc;
    }
    const unsigned char* end = static_cast<const unsigned char*>(last) + 1;
    if (length >= round_bytes) {
        const std::uint32_t rounds = length / round_bytes;
        length -= rounds * round_bytes;
        std::uint32_t c0 = reverse_bytes(crc), c1 = 0, c2 = 0, c3 = 0, c4 = 0;
        const unsigned char* const last_round = end - static_cast<std::size_t>(rounds - 1) * round_bytes;
        while (end != last_round) {
            end -= round_bytes;
            c0 = reversed_lane_step(c0, load_le32(end + 16));
            c1 = reversed_lane_step(c1, load_le32(end + 12));
            c2 = reversed_lane_step(c2, load_le32(end + 8));
            c3 = reversed_lane_step(c3, load_le32(end + 4));
            c4 = reversed_lane_step(c4, load_le32(end));
        }
        end -= round_bytes;
        crc = word_step(reverse_bytes(c0), load_be32(end + 16));
        crc = word_step(crc ^ reverse_bytes(c1), load_be32(end + 12));
        crc = word_step(crc ^ reverse_bytes(c2), load_be32(end + 8));
        crc = word_step(crc ^ reverse_bytes(c3), load_be32(end + 4));
        crc = word_step(crc ^ reverse_bytes(c4), load_be32(end));
    }
    for (; length >= 4; length -= 4) {
        end -= 4;
        crc = word_step(crc, load_be32(end));
    }
    for (; length != 0; --length)
        crc = byte_step(crc, *--end);
    return ~crc;
}

} // namespace

std::uint16_t crc16_update_table(const void* data, std::uint32_t length, std::uint16_t start)
{
    return crc16_by_tables(data, length, start);
}

std::uint32_t crc32_update_table(const void* data, std::uint32_t length, std::uint32_t start)
{
    return crc32_by_tables(data, length, start);
}

std::uint32_t crc32_update_backward_table(const void* last, std::uint32_t length, std::uint32_t start)
{
    return crc32_backward_by_tables(last, length, start);
}

// Short buffers go straight to the tables, inlined here, before the path is even looked at; the long
// ones' side is out of line (in crc_clmul.cpp), so that the short ones' side saves no registers for it
// and comes down to a compare and a jump.
std::uint16_t crc16_update(const void* data, std::uint32_t length, std::uint16_t start)
{
    return length < crc16_fold_from ? crc16_by_tables(data, length, start)
                                    : crc16_update_chosen(data, length, start);
}

std::uint32_t crc32_update(const void* data, std::uint32_t length, std::uint32_t start)
{
    return length < crc32_fold_from ? crc32_by_tables(data, length, start)
                                    : crc32_update_chosen(data, length, start);
}

std::uint32_t crc32_update_backward(const void* last, std::uint32_t length, std::uint32_t start)
{
    return length < crc32_fold_from ? crc32_backward_by_tables(last, length, start)
                                    : crc32_update_backward_chosen(last, length, start);
}
