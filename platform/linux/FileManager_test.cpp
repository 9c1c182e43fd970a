/*
 * Exercises the Linux file operations with gtest on real trees built in a fresh TempDirectory per
 * test, checking the results afterwards through std::filesystem rather than through the code under
 * test. replaceItem is driven both through the system's renames and through FailingRenames, a
 * RenameCalls subclass that fails chosen calls, to reach the fallback and undo branches. The
 * Enumeration fixture builds one tree that several DirectoryEnumerator tests walk. Tests that need
 * root, or a second file system at /dev/shm, skip when it is not there. The last test counts
 * /proc/self/fd entries before and after failing calls to catch leaked descriptors.
 */
#include "platform/FileManager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/Process.h"
#include "platform/UserFiles.h"
#include "platform/linux/ItemReplacement.h"
#include "tests/support/TempDirectory.h"

namespace TamblorUpdater::platform {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDirectory;
using testing::writeFile;

// Lists a folder with std::filesystem, independently of the code under test; being declared in
// this anonymous namespace, it hides platform::namesIn for every unqualified call below.
std::vector<std::string> namesIn(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted so that comparisons do not depend on the order in which the directory returns its
  // entries.
  std::sort(names.begin(), names.end());
  return names;
}

// The enumeration's results relative to its root, in the order it yielded them.
std::vector<std::string> enumerate(const fs::path& root) {
  // Unlike namesIn, keeps the yield order, so that tests can check where each directory falls
  // relative to its contents.
  DirectoryEnumerator enumerator(root);
  std::vector<std::string> found;
  while (auto entry = enumerator.next()) found.push_back(entry->lexically_relative(root).string());
  return found;
}

// fileExists uses stat, which follows links: a dangling link counts as missing, and "file/below"
// fails because a regular file stands where a folder should be.
TEST(FileExists, FollowsLinks) {
  TempDirectory temp;
  writeFile(temp / "file", "x");
  fs::create_directory(temp / "folder");
  fs::create_symlink(temp / "file", temp / "link");
  fs::create_symlink(temp / "missing", temp / "dangling");
  EXPECT_TRUE(fileExists(temp / "file"));
  EXPECT_TRUE(fileExists(temp / "folder"));
  EXPECT_TRUE(fileExists(temp / "link"));
  EXPECT_FALSE(fileExists(temp / "dangling"));
  EXPECT_FALSE(fileExists(temp / "missing"));
  EXPECT_FALSE(fileExists(temp / "file/below"));
}

// The new item comes from beside the target or from another folder; either way it takes
// the target's place, the previous item is at the backup name beside it, and nothing else
// is left in either folder.
TEST(ReplaceItem, PutsNewItemAtTargetAndKeepsBackup) {
  // Both cases use different names for the target, the new item and the backup, so that each can
  // be checked separately afterwards.
  const struct {
    const char* name;
    const char* target;
    const char* newItem;
    const char* backupName;
  } cases[] = {
      {"beside the target", "Tamblor.app", ".staging.app", ".backup.app"},
      {"from another folder", "Applications/Tamblor.app", "staging/Tamblor.app", "old.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory temp;
    const fs::path target = temp / c.target;
    const fs::path newItem = temp / c.newItem;
    writeFile(target / "Contents/version", "1.0");
    writeFile(newItem / "Contents/version", "2.0");

    // On a file system with RENAME_EXCHANGE, the target and the new item swap names, and the
    // previous item is then renamed to the backup name in the target's folder.
    replaceItem(target, newItem, c.backupName);

    EXPECT_EQ(readFile(target / "Contents/version"), "2.0");
    EXPECT_EQ(readFile(target.parent_path() / c.backupName / "Contents/version"), "1.0");
    // symlink_status, so that even a dangling link left at the new item's path would count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(newItem)));
    // Exactly two names should remain beside the target: the backup and the target itself.
    std::vector<std::string> expected{c.backupName, target.filename()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(target.parent_path()), expected);
    // Only when the new item came from elsewhere; beside the target, its folder is the one checked
    // above.
    if (newItem.parent_path() != target.parent_path()) {
      EXPECT_TRUE(fs::is_empty(newItem.parent_path()));
    }
  }
}

// A failed replacement is reported with a description and leaves every item where it was.
TEST(ReplaceItem, FailureLeavesItemsInPlace) {
  // Each flag says whether that item exists before the call; backupName is passed unchanged, even
  // when it is not a single name.
  struct Case {
    const char* name;
    bool makeTarget;
    bool makeNewItem;
    bool makeBackup;
    const char* backupName;
  };
  // "missing new item" fails at fstatat before any rename; "missing target" fails at the exchange
  // with an error other than EINVAL or ENOSYS; "backup name taken" fails at the backup rename, and
  // the exchange is undone; the last two are rejected by the name check before anything moves.
  const Case cases[] = {
      {"missing new item", true, false, false, ".backup.app"},
      {"missing target", false, true, false, ".backup.app"},
      {"backup name taken", true, true, true, ".backup.app"},
      {"backup name with a slash", true, true, false, "sub/backup.app"},
      {"backup name dot-dot", true, true, false, ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory temp;
    if (c.makeTarget) writeFile(temp / "Tamblor.app/v", "old");
    if (c.makeNewItem) writeFile(temp / ".staging.app/v", "new");
    if (c.makeBackup) writeFile(temp / ".backup.app/v", "earlier");

    try {
      replaceItem(temp / "Tamblor.app", temp / ".staging.app", c.backupName);
      ADD_FAILURE() << "no failure reported";
    } catch (const PlatformError& failure) {
      const std::string description = failure.what();
      // rfind with position 0 only matches at the start, so this is a starts-with test on the
      // description.
      EXPECT_EQ(description.rfind("replace ", 0), 0u) << description;
      EXPECT_NE(description.find(temp.path().string()), std::string::npos) << description;
      // The description must fit on one line.
      EXPECT_EQ(description.find('\n'), std::string::npos);
    }
    if (c.makeTarget) {
      EXPECT_EQ(readFile(temp / "Tamblor.app/v"), "old");
    }
    if (c.makeNewItem) {
      EXPECT_EQ(readFile(temp / ".staging.app/v"), "new");
    }
    if (c.makeBackup) {
      EXPECT_EQ(readFile(temp / ".backup.app/v"), "earlier");
    }
    // Also checks that no backup appears when there was none to begin with.
    EXPECT_EQ(fs::exists(temp / "Tamblor.app"), c.makeTarget);
    EXPECT_EQ(fs::exists(temp / ".backup.app"), c.makeBackup);
  }
}

// The system's renames, but for those chosen to fail: the calls of one name counted from
// the first, whichever replaceItem's step makes them.
class FailingRenames : public RenameCalls {
 public:
  // Every call of the named kind whose count falls between first and last, inclusive, fails with
  // error.
  struct Failure {
    std::string call;  // "renameat2" or "renameat"
    int first;         // counted from 1
    int last;
    int error;
  };
  explicit FailingRenames(std::vector<Failure> failures) : failures_(std::move(failures)) {}

  // Counts the call and either fails it or passes it on to the system; the overrides are const,
  // which is why the counters are mutable.
  int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
                unsigned flags) const override {
    if (fails("renameat2")) return -1;
    return RenameCalls::renameat2(fromDirectory, from, toDirectory, to, flags);
  }
  int renameat(int fromDirectory, const char* from, int toDirectory,
               const char* to) const override {
    if (fails("renameat")) return -1;
    return RenameCalls::renameat(fromDirectory, from, toDirectory, to);
  }
  int failed() const { return failed_; }

 private:
  // The counter advances before the check, so calls that succeed still count; the first window
  // that matches decides.
  bool fails(const std::string& call) const {
    const int made = ++made_[call];
    for (const Failure& failure : failures_) {
      if (failure.call == call && made >= failure.first && made <= failure.last) {
        ++failed_;
        // errno is set the way a failing system call sets it, because replaceItem reads errno to
        // choose its branch and its message.
        errno = failure.error;
        return true;
      }
    }
    return false;
  }

  std::vector<Failure> failures_;
  mutable std::map<std::string, int> made_;
  mutable int failed_ = 0;
};

// Failures no real file system here produces: no RENAME_EXCHANGE, and a failure between
// the exchange and the backup rename.
TEST(ReplaceItem, InjectedFaults) {
  // More calls than any replacement makes, so a window ending here fails every call of that kind.
  constexpr int kEvery = 1000;
  struct Case {
    const char* name;
    // renameat2 calls in order: the exchange, the backup rename, the undo. Without
    // RENAME_NOREPLACE, renameat calls: the backup rename, the new item's, the restore.
    std::vector<FailingRenames::Failure> failures;
    const char* outcomePrefix;
    const char* atTarget;
    const char* atStaging;  // nullptr: nothing there
    const char* atBackup;
  };
  // "backup rename and undo fail" traces as: the exchange (call 1) succeeds, the backup rename
  // (call 2) fails with EIO, and the undo (call 3) fails too, so IncompleteReplacement reports
  // with the new item at the target and the old one at the staging name. In the last case every
  // renameat2 fails; renameat 1 moves the target to the backup name, renameat 2 fails, and
  // renameat 3 moves the backup back.
  const Case cases[] = {
      {"no exchange", {{"renameat2", 1, 1, EINVAL}}, "replaced", "new", nullptr, "old"},
      {"no exchange and no RENAME_NOREPLACE",
       {{"renameat2", 1, kEvery, EINVAL}},
       "replaced",
       "new",
       nullptr,
       "old"},
      {"backup rename fails, exchange undone",
       {{"renameat2", 2, 2, EIO}},
       "failed: replace ",
       "old",
       "new",
       nullptr},
      {"backup rename and undo fail",
       {{"renameat2", 2, 3, EIO}},
       "failed: replace ",
       "new",
       "old",
       nullptr},
      {"no exchange, new item cannot move",
       {{"renameat2", 1, kEvery, EINVAL}, {"renameat", 2, 2, EIO}},
       "failed: replace ",
       "old",
       "new",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDirectory temp;
    writeFile(temp / "Tamblor.app/v", "old");
    writeFile(temp / ".staging.app/v", "new");
    // Declared const; the counters change through the mutable members.
    const FailingRenames calls(c.failures);
    std::string outcome = "replaced";
    try {
      // The overload taking RenameCalls, so that the failures above reach every rename that
      // replaceItem makes.
      replaceItem(calls, temp / "Tamblor.app", temp / ".staging.app", ".backup.app");
    } catch (const PlatformError& failure) {
      outcome = std::string("failed: ") + failure.what();
    }

    // Proves the case took the intended path, not one that never reached an injected failure.
    EXPECT_GT(calls.failed(), 0);
    EXPECT_EQ(outcome.rfind(c.outcomePrefix, 0), 0u) << outcome;
    EXPECT_EQ(readFile(temp / "Tamblor.app/v"), c.atTarget);
    if (c.atStaging != nullptr) {
      EXPECT_EQ(readFile(temp / ".staging.app/v"), c.atStaging);
    } else {
      EXPECT_FALSE(fs::exists(temp / ".staging.app"));
    }
    if (c.atBackup != nullptr) {
      EXPECT_EQ(readFile(temp / ".backup.app/v"), c.atBackup);
    } else {
      EXPECT_FALSE(fs::exists(temp / ".backup.app"));
    }
  }
}

// Builds one tree whose entries each test a different rule of the walk: hidden names, application
// folders in mixed case, links inside and outside the root, and plain files.
class Enumeration : public ::testing::Test {
 protected:
  // root/
  //   Folder/ file, Inner.APP/ (contents), Deeper/ deep.txt
  //   .hidden/ Hidden.app/     .dotfile
  //   Plain.app/ Contents/Info.plist
  //   Mixed.ApP/ Contents/
  //   outside-link -> a folder outside the root holding Outside.app
  //   link.app -> Plain.app
  //   top.txt
  void SetUp() override {
    writeFile(root() / "Folder/file", "");
    writeFile(root() / "Folder/Inner.APP/Contents/Info.plist", "");
    writeFile(root() / "Folder/Deeper/deep.txt", "");
    writeFile(root() / ".hidden/Hidden.app/Contents/Info.plist", "");
    writeFile(root() / ".dotfile", "");
    writeFile(root() / "Plain.app/Contents/Info.plist", "");
    writeFile(root() / "Mixed.ApP/Contents/Info.plist", "");
    // Outside the root, so that a walk following outside-link would yield paths that the expected
    // set lacks.
    writeFile(temp_ / "outside/Outside.app/Contents/Info.plist", "");
    fs::create_directory_symlink(temp_ / "outside", root() / "outside-link");
    // A relative target, resolved from the link's own folder, so the link points at
    // root/Plain.app.
    fs::create_directory_symlink("Plain.app", root() / "link.app");
    writeFile(root() / "top.txt", "");
  }
  fs::path root() const { return temp_ / "root"; }

  TempDirectory temp_;
};

TEST_F(Enumeration, FollowsTheVisitingRules) {
  const std::vector<std::string> found = enumerate(root());
  // Names starting with '.' are skipped, folders whose names end in ".app" in any case are yielded
  // but not entered, and links are yielded without being followed; so Inner.APP, Plain.app and
  // both links appear, and nothing inside them does.
  const std::set<std::string> expected = {
      "Folder",    "Folder/file", "Folder/Inner.APP", "Folder/Deeper", "Folder/Deeper/deep.txt",
      "Plain.app", "Mixed.ApP",   "outside-link",     "link.app",      "top.txt"};
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  // The set collapses duplicates, so a size mismatch means some entry came out twice.
  EXPECT_EQ(found.size(), expected.size()) << "an entry was yielded twice";

  // Depth first: each directory comes right before its whole contents.
  const auto position = [&](const std::string& entry) {
    return std::find(found.begin(), found.end(), entry) - found.begin();
  };
  // Deeper holds one entry, and next() enters a yielded directory before reading further in its
  // parent, so deep.txt is the very next result.
  EXPECT_EQ(position("Folder/Deeper/deep.txt"), position("Folder/Deeper") + 1);
  const auto folder = position("Folder");
  for (const char* inside : {"Folder/file", "Folder/Inner.APP", "Folder/Deeper"}) {
    EXPECT_GT(position(inside), folder) << inside;
    // After Folder come four entries (file, Inner.APP, Deeper and deep.txt) in whatever order
    // readdir gives, so each must lie within Folder's next four positions.
    EXPECT_LE(position(inside), folder + 4) << inside;
  }
}

TEST_F(Enumeration, PassesOverFoldersRemovedDuringTheWalk) {
  DirectoryEnumerator enumerator(root());
  std::set<std::string> found;
  while (auto entry = enumerator.next()) {
    const std::string relative = entry->lexically_relative(root()).string();
    found.insert(relative);
    // Folder is removed just after it is yielded, so on the next call the opening of the pending
    // directory fails and the walk goes on in the root.
    if (relative == "Folder") fs::remove_all(*entry);
  }
  EXPECT_TRUE(found.count("Folder"));
  EXPECT_FALSE(found.count("Folder/file"));
  EXPECT_TRUE(found.count("top.txt"));
  EXPECT_TRUE(found.count("Plain.app"));
}

// Permissions do not stop root, so the walk runs in a child that has given up root when
// there is root to give up.
TEST_F(Enumeration, PassesOverUnreadableFolders) {
  // The child drops to user 65534, which must be able to reach the root at all.
  fs::permissions(temp_.path(), fs::perms::all);
  fs::create_directories(root() / "Locked/Sub");
  writeFile(root() / "Locked/Sub/Hidden.app/Contents/Info.plist", "");
  // Without read or search permission, opening Locked fails for anyone but root, so the walk
  // yields Locked and nothing beneath it.
  fs::permissions(root() / "Locked", fs::perms::none);
  // So that the temporary folder can be removed by its user.
  struct Unlock {
    fs::path folder;
    ~Unlock() {
      std::error_code ignored;
      fs::permissions(folder, fs::perms::owner_all, ignored);
    }
  } unlock{root() / "Locked"};

  // The child's listing comes back through this pipe.
  int channel[2];
  ASSERT_EQ(pipe(channel), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(channel[0]);
    // Group before user, because once the user is no longer root it can no longer change its
    // group. Exit codes 2, 3 and 4 tell the failures apart in the status the parent checks.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    std::string listing;
    // _exit, not exit or a return, so that the child ends without running the test framework's
    // teardown, which belongs to the parent.
    try {
      for (const std::string& entry : enumerate(root())) listing += entry + "\n";
    } catch (...) {
      _exit(3);
    }
    const bool written =
        write(channel[1], listing.data(), listing.size()) == static_cast<ssize_t>(listing.size());
    _exit(written ? 0 : 4);
  }
  // The parent closes its write end so that read returns 0 once the child has exited.
  close(channel[1]);
  std::string listing;
  char buffer[4096];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) {
    listing.append(buffer, static_cast<std::size_t>(got));
  }
  close(channel[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Each entry ends with "\n", so "Locked\n" matches Locked itself and "Locked/" would match
  // anything below it.
  EXPECT_NE(listing.find("Locked\n"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("Locked/"), std::string::npos) << listing;
  EXPECT_NE(listing.find("Folder/Deeper/deep.txt\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("top.txt\n"), std::string::npos) << listing;
}

TEST(DirectoryEnumerator, FailsWhenTheWalkCannotStart) {
  TempDirectory temp;
  writeFile(temp / "file", "");
  for (const fs::path& root : {temp / "missing", temp / "file"}) {
    // A missing root fails when it is opened, and a regular file fails the O_DIRECTORY open;
    // either way the constructor throws.
    EXPECT_THROW(DirectoryEnumerator{root}, PlatformError) << root;
  }
  fs::create_directory(temp / "empty");
  // An empty folder yields nothing, and no error.
  EXPECT_TRUE(enumerate(temp / "empty").empty());
}

TEST(RemoveItem, RemovesTreesWithoutFollowingLinks) {
  TempDirectory temp;
  writeFile(temp / "outside/keep.txt", "keep");
  writeFile(temp / "tree/a/b/c.txt", "c");
  writeFile(temp / "tree/file", "f");
  // Folders emptied on several threads, one of more files than one task removes, each
  // folder removed once all it held is gone.
  for (int i = 0; i < 150; ++i) writeFile(temp / "tree/wide" / std::to_string(i), "w");
  // Thirty nested folders, so that the removal must empty and remove many folders below one
  // parent.
  for (int i = 0; i < 30; ++i) writeFile(temp / "tree/a/b" / std::to_string(i) / "x/y", "y");
  // Links inside the tree that point outside it; removal must delete the links and leave their
  // targets alone.
  fs::create_directory_symlink(temp / "outside", temp / "tree/a/folder-link");
  fs::create_symlink(temp / "outside/keep.txt", temp / "tree/file-link");
  fs::create_symlink(temp / "nowhere", temp / "tree/dangling");
  // A folder without write permission stops a user's removal, as it stops rm's, but not
  // root's.
  if (geteuid() == 0) {
    // Only as root, which can still remove entries from a folder that has lost its write
    // permission.
    fs::permissions(temp / "tree/a/b", fs::perms::owner_read | fs::perms::owner_exec);
  }

  removeItem(temp / "tree");

  // symlink_status, so that a leftover dangling link would still count.
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "tree")));
  EXPECT_EQ(readFile(temp / "outside/keep.txt"), "keep");

  // A link named directly is removed itself, not what it points to.
  fs::create_directory_symlink(temp / "outside", temp / "link");
  // removeItem opens only the parent and removes the entry by name, so a link given as the path
  // goes, and its target stays.
  removeItem(temp / "link");
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "link")));
  EXPECT_EQ(readFile(temp / "outside/keep.txt"), "keep");

  removeItem(temp / "outside/keep.txt");
  EXPECT_TRUE(fs::is_empty(temp / "outside"));
}

TEST(RemoveItem, ReportsAMissingItem) {
  TempDirectory temp;
  try {
    removeItem(temp / "missing.app");
    ADD_FAILURE() << "no failure reported";
  } catch (const PlatformError& failure) {
    // The description is the operation, the path as given, and the system's message for ENOENT.
    EXPECT_EQ(std::string(failure.what()),
              "remove " + (temp / "missing.app").string() + ": No such file or directory");
  }
}

// The removal's threads act as the user acting when it started. Of the files they cannot
// remove, the one reported is the first the walk met, whichever failed first.
TEST(RemoveItem, ReportsTheFileItsThreadsCouldNotRemove) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr ProcessUser kNobody{.user = 65534, .group = 65534};
  TempDirectory temp;
  // Open to all, so that user 65534 can reach the tree.
  fs::permissions(temp.path(), fs::perms(0777));
  fs::create_directory(temp / "tree");
  for (int i = 0; i < 300; ++i) writeFile(temp / "tree" / ("f" + std::to_string(i)), "x");
  // This folder and its files are never handed to user 65534, so that user cannot remove them.
  for (int i = 0; i < 20; ++i) writeFile(temp / "tree/root-only" / ("r" + std::to_string(i)), "x");
  // Of the files none of the threads can remove, the first the walk hands out.
  const fs::path first = fs::directory_iterator(temp / "tree/root-only")->path();
  for (const auto& entry : fs::directory_iterator(temp / "tree")) {
    if (entry.path().filename() == "root-only") continue;
    ASSERT_EQ(::chown(entry.path().c_str(), kNobody.user, kNobody.group), 0);
  }
  // The tree itself goes to 65534, so that its other entries can be removed by that user.
  ASSERT_EQ(::chown((temp / "tree").c_str(), kNobody.user, kNobody.group), 0);

  {
    UserFiles nobody(kNobody);
    try {
      nobody.removeItem(temp / "tree");
      ADD_FAILURE() << "no failure reported";
    } catch (const PlatformError& failure) {
      // Of the twenty files that cannot be removed, the one named is the first met, not whichever
      // thread failed first.
      EXPECT_EQ(std::string(failure.what()), "remove " + first.string() + ": Permission denied");
    }
  }
  EXPECT_TRUE(fs::exists(first));
}

// A temporary directory on /dev/shm (tmpfs), another file system than the usual
// temporary folder's.
class SharedMemoryDirectory {
 public:
  SharedMemoryDirectory() {
    std::string pattern = "/dev/shm/tamblor-test-XXXXXX";
    // mkdtemp fills in the X's in place; on failure path_ stays empty, and the tests that use it
    // skip or pass over it.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~SharedMemoryDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns 0 when stat fails, which the comparison below then reads as the same device only if both
// fail.
dev_t deviceOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_dev : 0;
}

TEST(MoveItem, AcrossFileSystemsKeepsContentsLinksModesAndTimes) {
  TempDirectory temp;
  SharedMemoryDirectory shm;
  // On the same device the rename would succeed and the cross-file-system copy would never run.
  if (shm.path().empty() || deviceOf(shm.path()) == deviceOf(temp.path())) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  const fs::path source = temp / "Tamblor.app";
  writeFile(source / "Contents/MacOS/Tamblor", "#!/bin/sh\n");
  // 3 << 20 is 3145728 bytes of 'x', large enough for the copy to need more than one small read.
  writeFile(source / "Contents/Resources/data", std::string(3 << 20, 'x'));
  fs::permissions(source / "Contents/MacOS/Tamblor", fs::perms(0755));
  fs::permissions(source / "Contents/Resources/data", fs::perms(0640));
  fs::permissions(source / "Contents/Resources", fs::perms(0750));
  fs::create_symlink("MacOS/Tamblor", source / "Contents/link");
  ASSERT_EQ(setxattr((source / "Contents/Resources/data").c_str(), "user.tamblor", "v", 1, 0), 0);
  // utimensat takes the access time first and the modification time second; the odd nanosecond
  // values show whether the copy keeps full precision.
  const struct timespec past[2] = {{1000000000, 5}, {1000000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (source / "Contents/Resources/data").c_str(), past, 0), 0);
  // A folder's own modification time is checked too, not only a file's.
  ASSERT_EQ(utimensat(AT_FDCWD, (source / "Contents").c_str(), past, 0), 0);

  const fs::path destination = shm.path() / "Tamblor.app";
  moveItem(source, destination);

  EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
  // No ".Tamblor.app.moving-" copy may be left beside the destination.
  EXPECT_EQ(namesIn(shm.path()), std::vector<std::string>{"Tamblor.app"});  // no leftovers
  EXPECT_EQ(readFile(destination / "Contents/Resources/data"), std::string(3 << 20, 'x'));
  EXPECT_EQ(fs::read_symlink(destination / "Contents/link"), "MacOS/Tamblor");
  EXPECT_EQ(fs::status(destination / "Contents/MacOS/Tamblor").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(destination / "Contents/Resources/data").permissions(), fs::perms(0640));
  EXPECT_EQ(fs::status(destination / "Contents/Resources").permissions(), fs::perms(0750));
  char value[8] = {};
  EXPECT_EQ(getxattr((destination / "Contents/Resources/data").c_str(), "user.tamblor", value,
                     sizeof value),
            1);
  EXPECT_EQ(value[0], 'v');
  for (const char* item : {"Contents/Resources/data", "Contents"}) {
    struct stat status {};
    ASSERT_EQ(::stat((destination / item).c_str(), &status), 0);
    // past[1] is the modification time that was set on the source.
    EXPECT_EQ(status.st_mtim.tv_sec, past[1].tv_sec) << item;
    EXPECT_EQ(status.st_mtim.tv_nsec, past[1].tv_nsec) << item;
  }
}

TEST(MoveItem, NeverReplacesAnExistingDestination) {
  TempDirectory temp;
  SharedMemoryDirectory shm;
  writeFile(temp / "source/v", "new");
  // Same file system, where renameNoReplace reports EEXIST; then /dev/shm, where moveItem checks
  // the name itself before copying. An empty shm path, meaning mkdtemp failed, is passed over.
  for (const fs::path& destinationDirectory : {temp.path(), shm.path()}) {
    if (destinationDirectory.empty()) continue;
    SCOPED_TRACE(destinationDirectory);
    writeFile(destinationDirectory / "taken/v", "old");
    EXPECT_THROW(moveItem(temp / "source", destinationDirectory / "taken"), PlatformError);
    EXPECT_EQ(readFile(destinationDirectory / "taken/v"), "old");
    EXPECT_EQ(readFile(temp / "source/v"), "new");
  }
  // With the destination free, the same-file-system rename succeeds and the source name is gone.
  moveItem(temp / "source", temp / "moved");
  EXPECT_EQ(readFile(temp / "moved/v"), "new");
  EXPECT_FALSE(fs::exists(temp / "source"));
}

TEST(WriteFileAtomically, ReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  TempDirectory temp;
  const fs::path path = temp / "status.json";
  // Large, then shorter, then empty: each write must leave exactly the new bytes, with nothing of
  // the longer contents before.
  writeFileAtomically(path, std::string(10000, 'a'));
  EXPECT_EQ(readFile(path), std::string(10000, 'a'));
  writeFileAtomically(path, "short");
  EXPECT_EQ(readFile(path), "short");
  writeFileAtomically(path, "");
  EXPECT_EQ(readFile(path), "");
  // No ".status.json.tmp-" file may remain after the renames.
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"status.json"});
}

TEST(WriteFileAtomically, FailureLeavesNoTemporaryFile) {
  TempDirectory temp;
  // A non-empty folder at the path makes the final rename fail, and the temporary file must be
  // unlinked.
  fs::create_directories(temp / "status.json/occupied");  // a directory cannot be replaced
  EXPECT_THROW(writeFileAtomically(temp / "status.json", "{}"), PlatformError);
  EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"status.json"});
  // A missing parent folder fails at openParent, before any temporary file is made.
  EXPECT_THROW(writeFileAtomically(temp / "missing/status.json", "{}"), PlatformError);
}

TEST(ReadWholeFile, ReadsUpToTheLimit) {
  TempDirectory temp;
  const std::string contents(100000, 'z');
  writeFile(temp / "file", contents);
  EXPECT_EQ(readWholeFile(temp / "file"), contents);
  // A limit equal to the size is allowed; the limit is the largest size accepted.
  EXPECT_EQ(readWholeFile(temp / "file", contents.size()), contents);
  try {
    // stat reports 100000 bytes, more than 99999, so the read stops before reading anything, with
    // the message below.
    readWholeFile(temp / "file", contents.size() - 1);
    ADD_FAILURE() << "no failure reported";
  } catch (const PlatformError& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "read " + (temp / "file").string() + ": the file is larger than 99999 bytes");
  }
  writeFile(temp / "empty", "");
  EXPECT_EQ(readWholeFile(temp / "empty"), "");
  EXPECT_THROW(readWholeFile(temp / "missing"), PlatformError);
  // The folder itself opens, but fstat shows a directory, which is reported as EISDIR.
  EXPECT_THROW(readWholeFile(temp.path()), PlatformError);
}

TEST(ReadWholeFile, FilesWhoseSizeIsNotKnownUpFront) {
  // /proc files report size 0; the limit still holds for what is read.
  EXPECT_FALSE(readWholeFile("/proc/self/status").empty());
  EXPECT_THROW(readWholeFile("/proc/self/status", 10), PlatformError);
  // A FIFO without a writer reads as empty rather than blocking.
  TempDirectory temp;
  ASSERT_EQ(mkfifo((temp / "fifo").c_str(), 0600), 0);
  // O_NONBLOCK lets the open succeed without a writer; after the flag is cleared, a read with no
  // writer returns end of file at once.
  EXPECT_EQ(readWholeFile(temp / "fifo"), "");
}

TEST(CreateDirectory, CreatesMissingAncestors) {
  TempDirectory temp;
  // Creates every missing folder along the path.
  createDirectory(temp / "a/b/c");
  EXPECT_TRUE(fs::is_directory(temp / "a/b/c"));
  // A folder that already exists is not an error.
  createDirectory(temp / "a/b/c");  // already there
  writeFile(temp / "file", "");
  // Creation fails where a file stands in the path, and also where a file stands at the path
  // itself.
  EXPECT_THROW(createDirectory(temp / "file/sub"), PlatformError);
  EXPECT_THROW(createDirectory(temp / "file"), PlatformError);
}

// "linkdir/.." is the folder above the link's target, as the file system resolves it,
// not the folder holding the link, as a reading of the text would have it.
TEST(FileManager, PathsAreResolvedByTheFileSystem) {
  TempDirectory temp;
  fs::create_directories(temp / "real/sub");
  fs::create_directories(temp / "w");
  fs::create_directory_symlink(temp / "real/sub", temp / "w/linkdir");
  // The file system resolves ".." from the link's target, real/sub, so this path names real.
  const fs::path up = temp / "w/linkdir/..";  // temp/real
  for (const char* name : {"item", "moved", "replaced", "kept.app"}) {
    // Decoys in w, the folder that a textual reading of the path would act on; each must still
    // read "decoy" at the end.
    writeFile(temp / "w" / name, "decoy");  // where a reading of the text would act
  }

  writeFileAtomically(up / "status.json", "{}");
  EXPECT_EQ(readFile(temp / "real/status.json"), "{}");
  createDirectory(up / "made/deeper");
  EXPECT_TRUE(fs::is_directory(temp / "real/made/deeper"));
  writeFile(temp / "real/item", "real");
  moveItem(up / "item", up / "moved");
  EXPECT_EQ(readFile(temp / "real/moved"), "real");
  writeFile(temp / "real/replaced", "new");
  writeFile(temp / "real/target", "old");
  replaceItem(up / "target", up / "replaced", "kept.app");
  EXPECT_EQ(readFile(temp / "real/target"), "new");
  EXPECT_EQ(readFile(temp / "real/kept.app"), "old");
  removeItem(up / "moved");
  EXPECT_FALSE(fs::exists(temp / "real/moved"));
  // resolvedDirectory reports the path that the opened descriptor has, not the text it was given.
  EXPECT_EQ(resolvedDirectory(up), temp / "real");
  EXPECT_EQ(resolvedDirectory(temp / "w/linkdir"), temp / "real/sub");
  // stat fails on the missing folder, so the result is nullopt rather than an exception.
  EXPECT_EQ(resolvedDirectory(temp / "w/missing/.."), std::nullopt);

  for (const char* name : {"item", "moved", "replaced", "kept.app"}) {
    EXPECT_EQ(readFile(temp / "w" / name), "decoy") << name;
  }
  EXPECT_FALSE(fs::exists(temp / "w/status.json"));
  EXPECT_FALSE(fs::exists(temp / "w/made"));
}

TEST(FileManager, APathEndingInASeparatorIsNoFileToWrite) {
  TempDirectory temp;
  // A trailing separator is rejected as EISDIR before the parent is opened, so no temporary file
  // is ever created.
  EXPECT_THROW(writeFileAtomically(temp / "status.json/", "{}"), PlatformError);
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Links are followed only when they belong to the acting user or to root: anybody else's
// may have been planted to redirect the operation.
TEST(FileManager, FollowsOnlyLinksOfTheActingUserOrRoot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make links of other users";
  constexpr uid_t kStranger = 4242;
  constexpr uid_t kNobody = 65534;
  TempDirectory temp;
  fs::permissions(temp.path(), fs::perms(0755));
  fs::create_directories(temp / "folder");
  writeFile(temp / "folder/item", "item");
  // The folder belongs to user 65534, so that later that user can write in it through the link.
  ASSERT_EQ(::chown((temp / "folder").c_str(), kNobody, kNobody), 0);
  fs::create_directory_symlink(temp / "folder", temp / "planted");
  // lchown changes the link itself, not its target; the link now belongs to user 4242, neither
  // root nor the acting user.
  ASSERT_EQ(::lchown((temp / "planted").c_str(), kStranger, kStranger), 0);
  const fs::path via = temp / "planted";
  const std::string reason = "not following the symbolic link " + via.string() +
                             ": it belongs to user " + std::to_string(kStranger);

  const struct {
    const char* name;
    std::function<void()> operation;
  } operations[] = {
      {"write", [&] { writeFileAtomically(via / "status.json", "{}"); }},
      {"create directory", [&] { createDirectory(via / "made"); }},
      {"remove", [&] { removeItem(via / "item"); }},
      {"move", [&] { moveItem(via / "item", temp / "moved"); }},
      {"replace", [&] { replaceItem(via / "item", temp / "moved", "backup"); }},
      {"resolve", [&] { resolvedDirectory(via); }},
  };
  // Every operation must refuse the link, and the refusal must end with the same reason whatever
  // the operation.
  for (const auto& o : operations) {
    SCOPED_TRACE(o.name);
    try {
      o.operation();
      ADD_FAILURE() << "the link was followed";
    } catch (const PlatformError& failure) {
      const std::string description = failure.what();
      EXPECT_TRUE(description.ends_with(reason)) << description;
    }
  }
  // Nothing was written, removed or moved in the folder behind the refused link.
  EXPECT_EQ(namesIn(temp / "folder"), std::vector<std::string>{"item"});

  // The same link is followed by the user it belongs to, and one of root's by anybody.
  ASSERT_EQ(::lchown(via.c_str(), kNobody, kNobody), 0);
  UserFiles nobody(ProcessUser{kNobody, kNobody});
  nobody.writeFile(via / "status.json", "{}");
  // Owned by root, the link is followed even by user 65534.
  ASSERT_EQ(::lchown(via.c_str(), 0, 0), 0);
  nobody.removeItem(via / "status.json");
  EXPECT_EQ(namesIn(temp / "folder"), std::vector<std::string>{"item"});
}

// The iterator's own descriptor is counted each time, so it cancels out between two counts.
std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Failures and walks abandoned half-way close everything they opened.
TEST(FileManager, LeavesNoDescriptorsOpen) {
  TempDirectory temp;
  writeFile(temp / "tree/a/b/file", std::string(1000, 'x'));
  writeFile(temp / "taken/v", "");
  const std::size_t before = openDescriptors();

  // Fails on the size limit after the file is opened; the descriptor must still be closed.
  EXPECT_THROW(readWholeFile(temp / "tree/a/b/file", 10), PlatformError);
  EXPECT_THROW(readWholeFile(temp / "tree"), PlatformError);
  {
    // Abandoned after two results, with folders still open in its levels; destruction must close
    // them all.
    DirectoryEnumerator enumerator(temp / "tree");
    enumerator.next();
    enumerator.next();
  }
  EXPECT_THROW(replaceItem(temp / "tree", temp / "missing", "backup"), PlatformError);
  // The backup name is already taken, so the exchange is undone after the backup rename fails.
  EXPECT_THROW(replaceItem(temp / "tree", temp / "taken", "taken"), PlatformError);
  // "taken" exists, so the move fails with EEXIST after both parents have been opened.
  EXPECT_THROW(moveItem(temp / "tree", temp / "taken"), PlatformError);
  EXPECT_THROW(removeItem(temp / "missing"), PlatformError);
  // Renaming the temporary file over a folder fails; the temporary file and the parent descriptor
  // must both be released.
  EXPECT_THROW(writeFileAtomically(temp / "tree", ""), PlatformError);

  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace TamblorUpdater::platform
