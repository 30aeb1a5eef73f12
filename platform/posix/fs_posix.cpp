// POSIX directory walking: each directory is opened relative to its parent's descriptor, never
// following a link below the root, and read whole, once; only files cost a stat, taken relative to
// the directory as it is read. The reading itself is a reader's (reader.h). The levels' descriptors
// are a cache of open directories: where descriptors run short, the one used least recently that
// is not in use is given up, and taken back, checked, when the walk needs it again.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "calendar.h"
#include "fs.h"
#include "reader.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef DT_UNKNOWN
#define DT_UNKNOWN 0
#define DT_DIR 4
#endif

namespace {

// The stack the walk needs, whatever the depth (its levels and path are in growing storage): the
// shared records, a record line, standard output's buffer, and room for the C library (and the
// sanitizers' run-time in a checked build) below them.
constexpr std::size_t walk_stack_bytes = sizeof(dir_shared) + 2 * std::size_t{PATH_MAX} +
                                         output_buffer_bytes + std::size_t{48} * 1024;

// The stack in use so far: from the top, where the strings of the environment lie (the arguments'
// below them, the program's name and a page at most above), down to this frame.
std::size_t stack_in_use()
{
    const char here = 0;
    auto top = reinterpret_cast<std::uintptr_t>(&here);
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        const auto end = reinterpret_cast<std::uintptr_t>(*variable) + std::strlen(*variable) + 1;
        top = end > top ? end : top;
    }
    return static_cast<std::size_t>(top - reinterpret_cast<std::uintptr_t>(&here)) + std::size_t{8} * 1024;
}

constexpr int root_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Below the root a link is never followed.
constexpr int below_root_flags = root_flags | O_NOFOLLOW;

bool holds_descriptor(const dir_handle& dir)
{
    return dir.fd >= 0;
}

// The cache of open directories (descriptor_cache): one policy for every descriptor the walk holds.
// - A level holds its descriptor from its opening on, for its read and for opening its
//   subdirectories, while descriptors last; each use makes it the newest.
// - Where an open finds descriptors short (EMFILE, ENFILE), the soft limit is first raised to the
//   hard one, once a walk; after that the number held at that moment is the cache's capacity, and
//   before each open past it the least recently used level not in use gives its descriptor up
//   (keeping its device and inode). In use: the level being read, the one a subdirectory or a
//   level below is being opened from, and one pinned for helpers reading its subdirectories ahead.
// - Helpers run only where the limit leaves room for the reads ahead beside the walk's own (see
//   dir_helpers). Then the descriptors are shared out before any helper starts: the reads ahead
//   get one for each read the window holds and one for each helper, the levels (the cache's
//   capacity) what is left, within the table grown once for them; each side stays within its
//   share, so neither finds descriptors short because the other took them. A helper's open never
//   makes room: where it finds descriptors short all the same, the walk's thread opens that
//   directory itself. A read ahead's descriptor joins the cache when the walk takes it, and the
//   oldest levels give theirs up at once where that takes the cache past its capacity.
// - A level without one that the walk needs again is taken back from the nearest level above that
//   holds one (or, for the root, from its path as given), name by name, never following a link,
//   each only if it is the same directory as before; otherwise the walk treats it as unreadable.
//   A chain needs none of this on the way back up: a level is needed again only to open its next
//   subdirectory.
void cache_unlink(descriptor_cache& cache, dir_handle& dir)
{
    (dir.older != nullptr ? dir.older->newer : cache.oldest) = dir.newer;
    (dir.newer != nullptr ? dir.newer->older : cache.newest) = dir.older;
    dir.older = dir.newer = nullptr;
}

void cache_link(descriptor_cache& cache, dir_handle& dir)
{
    dir.older = cache.newest;
    dir.newer = nullptr;
    (cache.newest != nullptr ? cache.newest->newer : cache.oldest) = &dir;
    cache.newest = &dir;
}

void cache_touch(descriptor_cache& cache, dir_handle& dir)
{
    if (cache.newest != &dir) {
        cache_unlink(cache, dir);
        cache_link(cache, dir);
    }
}

void hold(dir_handle& dir, int fd)
{
    dir.fd = fd;
    cache_link(dir.shared->cache, dir);
    ++dir.shared->cache.held;
}

void let_go(dir_handle& dir)
{
    cache_unlink(dir.shared->cache, dir);
    --dir.shared->cache.held;
    reader_close(dir);
}

// Gives up the descriptor of the least recently used level not in use. False: none can go.
bool evict(descriptor_cache& cache)
{
    for (dir_handle* dir = cache.oldest; dir != nullptr; dir = dir->newer) {
        if (dir->in_use || dir->pins != 0)
            continue;
        struct stat status {};
        dir->identified = fstat(dir->fd, &status) == 0;
        dir->device = static_cast<std::uint64_t>(status.st_dev);
        dir->inode = static_cast<std::uint64_t>(status.st_ino);
        let_go(*dir);
        return true;
    }
    return false;
}

// Lifts the soft descriptor limit to the hard one, once a walk; `limit` is what was read, and
// afterwards what is in force. False where it was not lifted (it is as high as it goes, or it may
// not be raised).
bool lift_descriptor_limit(descriptor_cache& cache, rlimit& limit)
{
    if (cache.lifted)
        return false;
    cache.lifted = true;
    if (limit.rlim_cur >= limit.rlim_max)
        return false;
    rlimit lifted = limit;
    lifted.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lifted) != 0)
        return false;
    limit = lifted;
    cache.limit = lifted.rlim_cur;
    return true;
}

// The descriptor limit, read once for the helpers' start: what they ask of it is asked together.
bool descriptor_limit(descriptor_cache& cache, rlimit& limit)
{
    if (!cache.limit_known) {
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return false;
        cache.limit_known = true;
        cache.limit = limit.rlim_cur;
        cache.limit_max = limit.rlim_max;
    }
    limit.rlim_cur = static_cast<rlim_t>(cache.limit);
    limit.rlim_max = static_cast<rlim_t>(cache.limit_max);
    return true;
}

// Gives up descriptors, least recently used first, until at most `most` are held or none can go.
void evict_to(descriptor_cache& cache, std::uint32_t most)
{
    while (cache.capacity != 0 && cache.held > most && evict(cache)) {
    }
}

// openat(at, name, flags), making room in the cache as its policy says.
int cached_open(descriptor_cache& cache, int at, const char* name, int flags)
{
    for (;;) {
        if (cache.capacity != 0)
            evict_to(cache, cache.capacity - 1);
        const int fd = openat(at, name, flags);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
            return fd;
        rlimit limit{};
        if (!cache.lifted && getrlimit(RLIMIT_NOFILE, &limit) == 0 && lift_descriptor_limit(cache, limit))
            continue;
        cache.lifted = true;
        cache.capacity = cache.held;
        if (!evict(cache))
            return -1;
    }
}

// Opens `name` in `from` (which holds its descriptor) as the level `dir`, checked to be the
// directory it was: the same device and inode.
bool open_again(dir_handle& dir, dir_handle* from, const char* name)
{
    if (!dir.identified)
        return false;
    int at = AT_FDCWD;
    if (from != nullptr) {
        from->in_use = true;
        at = from->fd;
    }
    const int fd = cached_open(dir.shared->cache, at, name, from != nullptr ? below_root_flags : root_flags);
    if (from != nullptr)
        from->in_use = false;
    if (fd < 0)
        return false;
    struct stat status {};
    if (fstat(fd, &status) != 0 || static_cast<std::uint64_t>(status.st_dev) != dir.device ||
        static_cast<std::uint64_t>(status.st_ino) != dir.inode) {
        close(fd);
        return false;
    }
    hold(dir, fd);
    return true;
}

// Takes back the descriptor of `dir`, and of every level between it and the nearest level above
// that holds one, opened one below the other from there (or the root from its path). The parent
// links along the way are turned around for the way down and put back as it goes.
bool take_back(dir_handle& dir)
{
    dir_handle* holder = dir.parent;
    while (holder != nullptr && !holds_descriptor(*holder))
        holder = holder->parent;
    dir_handle* below = nullptr;
    for (dir_handle* at = &dir; at != holder;) {
        dir_handle* up = at->parent;
        at->parent = below;
        below = at;
        at = up;
    }
    bool opened = true;
    dir_handle* up = holder;
    for (dir_handle* at = below; at != nullptr;) {
        dir_handle* down = at->parent;
        at->parent = up;
        if (opened) {
            if (up == nullptr) {
                // The root's prefix, cut from the deeper ones for the open and mended: the path
                // buffer is the walk's, writable, and nothing else reads it meanwhile.
                char* const path = const_cast<char*>(at->shared->path);
                const char saved = path[at->length];
                path[at->length] = '\0';
                opened = open_again(*at, nullptr, path);
                path[at->length] = saved;
            } else {
                // Its name in the path buffer, between its parent's prefix and its own separator.
                const std::size_t from = up->length;
                const std::size_t to = at->length - 1u;
                opened = to > from && to - from <= NAME_MAX;
                if (opened) {
                    char name[NAME_MAX + 1];
                    std::memcpy(name, at->shared->path + from, to - from);
                    name[to - from] = '\0';
                    opened = open_again(*at, up, name);
                }
            }
        }
        up = at;
        at = down;
    }
    return opened;
}

// Makes `dir` hold its descriptor and the newest in the cache. False: it cannot be had again.
bool in_hand(dir_handle& dir)
{
    if (!holds_descriptor(dir))
        return take_back(dir);
    cache_touch(dir.shared->cache, dir);
    return true;
}

void start_level(dir_handle& dir, dir_shared& shared, dir_handle* parent, std::size_t length)
{
    dir.shared = &shared;
    dir.parent = parent;
    dir.older = dir.newer = nullptr;
    dir.fd = -1;
#if TREELIST_PORTABLE_READER
    dir.stream = nullptr;
#endif
    dir.length = static_cast<std::uint32_t>(length);
    dir.in_use = false;
    dir.pins = 0;
    dir.identified = false;
}

} // namespace

void platform_start()
{
    // A closed pipe must not kill the process: the write fails and the walk ends by itself.
    (void)std::signal(SIGPIPE, SIG_IGN);
    (void)std::signal(SIGXFSZ, SIG_IGN); // a file-size limit: the write fails (EFBIG), a full device
    // The walk's frame is fixed and taken whole, below what is on the stack already (the
    // environment and the arguments at its top, the C library's start): lift the soft stack limit to
    // both. Where the hard limit is lower, the walk cannot run at all: list nothing rather than crash.
    // The entry calls this from a small frame, before anything large is on the stack.
    const std::size_t need = walk_stack_bytes + stack_in_use();
    rlimit limit{};
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max >= need ? need : limit.rlim_max;
        if (setrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur < need)
            std::_Exit(0);
    }
}

bool dir_open_root(dir_handle& dir, dir_shared& shared, const char* path, std::size_t length)
{
    shared.path = path;
    shared.cache = descriptor_cache{};
    start_level(dir, shared, nullptr, length);
    // The root is taken as given, links included.
    const int fd = cached_open(shared.cache, AT_FDCWD, path, root_flags);
    if (fd < 0)
        return false;
    hold(dir, fd);
    return true;
}

bool dir_open(dir_handle& dir, dir_handle& parent, const entry_record& entry, std::size_t length)
{
    start_level(dir, *parent.shared, &parent, length);
    if (!in_hand(parent))
        return false;
    parent.in_use = true;
    const int fd = cached_open(parent.shared->cache, parent.fd, entry_name(entry), below_root_flags);
    parent.in_use = false;
    if (fd < 0)
        return false;
    hold(dir, fd);
    return true;
}

void dir_close(dir_handle& dir)
{
    if (holds_descriptor(dir))
        let_go(dir);
}

// An entry whose stamp, or whose type, is still to be found once the directory is read.
constexpr std::uint8_t needs_stat = 1;

namespace {

// Completes a record that the reader marked, by a stat relative to its directory `fd`.
void complete(int fd, entry_record& entry)
{
    entry.layer_mark = 0;
    // Never following a link; where the file system gives no type, the stat gives it.
    struct stat status {};
    const bool found = fstatat(fd, entry_name(entry), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && S_ISDIR(status.st_mode)) {
        entry.is_directory = true;
    } else if (found) {
        entry.stamp.size_low = static_cast<std::uint32_t>(static_cast<unsigned long long>(status.st_size));
        unix_time_to_calendar(status.st_mtim.tv_sec, status.st_mtim.tv_nsec, entry.stamp);
    } else {
        // Gone since the directory was read, or not to be looked at: size and time zero.
        unix_time_to_calendar(INT64_MIN, 0, entry.stamp);
    }
}

// The names first, the directory read as one moment; then a stat for each file.
bool read_whole(dir_handle& dir, entry_sink& sink)
{
    const std::size_t from = sink.end;
    const bool read = reader_read(dir, sink);
    for (std::size_t at = from; !sink.refused && at < sink.end;) {
        auto& entry = *reinterpret_cast<entry_record*>(sink.range->base + at);
        at += entry.bytes;
        if (entry.layer_mark == needs_stat)
            complete(dir.fd, entry);
    }
    return read;
}

} // namespace

namespace {
void leave_stats(int fd, entry_sink& sink, std::size_t from, ahead_followup& left);
} // namespace

bool dir_read(dir_handle& dir, entry_sink& sink, ahead_followup* left)
{
    if (!in_hand(dir))
        return false;
    dir.in_use = true;
    bool read = false;
    if (left == nullptr) {
        read = read_whole(dir, sink);
    } else {
        // The stats are left, for threads to share.
        const std::size_t from = sink.end;
        read = reader_read(dir, sink);
        *left = ahead_followup{0, 0};
        if (!sink.refused)
            leave_stats(dir.fd, sink, from, *left);
    }
    dir.in_use = false;
    return read;
}

namespace {

// The descriptor table while helpers run, in slots. The kernel grows a process's table by
// doubling it, and while threads share the table each growth waits until every processor has
// passed a quiescent point (5 to 50 ms a growth): so the table is grown once, before the helpers
// start, to this (or to the limit), and the levels and the reads ahead hold no more than it has.
// A slot is 8 bytes: 256 KiB, less than the helpers' stacks, and no start-up time to be seen.
// Deeper than the levels' share, each step down gives the oldest level's descriptor up (a stat
// and a close, a tenth of a chain's step) and a level needed again is taken back, as under a low
// limit; a table of 4,096 slots left a chain of 20,000 levels 1.19 times the one-thread time,
// this 1.10 (bench/README.md).
constexpr std::size_t table_with_helpers = 32768;
// Descriptors that are neither the levels' nor the reads ahead's: the standard streams, and what
// the process was handed.
constexpr std::size_t others_allowed = 16;

// Shares the descriptors out for `helpers` helpers, where the limit leaves room for them: the
// reads ahead's share is one for each read in the window and one being opened by each helper.
// False, with nothing changed, where it does not.
bool share_descriptors(dir_shared& shared, std::size_t helpers)
{
    const std::size_t ahead = ahead_window(helpers) + helpers;
    descriptor_cache& cache = shared.cache;
    rlimit limit{};
    if (!descriptor_limit(cache, limit))
        return false;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < table_with_helpers)
        (void)lift_descriptor_limit(cache, limit);
    const std::size_t most = limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < table_with_helpers
                                 ? static_cast<std::size_t>(limit.rlim_cur)
                                 : table_with_helpers;
    // Helpers run only where the levels keep room for what they hold already and for as many as
    // the reads ahead pin.
    if (most < cache.held + 2 * ahead + others_allowed)
        return false;
    // The levels' share is what the reads ahead and the others leave: the walk gives a level's
    // descriptor up before it would take more, so a helper never finds descriptors short because
    // the levels took them, nor the walk because the helpers did.
    const std::size_t levels = most - ahead - others_allowed;
    if (cache.capacity == 0 || cache.capacity > levels)
        cache.capacity = static_cast<std::uint32_t>(levels);
    // Descriptors are given lowest first, so none is past the count held at once: the table grown
    // to its last slot now, while no helper shares it, needs no wait and grows no more.
    const int last = cache.newest != nullptr
                         ? fcntl(cache.newest->fd, F_DUPFD_CLOEXEC, static_cast<int>(most - 1))
                         : -1;
    if (last >= 0)
        close(last);
    return true;
}

// Lists the records from `from` on that the reader marked for a stat past the read's end, for any
// thread to complete (their offsets, 32 bits each: a read ahead holds less than 4 GiB; the walk's
// own entries hold a larger directory than that only past 2^32 bytes, where the walk completes it
// itself). Where no storage is left for the list, the stats are taken here and nothing is left.
void leave_stats(int fd, entry_sink& sink, std::size_t from, ahead_followup& left)
{
    static_assert(ahead_entries_capacity <= UINT32_MAX, "record offsets are kept in 32 bits");
    char* const base = sink.range->base;
    std::size_t marked = 0;
    for (std::size_t at = from; at < sink.end;) {
        const auto& entry = *reinterpret_cast<const entry_record*>(base + at);
        marked += entry.layer_mark == needs_stat ? 1 : 0;
        at += entry.bytes;
    }
    constexpr std::size_t align = alignof(std::uint32_t);
    const std::size_t list_at = (sink.end + align - 1) / align * align;
    const std::size_t list_end = list_at + marked * sizeof(std::uint32_t);
    const bool room = list_end <= sink.range->usable || storage_extend(*sink.range, list_end);
    // What is in the storage never moves: `base` holds after it grew.
    std::uint32_t* const list = room ? reinterpret_cast<std::uint32_t*>(base + list_at) : nullptr;
    std::size_t listed = 0;
    for (std::size_t at = from; at < sink.end;) {
        auto& entry = *reinterpret_cast<entry_record*>(base + at);
        if (entry.layer_mark == needs_stat && list != nullptr && at <= UINT32_MAX)
            list[listed++] = static_cast<std::uint32_t>(at);
        else if (entry.layer_mark == needs_stat)
            complete(fd, entry);
        at += entry.bytes;
    }
    left = ahead_followup{listed, list_at};
}

} // namespace

ahead_helpers dir_helpers(dir_shared& shared, ahead_helpers wanted)
{
    // The base where the descriptors' shares hold it; then as many more as they hold, halved until
    // they do.
    ahead_helpers served{0, 0};
    if (wanted.base == 0 || share_descriptors(shared, wanted.base))
        served.base = wanted.base;
    else
        return served;
    served.waiting = wanted.waiting;
    while (served.waiting != 0 && !share_descriptors(shared, served.base + served.waiting))
        served.waiting /= 2;
    return served;
}

// A pin on a directory that holds a descriptor (a level, or a read ahead done, which holds its own
// until it is taken or dropped) for the read ahead of one of its subdirectories.
bool dir_pin(dir_handle& parent, dir_ahead& ahead)
{
    if (parent.fd < 0)
        return false;
    ++parent.pins;
    ahead = dir_ahead{};
    ahead.dir.fd = -1;
    ahead.parent_fd = parent.fd;
    return true;
}

void dir_unpin(dir_handle& parent)
{
    --parent.pins;
}

bool dir_read_ahead(dir_ahead& ahead, dir_shared& scratch, const entry_record& entry, entry_sink& sink,
                    ahead_followup& left)
{
    dir_handle& dir = ahead.dir;
    dir.shared = &scratch;
    dir.fd = openat(ahead.parent_fd, entry_name(entry), below_root_flags);
    if (dir.fd < 0)
        return false;
#if TREELIST_PORTABLE_READER
    dir.stream = nullptr;
#endif
    // The stats are left to dir_complete, which threads may share.
    const std::size_t from = sink.end;
    if (!reader_read(dir, sink) || sink.refused) {
        reader_close(dir);
        return false;
    }
    leave_stats(dir.fd, sink, from, left);
    return true;
}

bool dir_open_ahead(dir_handle& dir, dir_handle& parent, std::size_t length, const dir_ahead& ahead)
{
    start_level(dir, *parent.shared, &parent, length);
    dir.fd = ahead.dir.fd;
#if TREELIST_PORTABLE_READER
    dir.stream = ahead.dir.stream;
#endif
    hold(dir, dir.fd);
    dir.pins = ahead.dir.pins;
    // The levels stay within their share, reads taken over included.
    evict_to(dir.shared->cache, dir.shared->cache.capacity);
    return true;
}

void dir_complete(const dir_handle& dir, char* records, const ahead_followup& left, std::size_t first,
                  std::size_t count)
{
    const auto* const list = reinterpret_cast<const std::uint32_t*>(records + left.list_at);
    for (std::size_t i = first; i < first + count; ++i)
        complete(dir.fd, *reinterpret_cast<entry_record*>(records + list[i]));
}

void dir_ahead_drop(dir_ahead& ahead)
{
    reader_close(ahead.dir);
}

// sink_add leaves "." and ".." out: then nothing is added, and nothing is marked.
bool reader_add(dir_handle&, entry_sink& sink, const char* name, unsigned char type)
{
    const std::size_t at = sink.end;
    if (!sink_add(sink, name, std::strlen(name), type == DT_DIR, nullptr, nullptr, 0))
        return false;
    if (type != DT_DIR && sink.end != at)
        reinterpret_cast<entry_record*>(sink.range->base + at)->layer_mark = needs_stat;
    return true;
}

// Multi-byte encodings here (UTF-8 and the like) never use an ASCII byte inside a character.
bool is_lead_byte(char)
{
    return false;
}
