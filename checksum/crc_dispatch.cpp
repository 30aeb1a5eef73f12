// The choice of path for the public routines' long buffers, made on the first call that needs it.

#include "crc_cpu.h"
#include "crc_paths.h"

#include <atomic>

namespace {

// The first call of each routine: chooses, then calls the routine's chosen entry point.
std::uint16_t crc16_first(const void* data, std::uint32_t length, std::uint16_t start);
std::uint32_t crc32_first(const void* data, std::uint32_t length, std::uint32_t start);
std::uint32_t crc32_backward_first(const void* last, std::uint32_t length, std::uint32_t start);

// The chosen path plus one, zero until the first call that needs it, and each routine's entry point
// for it. Constant-initialised, so that a program that never checksums never asks the processor
// (CPUID traps to the hypervisor on a virtual machine) and runs no initialiser for it. Threads that
// race on the first call each ask and store the same answers; each entry point is valid on its own.
std::atomic<unsigned char> chosen{0};
std::atomic<crc16_routine> crc16_entry{crc16_first};
std::atomic<crc32_routine> crc32_entry{crc32_first};
std::atomic<crc32_routine> crc32_backward_entry{crc32_backward_first};

void take(crc_path path)
{
    const crc_entries entries = crc_entries_of(path);
    crc16_entry.store(entries.crc16, std::memory_order_relaxed);
    crc32_entry.store(entries.crc32, std::memory_order_relaxed);
    crc32_backward_entry.store(entries.crc32_backward, std::memory_order_relaxed);
    chosen.store(static_cast<unsigned char>(static_cast<unsigned char>(path) + 1), std::memory_order_relaxed);
}

crc_path choose()
{
    const crc_path path = crc_best_path();
    take(path);
    return path;
}

__attribute__((noinline, cold)) std::uint16_t crc16_first(const void* data, std::uint32_t length,
                                                          std::uint16_t start)
{
    choose();
    return crc16_entry.load(std::memory_order_relaxed)(data, length, start);
}

__attribute__((noinline, cold)) std::uint32_t crc32_first(const void* data, std::uint32_t length,
                                                          std::uint32_t start)
{
    choose();
    return crc32_entry.load(std::memory_order_relaxed)(data, length, start);
}

__attribute__((noinline, cold)) std::uint32_t crc32_backward_first(const void* last, std::uint32_t length,
                                                                   std::uint32_t start)
{
    choose();
    return crc32_backward_entry.load(std::memory_order_relaxed)(last, length, start);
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
    take(path);
    return true;
}

crc_entries crc_chosen_entries()
{
    const crc_path path = crc_chosen_path();
    return {path, crc16_entry.load(std::memory_order_relaxed), crc32_entry.load(std::memory_order_relaxed),
            crc32_backward_entry.load(std::memory_order_relaxed)};
}

// One jump, to the chosen entry point.
std::uint16_t crc16_update_chosen(const void* data, std::uint32_t length, std::uint16_t start)
{
    return crc16_entry.load(std::memory_order_relaxed)(data, length, start);
}

std::uint32_t crc32_update_chosen(const void* data, std::uint32_t length, std::uint32_t start)
{
    return crc32_entry.load(std::memory_order_relaxed)(data, length, start);
}

std::uint32_t crc32_update_backward_chosen(const void* last, std::uint32_t length, std::uint32_t start)
{
    return crc32_backward_entry.load(std::memory_order_relaxed)(last, length, start);
}
