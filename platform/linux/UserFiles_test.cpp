#include "platform/UserFiles.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include "platform/PlatformError.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/ThrowawayUser.h"

namespace TamblorUpdater::platform {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::TempDirectory;
using testing::ThrowawayUser;
using testing::writeFile;

std::string contentsOf(ReadOnlyFile& file) {
  std::string bytes(64, '\0');
  bytes.resize(file.read(bytes));
  return bytes;
}

std::string failureOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const PlatformError& failure) {
    return failure.what();
  }
  return "no failure";
}

// The errno and the reason of the failure, as its catcher sees them.
std::pair<int, std::string> causeOf(const std::function<void()>& operation) {
  try {
    operation();
  } catch (const PlatformError& failure) {
    return {failure.errnum(), failure.reason()};
  }
  return {0, "no failure"};
}

// Served in this process when there is no privilege to give up, the same way.
TEST(UserFiles, ServesInThisProcessWithoutAUserToBecome) {
  TempDirectory temp;
  writeFile(temp / "plan.json", "{}");
  ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
  UserFiles self;

  EXPECT_EQ(self.readFile(temp / "plan.json", 16), "{}");
  EXPECT_EQ(failureOf([&] { self.readFile(temp / "plan.json", 1); }),
            "read " + (temp / "plan.json").string() + ": the file is larger than 1 bytes");
  // A FIFO would block, a folder is no file.
  EXPECT_EQ(failureOf([&] { self.readFile(temp / "fifo", 16); }),
            "read " + (temp / "fifo").string() + ": not a regular file");
  EXPECT_EQ(failureOf([&] { self.openForReading(temp.path()); }),
            "read " + temp.path().string() + ": not a regular file");

  ReadOnlyFile file = self.openForReading(temp / "plan.json");
  EXPECT_EQ(contentsOf(file), "{}");
  self.createDirectory(temp / "a/b");
  self.writeFile(temp / "a/b/status.json", "done");
  EXPECT_EQ(readFile(temp / "a/b/status.json"), "done");
  const int folder = self.openFolder(temp / "a/b");
  struct stat status {};
  EXPECT_EQ(::fstatat(folder, "status.json", &status, AT_SYMLINK_NOFOLLOW), 0);
  ::close(folder);
  self.removeItem(temp / "a");
  EXPECT_FALSE(fs::exists(temp / "a"));
}

// Given a user, root's requests run with that user's ids and groups only: what the user
// may not read or write stays out of reach, what is made is the user's, and descriptors
// come back open.
TEST(UserFiles, RunsWithTheUsersIdsOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give up root";
  const ThrowawayUser victim("victim");
  TempDirectory temp;
  fs::permissions(temp.path(), fs::perms(0755));
  writeFile(temp / "root-only/secret", "secret");
  fs::permissions(temp / "root-only", fs::perms(0700));
  fs::create_directory(temp / "home");
  ASSERT_EQ(::chown((temp / "home").c_str(), victim.uid(), victim.gid()), 0);
  writeFile(temp / "home/plan.json", "{}");
  UserFiles user(victim.user());

  const std::string denied = ": Permission denied";
  EXPECT_EQ(failureOf([&] { user.readFile(temp / "root-only/secret", 64); }),
            "read " + (temp / "root-only/secret").string() + denied);
  EXPECT_EQ(failureOf([&] { user.writeFile(temp / "root-only/secret", "x"); }),
            "write " + (temp / "root-only/secret").string() + denied);
  EXPECT_EQ(failureOf([&] { user.removeItem(temp / "root-only/secret"); }),
            "remove " + (temp / "root-only/secret").string() + denied);
  EXPECT_EQ(readFile(temp / "root-only/secret"), "secret");
  // The failure comes back from the user's process whole, not as text alone.
  EXPECT_EQ(causeOf([&] { user.readFile(temp / "root-only/secret", 64); }),
            std::make_pair(EACCES, std::string("Permission denied")));
  EXPECT_EQ(causeOf([&] { user.readFile(temp / "home/missing.json", 64); }),
            std::make_pair(ENOENT, std::string("No such file or directory")));
  EXPECT_EQ(causeOf([&] { user.readFile(temp / "home/plan.json", 1); }),
            std::make_pair(0, std::string("the file is larger than 1 bytes")));

  EXPECT_EQ(user.readFile(temp / "home/plan.json", 64), "{}");
  ReadOnlyFile plan = user.openForReading(temp / "home/plan.json");
  EXPECT_EQ(contentsOf(plan), "{}");
  user.createDirectory(temp / "home/state");
  user.writeFile(temp / "home/state/status.json", "done");
  struct stat status {};
  ASSERT_EQ(::stat((temp / "home/state/status.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, victim.uid());
  EXPECT_EQ(status.st_gid, victim.gid());
}

}  // namespace
}  // namespace TamblorUpdater::platform
