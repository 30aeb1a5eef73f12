// The getdents reader where a file system gives less than a whole directory per read: it reads on
// until a read gives nothing, whatever the last record's position says. Over reads of two records
// (short_reader.cpp) on ramfs and tmpfs (mounted in a mount namespace of the test's own), as the
// root's file system or one mounted below the root, and on deep trees of long names, nothing is
// lost.
#include "child_posix.h"
#include "tree.h"

#include <gtest/gtest.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <vector>

namespace {

using namespace support;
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

// Five subdirectories of a small root, each over a chain of levels of long names, whose records
// together fill a read's buffer many times over.
TEST(DeepReads, EveryLevelOfLongNamesIsListedWhole)
{
    support::scratch scratch("replay-deep");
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
    support::expect_listing(run_program({scratch.path()}), scratch.path() + "/", tree);
}

// On ramfs and tmpfs alike, where the last record of a cut read carries a position that another
// file system might take for the end.
TEST(ShortReads, OnARootOfItsOwnFileSystemNothingIsLost)
{
    std::string why;
    if (!private_mounts(why))
        GTEST_SKIP() << why;
    for (const char* type : {"ramfs", "tmpfs"}) {
        SCOPED_TRACE(type);
        support::scratch scratch("short-root");
        const std::string root = scratch.path() + "/fs";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        if (!mount_fs(type, root, why))
            GTEST_SKIP() << why;
        const std::vector<entry> tree = fixture("");
        support::build_tree(root, tree);
        const support::result run = run_program({root});
        umount2(root.c_str(), MNT_DETACH);
        support::expect_listing(run, root + "/", tree);
    }
}

TEST(ShortReads, BelowAMountPointNotKnownToMarkTheEndNothingIsLost)
{
    std::string why;
    if (!private_mounts(why))
        GTEST_SKIP() << why;
    support::scratch scratch("short-below");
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
    const support::result run = run_program({root});
    umount2((root + "/ram").c_str(), MNT_DETACH);
    if (root != scratch.path())
        umount2(root.c_str(), MNT_DETACH);
    support::expect_listing(run, root + "/", tree);
}

} // namespace
