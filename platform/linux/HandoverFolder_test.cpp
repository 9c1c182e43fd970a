/*
 * Tests, run as root, that a HandoverFolder is made owned by this process's user and closed to
 * others, gives an item to another user link by link, and moves it beside itself without replacing
 * anything there, and that the folder goes once empty. They also check that
 * removeLeftHandoverFolder removes a left folder only when it is closed, this process's user's and
 * holds nothing but the expected item. Each test works in fresh temporary folders and reaches
 * inside the handover folder through its open descriptor.
 */
#include "platform/HandoverFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "platform/PlatformError.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::platform {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDirectory;
using testing::writeFile;

// A user other than root, which the tests run as, so every ownership check below can tell the
// items given away from those left alone.
constexpr ProcessUser kUser{.user = 65534, .group = 65534};

// Giving an item to another user needs root, so as any other user these tests skip rather than
// fail.
#define SKIP_UNLESS_ROOT()                                                 \
  do {                                                                     \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away"; \
  } while (false)

// lstat reports a link itself, not what it leads to; a failed call records a test failure and
// returns an all-zero status.
struct stat statusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Everything made in the folder goes to the user, links themselves and never what they
// lead to, and lands beside the folder, which goes once empty.
TEST(HandoverFolderTest, HandsOverTheItemLinkByLink) {
  SKIP_UNLESS_ROOT();
  TempDirectory folder;
  TempDirectory elsewhere;
  writeFile(elsewhere / "root-only", "root's");
  fs::create_directories(elsewhere / "root-folder");
  {
    HandoverFolder handover(folder.path(), ".handover");
    EXPECT_EQ(statusOf(folder / ".handover").st_uid, 0u);
    EXPECT_EQ(statusOf(folder / ".handover").st_mode & 07777, 0700u);
    // The path through /proc/self/fd reaches the folder the handover holds open, so the files
    // below are made in that folder whatever its name leads to now.
    const fs::path inside = "/proc/self/fd/" + std::to_string(handover.descriptor());
    writeFile(inside / "Item.app/Contents/MacOS/Item", "#!/bin/sh\n");
    // Both links lead to root's items outside; had handOver followed them, the last checks would
    // find those items owned by kUser.
    fs::create_symlink(elsewhere / "root-only", inside / "Item.app/Contents/file-link");
    fs::create_directory_symlink(elsewhere / "root-folder", inside / "Item.app/folder-link");

    handover.handOver("Item.app", kUser);
    // The item was renamed out to the folder beside it, leaving the handover folder empty.
    EXPECT_TRUE(fs::is_empty(folder / ".handover"));
  }
  // Leaving the scope ran the destructor, which removed the empty folder.
  EXPECT_FALSE(fs::exists(folder / ".handover"));
  EXPECT_EQ(statusOf(folder / "Item.app").st_uid, kUser.user);
  // The iterator does not descend into folder-link, so every entry checked is one handOver itself
  // changed.
  for (const auto& entry : fs::recursive_directory_iterator(folder / "Item.app")) {
    EXPECT_EQ(statusOf(entry.path()).st_uid, kUser.user) << entry.path();
    EXPECT_EQ(statusOf(entry.path()).st_gid, kUser.group) << entry.path();
  }
  for (const char* item : {"root-only", "root-folder"}) {
    EXPECT_EQ(statusOf(elsewhere / item).st_uid, 0u) << item;
  }
}

// An item already at the name beside the folder stays, and what was made goes with the
// folder.
TEST(HandoverFolderTest, ReplacesNothing) {
  SKIP_UNLESS_ROOT();
  TempDirectory folder;
  writeFile(folder / "Item.app/keep", "kept");
  {
    HandoverFolder handover(folder.path(), ".handover");
    writeFile("/proc/self/fd/" + std::to_string(handover.descriptor()) + "/Item.app/new", "");
    // Item.app already stands beside the folder, so the no-replace rename fails after the owner
    // change and handOver throws.
    EXPECT_THROW(handover.handOver("Item.app", kUser), PlatformError);
  }
  // The destructor removed the new Item.app still inside the folder, then the emptied folder, and
  // left the old item as it was.
  EXPECT_EQ(readFile(folder / "Item.app/keep"), "kept");
  EXPECT_FALSE(fs::exists(folder / "Item.app/new"));
  EXPECT_FALSE(fs::exists(folder / ".handover"));
}

// What a stopped run left goes only when it is a folder of this process's, closed to
// others, with nothing in it but the item that run was making.
TEST(HandoverFolderTest, RemovesOnlyWhatAStoppedRunLeft) {
  SKIP_UNLESS_ROOT();
  // Mode 0700 leaves no group or other bits, as removeLeftHandoverFolder requires.
  const auto closed = [](const fs::path& folder) { fs::permissions(folder, fs::perms(0700)); };
  const struct {
    const char* name;
    std::function<void(const fs::path& left, const fs::path& elsewhere)> make;
    bool removed;
  } cases[] = {
      {"the item being made",
       [&](auto& left, auto&) {
         writeFile(left / "Item.app/Contents/file", "");
         closed(left);
       },
       true},
      {"nothing yet",
       [&](auto& left, auto&) {
         fs::create_directories(left);
         closed(left);
       },
       true},
      {"something else too",
       [&](auto& left, auto&) {
         writeFile(left / "Item.app/file", "");
         writeFile(left / "keep", "kept");
         closed(left);
       },
       false},
      {"a folder others may enter",
       [](auto& left, auto&) {
         writeFile(left / "Item.app/keep", "kept");
         fs::permissions(left, fs::perms(0755));
       },
       false},
      {"a folder of another user's",
       [&](auto& left, auto&) {
         writeFile(left / "Item.app/keep", "kept");
         closed(left);
         // chown comes after closed, so the owner is the only thing that differs from a folder
         // that would be removed.
         ASSERT_EQ(::chown(left.c_str(), kUser.user, kUser.group), 0);
       },
       false},
      {"a link to a folder that would do",
       [&](auto& left, auto& elsewhere) {
         writeFile(elsewhere / "Item.app/keep", "kept");
         closed(elsewhere);
         // The link stands at the name itself and is refused because the folder is opened without
         // following links, though the folder it leads to would pass.
         fs::create_directory_symlink(elsewhere, left);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory folder;
    TempDirectory elsewhere;
    // left is the .handover name inside the fresh folder, and each case builds its state there.
    c.make(folder / ".handover", elsewhere.path());
    // On a refusal the whole folder must match this snapshot; the keep case shows every item is
    // checked before any is removed.
    const auto before = testing::snapshot(folder.path());
    const auto elsewhereBefore = testing::snapshot(elsewhere.path());

    if (c.removed) {
      EXPECT_NO_THROW(removeLeftHandoverFolder(folder.path(), ".handover", "Item.app"));
      EXPECT_TRUE(fs::is_empty(folder.path()));
    } else {
      EXPECT_THROW(removeLeftHandoverFolder(folder.path(), ".handover", "Item.app"), PlatformError);
      EXPECT_EQ(testing::snapshot(folder.path()), before);
    }
    // In every case nothing reached through a link changes.
    EXPECT_EQ(testing::snapshot(elsewhere.path()), elsewhereBefore);
  }
}

}  // namespace
}  // namespace TamblorUpdater::platform
