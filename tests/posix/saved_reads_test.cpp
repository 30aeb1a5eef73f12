// The reads the getdents reader saves, where saving them could lose entries:
// - a directory read whole is replayed by its second pass, from the arena, unless a deeper level
//   has taken its region over since: then it is read again from its place;
// - a read that ends with the value ext4 marks the end with is the end only on a file system known
//   to mark it so. Over reads of two records (short_reader.cpp) on another one (ramfs here, mounted
//   in a mount namespace of the test's own) the walk reads on, whether that file system is the
//   root's or one mounted below a root on ext4 or tmpfs; on tmpfs itself nothing is lost.
#include "child.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <vector>

namespace {

using namespace posix_test;
using support::entry;

// Directories of several records each, so that every one takes several reads.
std::vector<entry> fixture(const std::string& below)
{
    std::vector<entry> tree;
    for (const char* name : {"alpha", "bravo", "charlie", "delta", "echo"})
        tree.push_back({below + name + ".txt", false, 7});
    for (const char* sub : {"one", "two", "three"}) {
        tree.push_back({below + sub, true});
        for (const char* name : {"a", "b", "c", "d"})
            tree.push_back({below + sub + "/" + name, false, 3});
    }
    return tree;
}

// Five subdirectories of a small root, each over a chain of levels whose own records (names of
// its level) fill the arena several times over: the root and every level of a chain are replayed,
// and by the time the walk is back in them a deeper level has written over their records.
TEST(Replay, ADirectoryWhoseRecordsADeeperLevelOverwroteIsReadAgain)
{
    scratch_dir scratch("replay-deep");
    std::vector<entry> tree;
    for (const char* top : {"a", "b", "c", "d", "e"}) {
        std::string path = top;
        tree.push_back({path, true});
        for (int level = 0; level < 120; ++level) {
            const std::string tag = std::string(top) + std::to_string(level);
            for (int i = 0; i < 4; ++i)
                tree.push_back({path + "/file-" + std::to_string(i) + "-of-level-" + tag + "-padded-to-sixty",
                                false, static_cast<std::uint64_t>(level)});
            path += "/" + tag;
            tree.push_back({path, true});
        }
    }
    support::build_tree(scratch.path(), tree);
    support::expect_listing(run_treelist({scratch.path()}), scratch.path() + "/", tree);
}

// A mount namespace of this process's own (its children share it), so that what it mounts is
// seen by nobody else and goes when it ends.
bool private_mounts(std::string& why)
{
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("no mount namespace here: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool mount_fs(const char* type, const std::string& at, std::string& why)
{
    if (mount(type, at.c_str(), type, 0, nullptr) != 0) {
        why = std::string("cannot mount ") + type + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// On tmpfs the marks are real and reads end on them; on ramfs, marked by none of its own, they are
// the fake ones and must not end a read.
TEST(ShortReads, OnARootOfItsOwnFileSystemNothingIsLost)
{
    std::string why;
    if (!private_mounts(why))
        GTEST_SKIP() << why;
    for (const char* type : {"ramfs", "tmpfs"}) {
        SCOPED_TRACE(type);
        scratch_dir scratch("short-root");
        const std::string root = scratch.path() + "/fs";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        if (!mount_fs(type, root, why))
            GTEST_SKIP() << why;
        const std::vector<entry> tree = fixture("");
        support::build_tree(root, tree);
        const run_result run = run_treelist({root});
        umount2(root.c_str(), MNT_DETACH);
        support::expect_listing(run, root + "/", tree);
    }
}

TEST(ShortReads, BelowAMountPointNotKnownToMarkTheEndNothingIsLost)
{
    std::string why;
    if (!private_mounts(why))
        GTEST_SKIP() << why;
    scratch_dir scratch("short-below");
    std::string root = scratch.path();
    // The root's own file system must be one that marks the end (ext4 or tmpfs): only the mount
    // point tells the two apart.
    struct statfs about {};
    ASSERT_EQ(statfs(root.c_str(), &about), 0);
    if (about.f_type != EXT4_SUPER_MAGIC) {
        root += "/tmp";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        if (!mount_fs("tmpfs", root, why))
            GTEST_SKIP() << why;
    }
    std::vector<entry> tree = fixture("");
    tree.push_back({"ram", true});
    support::build_tree(root, tree);
    if (!mount_fs("ramfs", root + "/ram", why))
        GTEST_SKIP() << why;
    const std::vector<entry> below = fixture("ram/");
    support::build_tree(root, below);
    tree.insert(tree.end(), below.begin(), below.end());
    const run_result run = run_treelist({root});
    umount2((root + "/ram").c_str(), MNT_DETACH);
    if (root != scratch.path())
        umount2(root.c_str(), MNT_DETACH);
    support::expect_listing(run, root + "/", tree);
}

} // namespace
