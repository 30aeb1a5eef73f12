// The choice of path for the public routines' long buffers, made on the first call that needs it.

#include "crc_cpu.h"
#include "crc_fold_paths.h"
#include "crc_paths.h"
#include "crc_table.h"

#include <atomic>

namespace {

// The chosen path plus one; zero until the first call that needs it. Constant-initialised, so that a
// program that never checksums never asks the processor (CPUID traps to the hypervisor on a virtual
// machine) and runs no initialiser for it. Threads that race on the first call each ask and store
// the same answer.
std::atomic<unsigned char> chosen{0};

__attribute__((noinline, cold)) crc_path choose()
{
    const crc_path path = crc_best_path();
    chosen.store(static_cast<unsigned char>(static_cast<unsigned char>(path) + 1), std::memory_order_relaxed);
    return path;
}

inline crc_path chosen_or_choose()
{
    const unsigned char c = chosen.load(std::memory_order_relaxed);
    return c == 0 ? choose() : static_cast<crc_path>(c - 1);
}

} // namespace

crc_path crc_chosen_path()
{
    return chosen_or_choose();
}

bool crc_override_path(crc_path path)
{
    if (static_cast<unsigned char>(path) > static_cast<unsigned char>(crc_best_path()))
        return false;
    chosen.store(static_cast<unsigned char>(static_cast<unsigned char>(path) + 1), std::memory_order_relaxed);
    return true;
}

std::uint16_t crc16_update_chosen(const void* data, std::uint32_t length, std::uint16_t start)
{
    const crc_path path = chosen_or_choose();
    return path == crc_path::table ? crc_table::crc16_by_tables(data, length, start)
                                   : crc16_fold(path, data, length, start);
}

std::uint32_t crc32_update_chosen(const void* data, std::uint32_t length, std::uint32_t start)
{
    const crc_path path = chosen_or_choose();
    return path == crc_path::table ? crc_table::crc32_by_tables(data, length, start)
                                   : crc32_fold(path, data, length, start);
}

std::uint32_t crc32_update_backward_chosen(const void* last, std::uint32_t length, std::uint32_t start)
{
    const crc_path path = chosen_or_choose();
    return path == crc_path::table ? crc_table::crc32_backward_by_tables(last, length, start)
                                   : crc32_backward_fold(path, last, length, start);
}
