// The walk under tight limits and a changing tree: a chain far past PATH_MAX on small stacks, with
// few descriptors and little address space, and directories swapped for links at the moments that
// matter (before a descent, and while a level has given its descriptor up).
#include "affinity.h"
#include "child_posix.h"
#include "deep_chain_posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace support;

void make_directory(const std::string& path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path << ": " << std::strerror(errno);
}

// Whether `record` is of an entry strictly below the directory prefix `prefix`.
bool below(const std::string& record, const std::string& prefix)
{
    return record.compare(3, prefix.size(), prefix) == 0 && record[3 + prefix.size()] != '"';
}

std::vector<std::string> without_below(const std::vector<std::string>& records, const std::string& prefix)
{
    std::vector<std::string> kept;
    for (const auto& record : records)
        if (!below(record, prefix))
            kept.push_back(record);
    return kept;
}

// The descriptor limit that leaves a child of this process as many descriptors past its standard
// streams as `clean` leaves a process that has only those: a test runner may hand down descriptors
// of its own, which the child inherits and which count against its limit.
rlim_t limit_like(rlim_t clean)
{
    rlim_t limit = 3;
    for (rlim_t free = 0; free < clean - 3; ++limit) {
        const int flags = fcntl(static_cast<int>(limit), F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0)
            ++free;
    }
    return limit;
}

// How often a traced child reads its descriptor limit, and how often it sets it.
struct limit_calls {
    int reads = 0;
    int sets = 0;
};

// Runs the walk of `root` with its descriptor limits at `soft` and `hard` (as limit_like gives them),
// counting its calls on that limit; it ends with status 0 and nothing on standard error.
support::result run_counting_limit_calls(const std::string& root, rlim_t soft, rlim_t hard,
                                         limit_calls& calls, support::options options = {})
{
    options.limits = {{RLIMIT_NOFILE, limit_like(soft), limit_like(hard)}};
    options.on_syscall = [&calls](long number, const std::uint64_t* arguments) {
        if (number == SYS_prlimit64 && arguments[1] == RLIMIT_NOFILE)
            ++(arguments[2] != 0 ? calls.sets : calls.reads);
#ifdef SYS_getrlimit
        calls.reads += number == SYS_getrlimit && arguments[0] == RLIMIT_NOFILE ? 1 : 0;
        calls.sets += number == SYS_setrlimit && arguments[0] == RLIMIT_NOFILE ? 1 : 0;
#endif
    };
    support::result result = run_program({root}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    return result;
}

// A tree made once for the tests of a suite: its scratch directory, its root, what is expected of it.
struct suite_tree {
    support::scratch scratch;
    std::string root;
    std::vector<std::string> expected;
    explicit suite_tree(const char* tag) : scratch(tag), root(scratch.path() + "/root")
    {
        make_directory(root);
    }
};

// A chain of 1500 directories whose paths pass PATH_MAX more than three times over, a file in
// every tenth: every record is listed, in a fixed order (the file, then the subdirectory with
// everything below it), and the same records as find lists.
class DeepChain : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        tree_ = new suite_tree("chain");
        tree_->expected = make_chain(tree_->root, 1500, 35, 10);
        ASSERT_GT(tree_->expected.back().size(), 3u * PATH_MAX);
        std::vector<std::string> sorted = tree_->expected;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_TRUE(sorted == find_records(tree_->root)) << "the chain is not the tree find sees";
    }
    static void TearDownTestSuite() { delete tree_; }
    static suite_tree* tree_;
};

suite_tree* DeepChain::tree_ = nullptr;

struct limit_case {
    const char* what;
    rlim_t stack_kib; // soft and hard, the hard one unlimited where the soft one is 0
    rlim_t soft_stack_kib;
    rlim_t descriptors; // soft and hard
};

class DeepChainUnderLimits : public DeepChain, public testing::WithParamInterface<limit_case> {};

TEST_P(DeepChainUnderLimits, EveryRecordInOrderStatusZero)
{
    support::options options;
    const limit_case& limits = GetParam();
    options.limits = {{RLIMIT_STACK, limits.soft_stack_kib * 1024,
                       limits.stack_kib == 0 ? RLIM_INFINITY : limits.stack_kib * 1024},
                      {RLIMIT_NOFILE, limit_like(limits.descriptors), limit_like(limits.descriptors)}};
    const support::result result = run_program({tree_->root}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_TRUE(records == tree_->expected) << records.size() << " records of " << tree_->expected.size();
}

INSTANTIATE_TEST_SUITE_P(
    Posix, DeepChainUnderLimits,
    testing::Values(limit_case{"Stack256KiB", 256, 256, 1024}, limit_case{"Stack1MiB", 1024, 1024, 1024},
                    // The soft limit alone is low: the walk lifts it.
                    limit_case{"SoftStack64KiB", 0, 64, 1024},
                    // From the least a walk can work with: the standard
                    // streams, a directory and the one being opened below it.
                    limit_case{"Descriptors5", 8192, 8192, 5}, limit_case{"Descriptors6", 8192, 8192, 6},
                    limit_case{"Descriptors8", 8192, 8192, 8}, limit_case{"Descriptors12", 8192, 8192, 12},
                    limit_case{"Descriptors20", 8192, 8192, 20}, limit_case{"Descriptors64", 8192, 8192, 64},
                    limit_case{"Stack256KiBDescriptors20", 256, 256, 20}),
    [](const testing::TestParamInfo<limit_case>& param) { return param.param.what; });

// Every stack limit from the least a program starts with (16 KiB): the whole chain, or where the
// hard limit is below what the walk needs (README: about 120 KiB, 90 KiB with the portable reader)
// nothing; status 0, no signal,
// nothing on standard error. A soft limit alone is lifted, however low. A large environment takes
// its room on the stack too, so the limits near the walk's need are tried with one as well. Along
// each sweep, once a limit lists everything every larger one does.
TEST_F(DeepChain, AtEveryStackLimitEverythingOrNothingAndNoSignal)
{
    enum class outcome { everything, nothing, either };
    struct stack_case {
        rlim_t soft_kib;
        rlim_t hard_kib; // 0: unlimited
        outcome expected;
        bool large_environment;
    };
    std::vector<stack_case> cases;
    for (rlim_t kib = 16; kib <= 44; kib += 4) {
        cases.push_back({kib, 0, outcome::everything, false});
        cases.push_back({kib, kib, outcome::nothing, false});
    }
    // The environment and the arguments may take a quarter of the limit at most, or the program
    // does not start: the large one is tried from 160 KiB on.
    cases.push_back({160, 0, outcome::everything, true});
    for (const bool large : {false, true}) {
        for (rlim_t kib = large ? 160 : 64; kib <= 512; kib += 16)
            cases.push_back({kib, kib, kib <= 96 ? outcome::nothing : outcome::either, large});
        cases.push_back({1024, 1024, outcome::everything, large});
    }
    // 36 KiB of environment, in a few variables as a real one has.
    std::map<std::string, std::string> large_environment;
    for (int i = 0; i < 3; ++i)
        large_environment["TREELIST_TEST_FILL" + std::to_string(i)] = std::string(12 * 1024, 'e');

    bool listed_before[2] = {false, false}; // by sweep: without and with the large environment
    for (const stack_case& c : cases) {
        SCOPED_TRACE("soft " + std::to_string(c.soft_kib) + " KiB, hard " +
                     (c.hard_kib == 0 ? std::string("unlimited") : std::to_string(c.hard_kib) + " KiB") +
                     (c.large_environment ? ", large environment" : ""));
        support::options options;
        options.limits = {
            {RLIMIT_STACK, c.soft_kib * 1024, c.hard_kib == 0 ? RLIM_INFINITY : c.hard_kib * 1024}};
        // The least environment a program needs, so that the tiniest limits are the walk's to meet.
        options.empty_environment = true;
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            options.env_set["ASAN_OPTIONS"] = asan;
        if (c.large_environment)
            options.env_set.insert(large_environment.begin(), large_environment.end());
        const support::result result = run_program({tree_->root}, options);
        EXPECT_TRUE(result.exited) << "status " << result.exit_code;
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        const bool everything = split_records(result.out) == tree_->expected;
        EXPECT_TRUE(everything || result.out.empty())
            << split_records(result.out).size() << " records of " << tree_->expected.size();
        if (c.expected != outcome::either) {
            EXPECT_EQ(everything, c.expected == outcome::everything);
        }
        if (c.hard_kib != 0) {
            bool& before = listed_before[c.large_environment ? 1 : 0];
            EXPECT_TRUE(everything || !before) << "a smaller limit listed everything";
            before = before || everything;
        }
    }
}

// With address space too short for the walk's usual reservations (some 17 GiB on a 64-bit
// system), smaller shares of it are taken: the chain, which needs a few hundred KiB, is listed
// whole. The sanitizers' run-time cannot start under such a limit.
TEST_F(DeepChain, ALimitedAddressSpaceShrinksTheReservationNotTheListing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    if (sizeof(void*) < 8)
        GTEST_SKIP() << "the reservation fits a 32-bit address space already";
    support::options options;
    options.limits = {{RLIMIT_AS, 256 * 1024 * 1024, 256 * 1024 * 1024}};
    const support::result result = run_program({tree_->root}, options);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_TRUE(records == tree_->expected) << records.size() << " records of " << tree_->expected.size();
#endif
}

// Whether `part` is `whole` with records left out, the rest in the same order.
[[maybe_unused]] bool is_part_of(const std::vector<std::string>& part, const std::vector<std::string>& whole)
{
    std::size_t at = 0;
    for (const std::string& record : part) {
        while (at < whole.size() && whole[at] != record)
            ++at;
        if (at == whole.size())
            return false;
        ++at;
    }
    return true;
}

// A wide directory of long names (some 2.4 MiB of entries) beside small directories that helpers
// may read ahead, under every address space limit from 8 MiB (where the program and its C library
// load) to 256 MiB in steps of 1 MiB, 2 MiB past 64, and a few far larger: each listing is a part
// of the whole, in its order, holds every record a lower limit listed, and from 32 MiB on (a dozen
// times what the entries take) it is whole. Where the room is split so that a larger one leaves
// the entries less, the wide directory is listed at one limit and not at the next. The
// sanitizers' run-times cannot start under such limits.
TEST(AddressSpace, MoreRoomNeverListsLess)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers need more address space than the limits leave";
#else
    support::scratch scratch("address-space");
    const std::string root = scratch.path() + "/root";
    make_directory(root);
    make_directory(root + "/wide");
    const int wide = open((root + "/wide").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(wide, 0);
    // Long names: fewer files to read for the same room.
    for (int i = 0; i < 9000; ++i)
        make_file_at(wide, std::to_string(100000 + i) + std::string(240, 'n'));
    close(wide);
    for (int d = 0; d < 6; ++d) {
        const std::string small = root + "/d" + std::to_string(d);
        make_directory(small);
        make_directory(small + "/e");
        for (int f = 0; f < 5; ++f)
            make_file(small + "/f" + std::to_string(f));
    }
    make_file(root + "/top");

    const support::result unlimited = run_program({root});
    const std::vector<std::string> whole = split_records(unlimited.out);
    std::vector<std::string> sorted = whole;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_TRUE(sorted == find_records(root)) << whole.size() << " records listed without a limit";

    std::vector<rlim_t> limits_mib;
    for (rlim_t mib = 8; mib <= 256; mib += mib < 64 ? 1 : 2)
        limits_mib.push_back(mib);
    for (const rlim_t mib : {rlim_t{512}, rlim_t{1024}, rlim_t{2048}})
        limits_mib.push_back(mib);
    std::vector<std::string> before;
    for (const rlim_t mib : limits_mib) {
        SCOPED_TRACE("address space " + std::to_string(mib) + " MiB");
        support::options options;
        options.limits = {{RLIMIT_AS, mib << 20, mib << 20}};
        const support::result result = run_program({root}, options);
        EXPECT_TRUE(result.exited) << "status " << result.exit_code;
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> records = split_records(result.out);
        EXPECT_TRUE(is_part_of(records, whole)) << "records not of the whole listing, or out of its order";
        EXPECT_TRUE(is_part_of(before, records))
            << records.size() << " records, " << before.size() << " at the limit below";
        if (mib >= 32) {
            EXPECT_EQ(records.size(), whole.size());
        }
        before = records;
    }
#endif
}

// A directory swapped for a link to a populated directory elsewhere, at the entry of the openat
// that descends into it: the link is not followed, the record stays, nothing below it is listed.
TEST(SwappedDirectory, ALinkInPlaceOfADirectoryIsNotEnteredAtTheDescent)
{
    support::scratch scratch("swap-descent");
    const std::string root = scratch.path() + "/root";
    const std::string elsewhere = scratch.path() + "/elsewhere";
    make_directory(root);
    make_directory(elsewhere);
    make_file(elsewhere + "/secret");
    make_directory(elsewhere + "/inner");
    for (const char* name : {"a", "b", "c"}) {
        make_directory(root + "/" + name);
        make_file(root + "/" + name + "/inside");
        make_directory(root + "/" + name + "/below");
        make_file(root + "/" + name + "/below/deeper");
    }
    const std::vector<std::string> control = split_records(run_program({root}, {}).out);
    ASSERT_EQ(control.size(), 12u);

    support::options options;
    bool swapped = false;
    options.on_openat = [&](const std::string& name, long) {
        if (name != "b" || swapped)
            return;
        swapped = true;
        ASSERT_EQ(rename((root + "/b").c_str(), (scratch.path() + "/b-moved").c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), (root + "/b").c_str()), 0);
    };
    const support::result result = run_program({root}, options);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_EQ(records, without_below(control, root + "/b/"));
}

enum class swap { link, directory, link_to_itself, other_file_system, directory_then_back };

class GivenUpLevelSwapped : public testing::TestWithParam<swap> {};

// With 20 descriptors a chain of 40 levels below `x` makes `x` give its descriptor up. At the
// bottom of the chain `x` is swapped for a populated directory elsewhere: for a link to it, or for
// the directory itself, renamed into x's place (same device, same name, another inode); or `x` is
// moved away and a link to it put in its place (the same directory, but through a link); or `x`,
// the root of a tmpfs of its own, is unmounted and a new tmpfs mounted in its place, whose root has
// the same inode number on another device. When the
// walk comes back, `x` cannot be opened again as the directory it was by its name, so its other
// subdirectories keep their records and nothing below them is listed; the walk never reads the
// other directory and goes on with the root's other entries. Or the other directory is swapped back
// for `x` only at the 20th try to take `x` back, one try for each of its next subdirectories: the
// tries before fail their check, each giving its descriptor back, and that one takes `x` back, so
// that only the subdirectories of the failed tries lose what is below them.
TEST_P(GivenUpLevelSwapped, IsNotTakenBackAndNothingOfTheOtherIsListed)
{
    support::scratch scratch("swap-given-up");
    const std::string root = scratch.path() + "/root";
    const std::string x = root + "/x";
    const std::string elsewhere = scratch.path() + "/elsewhere";
    make_directory(root);
    make_directory(elsewhere);
    // More subdirectories than x has, so that a walk that took the other one for x would list some.
    for (int i = 0; i < 30; ++i) {
        make_directory(elsewhere + "/s" + std::to_string(i));
        make_file(elsewhere + "/s" + std::to_string(i) + "/secret");
    }
    make_directory(x);
    // What is mounted on x when the test ends (the tmpfs swapped in, or the first where the swap
    // never came) goes before the scratch directory does, or x could not be removed.
    struct unmounted_at_end {
        std::string path;
        ~unmounted_at_end()
        {
            if (!path.empty())
                (void)umount2(path.c_str(), MNT_DETACH);
        }
    } mount_point;
    if (GetParam() == swap::other_file_system) {
        std::string why;
        if (!private_mounts(why) || !mount_fs("tmpfs", x, why))
            GTEST_SKIP() << why;
        mount_point.path = x;
    }
    make_file(x + "/file");
    for (int i = 0; i < 24; ++i) {
        make_directory(x + "/s" + std::to_string(i));
        make_file(x + "/s" + std::to_string(i) + "/inside");
    }
    for (const char* name : {"y", "z"}) {
        make_directory(root + "/" + name);
        make_file(root + "/" + name + "/inside");
    }
    const std::vector<std::string> first_control = split_records(run_program({root}, {}).out);
    // The chain goes below the first subdirectory of x that the walk enters.
    std::string first;
    for (const auto& record : first_control)
        if (record[0] == 'd' && below(record, x + "/")) {
            first = record.substr(3, record.find('"', 3) - 3);
            break;
        }
    ASSERT_FALSE(first.empty());
    std::string bottom = first;
    for (int level = 0; level < 40; ++level) {
        bottom += "c/";
        make_directory(bottom);
    }
    make_directory(bottom + "bottom");
    make_file(bottom + "bottom/last");
    const std::vector<std::string> control = split_records(run_program({root}, {}).out);

    support::options options;
    options.limits = {{RLIMIT_NOFILE, limit_like(20), limit_like(20)}};
    bool swapped = false;
    int tries_after_swap = 0;       // opens of x by its name since the swap
    constexpr int back_at_try = 20; // more than the descriptors left to the walk
    const std::string moved = scratch.path() + "/x-moved";
    options.on_openat = [&](const std::string& name, long child) {
        if (swapped && name == "x" && ++tries_after_swap == back_at_try &&
            GetParam() == swap::directory_then_back) {
            ASSERT_EQ(rename(x.c_str(), elsewhere.c_str()), 0);
            ASSERT_EQ(rename(moved.c_str(), x.c_str()), 0);
        }
        if (name != "bottom" || swapped)
            return;
        swapped = true;
        const std::vector<std::string> held = open_directories(static_cast<pid_t>(child));
        ASSERT_EQ(std::find(held.begin(), held.end(), x), held.end()) << "x still holds its descriptor";
        if (GetParam() == swap::other_file_system) {
            std::string why;
            ASSERT_EQ(umount2(x.c_str(), MNT_DETACH), 0) << std::strerror(errno);
            ASSERT_TRUE(mount_fs("tmpfs", x, why)) << why;
            for (int i = 0; i < 30; ++i) {
                make_directory(x + "/s" + std::to_string(i));
                make_file(x + "/s" + std::to_string(i) + "/secret");
            }
            return;
        }
        ASSERT_EQ(rename(x.c_str(), moved.c_str()), 0);
        if (GetParam() == swap::link)
            ASSERT_EQ(symlink(elsewhere.c_str(), x.c_str()), 0);
        else if (GetParam() == swap::link_to_itself)
            ASSERT_EQ(symlink(moved.c_str(), x.c_str()), 0);
        else
            ASSERT_EQ(rename(elsewhere.c_str(), x.c_str()), 0);
    };
    const support::result result = run_program({root}, options);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // Everything up to the chain's bottom as before, then of x only the records of its other
    // subdirectories, read with x before the chain: nothing below them (swapped back: nothing below
    // those of the failed tries); the root's others as before.
    std::vector<std::string> expected;
    bool past_bottom = false;
    int tries = 0; // the subdirectories of x after the chain so far, one try each
    for (const auto& record : control) {
        // Below x, and below one of its subdirectories: a separator inside the path past "x/".
        const std::string path = record.substr(3, record.rfind('"') - 3);
        const bool below_x_child = below(record, x + "/") && path.find('/', x.size() + 1) + 1 < path.size();
        const bool in_chain = record.compare(3, first.size(), first) == 0;
        tries += past_bottom && record[0] == 'd' && below(record, x + "/") && !below_x_child ? 1 : 0;
        const bool lost = GetParam() != swap::directory_then_back || tries < back_at_try;
        if (!below_x_child || in_chain || !past_bottom || !lost)
            expected.push_back(record);
        past_bottom = past_bottom || record == file_record(bottom + "bottom/last", 0, fixed_time);
    }
    ASSERT_LT(expected.size(), control.size()) << "x has no subdirectory after the chain";
    ASSERT_GT(tries, back_at_try) << "too few subdirectories of x after the chain";
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_EQ(records, expected);
    for (const auto& record : records)
        EXPECT_EQ(record.find("secret"), std::string::npos) << record;
}

INSTANTIATE_TEST_SUITE_P(Posix, GivenUpLevelSwapped,
                         testing::Values(swap::link, swap::directory, swap::link_to_itself,
                                         swap::other_file_system, swap::directory_then_back),
                         [](const testing::TestParamInfo<swap>& param) {
                             switch (param.param) {
                             case swap::link:
                                 return "ForALink";
                             case swap::directory:
                                 return "ForADirectory";
                             case swap::link_to_itself:
                                 return "ForALinkToItself";
                             case swap::directory_then_back:
                                 return "ForADirectoryThenBack";
                             default:
                                 return "ForAnotherFileSystemsRoot";
                             }
                         });

// A comb: a chain of `levels` directories, each holding two leaf directories "a" and "z" (with a
// file each) beside the chain's next level, whose name changes from level to level (one in seven
// as long as a name can be), so that on any file system the chain comes before a leaf at some
// levels. There the walk needs the level again after everything below it, to open the leaf: the
// descriptor it held then may have gone to a deeper level. Built from each level's descriptor, as
// the paths pass PATH_MAX.
void make_comb(const std::string& root, std::size_t levels)
{
    const char* const names[] = {"d", "m", "q", "c", "k", "x"};
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    for (std::size_t level = 0; level < levels; ++level) {
        for (const char* leaf_name : {"a", "z"}) {
            ASSERT_EQ(mkdirat(fd, leaf_name, 0755), 0) << std::strerror(errno);
            const int leaf = openat(fd, leaf_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(leaf, 0) << std::strerror(errno);
            make_file_at(leaf, "f");
            close(leaf);
        }
        const std::string name = level % 7 == 6 ? std::string(255, 'L') : names[level % 7];
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        ASSERT_GE(next, 0) << std::strerror(errno);
        fd = next;
    }
    close(fd);
}

// Whether some leaf of the comb comes after the chain's next level in the walk: the record of a
// leaf "a/" or "z/" right after one from below its level's other subdirectory than the leaves.
bool leaf_after_chain(const std::vector<std::string>& records)
{
    const auto path_of = [](const std::string& record) { return record.substr(3, record.rfind('"') - 3); };
    for (std::size_t i = 1; i < records.size(); ++i) {
        const std::string leaf = path_of(records[i]);
        if (records[i][0] != 'd' || leaf.size() < 3 ||
            (leaf.compare(leaf.size() - 3, 3, "/a/") != 0 && leaf.compare(leaf.size() - 3, 3, "/z/") != 0))
            continue;
        const std::string level = leaf.substr(0, leaf.size() - 2);
        const std::string before = path_of(records[i - 1]);
        if (before.compare(0, level.size(), level) == 0 && before.compare(level.size(), 2, "a/") != 0 &&
            before.compare(level.size(), 2, "z/") != 0)
            return true;
    }
    return false;
}

class CombUnderDescriptorLimits : public testing::TestWithParam<rlim_t> {
protected:
    static void SetUpTestSuite()
    {
        tree_ = new suite_tree("comb");
        make_comb(tree_->root, 600);
        tree_->expected = find_records(tree_->root);
        ASSERT_TRUE(leaf_after_chain(split_records(run_program({tree_->root}).out)))
            << "no level is needed again after its subtree";
    }
    static void TearDownTestSuite() { delete tree_; }
    static suite_tree* tree_;
};

suite_tree* CombUnderDescriptorLimits::tree_ = nullptr;

// Every descriptor limit from 5 up lists the whole comb, in the walk's order, with status 0.
TEST_P(CombUnderDescriptorLimits, EveryRecordInTheWalksOrder)
{
    support::options options;
    options.limits = {{RLIMIT_NOFILE, limit_like(GetParam()), limit_like(GetParam())}};
    options.time_limit = std::chrono::seconds(60);
    const support::result result = run_program({tree_->root}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> records = split_records(result.out);
    EXPECT_EQ(order_violation(records, tree_->root + "/"), "");
    std::vector<std::string> sorted = records;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(sorted == tree_->expected) << records.size() << " records of " << tree_->expected.size();
}

INSTANTIATE_TEST_SUITE_P(Posix, CombUnderDescriptorLimits, testing::Values(5, 6, 7, 10, 15, 20));

// The cache's policy counted on a comb whose walk is known (support::make_ordered_comb): with F
// descriptors past the standard streams, the descent fills them at the level F-1 (the root is
// level 0), the open of level F finds them short once, and from then on each step down gives up
// the oldest level's: at the bottom the last F levels hold one, and the first N-F none. On the way
// back each of those last levels opens its leaf from its own descriptor; the level above them is
// taken back from the root's path, and with it every level between (N-F opens, fewer than F, so
// that all are held again and none gives its descriptor up before its leaf is opened). Every open
// of the walk is counted: each directory's, the one that failed, the levels taken back; an
// off-by-one in the cache's count or capacity changes the number of failures or of levels given
// up. (So few descriptors leave no room for helpers: the walk's thread alone opens.)
TEST(DescriptorCache, OpensEachLevelAgainOnlyWhereItGaveItsDescriptorUp)
{
    struct cache_case {
        rlim_t descriptors;
        std::size_t levels;
    };
    for (const cache_case c : {cache_case{5, 3}, cache_case{8, 9}, cache_case{20, 33}}) {
        SCOPED_TRACE(std::to_string(c.descriptors) + " descriptors, " + std::to_string(c.levels) + " levels");
        const auto free = static_cast<std::size_t>(c.descriptors - 3);
        ASSERT_LT(c.levels - free, free);
        support::scratch scratch("cache-count");
        const std::string root = scratch.path() + "/root";
        make_directory(root);
        const ordered_comb comb = make_ordered_comb(root, c.levels);

        support::options options;
        options.limits = {{RLIMIT_NOFILE, limit_like(c.descriptors), limit_like(c.descriptors)}};
        std::size_t opens = 0;
        std::size_t root_opens = 0;
        options.on_openat = [&](const std::string& name, long) {
            opens += name == "a" || name == "b" || name == root + "/" ? 1u : 0u;
            root_opens += name == root + "/" ? 1u : 0u;
        };
        const support::result result = run_program({root}, options);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(split_records(result.out), comb.records);
        const std::size_t directories = 2 * c.levels - 1;
        const std::size_t taken_back = c.levels - free;
        EXPECT_EQ(opens, directories + 1 + taken_back);
        EXPECT_EQ(root_opens, 2u);
    }
}

// With descriptors for one level only, no subdirectory can be opened below the root: their records
// are listed and nothing below them. The root, in use while each is tried, keeps its descriptor
// throughout: it is opened once. The limit, as high as it can be, is read once, and not set.
TEST(OneLevelsDescriptor, SubdirectoriesAreListedUnenteredAndTheRootOpenedOnce)
{
    support::scratch scratch("one-level");
    const std::string root = scratch.path() + "/root";
    make_directory(root);
    make_file(root + "/file");
    for (const char* name : {"a", "b", "c"}) {
        make_directory(root + "/" + name);
        make_file(root + "/" + name + "/inside");
    }
    const std::vector<std::string> control = split_records(run_program({root}).out);
    support::options options;
    int root_opens = 0;
    options.on_openat = [&](const std::string& name, long) { root_opens += name == root + "/" ? 1 : 0; };
    limit_calls calls;
    const support::result result = run_counting_limit_calls(root, 4, 4, calls, options);
    std::vector<std::string> expected;
    for (const auto& record : control)
        if (record.find("/inside\"") == std::string::npos)
            expected.push_back(record);
    EXPECT_EQ(split_records(result.out), expected);
    EXPECT_EQ(root_opens, 1);
    EXPECT_EQ(calls.reads, 1);
    EXPECT_EQ(calls.sets, 0);
}

// A soft descriptor limit below the hard one is raised to it once a walk: the limit is read and
// set once, and a chain too deep for the hard limit is listed whole.
TEST(DescriptorLimit, IsRaisedOnceAWalk)
{
    support::scratch scratch("raised-once");
    const std::string root = scratch.path() + "/root";
    make_directory(root);
    const std::vector<std::string> expected = make_chain(root, 40, 41, 10);
    limit_calls calls;
    EXPECT_EQ(split_records(run_counting_limit_calls(root, 5, 10, calls).out), expected);
    EXPECT_EQ(calls.reads, 1);
    EXPECT_EQ(calls.sets, 1);
}

// A chain of 20,000 levels at 20 descriptors ends, long before its time limit: the listing goes to
// a full device, as its paths would fill hundreds of megabytes.
TEST(LongChain, TwentyThousandLevelsAtTwentyDescriptorsEnd)
{
    support::scratch scratch("long-chain");
    const std::string root = scratch.path() + "/root";
    make_directory(root);
    (void)make_chain(root, 20000, 20001, 1000);
    support::options options;
    options.out = {stream_kind::file, "/dev/full"};
    options.limits = {{RLIMIT_NOFILE, limit_like(20), limit_like(20)}};
    options.time_limit = std::chrono::seconds(30);
    const support::result result = run_program({root}, options);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, "");
    // Taken apart level by level, each moved up into the root's place, so that removing the
    // scratch directory does not go 20,000 levels deep.
    const int fd = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (;;) {
        const int level = openat(fd, "root", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(level, 0);
        (void)unlinkat(level, "f", 0);
        const bool deeper = renameat(level, "d", fd, "next") == 0;
        close(level);
        ASSERT_EQ(unlinkat(fd, "root", AT_REMOVEDIR), 0) << std::strerror(errno);
        if (!deeper)
            break;
        ASSERT_EQ(renameat(fd, "next", fd, "root"), 0);
    }
    close(fd);
}

// The helpers that read ahead: at least one fewer than the processors of the affinity the walk
// runs with, whatever the machine has, and at most 64 (more run while reads wait, as every call
// does under the trace); the listing the same. Counted as the threads the
// traced child starts (clone3, or clone with CLONE_THREAD).
TEST(Helpers, AtLeastThoseOfTheAffinitysProcessorsAndAtMostSixtyFour)
{
#if defined(__SANITIZE_THREAD__)
    constexpr bool sanitizer_threads = true;
#else
    constexpr bool sanitizer_threads = false;
#endif
    if (sanitizer_threads)
        GTEST_SKIP() << "ThreadSanitizer's run-time starts threads of its own";
    const std::vector<std::size_t> all = affinity();
    ASSERT_FALSE(all.empty());
    support::scratch scratch("helpers");
    const std::string root = scratch.path() + "/root";
    make_directory(root);
    for (int i = 0; i < 20; ++i) {
        make_directory(root + "/d" + std::to_string(i));
        make_file(root + "/d" + std::to_string(i) + "/f");
    }
    const std::vector<std::string> control = split_records(run_program({root}).out);
    ASSERT_EQ(control.size(), 40u);
    std::vector<std::size_t> counts;
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{3}, all.size()})
        if (count <= all.size() && (counts.empty() || count > counts.back()))
            counts.push_back(count);
    for (const std::size_t count : counts) {
        SCOPED_TRACE(std::to_string(count) + " of " + std::to_string(all.size()) + " processors");
        std::size_t threads = 0;
        support::options options;
        options.on_syscall = [&threads](long number, const std::uint64_t* arguments) {
#ifdef SYS_clone3
            threads += number == SYS_clone3 ? 1u : 0u;
#endif
            threads += number == SYS_clone && (arguments[0] & CLONE_THREAD) != 0 ? 1u : 0u;
        };
        ASSERT_TRUE(set_affinity({all.begin(), all.begin() + static_cast<std::ptrdiff_t>(count)}));
        const support::result result = run_program({root}, options);
        ASSERT_TRUE(set_affinity(all));
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(split_records(result.out), control);
        // Under the trace every call waits on the tracer: more may run while reads wait, up to 64.
        EXPECT_GE(threads, count >= 3 ? count - 1 : 0);
        EXPECT_LE(threads, std::size_t{64});
    }
    if (all.size() < 3)
        GTEST_SKIP() << "this process may run on " << all.size() << " processors: no helper runs at all";
}

// The size of the descriptor table of process `id` (its FDSize), 0 where it cannot be read.
std::size_t table_size(long id)
{
    std::ifstream status("/proc/" + std::to_string(id) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 7, "FDSize:") == 0)
            return static_cast<std::size_t>(std::stoul(line.substr(7)));
    return 0;
}

// Helpers and the walk's levels share the descriptors out, and the descriptor table is grown
// before the helpers start, never while they share it. Three chains side by side, each deeper
// than the levels may hold at the lower limits, so that helpers read the later chains ahead in
// depth while the walk goes down the first and then take over reads the walk reads itself; at
// limits from one too low for helpers to one the chains never reach. Wherever helpers
// run, no open of any thread finds descriptors short (a helper took none from the levels' share,
// nor the levels from the helpers'), and the table has, from the first helper's start to the end,
// the size it had then. Every listing whole, in the walk's order.
TEST(HelpersAndDescriptors, EachKeepsToItsShareAndTheTableGrowsBeforeHelpersStart)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's run-time starts threads of its own";
#endif
    support::scratch scratch("descriptor-shares");
    const std::string root = scratch.path() + "/root";
    make_directory(root);
    for (const char* chain : {"c0", "c1", "c2"}) {
        make_directory(root + "/" + chain);
        (void)make_chain(root + "/" + chain, 1100, 2000, 10);
    }
    const std::vector<std::string> control = split_records(run_program({root}).out);
    std::vector<std::string> sorted = control;
    std::sort(sorted.begin(), sorted.end());
    ASSERT_TRUE(sorted == find_records(root)) << control.size() << " records listed";

    bool helpers_ran = false;
    for (const rlim_t descriptors :
         {rlim_t{40}, rlim_t{128}, rlim_t{300}, rlim_t{600}, rlim_t{1024}, rlim_t{8192}}) {
        SCOPED_TRACE(std::to_string(descriptors) + " descriptors");
        std::size_t threads = 0;
        std::size_t table = 0; // when the first helper started
        std::size_t short_opens = 0;
        std::set<std::size_t> tables; // at each open from then on
        support::options options;
        options.limits = {{RLIMIT_NOFILE, limit_like(descriptors), limit_like(descriptors)}};
        options.time_limit = std::chrono::seconds(120);
        options.on_syscall_exit = [&](long number, long long value, long thread) {
            const bool thread_start = (number == SYS_clone
#ifdef SYS_clone3
                                       || number == SYS_clone3
#endif
                                       ) &&
                                      value > 0;
            if (thread_start && threads++ == 0)
                table = table_size(thread);
            if (threads == 0 || (number != SYS_openat && number != SYS_openat2))
                return;
            short_opens += value == -EMFILE || value == -ENFILE ? 1u : 0u;
            tables.insert(table_size(thread));
        };
        const support::result result = run_program({root}, options);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(split_records(result.out) == control) << split_records(result.out).size() << " records";
        if (threads == 0)
            continue;
        helpers_ran = true;
        EXPECT_EQ(short_opens, 0u) << "opens found descriptors short while " << threads << " helpers ran";
        EXPECT_EQ(tables, std::set<std::size_t>{table}) << "the table grew while helpers ran";
    }
    if (!helpers_ran)
        GTEST_SKIP() << "no helper ran at any limit (" << affinity().size() << " processors)";
}

// The directories of `prefix` whose names end in a digit, renamed away into `away` and back, over
// and over until `stop` is set.
void rename_away_and_back(const std::string& prefix, const std::string& away, std::size_t count,
                          const std::atomic<bool>& stop)
{
    while (!stop.load()) {
        for (std::size_t i = 0; i < count && !stop.load(); ++i) {
            const std::string name = "s" + std::to_string(i);
            if (rename((prefix + name).c_str(), (away + name).c_str()) == 0)
                (void)rename((away + name).c_str(), (prefix + name).c_str());
        }
    }
}

// 3,000 subdirectories renamed away and back while the walk reads their directory (on tmpfs where
// the machine has it: a renamed entry comes back at a new place in the directory). An entry may be
// missed, but none is listed twice, and nothing is listed that the tree does not hold.
TEST(ConcurrentRenames, NoEntryTwiceAndNothingOutsideTheRoot)
{
    const char* saved = std::getenv("TMPDIR");
    const std::string kept = saved ? saved : "";
    struct stat shm {};
    if (stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
    support::scratch scratch("renames");
    if (saved)
        setenv("TMPDIR", kept.c_str(), 1);
    else
        unsetenv("TMPDIR");
    const std::string root = scratch.path() + "/root/";
    const std::string away = scratch.path() + "/away/";
    make_directory(root);
    make_directory(away);
    constexpr std::size_t count = 3000;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string dir = root + "s" + std::to_string(i);
        make_directory(dir);
        for (int f = 0; f < 4; ++f)
            make_file(dir + "/f" + std::to_string(f));
    }
    const std::vector<std::string> still = split_records(run_program({root}).out);
    ASSERT_EQ(still.size(), count * 5);
    const std::set<std::string> tree(still.begin(), still.end());
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> stop{false};
        std::thread renamer(rename_away_and_back, root, away, count, std::cref(stop));
        const support::result result = run_program({root});
        stop = true;
        renamer.join();
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, "");
        const std::vector<std::string> records = split_records(result.out);
        std::set<std::string> seen;
        std::size_t twice = 0;
        for (const std::string& record : records) {
            EXPECT_EQ(tree.count(record), 1u) << "not of the tree: " << record;
            twice += seen.insert(record).second ? 0u : 1u;
        }
        EXPECT_EQ(twice, 0u) << "of " << records.size() << " records";
    }
}

} // namespace
