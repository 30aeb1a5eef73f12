// The read ahead's yardstick: a stat of every entry of a tree on every processor, in no order and
// with no output. Each thread takes a directory from a shared stack, opens it, reads it whole and
// takes a stat of each entry (relative to the directory's descriptor, links not followed), pushing
// the subdirectories it finds; it ends when the stack is empty and no thread is reading. The time
// it takes is the most a listing that takes a stat per file can reach on the machine's processors
// (a listing in order, with output, does more).
//
//   parallel_stat DIRECTORY [THREADS]    THREADS: default every processor the process may use
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct shared_stack {
    std::mutex lock;
    std::condition_variable more;
    std::vector<std::string> directories;
    std::size_t reading = 0;
    long long entries = 0;
    long long sum = 0;
};

void work(shared_stack& s)
{
    std::vector<std::string> found;
    for (;;) {
        std::string path;
        {
            std::unique_lock<std::mutex> hold(s.lock);
            s.more.wait(hold, [&] { return !s.directories.empty() || s.reading == 0; });
            if (s.directories.empty())
                return;
            path = std::move(s.directories.back());
            s.directories.pop_back();
            ++s.reading;
        }
        long long entries = 0;
        long long sum = 0;
        const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* const stream = fd >= 0 ? fdopendir(fd) : nullptr;
        if (stream == nullptr && fd >= 0)
            close(fd);
        while (stream != nullptr) {
            const dirent* const entry = readdir(stream);
            if (entry == nullptr)
                break;
            const char* const name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            ++entries;
            if (entry->d_type == DT_DIR) {
                found.push_back(path + "/" + name);
                continue;
            }
            struct stat facts {};
            if (fstatat(dirfd(stream), name, &facts, AT_SYMLINK_NOFOLLOW) == 0)
                sum += facts.st_mtime + facts.st_size;
        }
        if (stream != nullptr)
            closedir(stream);
        std::size_t wakes = found.size();
        {
            std::lock_guard<std::mutex> hold(s.lock);
            --s.reading;
            s.entries += entries;
            s.sum += sum;
            for (std::string& directory : found)
                s.directories.push_back(std::move(directory));
            // The last reader with nothing found wakes everyone: the walk is over.
            if (s.reading == 0 && s.directories.empty())
                wakes = ~std::size_t{0};
        }
        found.clear();
        if (wakes == ~std::size_t{0})
            s.more.notify_all();
        else
            for (std::size_t i = 0; i < wakes; ++i)
                s.more.notify_one();
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: parallel_stat DIRECTORY [THREADS]\n");
        return 2;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    std::size_t threads = sched_getaffinity(0, sizeof set, &set) == 0
                              ? static_cast<std::size_t>(CPU_COUNT(&set))
                              : 1;
    if (argc > 2)
        threads = static_cast<std::size_t>(std::strtoul(argv[2], nullptr, 10));
    shared_stack s;
    s.directories.emplace_back(argv[1]);
    std::vector<std::thread> pool;
    for (std::size_t i = 0; i < threads; ++i)
        pool.emplace_back(work, std::ref(s));
    for (std::thread& thread : pool)
        thread.join();
    std::printf("%lld entries (%lld)\n", s.entries, s.sum % 10);
    return 0;
}
