// Fuzzes the walk and the record writer over the in-memory layer (tests/memfs): the fuzz input is
// a tree with every hook the layer has (types that lie, dot names of any
// type, entries of no type, failing opens and reads, reads cut short, vanishing directories, names at the
// length limit and past it, of odd bytes, trees as deep as the storage holds and deeper), storage that is
// refused from some point on, and an output whose reader may go or whose device may fill (part way
// through a record, or at a file-size limit). Each run is
// held to memfs::check (and, with helpers reading ahead, in depth too, on a schedule of the input's,
// to the same bytes as the walk without them): every line well formed, every path under the prefix
// and fitting, no "." or "..", files before subdirectories, each subtree right after its record,
// nothing twice, the records exactly those of the entries the reads yielded in the walk's order,
// one read of each directory, nothing read after the reader went, and every call within fs.h's
// contract.
#include "memfs.h"
#include "records.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

struct input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool more() const { return at < size; }
    std::uint8_t next() { return at < size ? data[at++] : 0; }
};

// Bytes the platform cannot put in a name become others; everything else is kept. A line end
// would split a record in two where the checks read the listing line by line.
char name_byte(std::uint8_t byte)
{
    if (byte == '/' || byte == '\0')
        return '_';
    if (byte == '\n')
        return 'N';
    return static_cast<char>(byte);
}

std::string read_name(input& in, unsigned form)
{
    std::string name;
    if (form == 15) {
        // A long name of one byte repeated, up to one byte past the longest a platform gives.
        const std::size_t length = 1 + in.next() % (name_capacity + 1);
        name.assign(length, name_byte(in.next()));
    } else {
        for (unsigned i = 0; i < form; ++i)
            name += name_byte(in.next());
    }
    return name.empty() ? "e" : name;
}

std::optional<memfs::type> shown(unsigned bits)
{
    if (bits == 1)
        return memfs::type::file;
    if (bits == 2)
        return memfs::type::directory;
    return std::nullopt;
}

// Entry ops, one byte each: the low two bits are a file, a directory (the entries that follow go
// into it), the end of the current directory, or a dot entry; bit 2 and bit 3 say that a byte of
// hooks follows; the high four bits are the name's length (15: a long name of one repeated byte).
memfs::layout read_tree(input& in)
{
    memfs::layout root = memfs::dir("");
    std::vector<memfs::layout*> open = {&root};
    std::vector<std::set<std::string>> names(1);
    std::uint32_t count = 0;
    while (in.more() && count < 4000) {
        const std::uint8_t op = in.next();
        const unsigned kind = op & 3u;
        if (kind == 2) {
            if (open.size() > 1) {
                open.pop_back();
                names.pop_back();
            }
            continue;
        }
        memfs::layout entry;
        if (kind == 3) {
            entry = (op & 8u) ? memfs::dir((op & 4u) ? ".." : ".") : memfs::file((op & 4u) ? ".." : ".");
            entry.shown = shown((op >> 4) & 3u);
        } else {
            const std::string name = read_name(in, op >> 4);
            entry = kind == 1 ? memfs::dir(name) : memfs::file(name, count * 0x9E3779B1u);
            if (op & 4u) {
                const std::uint8_t hooks = in.next();
                entry.shown = shown(hooks & 3u);
                entry.untyped = (hooks & 16u) != 0;
                entry.open_fails = (hooks & 32u) != 0;
                entry.read_fails = (hooks & 64u) != 0;
            }
            if (op & 8u) {
                const std::uint8_t hooks = in.next();
                entry.vanishes = (hooks & 3u) == 1 ? memfs::vanish::when_listed : memfs::vanish::never;
                entry.dots = (hooks & 4u) == 0;
                const unsigned cut = (hooks >> 3) & 15u;
                if (cut != 0)
                    entry.read_cut = static_cast<long>(cut) - 1;
            }
        }
        // A directory never holds one name twice.
        if (!names.back().insert(entry.name).second)
            continue;
        ++count;
        std::vector<memfs::layout>& children = open.back()->children;
        children.push_back(entry);
        if (kind == 1) {
            open.push_back(&children.back());
            names.emplace_back();
        }
    }
    return root;
}

// Prefixes of every length class: the shortest, a usual one, and ones that leave the levels below
// little of the path's room.
const char* const prefixes[] = {"/", "R/", "/some/root/of/twenty/",
                                "/a/prefix/that/takes/up/most/of/the/buffer/",
                                "/almost/all/of/the/buffer/is/taken/by/this/prefix/here/"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    input in{data, size};
    const std::uint8_t options = in.next();
    const std::string prefix = prefixes[(options & 7u) % (sizeof prefixes / sizeof prefixes[0])];
    memfs::output_plan plan;
    // A full disk that takes part of a record, or a file-size limit, where the device fills.
    long stop_bytes = -1;
    if (options & 8u) {
        const std::uint8_t fail = in.next();
        plan.fail_after = fail % 64;
        plan.reader_gone = (options & 16u) != 0;
        if (!plan.reader_gone && (fail & 64u) != 0) {
            stop_bytes = 13L * plan.fail_after;
            plan.fail_after = -1;
            ((fail & 128u) != 0 ? plan.room : plan.take_bytes) = stop_bytes;
        }
    }
    // The storage the walk may have, in steps of 32 bytes up to about all a deep or wide tree takes.
    if (options & 128u)
        plan.storage_limit = 32L * in.next();
    // Helpers that read ahead, on a schedule of the input's: none for a quarter of the inputs.
    const std::uint8_t schedule = in.next();
    plan.helpers = schedule % 4 == 0 ? 0 : 1u + schedule % 7u;
    plan.schedule_seed = schedule;
    plan.most_delay_us = 20;
    // For some, the walk's own reads are slow, so that helpers get ahead of it and read below its path.
    plan.walk_read_us = (schedule & 128u) != 0 ? 30 : 0;
    // For one in eight, more helpers while reads wait: the reads sleep long enough to be seen to.
    if (schedule % 8 == 5) {
        plan.waiting_helpers = 6;
        plan.most_delay_us = 250;
        plan.walk_read_us = 250;
    }
    memfs::layout tree = read_tree(in);
    if (options & 32u)
        tree.dots = false;
    if (options & 64u)
        tree.read_cut = in.next() % 8;
    // Rarely, a root that cannot be opened: every other input has a tree to walk.
    if (options == 0xFF)
        tree.open_fails = true;

    const memfs::walk_result result = memfs::walk(tree, prefix, plan);
    std::vector<std::string> broken = memfs::check(result, prefix);
    // With memory enough for all, helpers change nothing: the same bytes as the walk alone.
    if (plan.helpers + plan.waiting_helpers != 0 && plan.storage_limit < 0) {
        memfs::output_plan alone = plan;
        alone.helpers = 0;
        alone.waiting_helpers = 0;
        if (memfs::walk(tree, prefix, alone).attempted != result.attempted)
            broken.push_back("the listing with helpers is not the listing without them");
    }
    // The output stopped there: the records before it, whole, and no record lost that fitted.
    if (stop_bytes >= 0) {
        const std::string& out = result.output;
        if (result.attempted.compare(0, out.size(), out) != 0 || (!out.empty() && out.back() != '\n'))
            broken.push_back("the output is not whole records of the listing");
        if (out.size() > static_cast<std::size_t>(stop_bytes) ||
            (result.attempted.size() > out.size() &&
             out.size() + record_capacity <= static_cast<std::size_t>(stop_bytes)))
            broken.push_back("the output stopped at " + std::to_string(out.size()) + " of " +
                             std::to_string(stop_bytes) + " bytes");
    }
    if (!broken.empty()) {
        for (const std::string& what : broken)
            std::fprintf(stderr, "walk_fuzz: %s\n", what.c_str());
        std::fprintf(stderr, "walk_fuzz: the listing:\n%s", result.attempted.c_str());
        std::abort();
    }
    return 0;
}
