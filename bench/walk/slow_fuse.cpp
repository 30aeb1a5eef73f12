// slow_fuse: a read-only FUSE passthrough of a directory that sleeps a set time in every call, a
// stand-in for a network share or a slow disk, and counts the calls in flight: how many the
// kernel has handed over and not yet had answered, at most and on average over the run. The
// walks it serves see only the delay, so the figure shows how many requests a walk keeps in flight,
// which is what a slow storage rewards.
//
//   slow_fuse [--delay-us N] [--timeout S] [--threads N] [--serial-dirops] [--report FILE]
//             SOURCE MOUNTPOINT
//
// It stays in the foreground and ends when the mount goes (umount MOUNTPOINT, or a signal), then
// writes one line of figures to FILE (default: standard error):
//   calls=N peak=N mean=X span=S call_s=S busy=S lookup=N getattr=N ... forget=N missing=N errors=N
// mean is the call time summed over all calls (call_s) divided by span, the time from the start of
// the first call to the end of the last; busy is the part of span with at least one call in flight.
// Forgets are counted but not delayed: the kernel sends them without waiting for an answer.
// missing counts the answers ENOENT, errors every other error answered.
//
// The kernel keeps what lookups and stats answered for --timeout seconds (default an hour): the
// benchmark mounts afresh for every run, which drops all of it, so every entry costs a run one
// lookup, as on a share whose client caches attributes. There is no READDIRPLUS, so a directory's
// records bring no stats with them. --serial-dirops withholds parallel directory operations from the
// kernel, which then takes one call at a time within any one directory (lookups and reads). At most
// --threads calls (default 256) are served at once; the kernel sends a walk's calls from as many
// threads as the walk runs, so this is no limit in practice.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// A file or directory the kernel knows, by its path below the source directory ("." for the
// source itself; no descriptor is held for it, so that a tree of more files than the descriptor
// limit is served too); its address is the node id the kernel names it by (the root is node 1).
struct Node {
    std::string path = ".";
    std::uint64_t lookups = 0;
    std::pair<dev_t, ino_t> key{};
};

// An open directory: the stream and the record read but not yet handed over (it did not fit).
struct OpenDirectory {
    DIR* stream = nullptr;
    off_t offset = 0;
    dirent* pending = nullptr;
};

enum Op {
    op_lookup,
    op_getattr,
    op_readlink,
    op_opendir,
    op_readdir,
    op_releasedir,
    op_open,
    op_read,
    op_release,
    op_statfs,
    op_count
};
const char* const op_names[op_count] = {"lookup",     "getattr", "readlink", "opendir", "readdir",
                                        "releasedir", "open",    "read",     "release", "statfs"};

std::int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

struct Filesystem {
    Node root;
    int source = -1;
    std::int64_t delay_ns = 1000000;
    double timeout = 3600;
    bool serial_dirops = false;

    // The INIT request's id, for its answer to be amended (see send).
    std::atomic<std::uint64_t> init_unique{0};

    std::mutex nodes_lock;
    std::map<std::pair<dev_t, ino_t>, Node*> nodes;

    // The accounting, under its own lock: the call time summed (area) and the time with any call in
    // flight (busy) are advanced at every change of the count.
    std::mutex count_lock;
    int in_flight = 0;
    int peak = 0;
    std::uint64_t calls = 0;
    std::uint64_t forgets = 0;
    std::uint64_t errors = 0;
    std::uint64_t missing = 0;
    std::uint64_t per_op[op_count] = {};
    std::int64_t first_start = 0;
    std::int64_t last_change = 0;
    std::int64_t last_end = 0;
    std::int64_t area_ns = 0;
    std::int64_t busy_ns = 0;

    void advance(std::int64_t now)
    {
        if (in_flight > 0) {
            area_ns += in_flight * (now - last_change);
            busy_ns += now - last_change;
        }
        last_change = now;
    }
};

Filesystem& filesystem(fuse_req_t request)
{
    return *static_cast<Filesystem*>(fuse_req_userdata(request));
}

Node& node(fuse_req_t request, fuse_ino_t ino)
{
    if (ino == FUSE_ROOT_ID)
        return filesystem(request).root;
    return *reinterpret_cast<Node*>(static_cast<std::uintptr_t>(ino));
}

// One call: counted in flight from the start of the handler to the end of the scope, which the
// handler leaves after its answer, and delayed before the real system call is made.
class Call {
public:
    Call(fuse_req_t request, Op op) : fs_(filesystem(request))
    {
        // The sleeps are short: a worker's default timer slack of 50 us would add 5% at 1 ms.
        thread_local bool slack_set = false;
        if (!slack_set) {
            prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            slack_set = true;
        }
        const std::int64_t start = now_ns();
        {
            const std::lock_guard<std::mutex> hold(fs_.count_lock);
            if (fs_.calls == 0)
                fs_.first_start = fs_.last_change = start;
            fs_.advance(start);
            ++fs_.in_flight;
            fs_.peak = std::max(fs_.peak, fs_.in_flight);
            ++fs_.calls;
            ++fs_.per_op[op];
        }
        const std::int64_t until = start + fs_.delay_ns;
        timespec deadline{};
        deadline.tv_sec = static_cast<time_t>(until / 1000000000);
        deadline.tv_nsec = static_cast<long>(until % 1000000000);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
        }
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call()
    {
        const std::int64_t end = now_ns();
        const std::lock_guard<std::mutex> hold(fs_.count_lock);
        fs_.advance(end);
        --fs_.in_flight;
        fs_.last_end = std::max(fs_.last_end, end);
    }

private:
    Filesystem& fs_;
};

// Every error answered is counted: a run that saw any was not served as the tree is. A name not
// there (ENOENT) is counted apart: a walk may look for one.
void fail(fuse_req_t request, int error)
{
    Filesystem& fs = filesystem(request);
    {
        const std::lock_guard<std::mutex> hold(fs.count_lock);
        ++(error == ENOENT ? fs.missing : fs.errors);
    }
    fuse_reply_err(request, error);
}

int stat_of(fuse_req_t request, const std::string& path, struct stat* st)
{
    return fstatat(filesystem(request).source, path.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

void on_init(void* userdata, fuse_conn_info* conn)
{
    const auto& fs = *static_cast<Filesystem*>(userdata);
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
    if (fs.serial_dirops)
        conn->want &= ~static_cast<unsigned>(FUSE_CAP_PARALLEL_DIROPS);
    else if (conn->capable & FUSE_CAP_PARALLEL_DIROPS)
        conn->want |= FUSE_CAP_PARALLEL_DIROPS;
}

void on_lookup(fuse_req_t request, fuse_ino_t parent, const char* name)
{
    const Call call(request, op_lookup);
    Filesystem& fs = filesystem(request);
    const Node& above = node(request, parent);
    std::string path = above.path == "." ? std::string(name) : above.path + "/" + name;
    fuse_entry_param entry{};
    if (stat_of(request, path, &entry.attr) != 0) {
        fail(request, errno);
        return;
    }
    const std::pair<dev_t, ino_t> key{entry.attr.st_dev, entry.attr.st_ino};
    Node* found = nullptr;
    {
        const std::lock_guard<std::mutex> hold(fs.nodes_lock);
        auto at = fs.nodes.find(key);
        if (at == fs.nodes.end()) {
            found = new Node;
            found->path = std::move(path);
            found->key = key;
            fs.nodes.emplace(key, found);
        } else {
            found = at->second;
        }
        ++found->lookups;
    }
    entry.ino = reinterpret_cast<std::uintptr_t>(found);
    entry.attr_timeout = fs.timeout;
    entry.entry_timeout = fs.timeout;
    fuse_reply_entry(request, &entry);
}

void forget_one(Filesystem& fs, fuse_ino_t ino, std::uint64_t count)
{
    if (ino == FUSE_ROOT_ID)
        return;
    Node* gone = reinterpret_cast<Node*>(static_cast<std::uintptr_t>(ino));
    const std::lock_guard<std::mutex> hold(fs.nodes_lock);
    gone->lookups -= std::min(count, gone->lookups);
    if (gone->lookups == 0) {
        fs.nodes.erase(gone->key);
        delete gone;
    }
}

void count_forgets(Filesystem& fs, std::uint64_t count)
{
    const std::lock_guard<std::mutex> hold(fs.count_lock);
    fs.forgets += count;
}

void on_forget(fuse_req_t request, fuse_ino_t ino, std::uint64_t nlookup)
{
    Filesystem& fs = filesystem(request);
    count_forgets(fs, 1);
    forget_one(fs, ino, nlookup);
    fuse_reply_none(request);
}

void on_forget_multi(fuse_req_t request, std::size_t count, fuse_forget_data* forgets)
{
    Filesystem& fs = filesystem(request);
    count_forgets(fs, count);
    for (std::size_t i = 0; i < count; ++i)
        forget_one(fs, forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(request);
}

void on_getattr(fuse_req_t request, fuse_ino_t ino, fuse_file_info*)
{
    const Call call(request, op_getattr);
    struct stat st {};
    if (stat_of(request, node(request, ino).path, &st) != 0)
        fail(request, errno);
    else
        fuse_reply_attr(request, &st, filesystem(request).timeout);
}

void on_readlink(fuse_req_t request, fuse_ino_t ino)
{
    const Call call(request, op_readlink);
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t got = readlinkat(filesystem(request).source, node(request, ino).path.c_str(), target.data(),
                                   PATH_MAX);
    if (got < 0) {
        fail(request, errno);
        return;
    }
    target[static_cast<std::size_t>(got)] = '\0';
    fuse_reply_readlink(request, target.data());
}

void on_opendir(fuse_req_t request, fuse_ino_t ino, fuse_file_info* info)
{
    const Call call(request, op_opendir);
    const int fd = openat(filesystem(request).source, node(request, ino).path.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail(request, errno);
        return;
    }
    DIR* stream = fdopendir(fd);
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        fail(request, error);
        return;
    }
    auto* directory = new OpenDirectory;
    directory->stream = stream;
    info->fh = reinterpret_cast<std::uintptr_t>(directory);
    if (fuse_reply_open(request, info) != 0) {
        closedir(stream);
        delete directory;
    }
}

void on_readdir(fuse_req_t request, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* info)
{
    const Call call(request, op_readdir);
    auto* directory = reinterpret_cast<OpenDirectory*>(static_cast<std::uintptr_t>(info->fh));
    if (offset != directory->offset) {
        seekdir(directory->stream, offset);
        directory->pending = nullptr;
        directory->offset = offset;
    }
    std::vector<char> buffer(size);
    std::size_t used = 0;
    for (;;) {
        if (directory->pending == nullptr) {
            errno = 0;
            directory->pending = readdir(directory->stream);
            if (directory->pending == nullptr) {
                if (errno != 0 && used == 0) {
                    fail(request, errno);
                    return;
                }
                break;
            }
        }
        const dirent* record = directory->pending;
        struct stat st {};
        st.st_ino = record->d_ino;
        st.st_mode = static_cast<mode_t>(record->d_type) << 12;
        const std::size_t wanted = fuse_add_direntry(request, buffer.data() + used, size - used,
                                                     record->d_name, &st, record->d_off);
        if (wanted > size - used)
            break;
        used += wanted;
        directory->offset = record->d_off;
        directory->pending = nullptr;
    }
    fuse_reply_buf(request, buffer.data(), used);
}

void on_releasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* info)
{
    const Call call(request, op_releasedir);
    auto* directory = reinterpret_cast<OpenDirectory*>(static_cast<std::uintptr_t>(info->fh));
    closedir(directory->stream);
    delete directory;
    fuse_reply_err(request, 0);
}

void on_open(fuse_req_t request, fuse_ino_t ino, fuse_file_info* info)
{
    const Call call(request, op_open);
    if ((info->flags & O_ACCMODE) != O_RDONLY) {
        fail(request, EROFS);
        return;
    }
    const int fd = openat(filesystem(request).source, node(request, ino).path.c_str(),
                          (info->flags & ~(O_CREAT | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail(request, errno);
        return;
    }
    info->fh = static_cast<std::uint64_t>(fd);
    if (fuse_reply_open(request, info) != 0)
        close(fd);
}

void on_read(fuse_req_t request, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* info)
{
    const Call call(request, op_read);
    std::vector<char> buffer(size);
    const ssize_t got = pread(static_cast<int>(info->fh), buffer.data(), size, offset);
    if (got < 0)
        fail(request, errno);
    else
        fuse_reply_buf(request, buffer.data(), static_cast<std::size_t>(got));
}

void on_release(fuse_req_t request, fuse_ino_t, fuse_file_info* info)
{
    const Call call(request, op_release);
    close(static_cast<int>(info->fh));
    fuse_reply_err(request, 0);
}

void on_statfs(fuse_req_t request, fuse_ino_t)
{
    const Call call(request, op_statfs);
    struct statvfs st {};
    if (fstatvfs(filesystem(request).source, &st) != 0)
        fail(request, errno);
    else
        fuse_reply_statfs(request, &st);
}

// The device is read and written through these rather than by the library itself for one reason:
// Debian 12's libfuse (3.14) never tells the kernel of the parallel directory operations it
// documents as on by default, so the kernel would take one lookup and one read at a time within
// any directory. The answer to INIT gets the flag here, unless --serial-dirops asks for that.
ssize_t receive(int fd, void* buffer, std::size_t size, void* userdata)
{
    const ssize_t got = read(fd, buffer, size);
    if (got >= static_cast<ssize_t>(sizeof(fuse_in_header))) {
        fuse_in_header header{};
        std::memcpy(&header, buffer, sizeof header);
        if (header.opcode == FUSE_INIT)
            static_cast<Filesystem*>(userdata)->init_unique = header.unique;
    }
    return got;
}

ssize_t send(int fd, iovec* parts, int count, void* userdata)
{
    const auto& fs = *static_cast<const Filesystem*>(userdata);
    if (!fs.serial_dirops && count >= 2 && parts[0].iov_len >= sizeof(fuse_out_header) &&
        parts[1].iov_len >= offsetof(fuse_init_out, flags) + sizeof(std::uint32_t)) {
        fuse_out_header header{};
        std::memcpy(&header, parts[0].iov_base, sizeof header);
        if (header.error == 0 && header.unique != 0 && header.unique == fs.init_unique) {
            char* flags = static_cast<char*>(parts[1].iov_base) + offsetof(fuse_init_out, flags);
            std::uint32_t value = 0;
            std::memcpy(&value, flags, sizeof value);
            value |= FUSE_PARALLEL_DIROPS;
            std::memcpy(flags, &value, sizeof value);
        }
    }
    return writev(fd, parts, count);
}

// Mounts as root does, with the kernel's own options, so that the device is ours to read (above).
int mount_device(const char* mountpoint)
{
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::perror("/dev/fuse");
        return -1;
    }
    const std::string options = "fd=" + std::to_string(fd) +
                                ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                                ",group_id=" + std::to_string(getgid());
    if (mount("slow_fuse", mountpoint, "fuse.slow_fuse", MS_RDONLY | MS_NOSUID | MS_NODEV, options.c_str()) !=
        0) {
        std::perror(mountpoint);
        close(fd);
        return -1;
    }
    return fd;
}

void report(const Filesystem& fs, const char* path)
{
    std::FILE* out = path != nullptr ? std::fopen(path, "w") : stderr;
    if (out == nullptr) {
        std::perror(path);
        out = stderr;
    }
    const double span = static_cast<double>(fs.last_end - fs.first_start) / 1e9;
    const double area = static_cast<double>(fs.area_ns) / 1e9;
    std::fprintf(out, "calls=%llu peak=%d mean=%.2f span=%.3f call_s=%.3f busy=%.3f",
                 static_cast<unsigned long long>(fs.calls), fs.peak, span > 0 ? area / span : 0.0, span, area,
                 static_cast<double>(fs.busy_ns) / 1e9);
    for (int op = 0; op < op_count; ++op)
        std::fprintf(out, " %s=%llu", op_names[op], static_cast<unsigned long long>(fs.per_op[op]));
    std::fprintf(out, " forget=%llu missing=%llu errors=%llu\n", static_cast<unsigned long long>(fs.forgets),
                 static_cast<unsigned long long>(fs.missing), static_cast<unsigned long long>(fs.errors));
    if (out != stderr)
        std::fclose(out);
}

int usage()
{
    std::fprintf(stderr, "usage: slow_fuse [--delay-us N] [--timeout S] [--threads N] [--serial-dirops] "
                         "[--report FILE] SOURCE MOUNTPOINT\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    static Filesystem fs;
    unsigned threads = 256;
    const char* report_path = nullptr;
    std::vector<const char*> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--delay-us" && has_value)
            fs.delay_ns = std::strtoll(argv[++i], nullptr, 10) * 1000;
        else if (arg == "--timeout" && has_value)
            fs.timeout = std::strtod(argv[++i], nullptr);
        else if (arg == "--threads" && has_value)
            threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--report" && has_value)
            report_path = argv[++i];
        else if (arg == "--serial-dirops")
            fs.serial_dirops = true;
        else if (!arg.empty() && arg[0] == '-')
            return usage();
        else
            positional.push_back(argv[i]);
    }
    if (positional.size() != 2 || fs.delay_ns < 0 || threads == 0)
        return usage();
    fs.source = open(positional[0], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fs.source < 0) {
        std::perror(positional[0]);
        return 1;
    }

    fuse_lowlevel_ops ops{};
    ops.init = on_init;
    ops.lookup = on_lookup;
    ops.forget = on_forget;
    ops.forget_multi = on_forget_multi;
    ops.getattr = on_getattr;
    ops.readlink = on_readlink;
    ops.opendir = on_opendir;
    ops.readdir = on_readdir;
    ops.releasedir = on_releasedir;
    ops.open = on_open;
    ops.read = on_read;
    ops.release = on_release;
    ops.statfs = on_statfs;

    std::string program = argv[0];
    std::vector<char*> fuse_argv = {program.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, fuse_argv.data());
    fuse_session* session = fuse_session_new(&args, &ops, sizeof ops, &fs);
    if (session == nullptr)
        return 1;
    int status = 1;
    const fuse_custom_io io{send, receive, nullptr, nullptr};
    if (fuse_set_signal_handlers(session) == 0) {
        const int device = mount_device(positional[1]);
        if (device >= 0 && fuse_session_custom_io(session, &io, device) == 0) {
            fuse_loop_config* config = fuse_loop_cfg_create();
            fuse_loop_cfg_set_max_threads(config, threads);
            // Idle workers stay, so that a burst of calls finds them without a thread started each.
            fuse_loop_cfg_set_idle_threads(config, threads);
            status = fuse_session_loop_mt(session, config) == 0 ? 0 : 1;
            fuse_loop_cfg_destroy(config);
            // Gone already where the loop ended with the mount; not where a signal ended it.
            umount2(positional[1], MNT_DETACH);
        } else if (device >= 0) {
            umount2(positional[1], MNT_DETACH);
            close(device);
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_session_destroy(session);
    report(fs, report_path);
    return status;
}
