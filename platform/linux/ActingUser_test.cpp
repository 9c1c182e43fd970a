#include "platform/ActingUser.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/Users.h"
#include "platform/linux/WorkerPool.h"
#include "tests/support/TempDirectory.h"

namespace TamblorUpdater::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;
using testing::writeFile;

constexpr ProcessUser kNobody{.user = 65534, .group = 65534};

bool canOpen(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Root's files stay out of reach while acting as another user, on this thread and the
// worker pools it starts meanwhile (as the removal does), and come back afterwards.
TEST(ActingUser, FileOperationsAreTheUsersOnThisThread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDirectory temp;
  fs::permissions(temp.path(), fs::perms(0777));
  writeFile(temp / "root-only", "secret");
  fs::permissions(temp / "root-only", fs::perms(0600));

  const auto readsOn = [&](WorkerPool& pool) {
    std::atomic<bool> reads = false;
    pool.submit([&] { reads = canOpen(temp / "root-only", O_RDONLY); });
    pool.wait();
    return reads.load();
  };
  // A pool whose threads were running before keeps root's ids.
  WorkerPool earlier(1);
  {
    const ActingUser nobody(kNobody);
    EXPECT_EQ(actingUser(), kNobody.user);
    EXPECT_FALSE(canOpen(temp / "root-only", O_RDONLY));
    ASSERT_TRUE(canOpen(temp / "made", O_WRONLY | O_CREAT));
    struct stat made {};
    ASSERT_EQ(::stat((temp / "made").c_str(), &made), 0);
    EXPECT_EQ(made.st_uid, kNobody.user);
    EXPECT_EQ(made.st_gid, kNobody.group);
    // Root's groups are gone too.
    std::vector<gid_t> groups(static_cast<std::size_t>(::getgroups(0, nullptr)));
    ::getgroups(static_cast<int>(groups.size()), groups.data());
    EXPECT_EQ(groups, groupsOf(kNobody));

    EXPECT_TRUE(readsOn(earlier));
    WorkerPool later(1);
    EXPECT_FALSE(readsOn(later));
  }
  EXPECT_EQ(actingUser(), 0u);
  EXPECT_TRUE(canOpen(temp / "root-only", O_RDONLY));
}

TEST(ActingUser, WithoutAUserNothingChanges) {
  const uid_t before = actingUser();
  const ActingUser nobodyInParticular(std::nullopt);
  EXPECT_EQ(actingUser(), before);
}

TEST(ActingUser, RefusesWhatThisProcessMayNotDo) {
  if (geteuid() == 0) GTEST_SKIP() << "root may act as anybody";
  EXPECT_THROW(ActingUser{kNobody}, PlatformError);
}

}  // namespace
}  // namespace TamblorUpdater::platform
