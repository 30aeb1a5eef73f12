// The in-memory implementation of fs.h. The tree is flattened into a table of nodes, each directory
// holding its entries in platform order; the hooks of memfs::layout decide what a read yields and
// which calls fail. Every call is checked against fs.h's contract, and what the walk read and wrote
// is logged for memfs::check.
#include "memfs.h"
#include "records.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define MEMFS_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MEMFS_POISON 1
#endif
#endif
#ifdef MEMFS_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace memfs {

namespace {

struct entry_row {
    std::string name;
    int target;
    std::optional<type> shown;
    bool untyped;
    bool dot;
};

struct node_row {
    type real;
    file_stamp stamp;
    std::string path; // below the root: "" for the root, "x/y/" for a directory, "x/f" for a file
    std::vector<entry_row> entries;
    bool open_fails;
    bool read_fails;
    long read_cut;
    vanish vanishes;
    bool gone;
};

constexpr file_stamp default_stamp = {0, 2024, 5, 6, 7, 8, 9};

bool is_dot(const std::string& name)
{
    return name == "." || name == "..";
}

} // namespace

// Everything about the walk in progress; one at a time.
struct world {
    std::vector<node_row> nodes;
    std::string prefix;
    output_plan plan;
    std::uint64_t serial = 0;
    long open_handles = 0;
    long records_written = 0;
    long calls = 0;
    bool walk_returned = false;
    const dir_handle* reading = nullptr; // the directory dir_read is reading
    bool read_refused = false;
    // the entry of result.opens of each open handle, found by the handle's address
    std::vector<std::pair<const dir_handle*, std::size_t>> open_logs;
    // The storage ranges reserved and not yet released: heap blocks of exactly the reservation,
    // the part not usable poisoned where AddressSanitizer runs, so a byte touched past it shows.
    std::vector<std::unique_ptr<char[]>> blocks;
    std::size_t usable = 0; // of all ranges together
    // The blocks the size of a read ahead's storage, by base, with the bytes usable in each.
    std::map<const char*, std::size_t> ahead_blocks;
    // The walk's own ranges (the path, the levels, the entries: the first it reserves), whose
    // refusals are the walk's; the read ahead's storage refused only means fewer helpers.
    std::set<const char*> walk_blocks;
    std::size_t reservations = 0;
    // For each level read with records left to complete, the stamps they are to get, by offset.
    std::map<const dir_handle*, std::map<std::uint32_t, file_stamp>> level_stamps;
    // Reads ahead: what each yielded, logged once the walk takes it; those still being made; the
    // pins held; the schedule's random source.
    std::map<std::uint64_t, std::vector<yielded>> pending;
    std::set<std::uint64_t> in_progress;
    std::map<std::uint64_t, long> incomplete; // records of each read ahead still to be completed
    std::set<std::uint64_t> below_path;       // made while the parent was no open level
    std::uint64_t next_ahead = 0;
    long reads_at_once = 0; // reads ahead in their delay now
    long pins = 0;
    std::mt19937 schedule;
    std::thread::id walk_thread;
    walk_result result;
};

namespace {

world* current = nullptr;

// Helpers call the layer too: every call takes this lock (and the layer's calls nest).
std::recursive_mutex& layer_lock()
{
    static std::recursive_mutex lock;
    return lock;
}

// Storage refused on a thread other than the walk's is a helper's, not the walk's.
bool on_helper()
{
    return std::this_thread::get_id() != current->walk_thread;
}

int add_node(world& w, const layout& s, int parent, const std::string& path)
{
    const int index = static_cast<int>(w.nodes.size());
    node_row row{};
    row.real = s.real;
    row.stamp = s.stamp;
    row.path = path;
    row.open_fails = s.open_fails;
    row.read_fails = s.read_fails;
    row.read_cut = s.read_cut;
    row.vanishes = s.vanishes;
    row.gone = false;
    w.nodes.push_back(row);
    if (s.real != type::directory)
        return index;

    std::vector<entry_row> entries;
    const bool names_dots = [&] {
        for (const layout& child : s.children)
            if (is_dot(child.name))
                return true;
        return false;
    }();
    if (s.dots && !names_dots) {
        entries.push_back({".", index, {}, false, true});
        entries.push_back({"..", parent < 0 ? index : parent, {}, false, true});
    }
    for (const layout& child : s.children) {
        entry_row entry{child.name, -1, child.shown, child.untyped, is_dot(child.name)};
        if (entry.dot) {
            entry.target = child.name == "." ? index : (parent < 0 ? index : parent);
            // A dot named in the table is a directory unless it says otherwise.
            if (child.real == type::file && !child.shown)
                entry.shown = type::file;
        } else {
            const std::string below = path + child.name + (child.real == type::directory ? "/" : "");
            entry.target = add_node(w, child, index, below);
        }
        entries.push_back(entry);
    }
    w.nodes[static_cast<std::size_t>(index)].entries = std::move(entries);
    return index;
}

void violation(const std::string& what)
{
    current->result.violations.push_back(what);
}

std::string prefix_of(const dir_handle& dir)
{
    return std::string(dir.prefix, dir.length);
}

// A walk that goes wrong (into "." or "..", say) may not end for a long time: past this many calls
// the layer says so once and yields nothing more, so that the failure shows at once.
constexpr long call_budget = 200000;

bool over_budget()
{
    if (++current->calls == call_budget)
        violation("more than " + std::to_string(call_budget) + " calls: the walk goes on and on");
    return current->calls >= call_budget;
}

void note_call_after_reader_gone(const char* call)
{
    if (current->result.reader_went) {
        violation(std::string(call) + " after the reader of the output went");
    }
}

node_row& node_of(int index)
{
    return current->nodes[static_cast<std::size_t>(index)];
}

opened* log_of(const dir_handle& dir)
{
    for (auto& [handle, log] : current->open_logs)
        if (handle == &dir)
            return &current->result.opens[log];
    return nullptr;
}

void open_handle(dir_handle& dir, dir_shared& shared, dir_handle* parent, int node, const char* path,
                 std::size_t length)
{
    dir.shared = &shared;
    dir.parent = parent;
    dir.node = node;
    dir.reads = 0;
    dir.length = length;
    dir.pins = 0;
    dir.ahead_id = 0;
    std::memcpy(dir.prefix, path, length);
    ++current->open_handles;
    current->result.opens.push_back({std::string(path, length), 0});
    current->open_logs.emplace_back(&dir, current->result.opens.size() - 1);
}

// The path buffer is the walk's; the layer only reads the prefixes of open levels from it.
const char* path_buffer = nullptr;

void check_prefix(const dir_handle& dir, const char* call)
{
    if (path_buffer && std::memcmp(path_buffer, dir.prefix, dir.length) != 0)
        violation(std::string(call) + ": the prefix " + prefix_of(dir) + " has changed in the path buffer");
}

} // namespace

layout file(std::string name, std::uint32_t size)
{
    layout s;
    s.name = std::move(name);
    s.stamp = default_stamp;
    s.stamp.size_low = size;
    return s;
}

layout dir(std::string name, std::vector<layout> children)
{
    layout s;
    s.name = std::move(name);
    s.real = type::directory;
    s.stamp = default_stamp;
    s.children = std::move(children);
    return s;
}

void mount(const layout& root, const std::string& prefix, const output_plan& plan)
{
    current = new world;
    current->prefix = prefix;
    current->plan = plan;
    current->schedule.seed(plan.schedule_seed);
    current->walk_thread = std::this_thread::get_id();
    layout top = root;
    top.real = type::directory;
    add_node(*current, top, -1, "");
}

void walk_returned()
{
    current->walk_returned = true;
}

walk_result unmount()
{
    world& w = *current;
    if (w.open_handles != 0)
        w.result.violations.push_back(std::to_string(w.open_handles) + " directories left open");
    if (!w.blocks.empty())
        w.result.violations.push_back(std::to_string(w.blocks.size()) + " storage ranges not released");
    if (!w.pending.empty())
        w.result.violations.push_back(std::to_string(w.pending.size()) +
                                      " reads ahead neither taken nor dropped");
    if (w.pins != 0)
        w.result.violations.push_back(std::to_string(w.pins) + " pins left");
    for (const node_row& node : w.nodes)
        if (node.real == type::directory)
            w.result.reads.emplace(node.path, 0);
    walk_result result = std::move(w.result);
    for (const opened& o : result.opens)
        result.reads[o.prefix.substr(w.prefix.size())] += o.reads;
    delete current;
    current = nullptr;
    path_buffer = nullptr;
    return result;
}

} // namespace memfs

using memfs::current;
using memfs::node_row;
using memfs::type;

void platform_start() {}

namespace memfs {
namespace {

void poison(const char* from, std::size_t bytes, bool poisoned)
{
#ifdef MEMFS_POISON
    if (poisoned)
        ASAN_POISON_MEMORY_REGION(from, bytes);
    else
        ASAN_UNPOISON_MEMORY_REGION(from, bytes);
#else
    (void)from;
    (void)bytes;
    (void)poisoned;
#endif
}

std::unique_ptr<char[]>* block_of(const storage_range& range)
{
    for (auto& block : current->blocks)
        if (block.get() == range.base)
            return &block;
    violation("a storage call on a range not reserved");
    return nullptr;
}

// Reads the entries of the directory `index` into `sink` as the platform yields them, each one
// logged in `yields` with the directory's `prefix`.
void read_node(int index, const std::string& prefix, entry_sink& sink, std::vector<yielded>& yields)
{
    const node_row& node = node_of(index);
    long taken = 0;
    for (const entry_row& row : node.entries) {
        if (over_budget() || (node.read_cut >= 0 && taken >= node.read_cut))
            break;
        const node_row& target = node_of(row.target);
        if (!row.dot && target.gone)
            continue;
        bool is_directory = target.real == type::directory;
        if (row.shown)
            is_directory = *row.shown == type::directory;
        else if (row.untyped)
            is_directory = !target.gone && target.real == type::directory;
        ++taken;
        const file_stamp stamp = target.gone ? file_stamp{} : target.stamp;
        const memfs_key key{index, row.target};
        yields.push_back({prefix, row.name, is_directory, stamp});
        if (!sink_add(sink, row.name.data(), row.name.size(), is_directory, is_directory ? nullptr : &stamp,
                      is_directory ? &key : nullptr, is_directory ? sizeof key : 0))
            break;
    }
}

} // namespace
} // namespace memfs

// Memory is limited by the plan's storage_limit, on what is made usable, never on reservations.
std::size_t storage_room(std::size_t most)
{
    return most;
}

bool storage_reserve(storage_range& range, std::size_t bytes)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    range.base = nullptr;
    range.usable = 0;
    range.reserved = 0;
    if (bytes == 0)
        return false;
    std::unique_ptr<char[]> block(new char[bytes]);
    std::memset(block.get(), 0x55, bytes);
    memfs::poison(block.get(), bytes, true);
    range.base = block.get();
    range.reserved = bytes;
    if (bytes == ahead_entries_capacity)
        current->ahead_blocks[range.base] = 0;
    if (current->reservations++ < 3)
        current->walk_blocks.insert(range.base);
    current->blocks.push_back(std::move(block));
    return true;
}

bool storage_extend(storage_range& range, std::size_t bytes)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    if (memfs::block_of(range) == nullptr)
        return false;
    if (bytes <= range.usable)
        memfs::violation("storage_extend to no more than is usable already");
    std::size_t usable = (bytes + memfs::storage_step - 1) / memfs::storage_step * memfs::storage_step;
    usable = std::min(usable, range.reserved);
    const std::size_t total = current->usable - range.usable + usable;
    const long limit = current->plan.storage_limit;
    if (bytes > range.reserved || (limit >= 0 && total > static_cast<std::size_t>(limit))) {
        // A helper's, or the read ahead's storage on the walk's thread (a job's, where it reads a
        // directory no helper has started, and the walk reads it again; or the helpers' own
        // records, and fewer of them run).
        if (memfs::on_helper() || current->walk_blocks.count(range.base) == 0)
            return false;
        // The walk asks for storage before it enters a directory (whose prefix, after its record,
        // is in the path buffer; none yet for the root) and while it reads one.
        std::string prefix = memfs::path_buffer ? std::string(memfs::path_buffer) : std::string();
        if (current->reading != nullptr) {
            prefix = memfs::prefix_of(*current->reading);
            current->read_refused = true;
        }
        if (prefix == current->prefix)
            prefix.clear();
        current->result.refused.push_back(prefix);
        if (current->reading != nullptr)
            current->result.refused_reads.push_back(prefix);
        return false;
    }
    memfs::poison(range.base, usable, false);
    range.usable = usable;
    current->usable = total;
    current->result.most_usable = std::max(current->result.most_usable, total);
    const auto ahead = current->ahead_blocks.find(range.base);
    if (ahead != current->ahead_blocks.end()) {
        ahead->second = usable;
        const long large = std::count_if(
            current->ahead_blocks.begin(), current->ahead_blocks.end(),
            [](const auto& block) { return block.second > ahead_entries_capacity / 2; });
        current->result.most_large_reads_ahead = std::max(current->result.most_large_reads_ahead, large);
    }
    return true;
}

void storage_release(storage_range& range)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    std::unique_ptr<char[]>* block = memfs::block_of(range);
    if (block == nullptr)
        return;
    memfs::poison(range.base, range.reserved, false);
    // Without AddressSanitizer a write past the usable part still shows: its fill is changed.
    if (std::any_of(range.base + range.usable, range.base + range.reserved, [](char c) { return c != 0x55; }))
        memfs::violation("the walk wrote past the usable part of its storage");
    current->usable -= range.usable;
    current->ahead_blocks.erase(range.base);
    current->walk_blocks.erase(range.base);
    current->blocks.erase(current->blocks.begin() + (block - current->blocks.data()));
    range.base = nullptr;
}

bool dir_open_root(dir_handle& dir, dir_shared& shared, const char* path, std::size_t length)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    shared.world = current;
    dir.node = -1;
    memfs::path_buffer = path;
    if (std::string(path, length) != current->prefix || std::strlen(path) != length)
        memfs::violation("the root prefix in the path buffer is not the one given to the walk");
    if (memfs::node_of(0).open_fails)
        return false;
    memfs::open_handle(dir, shared, nullptr, 0, path, length);
    return true;
}

bool dir_open(dir_handle& dir, dir_handle& parent, const entry_record& entry, std::size_t length)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    memfs::note_call_after_reader_gone("dir_open");
    memfs::check_prefix(parent, "dir_open");
    ++current->serial;
    dir.node = -1;
    const char* path = memfs::path_buffer;
    const std::string expected = memfs::prefix_of(parent) + entry_name(entry) + path_separator;
    current->result.open_attempts.emplace_back(path, length);
    memfs_key key{};
    if (!entry.is_directory || entry.key_bytes != sizeof key) {
        memfs::violation("dir_open of an entry that is not a subdirectory read: " + expected);
        return false;
    }
    std::memcpy(&key, entry_key(entry), sizeof key);
    if (parent.node < 0 || key.dir_node != parent.node)
        memfs::violation("dir_open of an entry not read from the parent: " + expected);
    if (std::string(path, length) != expected || length >= path_capacity)
        memfs::violation("dir_open of " + expected + " with the prefix " + std::string(path, length));
    node_row& target = memfs::node_of(key.target);
    if (target.vanishes == memfs::vanish::when_listed)
        target.gone = true;
    if (memfs::over_budget() || target.gone || target.real != type::directory || target.open_fails)
        return false;
    memfs::open_handle(dir, *parent.shared, &parent, key.target, path, length);
    return true;
}

void dir_close(dir_handle& dir)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    ++current->serial;
    if (dir.node < 0) {
        memfs::violation("dir_close of a directory not open");
        return;
    }
    if (dir.reads != 1)
        memfs::violation("dir_close of " + memfs::prefix_of(dir) + " after " + std::to_string(dir.reads) +
                         " reads");
    if (dir.pins != 0)
        memfs::violation("dir_close of " + memfs::prefix_of(dir) + " with reads ahead pinned on it");
    const auto stamps = current->level_stamps.find(&dir);
    if (stamps != current->level_stamps.end()) {
        if (!stamps->second.empty())
            memfs::violation("dir_close of " + memfs::prefix_of(dir) + " with records not completed");
        current->level_stamps.erase(stamps);
    }
    --current->open_handles;
    for (auto it = current->open_logs.begin(); it != current->open_logs.end(); ++it)
        if (it->first == &dir) {
            current->open_logs.erase(it);
            break;
        }
    dir.node = -1;
}

namespace memfs {
namespace {

// Leaves the files of a read (its records from `from` on) to be completed: each marked, to see it
// completed once, its stamp zero (kept in `stamps`, by offset, where given), its offset listed past
// the records. False: no room for the list.
bool leave_stamps(entry_sink& sink, std::size_t from, ahead_followup& left,
                  std::map<std::uint32_t, file_stamp>* stamps)
{
    std::vector<std::uint32_t> offsets;
    for (std::size_t at = from; at < sink.end;) {
        auto& record = *reinterpret_cast<entry_record*>(sink.range->base + at);
        if (!record.is_directory) {
            if (stamps != nullptr)
                (*stamps)[static_cast<std::uint32_t>(at)] = record.stamp;
            record.layer_mark = 1;
            record.stamp = file_stamp{};
            offsets.push_back(static_cast<std::uint32_t>(at));
        }
        at += record.bytes;
    }
    const std::size_t list_at = (sink.end + 3) / 4 * 4;
    const std::size_t list_bytes = offsets.size() * sizeof(std::uint32_t);
    if (list_at + list_bytes > sink.range->usable && !storage_extend(*sink.range, list_at + list_bytes))
        return false;
    if (!offsets.empty())
        std::memcpy(sink.range->base + list_at, offsets.data(), list_bytes);
    left = ahead_followup{offsets.size(), list_at};
    return true;
}

} // namespace
} // namespace memfs

bool dir_read(dir_handle& dir, entry_sink& sink, ahead_followup* left)
{
    if (left != nullptr)
        *left = ahead_followup{0, 0};
    const std::size_t from = sink.end;
    std::this_thread::sleep_for(std::chrono::microseconds(current->plan.walk_read_us));
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    memfs::note_call_after_reader_gone("dir_read");
    memfs::check_prefix(dir, "dir_read");
    ++current->serial;
    if (dir.node < 0) {
        memfs::violation("dir_read on a directory not open");
        return false;
    }
    ++dir.reads;
    current->result.walk_reads.push_back(memfs::prefix_of(dir));
    if (memfs::opened* log = memfs::log_of(dir))
        log->reads = dir.reads;
    node_row& node = memfs::node_of(dir.node);
    if (node.read_fails || node.gone)
        return false;
    std::vector<memfs::yielded>& yields = current->result.yields;
    const std::size_t first_yield = yields.size();
    current->reading = &dir;
    current->read_refused = false;
    memfs::read_node(dir.node, memfs::prefix_of(dir), sink, yields);
    current->reading = nullptr;
    if (current->read_refused != sink.refused)
        memfs::violation("dir_read: sink_add and the storage disagree on a refusal");
    // The walk keeps nothing of a read that storage was refused for.
    if (sink.refused)
        yields.resize(first_yield);
    // Where the walk may share the files' stamps, they are left to dir_complete, listed past the
    // records (but under a storage limit, whose refusals are all the walk's own).
    if (left != nullptr && !sink.refused && current->plan.storage_limit < 0) {
        std::map<std::uint32_t, file_stamp> stamps;
        if (!memfs::leave_stamps(sink, from, *left, &stamps))
            memfs::violation("dir_read: no room for the list of records to complete");
        current->level_stamps[&dir] = std::move(stamps);
    }
    return true;
}

// The plan's counts, whatever the processors: the tests choose them.
ahead_helpers dir_helpers(dir_shared&, ahead_helpers)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    ++current->result.helpers_asked;
    return {current->plan.helpers, current->plan.waiting_helpers};
}

namespace memfs {
namespace {

// A pin on `pins` (a level's or a read ahead's) for the new read ahead `ahead` below `parent_node`;
// some are refused, as a layer may refuse them, by the schedule.
bool pin(int& pins, int parent_node, dir_ahead& ahead)
{
    if (!current->plan.steady && current->schedule() % 16 == 0)
        return false;
    ahead = dir_ahead{};
    ahead.dir.node = -1;
    ahead.dir.ahead_id = ++current->next_ahead;
    ahead.parent_node = parent_node;
    ++pins;
    ++current->pins;
    return true;
}

void unpin(int& pins, const char* call)
{
    if (pins <= 0) {
        violation(std::string(call) + " of a directory with no pins");
        return;
    }
    --pins;
    --current->pins;
}

} // namespace
} // namespace memfs

bool dir_pin(dir_handle& parent, dir_ahead& ahead)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    if (parent.ahead_id == 0 && parent.node < 0)
        memfs::violation("dir_pin of a directory not open");
    if (parent.ahead_id != 0 && (parent.node < 0 || current->pending.count(parent.ahead_id) == 0 ||
                                 current->in_progress.count(parent.ahead_id) != 0))
        memfs::violation("dir_pin of a read ahead not done, or taken or dropped already");
    return memfs::pin(parent.pins, parent.node, ahead);
}

void dir_unpin(dir_handle& parent)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    memfs::unpin(parent.pins, "dir_unpin");
}

bool dir_read_ahead(dir_ahead& ahead, dir_shared&, const entry_record& entry, entry_sink& sink,
                    ahead_followup& left)
{
    const std::uint64_t id = ahead.dir.ahead_id;
    std::chrono::microseconds before{};
    std::chrono::microseconds after{};
    {
        const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
        const std::uint32_t most = current->plan.most_delay_us + 1;
        if (current->plan.steady) {
            before = std::chrono::microseconds(memfs::on_helper() ? current->plan.most_delay_us
                                                                  : current->plan.walk_read_us);
        } else {
            before = std::chrono::microseconds(current->schedule() % most);
            after = std::chrono::microseconds(current->schedule() % most);
            if (current->schedule() % 8 == 0)
                return false; // given up: the walk reads it itself
        }
        ++current->reads_at_once;
        current->result.most_reads_ahead_at_once = std::max(current->result.most_reads_ahead_at_once,
                                                            current->reads_at_once);
    }
    std::this_thread::sleep_for(before);
    {
        const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
        --current->reads_at_once;
        memfs_key key{};
        if (!entry.is_directory || entry.key_bytes != sizeof key) {
            memfs::violation("a read ahead of an entry that is not a subdirectory read");
            return false;
        }
        std::memcpy(&key, entry_key(entry), sizeof key);
        if (key.dir_node != ahead.parent_node)
            memfs::violation("a read ahead of an entry not read from its pinned parent");
        node_row& target = memfs::node_of(key.target);
        if (!memfs::on_helper())
            current->result.walk_reads.push_back(current->prefix + target.path);
        if (memfs::over_budget() || target.gone || target.real != type::directory || target.open_fails ||
            target.read_fails)
            return false;
        std::vector<memfs::yielded> yields;
        const std::size_t first = sink.end;
        memfs::read_node(key.target, current->prefix + target.path, sink, yields);
        if (sink.refused)
            return false;
        // The files' stamps are left to dir_complete, as a layer that takes a stat for each
        // would leave them.
        if (!memfs::leave_stamps(sink, first, left, nullptr))
            return false;
        current->incomplete[id] = static_cast<long>(left.records);
        ahead.dir.node = key.target;
        const bool parent_open = std::any_of(
            current->open_logs.begin(), current->open_logs.end(),
            [&](const auto& log) { return log.first->node == key.dir_node; });
        if (!parent_open)
            current->below_path.insert(id);
        current->pending[id] = std::move(yields);
        current->in_progress.insert(id);
    }
    // The read is made; it finishes a while later.
    std::this_thread::sleep_for(after);
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    current->in_progress.erase(id);
    return true;
}

namespace memfs {
namespace {

// A level's records left by dir_read: each once, marked, and with the stamp its read found. Each
// takes the plan's time, out of the layer's lock, so that the threads sharing them overlap.
void complete_level(const dir_handle& dir, char* records, const ahead_followup& left, std::size_t first,
                    std::size_t count)
{
    for (std::size_t i = first; i < first + count; ++i) {
        {
            const std::lock_guard<std::recursive_mutex> guard(layer_lock());
            const auto stamps = current->level_stamps.find(&dir);
            if (stamps == current->level_stamps.end() || first + count > left.records || count == 0) {
                violation("records of a level completed that its read did not leave");
                return;
            }
            std::uint32_t offset = 0;
            std::memcpy(&offset, records + left.list_at + i * sizeof offset, sizeof offset);
            auto& entry = *reinterpret_cast<entry_record*>(records + offset);
            const auto found = stamps->second.find(offset);
            if (found == stamps->second.end() || entry.layer_mark == 0) {
                violation("a record of a level completed that was not left, or twice");
                return;
            }
            entry.stamp = found->second;
            entry.layer_mark = 0;
            stamps->second.erase(found);
            current->result.level_records_by_helpers += on_helper() ? 1 : 0;
        }
        if (current->plan.complete_us != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(current->plan.complete_us));
    }
}

} // namespace
} // namespace memfs

// The stamps the read found, some time later: the helper may meanwhile complete other records.
void dir_complete(const dir_handle& dir, char* records, const ahead_followup& left, std::size_t first,
                  std::size_t count)
{
    if (dir.ahead_id == 0) {
        memfs::complete_level(dir, records, left, first, count);
        return;
    }
    const std::uint64_t id = dir.ahead_id;
    if (first + count > left.records || count == 0) {
        const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
        memfs::violation("records completed past what the read ahead left, or none");
        return;
    }
    for (std::size_t i = first; i < first + count; ++i) {
        std::uint32_t offset = 0;
        std::memcpy(&offset, records + left.list_at + i * sizeof offset, sizeof offset);
        auto& entry = *reinterpret_cast<entry_record*>(records + offset);
        std::chrono::microseconds delay{};
        file_stamp stamp{};
        {
            const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
            const auto pending = current->pending.find(id);
            if (pending == current->pending.end()) {
                memfs::violation("a record completed of a read ahead not made, or taken or dropped");
                return;
            }
            if (entry.layer_mark == 0 || entry.is_directory) {
                memfs::violation("a record completed that was not marked, or twice");
                return;
            }
            const std::string name(entry_name(entry), entry.name_length);
            const auto found = std::find_if(pending->second.begin(), pending->second.end(),
                                            [&](const memfs::yielded& y) { return y.name == name; });
            if (found == pending->second.end()) {
                memfs::violation("a record completed that its read ahead did not yield");
                return;
            }
            stamp = found->stamp;
            --current->incomplete[id];
            if (!current->plan.steady && current->schedule() % 8 == 0)
                delay = std::chrono::microseconds(current->schedule() % (current->plan.most_delay_us + 1));
        }
        std::this_thread::sleep_for(delay);
        entry.stamp = stamp;
        entry.layer_mark = 0;
    }
}

bool dir_open_ahead(dir_handle& dir, dir_handle& parent, std::size_t length, const dir_ahead& ahead)
{
    if (current->plan.steady)
        std::this_thread::sleep_for(std::chrono::microseconds(current->plan.walk_read_us));
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    memfs::note_call_after_reader_gone("dir_open_ahead");
    memfs::check_prefix(parent, "dir_open_ahead");
    ++current->serial;
    dir.node = -1;
    const char* path = memfs::path_buffer;
    current->result.open_attempts.emplace_back(path, length);
    const auto pending = current->pending.find(ahead.dir.ahead_id);
    if (current->in_progress.count(ahead.dir.ahead_id) != 0)
        memfs::violation("a read ahead taken before it finished");
    if (current->incomplete[ahead.dir.ahead_id] != 0)
        memfs::violation("a read ahead taken with records not completed");
    if (pending == current->pending.end() || ahead.dir.node < 0) {
        memfs::violation("a read ahead taken that was not made");
        return false;
    }
    node_row& target = memfs::node_of(ahead.dir.node);
    const std::string expected = current->prefix + target.path;
    if (ahead.parent_node != parent.node || std::string(path, length) != expected)
        memfs::violation("a read ahead of " + expected + " taken as " + std::string(path, length));
    if (target.vanishes == memfs::vanish::when_listed)
        target.gone = true;
    if (target.gone)
        return false; // the walk drops it
    std::vector<memfs::yielded> yields = std::move(pending->second);
    current->pending.erase(pending);
    memfs::open_handle(dir, *parent.shared, &parent, ahead.dir.node, path, length);
    dir.reads = 1;
    dir.pins = ahead.dir.pins;
    if (memfs::opened* log = memfs::log_of(dir))
        log->reads = 1;
    for (memfs::yielded& y : yields)
        current->result.yields.push_back(std::move(y));
    ++current->result.reads_ahead_taken;
    current->result.reads_ahead_below_path += static_cast<long>(
        current->below_path.erase(ahead.dir.ahead_id));
    return true;
}

void dir_ahead_drop(dir_ahead& ahead)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    if (current->in_progress.count(ahead.dir.ahead_id) != 0)
        memfs::violation("a read ahead dropped before it finished");
    if (current->pending.erase(ahead.dir.ahead_id) == 0)
        memfs::violation("a read ahead dropped that was not made");
    current->incomplete.erase(ahead.dir.ahead_id);
    if (ahead.dir.pins != 0)
        memfs::violation("a read ahead dropped with reads ahead pinned on it");
    current->below_path.erase(ahead.dir.ahead_id);
}

bool is_lead_byte(char)
{
    return false;
}

// Standard output a file of the plan's room (a file-size limit), cut back where the plan allows.
void output_open(output_file& file)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    const memfs::output_plan& plan = current->plan;
    file.room = plan.room >= 0 ? static_cast<std::uint64_t>(plan.room) : UINT64_MAX;
    file.start = 0;
    file.written = 0;
    file.cuttable = !plan.uncuttable;
    current->result.output_limited = plan.room >= 0;
}

// Takes the piece record by record, as the plan says: each record reaches the reader, or the write
// fails there. A reader that goes takes the records before the failing one and nothing after; so
// does a full device, unless the plan has it take part of a record (take_bytes, room), as a disk
// does. Nothing is written after a write that failed.
output_status output_write(output_file& file, const char* bytes, std::size_t size)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    memfs::world& w = *current;
    w.result.attempted.append(bytes, size);
    w.result.write_log.emplace_back(bytes, size);
    ++w.result.writes;
    if (w.result.reader_went)
        memfs::violation("a write after the reader went");
    if (w.result.failed_writes != 0)
        memfs::violation("a write after a failed one");
    // Where a path can be longer than a record formatted whole, its record goes out in pieces.
    const bool pieces = path_capacity > record_path_bytes;
    if (size == 0 || size >= output_buffer_bytes + record_capacity || (!pieces && bytes[size - 1] != '\n'))
        memfs::violation("a write that is not whole records within the buffer: " + std::string(bytes, size));
    if (w.plan.room >= 0 && file.written + size > static_cast<std::uint64_t>(w.plan.room))
        memfs::violation("a write past the room output_open gave");
    if (w.plan.gone_at_write == w.result.writes - 1) {
        ++w.result.failed_writes;
        w.result.reader_went = true;
        w.result.reader_went_in_walk = !w.walk_returned;
        return output_status::reader_gone;
    }
    for (const char* end = bytes + size; bytes < end;) {
        const char* line_end = std::find(bytes, end, '\n');
        const char* next = line_end == end ? end : line_end + 1;
        if (w.plan.fail_after >= 0 && w.records_written >= w.plan.fail_after) {
            ++w.result.failed_writes;
            if (w.plan.reader_gone) {
                w.result.reader_went = true;
                w.result.reader_went_in_walk = !w.walk_returned;
                return output_status::reader_gone;
            }
            w.result.lost_records += std::count(bytes, end, '\n');
            return output_status::failed;
        }
        const auto taken = static_cast<std::size_t>(next - bytes);
        if (w.plan.take_bytes >= 0 &&
            w.result.output.size() + taken > static_cast<std::size_t>(w.plan.take_bytes)) {
            // A full disk: what fits of this record, and then the write fails.
            const std::size_t fits = static_cast<std::size_t>(w.plan.take_bytes) - w.result.output.size();
            w.result.output.append(bytes, fits);
            file.written += fits;
            ++w.result.failed_writes;
            return output_status::failed;
        }
        w.result.output.append(bytes, next);
        file.written += taken;
        if (line_end != end)
            ++w.records_written;
        bytes = next;
    }
    return output_status::written;
}

bool output_cut(output_file& file, std::uint64_t keep)
{
    const std::lock_guard<std::recursive_mutex> guard(memfs::layer_lock());
    memfs::world& w = *current;
    if (w.result.failed_writes == 0)
        memfs::violation("output cut before a write failed");
    if (keep >= file.written || file.written != w.result.output.size())
        memfs::violation("output cut to " + std::to_string(keep) + " of " + std::to_string(file.written));
    ++w.result.cuts;
    if (!file.cuttable || keep >= w.result.output.size())
        return false;
    w.result.output.resize(static_cast<std::size_t>(keep));
    file.written = keep;
    return true;
}
