// The relaunched application's confirmation: one whole file of this user's beside the
// status, put in place by a rename, whatever had the name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "tamblor/client.hpp"
#include "tests/support/TempDirectory.h"

namespace {

namespace fs = std::filesystem;
using TamblorUpdater::testing::readFile;
using TamblorUpdater::testing::TempDirectory;
using TamblorUpdater::testing::writeFile;

// Exercises the confirmation written by tamblor::confirmUpdate and its C form
// tamblor_confirm_update, at the name formed by appending ".confirmed" to the given status path.
// The first test leaves each kind of entry at that name and then checks the result with lstat, so
// no link is followed: a regular 0644 file of the effective user with one link, holding the
// process id and a newline, and nothing else in the folder. The other tests check refusals: a
// missing or occupied folder, a folder the user cannot write, and paths that are relative, null or
// name a folder. namesIn sorts a folder's names so they compare to a fixed vector.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// lstat describes the name itself, so a symbolic link left at the confirmation shows as a link
// rather than as its target. A failed call records a test failure naming the path and still
// returns the zeroed status, so the checks after it fail instead of reading garbage.
struct stat linkStatusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

TEST(ClientConfirmTest, PutsAWholeFileOfThisUsersBesideTheStatusWhateverHadTheName) {
  // Each case's before step runs once the state folder exists and before the call, leaving that
  // kind of entry at the confirmation's name; elsewhere is the file the two link cases point at.
  const struct {
    const char* name;
    std::function<void(const fs::path& confirmation, const fs::path& elsewhere)> before;
  } cases[] = {
      {"nothing there, and no status either", [](auto&, auto&) {}},
      {"an earlier confirmation", [](auto& at, auto&) { writeFile(at, "1\n"); }},
      // Written in place, the other name would change too.
      {"a hard link to another file",
       [](auto& at, auto& elsewhere) { ASSERT_EQ(::link(elsewhere.c_str(), at.c_str()), 0); }},
      {"a symbolic link to another file",
       [](auto& at, auto& elsewhere) { fs::create_symlink(elsewhere, at); }},
      {"a FIFO", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so nothing one case leaves can affect the next.
    const TempDirectory directory;
    const fs::path status = directory / "state/status.json";
    const fs::path confirmation = directory / "state/status.json.confirmed";
    const fs::path elsewhere = directory / "elsewhere";
    // elsewhere's content after the call shows whether the confirmation was written through a link
    // to it.
    writeFile(elsewhere, "keep");
    fs::create_directories(status.parent_path());
    // The status file itself is never created, so every case also shows the call needs no status
    // to exist.
    c.before(confirmation, elsewhere);
    // The umask may not narrow what the updater is to read.
    const mode_t umask = ::umask(077);
    tamblor::confirmUpdate(status);
    ::umask(umask);

    const struct stat made = linkStatusOf(confirmation);
    EXPECT_TRUE(S_ISREG(made.st_mode));
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(made.st_mode & 07777, 0644u);
    EXPECT_EQ(made.st_uid, ::geteuid());
    // A single link means a new file took the name: a hard link left there would otherwise show
    // two.
    EXPECT_EQ(made.st_nlink, 1u);
    // confirmUpdate runs in this process, so the id written is the test's own.
    EXPECT_EQ(readFile(confirmation), std::to_string(::getpid()) + "\n");
    EXPECT_EQ(readFile(elsewhere), "keep");
    // No temporary left, and no status made.
    EXPECT_EQ(namesIn(status.parent_path()), std::vector<std::string>{"status.json.confirmed"});
  }
}

TEST(ClientConfirmTest, AFolderThatCannotTakeTheFileIsASystemErrorAndLeavesNothing) {
  const TempDirectory directory;
  const fs::path missing = directory / "never-made/status.json";
  try {
    tamblor::confirmUpdate(missing);
    // Reached only when the call returned normally, which this test counts as a failure.
    ADD_FAILURE() << "confirmed into a missing folder";
  } catch (const tamblor::Error& error) {
    EXPECT_EQ(error.code(), TAMBLOR_ERROR_SYSTEM);
    EXPECT_EQ(error.systemErrno(), ENOENT);
    // The message names the confirmation's path, not the status path, and ends with the errno's
    // text.
    EXPECT_EQ(std::string(error.what()), "Cannot confirm the update " + missing.string() +
                                             ".confirmed: No such file or directory");
  }
  // The call creates no missing folders on the way.
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  // A folder in the place of the confirmation: the rename fails, the temporary goes.
  const fs::path status = directory / "status.json";
  // The inside entry makes the folder non-empty and lets the test see that it survives the failed
  // rename.
  fs::create_directories(directory / "status.json.confirmed/inside");
  tamblor_error error{};
  EXPECT_EQ(tamblor_confirm_update(status.c_str(), &error), TAMBLOR_ERROR_SYSTEM);
  // EISDIR is what renaming a regular file onto a directory gives.
  EXPECT_EQ(error.system_errno, EISDIR) << error.message;
  // The folder alone remains: the temporary written before the rename is gone.
  EXPECT_EQ(namesIn(directory.path()), std::vector<std::string>{"status.json.confirmed"});
  EXPECT_TRUE(fs::exists(directory / "status.json.confirmed/inside"));
}

TEST(ClientConfirmTest, AFolderTheUserMayNotWriteIsRefused) {
  const TempDirectory directory;
  // 0755 lets a child running as another user enter the temporary directory and reach the
  // read-only folder inside it.
  fs::permissions(directory.path(), fs::perms(0755));
  const fs::path folder = directory / "read-only";
  fs::create_directories(folder);
  // 0555 lets the folder be listed and entered but not written.
  fs::permissions(folder, fs::perms(0555));
  const fs::path status = folder / "status.json";
  // Root may write anywhere: the call is made by a child as nobody.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group is dropped first, because once setuid leaves root the process may no longer change
    // its group; exit code 100 marks a failed drop. A runner that is not root is refused by the
    // permissions alone.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    tamblor_error error{};
    // Test assertions in the child would not reach the parent's report, so the outcome travels as
    // the exit status: 0 for a refusal with EACCES, 1 otherwise.
    const int result = tamblor_confirm_update(status.c_str(), &error);
    ::_exit(result == TAMBLOR_ERROR_SYSTEM && error.system_errno == EACCES ? 0 : 1);
  }
  int waited = 0;
  ASSERT_EQ(::waitpid(child, &waited, 0), child);
  // A child killed by a signal fails here rather than being read as an exit code.
  ASSERT_TRUE(WIFEXITED(waited));
  EXPECT_EQ(WEXITSTATUS(waited), 0) << "not refused with EACCES";
  // Not even a temporary file was left in the folder.
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(ClientConfirmTest, APathThatIsNotAbsoluteOrNoneIsAnInvalidArgument) {
  tamblor_error error{};
  EXPECT_EQ(tamblor_confirm_update("status.json", &error), TAMBLOR_ERROR_INVALID_ARGUMENT);
  EXPECT_NE(std::string(error.message).find("not absolute"), std::string::npos) << error.message;
  // A relative path is refused before anything is written in the current directory.
  EXPECT_FALSE(fs::exists("status.json.confirmed"));
  // A path that names a folder, not a status file in it.
  const TempDirectory directory;
  // Each of these ends in a separator, a dot or a dot-dot, so its last component names no file to
  // append ".confirmed" to; the message quotes each path as given.
  for (const std::string& folder :
       {directory.path().string() + "/", directory.path().string() + "/.",
        directory.path().string() + "/state/.."}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(tamblor_confirm_update(folder.c_str(), &error), TAMBLOR_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(std::string(error.message),
              "Cannot confirm the update " + folder + ": the path names no file");
  }
  // Not even the "state" folder of the third path was created.
  EXPECT_TRUE(fs::is_empty(directory.path()));
  EXPECT_EQ(tamblor_confirm_update(nullptr, &error), TAMBLOR_ERROR_INVALID_ARGUMENT);
  // A null error report is allowed: the code is still returned.
  EXPECT_EQ(tamblor_confirm_update(nullptr, nullptr), TAMBLOR_ERROR_INVALID_ARGUMENT);
}

}  // namespace
