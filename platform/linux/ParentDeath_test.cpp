#include "platform/ParentDeath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/support/Wakeups.h"

namespace TamblorUpdater::platform {
namespace {

// The wait status of a child once it has ended, or none if it still runs at the deadline.
std::optional<int> endOf(pid_t child) {
  testing::Wakeups wakeups;
  wakeups.watchProcess(child);
  int status = 0;
  if (!wakeups.waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; })) {
    return std::nullopt;
  }
  return status;
}

// The parent of a process that watches it ends: the watcher is killed, and the process
// the watcher forked lives on, since a watch is not inherited (the launched application
// of an update is such a process, two forks away from the updater).
TEST(ParentDeath, TheWatcherEndsWithItsParentAndItsChildDoesNot) {
  // Orphans become this test's children, so that it can tell how they end.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    if (fork() == 0) {
      try {
        endWithParent();
      } catch (...) {
        _exit(2);
      }
      const pid_t child = fork();
      if (child == 0) {
        pause();
        _exit(0);
      }
      const pid_t pids[2] = {getpid(), child};
      if (write(report[1], pids, sizeof pids) != sizeof pids) _exit(3);
      pause();
      _exit(0);
    }
    pause();
    _exit(0);
  }
  close(report[1]);
  pid_t pids[2] = {0, 0};
  ASSERT_EQ(read(report[0], pids, sizeof pids), static_cast<ssize_t>(sizeof pids));
  close(report[0]);
  const auto [watcher, child] = pids;

  kill(parent, SIGKILL);
  ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
  const std::optional<int> watcherEnd = endOf(watcher);
  if (!watcherEnd) kill(watcher, SIGKILL);
  ASSERT_TRUE(watcherEnd) << "the watcher outlived its parent";
  EXPECT_TRUE(WIFSIGNALED(*watcherEnd) && WTERMSIG(*watcherEnd) == SIGKILL) << *watcherEnd;
  // The watcher is gone and reaped; its child is still there a moment later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the watcher's child ended with it";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace TamblorUpdater::platform
