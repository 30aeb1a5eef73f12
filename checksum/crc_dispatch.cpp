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

crc_path choose()
{
    const crc_path path = crc_best_path();
    chosen.store(static_cast<unsigned char>(static_cast<unsigned char>(path) + 1), std::memory_order_relaxed);
    return path;
}

// The first call of a routine: chooses, then calls it again. Out of line and taking the arguments as
// they came, so that the routines themselves keep nothing across a call.
template <typename Crc, Crc (*Routine)(const void*, std::uint32_t, Crc)>
__attribute__((noinline, cold)) Crc choose_and_call(const void* data, std::uint32_t length, Crc start)
{
    choose();
    return Routine(data, length, start);
}

// The tables for long buffers, out of line: inlined, they would make the routines below save and restore
// the registers they use on every call, the folds' calls included.
__attribute__((noinline)) std::uint16_t crc16_tables(const void* data, std::uint32_t length,
                                                     std::uint16_t start)
{
    return crc_table::crc16_by_tables(data, length, start);
}
__attribute__((noinline)) std::uint32_t crc32_tables(const void* data, std::uint32_t length,
                                                     std::uint32_t start)
{
    return crc_table::crc32_by_tables(data, length, start);
}
__attribute__((noinline)) std::uint32_t crc32_backward_tables(const void* last, std::uint32_t length,
                                                              std::uint32_t start)
{
    return crc_table::crc32_backward_by_tables(last, length, start);
}

} // namespace

crc_path crc_chosen_path()
{
    const unsigned char c = chosen.load(std::memory_order_relaxed);
    return c == 0 ? choose() : static_cast<crc_path>(c - 1);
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
    const unsigned char c = chosen.load(std::memory_order_relaxed);
    if (c == 0)
        return choose_and_call<std::uint16_t, crc16_update_chosen>(data, length, start);
    const auto path = static_cast<crc_path>(c - 1);
    return path == crc_path::table ? crc16_tables(data, length, start)
                                   : crc16_fold(path, data, length, start);
}

std::uint32_t crc32_update_chosen(const void* data, std::uint32_t length, std::uint32_t start)
{
    const unsigned char c = chosen.load(std::memory_order_relaxed);
    if (c == 0)
        return choose_and_call<std::uint32_t, crc32_update_chosen>(data, length, start);
    const auto path = static_cast<crc_path>(c - 1);
    return path == crc_path::table ? crc32_tables(data, length, start)
                                   : crc32_fold(path, data, length, start);
}

std::uint32_t crc32_update_backward_chosen(const void* last, std::uint32_t length, std::uint32_t start)
{
    const unsigned char c = chosen.load(std::memory_order_relaxed);
    if (c == 0)
        return choose_and_call<std::uint32_t, crc32_update_backward_chosen>(last, length, start);
    const auto path = static_cast<crc_path>(c - 1);
    return path == crc_path::table ? crc32_backward_tables(last, length, start)
                                   : crc32_backward_fold(path, last, length, start);
}
