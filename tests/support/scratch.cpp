/*
 * Gives tests temporary directories and removes them when the test, suite or program that asked
 * for them ends. scoped_scratch() stores each scratch in a static list tagged with its scope, and
 * a GoogleTest listener erases the entries of a scope as it ends. Erasing runs the destructor,
 * which puts changed modes back, removes the tree and reports a failure if the directory is still
 * there. On Windows, work that needs Unix modes or paths goes through run_unix.
 */
#include "scratch.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace support {

namespace {

#ifdef _WIN32
bool under_wine()
{
    // Wine's ntdll exports this function and the one in Windows does not. GetModuleHandleA takes
    // no reference, so there is nothing to free.
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string temporary_base()
{
    if (under_wine()) {
        // Wine hands the Unix environment on: TMPDIR is a Unix path.
        const char* base = std::getenv("TMPDIR");
        return windows_path(base && *base == '/' ? base : "/tmp");
    }
    char buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof buffer, buffer);
    // GetTempPathA returns 0 on failure and the size it needs when the buffer is too small. Both
    // give an empty base here, which ends in the fallback below.
    std::string base(buffer, length > 0 && length <= MAX_PATH ? length : 0);
    while (!base.empty() && base.back() == '\\')
        base.pop_back();
    return base.empty() ? "C:\\Windows\\Temp" : base;
}

// mkdtemp's promise: a name nobody else has, made atomically.
std::string make_unique_directory(const std::string& stem)
{
    unsigned long long seed = GetTickCount64() ^
                              (static_cast<unsigned long long>(GetCurrentProcessId()) << 32);
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::string name = stem;
        for (int i = 0; i < 6; ++i) {
            // A linear congruential step modulo 2^64. Its low bits repeat after short periods, so
            // the letter is picked from the bits above 33.
            seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
            name += letters[(seed >> 33) % (sizeof letters - 1)];
        }
        if (CreateDirectoryA(name.c_str(), nullptr))
            return name;
        // Only a name already taken is worth another try; a missing parent or denied access would
        // fail the same way each time.
        if (GetLastError() != ERROR_ALREADY_EXISTS)
            break;
    }
    throw std::runtime_error("cannot make a scratch directory " + stem + "XXXXXX, error " +
                             std::to_string(GetLastError()));
}
#else
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}
#endif

// The scratch directories that scoped_scratch() made, each with the scope that ends it.
enum class scope { test, suite, program };

// The pointer lets the vector move its entries about without touching the scratch, whose
// destructor deletes the directory.
struct owned {
    scope until;
    std::unique_ptr<scratch> directory;
};

std::vector<owned>& owned_directories()
{
    static std::vector<owned> all;
    return all;
}

void release(scope ended)
{
    auto& all = owned_directories();
    for (auto it = all.begin(); it != all.end();)
        it = it->until == ended ? all.erase(it) : it + 1;
}

// GoogleTest calls OnTestEnd after the fixture's TearDown and destructor, so both can still use
// the directory.
class releaser : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { release(scope::test); }
    void OnTestSuiteEnd(const testing::TestSuite&) override { release(scope::suite); }
    void OnTestProgramEnd(const testing::UnitTest&) override { release(scope::program); }
};

} // namespace

#ifndef _WIN32
// Each call names its entry relative to the parent's descriptor, so depth is not bound by
// PATH_MAX, but every level of the recursion holds a descriptor open. A missing name is no error,
// and a symbolic link is removed itself, never followed.
void remove_tree_at(int at, const char* name)
{
    struct stat status {};
    if (fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    if (!S_ISDIR(status.st_mode)) {
        unlinkat(at, name, 0);
        return;
    }
    // The owner needs read to list the directory, and write and search to remove its entries. A
    // mode of 0500, for example, is raised to 0700 first.
    if ((status.st_mode & 0700) != 0700)
        fchmodat(at, name, 0700, 0);
    const int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        fail(std::string("cannot open for removal: ") + name);
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        fail("fdopendir");
    }
    // Collect first: removing while reading may make readdir skip entries.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    for (const auto& child : names)
        remove_tree_at(fd, child.c_str());
    // This also closes `fd`, which the stream took over, so it has to wait until the children are
    // removed through it.
    closedir(dir);
    // The result is not checked here: ~scratch looks afterwards whether the top directory is gone.
    unlinkat(at, name, AT_REMOVEDIR);
}
#endif

void remove_tree(const std::string& path)
{
#ifdef _WIN32
    std::error_code failed;
    // The overload with an error code reports failure in `failed` instead of throwing, which
    // leaves room for the second attempt below.
    std::filesystem::remove_all(path, failed);
    // Paths past MAX_PATH, or a mode the Windows side cannot change: the host removes them.
    if (failed && under_wine() && path.size() > 2 && path[1] == ':')
        run_unix("/bin/rm -rf '" + unix_path(path) + "'");
#else
    remove_tree_at(AT_FDCWD, path.c_str());
#endif
}

scratch::scratch(const std::string& tag)
{
#ifdef _WIN32
    path_ = make_unique_directory(temporary_base() + "\\treelist-" + tag + "-");
#else
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/treelist-" + tag + "-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
    // buffer.
    if (!mkdtemp(&pattern[0]))
        fail("mkdtemp " + pattern);
    path_ = pattern;
#endif
}

scratch::~scratch()
{
    try {
        // Modes come first, while the paths they belong to still exist.
        restore_modes();
        remove_tree(path_);
    } catch (const std::exception& e) {
        // A stray directory left behind must not turn into a crash.
        std::fprintf(stderr, "cannot remove %s: %s\n", path_.c_str(), e.what());
    }
    // A test leaves nothing behind: what could not be removed (a file system still mounted below,
    // say) fails the test that made it.
#ifdef _WIN32
    const bool left = GetFileAttributesA(path_.c_str()) != INVALID_FILE_ATTRIBUTES;
#else
    struct stat status {};
    const bool left = lstat(path_.c_str(), &status) == 0;
#endif
    if (left)
        ADD_FAILURE() << "the scratch directory " << path_ << " is left behind";
}

void scratch::set_mode(const std::string& path, unsigned mode)
{
#ifdef _WIN32
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // The Unix mode is not read here, so the usual one for a directory or a file stands in as the
    // mode to restore.
    const unsigned old = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
                             ? 0755
                             : 0644;
    char octal[8];
    std::snprintf(octal, sizeof octal, "%03o", mode);
    if (run_unix("/bin/chmod " + std::string(octal) + " '" + unix_path(path) + "'") != 0)
        throw std::runtime_error("cannot change the mode of " + path);
#else
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        fail("lstat " + path);
    // Drops the file type bits: 0100644 becomes 0644.
    const unsigned old = status.st_mode & 07777;
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0)
        fail("chmod " + path);
#endif
    // Saved only after the change succeeded, so a failed call leaves nothing to restore.
    saved_modes_.emplace_back(path, old);
}

// The order also matters between paths: if a file and then its parent directory were locked, the
// parent opens first and the file can be reached again. A mode that cannot be restored does not
// stop the rest.
void scratch::restore_modes()
{
    // Newest first, so that a path changed twice ends with the mode it had before either.
    while (!saved_modes_.empty()) {
        // A copy, because pop_back destroys the element before the mode is used.
        const auto [path, mode] = saved_modes_.back();
        saved_modes_.pop_back();
#ifdef _WIN32
        char octal[8];
        std::snprintf(octal, sizeof octal, "%03o", mode);
        run_unix("/bin/chmod " + std::string(octal) + " '" + unix_path(path) + "'");
#else
        chmod(path.c_str(), static_cast<mode_t>(mode));
#endif
    }
}

std::string scoped_scratch(const std::string& tag)
{
    static bool listening = false;
    if (!listening) {
        // Appended once, or each further call would add another listener. GoogleTest owns it from
        // here and deletes it.
        testing::UnitTest::GetInstance()->listeners().Append(new releaser);
        listening = true;
    }
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    // The test is asked for first because a suite is current during its tests too. SetUpTestSuite
    // has a suite but no test; a global environment has neither.
    const scope until = run.current_test_info()    ? scope::test
                        : run.current_test_suite() ? scope::suite
                                                   : scope::program;
    owned_directories().push_back({until, std::make_unique<scratch>(tag)});
    return owned_directories().back().directory->path();
}

} // namespace support
