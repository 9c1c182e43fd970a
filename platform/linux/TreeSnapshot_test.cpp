/*
 * Checks that a TreeSnapshot of a freshly built tree still matches after the tree is only read or
 * renamed, and stops matching after each of a set of changes, even when the owner puts the access
 * and modification times back. Each test builds a small tree with makeTree and takes the snapshot
 * through snapshotOf, which skips the test where the temporary folder is not on ext4, XFS or
 * Btrfs. The test then changes the tree and asks unchanged. SharedMapping keeps a writable shared
 * mapping open across the snapshot, and the last test shows take gives nothing on tmpfs or for a
 * missing path.
 */
#include "platform/TreeSnapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/TempDirectory.h"

namespace TamblorUpdater::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;
using testing::writeFile;

// A small bundle-like tree: folders, files, an executable and a link.
fs::path makeTree(const fs::path& at) {
  // The 8192-byte file lets one case below rewrite it at the same size, so its size stays the same
  // and only other state can reveal the change.
  const fs::path root = at / "Tamblor.app";
  writeFile(root / "Contents/Info.plist", "<plist/>");
  writeFile(root / "Contents/MacOS/Tamblor", "#!/bin/sh\n");
  fs::permissions(root / "Contents/MacOS/Tamblor", fs::perms::owner_exec, fs::perm_options::add);
  writeFile(root / "Contents/Resources/data", std::string(8192, 'd'));
  // The target is relative, and the link is recorded by its own state, not followed, so
  // re-pointing it replaces the link rather than touching Resources.
  fs::create_directory_symlink("Resources", root / "Contents/Shared");
  return root;
}

// Sets the file's modification and access times back, as its owner may.
void restoreTimes(const fs::path& file, const struct stat& before) {
  // Access time first, then modification time; the change time cannot be given here, and the
  // kernel sets it to now on this very call, which is what lets the snapshot see the rewrite.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// A writable shared mapping of the file, held for the test.
class SharedMapping {
 public:
  // Failures are only recorded with EXPECT, as gtest's fatal assertions cannot be used in a
  // constructor.
  explicit SharedMapping(const fs::path& file) {
    fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    // The mapped file is 8192 bytes, so all 4096 mapped bytes lie inside it.
    bytes_ = static_cast<char*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0));
    EXPECT_NE(bytes_, MAP_FAILED);
  }
  ~SharedMapping() {
    ::munmap(bytes_, 4096);
    ::close(fd_);
  }
  void write(char c) { bytes_[0] = c; }

 private:
  int fd_ = -1;
  char* bytes_ = nullptr;
};

class TreeSnapshotTest : public ::testing::Test {
 protected:
  // The snapshot of a fresh tree; the test is skipped where the temporary folder's file
  // system gives no proof.
  std::optional<TreeSnapshot> snapshotOf(const fs::path& root) {
    // The snapshot is taken before the file system is checked. On the three file systems take
    // accepts, a missing result is a failure, since take retries with 100 ms waits until the
    // newest change is more than 50 ms old.
    std::optional<TreeSnapshot> snapshot = TreeSnapshot::take(root);
    struct statfs fileSystem {};
    EXPECT_EQ(::statfs(root.c_str(), &fileSystem), 0);
    const auto type = static_cast<unsigned>(fileSystem.f_type);
    if (type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == BTRFS_SUPER_MAGIC) {
      EXPECT_TRUE(snapshot) << "a freshly made tree is proven once its times have aged";
    }
    return snapshot;
  }

  TempDirectory temp;
};

TEST_F(TreeSnapshotTest, AnUnchangedTreeIsProvenWhereverItIsMoved) {
  const fs::path root = makeTree(temp.path());
  const auto snapshot = snapshotOf(root);
  if (!snapshot) GTEST_SKIP() << "no change times to rely on under " << temp.path();
  // Read, as a validation reads it.
  EXPECT_EQ(testing::readFile(root / "Contents/Resources/data").size(), 8192u);
  // Reading can at most move access times, which the record leaves out, so the match must survive
  // it.
  EXPECT_TRUE(snapshot->unchanged(root));
  // Swapped in under another name, as the staging copy is.
  fs::rename(root, temp / "Installed.app");
  // The fingerprint holds neither the root's path nor its own change time, so the renamed tree
  // still matches; the old path no longer opens, and unchanged gives false.
  EXPECT_TRUE(snapshot->unchanged(temp / "Installed.app"));
  EXPECT_FALSE(snapshot->unchanged(root));
}

TEST_F(TreeSnapshotTest, EveryChangeIsSeenWhateverTimesTheOwnerPutsBack) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"contents rewritten, same size, times put back",
       [](const fs::path& root) {
         // Same size and restored times leave the change time, set again by restoreTimes itself,
         // as what differs.
         const fs::path file = root / "Contents/Resources/data";
         struct stat before {};
         ASSERT_EQ(::stat(file.c_str(), &before), 0);
         writeFile(file, std::string(8192, 'e'));
         restoreTimes(file, before);
       }},
      {"permissions",
       [](const fs::path& root) {
         fs::permissions(root / "Contents/Info.plist", fs::perms::owner_exec,
                         fs::perm_options::add);
       }},
      {"a file added", [](const fs::path& root) { writeFile(root / "Contents/extra", ""); }},
      {"a file removed", [](const fs::path& root) { fs::remove(root / "Contents/Info.plist"); }},
      {"a file renamed",
       [](const fs::path& root) {
         fs::rename(root / "Contents/Resources/data", root / "Contents/Resources/other");
       }},
      {"a file replaced by its copy",
       [](const fs::path& root) {
         // The copy has a new inode number under the old name.
         const fs::path file = root / "Contents/MacOS/Tamblor";
         fs::copy_file(file, root / "copy");
         fs::rename(root / "copy", file);
       }},
      {"a hard link made elsewhere",
       [](const fs::path& root) {
         // The link lies outside the root, yet it raises Info.plist's link count from 1 to 2,
         // which the record holds.
         fs::create_hard_link(root / "Contents/Info.plist", root.parent_path() / "link");
       }},
      {"a link pointed elsewhere",
       [](const fs::path& root) {
         fs::remove(root / "Contents/Shared");
         fs::create_directory_symlink("MacOS", root / "Contents/Shared");
       }},
      {"an empty folder added",
       [](const fs::path& root) { fs::create_directory(root / "Contents/Empty"); }},
      {"the root replaced by a copy",
       [](const fs::path& root) {
         // The replacing tree has new inode numbers throughout, including the root's own, which
         // rootState records.
         fs::copy(root, root.parent_path() / "copy.app",
                  fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         fs::rename(root, root.parent_path() / "old.app");
         fs::rename(root.parent_path() / "copy.app", root);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so no change leaks into the next case's snapshot.
    const TempDirectory each;
    const fs::path root = makeTree(each.path());
    const auto snapshot = snapshotOf(root);
    // GTEST_SKIP returns from the whole test body, not just this case.
    if (!snapshot) GTEST_SKIP() << "no change times to rely on under " << each.path();
    c.change(root);
    EXPECT_FALSE(snapshot->unchanged(root));
  }
}

// A page written through a shared mapping before the snapshot stays writable without a
// fault, and so without a new change time, until it is written back: the snapshot
// writes it back, so that a later write through the mapping is seen.
TEST_F(TreeSnapshotTest, AWriteThroughAMappingMadeBeforeTheSnapshotIsSeen) {
  const fs::path root = makeTree(temp.path());
  SharedMapping mapping(root / "Contents/Resources/data");
  mapping.write('x');
  const auto snapshot = snapshotOf(root);
  if (!snapshot) GTEST_SKIP() << "no change times to rely on under " << temp.path();
  // The write of 'x' came before the snapshot, so it is part of what was recorded.
  EXPECT_TRUE(snapshot->unchanged(root));
  mapping.write('y');
  EXPECT_FALSE(snapshot->unchanged(root));
}

TEST_F(TreeSnapshotTest, NothingIsProvenWhereTheKernelKeepsNoTimesOfItsOwn) {
  struct statfs fileSystem {};
  // tmpfs is not among the file systems keepsChangeTimes accepts, so take must refuse even a tree
  // whose times have aged.
  if (::statfs("/dev/shm", &fileSystem) != 0 ||
      static_cast<unsigned>(fileSystem.f_type) != TMPFS_MAGIC) {
    GTEST_SKIP() << "no memory file system at /dev/shm";
  }
  const std::string pattern = "/dev/shm/tamblor-snapshot-XXXXXX";
  std::string folder = pattern;
  // mkdtemp rewrites the six X's in place, which is why it works on a copy of the pattern.
  ASSERT_NE(::mkdtemp(folder.data()), nullptr);
  const fs::path root = makeTree(folder);
  EXPECT_FALSE(TreeSnapshot::take(root));
  // A missing root fails openRoot, and take gives nullopt rather than throwing.
  EXPECT_FALSE(TreeSnapshot::take(temp.path() / "missing"));
  // This folder lies outside temp, so it is removed here.
  fs::remove_all(folder);
}

}  // namespace
}  // namespace TamblorUpdater::platform
