#include "TamblorUpdater/ParentWait.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "TamblorUpdater/InstallerError.h"
#include "platform/System.h"
#include "tests/support/VirtualClock.h"

namespace TamblorUpdater {
namespace {

using namespace std::chrono_literals;

using testing::VirtualClock;

// A child that runs until it is killed.
pid_t runningChild() {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  return child;
}

// Killed and reaped: a zombie still exists.
void endChild(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

pid_t reapedChild() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

void expectStillRunning(const std::function<void()>& wait) {
  try {
    wait();
    ADD_FAILURE() << "returned";
  } catch (const InstallerError& error) {
    EXPECT_EQ(error.errorCase(), InstallerError::Case::parentStillRunning);
    EXPECT_STREQ(error.what(), "Tamblor did not terminate in time.");
  }
}

TEST(WaitForProcessToExit, AProcessThatDoesNotExistCostsNoSleep) {
  VirtualClock clock;
  waitForProcessToExit(reapedChild(), clock);
  EXPECT_EQ(clock.sleeps.size(), 0u);
}

// The process is tested once per poll interval, and its exit is noticed at the first test
// after it.
TEST(WaitForProcessToExit, NoticesTheExitAtTheFirstTestAfterIt) {
  const pid_t child = runningChild();
  ASSERT_GT(child, 0);
  VirtualClock clock;
  clock.duringSleep = [&](std::size_t sleep) {
    if (sleep == 3) endChild(child);
  };
  waitForProcessToExit(child, clock);
  EXPECT_EQ(clock.sleeps, std::vector<WaitClock::duration>(3, 200ms));
  if (clock.sleeps.size() < 3) endChild(child);
}

TEST(WaitForProcessToExit, GivesUpAtTheFirstTestAtOrAfterSixtySecondsNeverBefore) {
  VirtualClock clock;
  expectStillRunning([&] { waitForProcessToExit(::getpid(), clock); });
  // Tests at 0, 0.2, ... 60.0 seconds: the one at the deadline gives up, without another
  // sleep.
  EXPECT_EQ(clock.elapsed(), 60s);
  EXPECT_EQ(clock.sleeps, std::vector<WaitClock::duration>(300, 200ms));
}

// A sleep that overshoots the deadline (a suspended machine): the process is tested once
// more, and one gone by then counts as gone.
TEST(WaitForProcessToExit, TheDeadlineIsLookedAtOnlyAfterATestFoundTheProcess) {
  for (const bool exitsDuringTheSleep : {true, false}) {
    SCOPED_TRACE(exitsDuringTheSleep ? "exits meanwhile" : "still running");
    const pid_t child = runningChild();
    ASSERT_GT(child, 0);
    VirtualClock clock;
    clock.lateness = 90s;
    clock.duringSleep = [&](std::size_t) {
      if (exitsDuringTheSleep) endChild(child);
    };
    if (exitsDuringTheSleep) {
      waitForProcessToExit(child, clock);
    } else {
      expectStillRunning([&] { waitForProcessToExit(child, clock); });
      endChild(child);
    }
    EXPECT_EQ(clock.sleeps, std::vector<WaitClock::duration>{200ms});
  }
}

// A process that this one may not signal still exists. As root, the probe runs in a child
// that gave up root; otherwise the probe is of init, which is root's.
TEST(WaitForProcessToExit, AProcessOfAnotherUserCountsAsRunning) {
  if (::geteuid() != 0) {
    if (::kill(1, 0) == 0 || errno != EPERM) GTEST_SKIP() << "init is this user's own here";
    VirtualClock clock;
    expectStillRunning([&] { waitForProcessToExit(1, clock); });
    return;
  }
  constexpr uid_t kNobody = 65534;
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(10);
    }
    if (::kill(parent, 0) == 0 || errno != EPERM) ::_exit(11);
    if (!platform::processExists(parent)) ::_exit(12);
    VirtualClock clock;
    try {
      waitForProcessToExit(parent, clock);
      ::_exit(13);
    } catch (const InstallerError& error) {
      ::_exit(error.errorCase() == InstallerError::Case::parentStillRunning ? 0 : 14);
    }
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace TamblorUpdater
