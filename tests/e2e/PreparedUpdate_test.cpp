// Updates prepared while the application still runs: everything but the swap is done
// before the application quits, and only the swap, its check and the relaunch after.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/RunningUpdater.h"
#include "tests/support/UpdateScenario.h"
#include "tests/support/Wakeups.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

// The application: runs until told to quit, and is reaped at once then, so that it is
// gone (not a zombie) for the updater.
class Application : public ChildProcess {
 public:
  Application() : ChildProcess("/bin/sleep", {"600"}) {}
  void quit() {
    signal(SIGTERM);
    wait();
  }
};

fs::path readySignal(const fs::path& statusPath) { return statusPath.string() + ".prepared"; }

// The ready signal is there and a live updater holds it, as the client library asks.
bool preparedAndHeld(const fs::path& statusPath) {
  const int fd = ::open(readySignal(statusPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

// Whether the update comes to be prepared. The ready signal's lock has no event: looked at
// every 10 ms as well as when the status folder changes.
bool comesPrepared(const UpdateScenario& scenario) {
  Wakeups wakeups(std::chrono::milliseconds(10));
  wakeups.watchFolder(scenario.statusPath().parent_path());
  return wakeups.waitUntil([&] { return preparedAndHeld(scenario.statusPath()); });
}

class PreparedUpdateTest : public ::testing::Test {
 protected:
  PreparedUpdateTest() {
    scenario.installApplication({.version = "1.0", .build = "100"});
    scenario.makeImage({{"Tamblor.app", {.version = "2.0", .build = "200"}}});
  }

  InstallPlan waitingPlan() const {
    InstallPlan plan = scenario.plan();
    plan.parentExitTimeout = 600;
    return plan;
  }

  std::string standardError() const { return readFile(scenario.root() / "updater.err"); }
  nlohmann::json status() const { return nlohmann::json::parse(scenario.status()); }

  // Nothing of the update is left but the image and the plan, for another try.
  void expectNothingLeft() const {
    EXPECT_EQ(scenario.installedVersion(), "1.0");
    EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(scenario.imageMounted());
    EXPECT_FALSE(fs::exists(readySignal(scenario.statusPath())));
    EXPECT_TRUE(fs::exists(scenario.image()));
    EXPECT_TRUE(fs::exists(scenario.planPath()));
  }

  UpdateScenario scenario;
};

TEST_F(PreparedUpdateTest, PreparedWhileTheApplicationRunsAndSwappedInAtItsQuit) {
  scenario.writePlan(waitingPlan());
  Application application;
  RunningUpdater updater(scenario, scenario.planPath(), application.pid(),
                         scenario.root() / "updater.err");

  ASSERT_TRUE(comesPrepared(scenario));
  EXPECT_TRUE(updater.running());
  EXPECT_EQ(scenario.installedVersion(), "1.0");
  const std::vector<std::string> staged = scenario.leftovers();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_TRUE(staged[0].starts_with(".Tamblor-update-"));
  EXPECT_FALSE(fs::exists(scenario.statusPath()));

  application.quit();
  const int exit = updater.wait();

  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << standardError();
  EXPECT_EQ(standardError(), "");
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_EQ(status()["succeeded"], true);
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"2.0"});
  EXPECT_FALSE(fs::exists(readySignal(scenario.statusPath())));
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(scenario.imageMounted());
  EXPECT_FALSE(fs::exists(scenario.image()));
}

// What preparing found wrong waits for the quit, and is then reported as if found then.
TEST_F(PreparedUpdateTest, AFailureFoundWhilePreparingIsReportedAfterTheQuit) {
  scenario.makeImage({{"Tamblor.app", {.version = "3.0", .build = "200"}}});
  scenario.writePlan(waitingPlan());
  const fs::path tools = scenario.prefix() / "libexec/tamblor";
  const fs::path detached = scenario.root() / "detached";
  fs::copy_file(tools / "hdiutil", tools / "hdiutil.real");
  scenario.replaceTool("hdiutil", "'" + (tools / "hdiutil.real").string() +
                                      "' \"$@\" || exit\nif [ \"$1\" = detach ]; then touch '" +
                                      detached.string() + "'; fi\n");
  Application application;
  RunningUpdater updater(scenario, scenario.planPath(), application.pid(),
                         scenario.root() / "updater.err");

  Wakeups wakeups;
  wakeups.watchFolder(detached.parent_path());
  ASSERT_TRUE(wakeups.waitUntil([&] { return fs::exists(detached); }));
  EXPECT_TRUE(updater.running());
  EXPECT_FALSE(fs::exists(scenario.statusPath()));
  EXPECT_EQ(scenario.launches(0), std::vector<std::string>{});
  expectNothingLeft();

  application.quit();
  const int exit = updater.wait();

  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 1);
  const std::string message =
      "The update application is invalid: Version does not match the feed "
      "(expected 2.0, found 3.0).";
  EXPECT_EQ(standardError(), "TamblorUpdater: " + message + "\n");
  EXPECT_EQ(status()["message"], "Tamblor update failed: " + message);
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"1.0"});
  expectNothingLeft();
}

TEST_F(PreparedUpdateTest, AnApplicationThatDoesNotQuitInTimeKeepsItsVersionAndNothingIsLeft) {
  InstallPlan plan = scenario.plan();
  plan.parentExitTimeout = 3;
  scenario.writePlan(plan);
  Application application;

  const ProcessResult result = scenario.runUpdater(application.pid());

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardError, "TamblorUpdater: Tamblor did not terminate in time.\n");
  EXPECT_EQ(status()["succeeded"], false);
  // It never went away: no second instance beside it.
  EXPECT_EQ(scenario.launches(0), std::vector<std::string>{});
  expectNothingLeft();
}

// Rewrites a file of a bundle with other bytes of the same size and puts its times back,
// as its owner may.
void tamperKeepingTimes(const fs::path& file) {
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string bytes = readFile(file);
  ASSERT_FALSE(bytes.empty());
  bytes[0] ^= 0x20;
  writeFile(file, bytes);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// What the application's user changes between the preparation and the quit is found
// after the quit, exactly as a run that starts then finds it: in the installed
// application, by its gate again; in the staged copy, by the gate after the swap, which
// brings the previous application back.
TEST_F(PreparedUpdateTest, WhatChangesAfterThePreparationIsFoundAfterTheQuit) {
  const std::string readme = "Contents/Resources/readme.txt";
  // The installed application changed the same way, found by a run started after it.
  UpdateScenario unprepared;
  unprepared.installApplication({.version = "1.0", .build = "100"});
  unprepared.makeImage({{"Tamblor.app", {.version = "2.0", .build = "200"}}});
  unprepared.writePlan(unprepared.plan());
  tamperKeepingTimes(unprepared.target() / readme);
  const ProcessResult expected = unprepared.runUpdater();
  ASSERT_EQ(expected.status, 1);

  const struct {
    const char* name;
    bool staged;
  } cases[] = {{"the installed application", false}, {"the staged copy", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario each;
    each.installApplication({.version = "1.0", .build = "100"});
    each.makeImage({{"Tamblor.app", {.version = "2.0", .build = "200"}}});
    InstallPlan plan = each.plan();
    plan.parentExitTimeout = 600;
    each.writePlan(plan);
    Application application;
    const fs::path errors = each.root() / "updater.err";
    RunningUpdater updater(each, each.planPath(), application.pid(), errors);
    ASSERT_TRUE(comesPrepared(each));
    const std::vector<std::string> staged = each.leftovers();
    ASSERT_EQ(staged.size(), 1u);
    tamperKeepingTimes((c.staged ? each.applications() / staged[0] : each.target()) / readme);

    application.quit();
    const int exit = updater.wait();

    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 1);
    const std::string report = readFile(errors);
    if (c.staged) {
      EXPECT_EQ(report,
                "TamblorUpdater: The update application is invalid: Code signature validation "
                "failed: a sealed item was modified: " +
                    readme + " (contents)\n");
      EXPECT_EQ(each.installedVersion(), "1.0");
    } else {
      EXPECT_EQ(report, expected.standardError);
    }
    EXPECT_EQ(nlohmann::json::parse(each.status())["succeeded"], false);
    EXPECT_EQ(each.launches(1), std::vector<std::string>{"1.0"});
    EXPECT_EQ(each.leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(each.imageMounted());
  }
}

// The user quit on purpose: the update is made, or fails, and nothing is started.
TEST_F(PreparedUpdateTest, WithoutRelaunchNothingIsStartedWhateverTheOutcome) {
  const struct {
    const char* name;
    const char* imageVersion;
    int exitStatus;
    const char* installed;
  } cases[] = {{"installed", "2.0", 0, "2.0"}, {"refused", "3.0", 1, "1.0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario each;
    each.installApplication({.version = "1.0", .build = "100"});
    each.makeImage({{"Tamblor.app", {.version = c.imageVersion, .build = "200"}}});
    InstallPlan plan = each.plan();
    plan.relaunch = false;
    each.writePlan(plan);

    const ProcessResult result = each.runUpdater();

    EXPECT_EQ(result.status, c.exitStatus) << result.standardError;
    EXPECT_EQ(each.installedVersion(), c.installed);
    EXPECT_EQ(nlohmann::json::parse(each.status())["succeeded"], c.exitStatus == 0);
    EXPECT_EQ(each.launches(0), std::vector<std::string>{});
    EXPECT_EQ(each.leftovers(), std::vector<std::string>{});
    // After success the image and the plan go, as after a relaunch.
    EXPECT_EQ(fs::exists(each.image()), c.exitStatus != 0);
    EXPECT_EQ(fs::exists(each.planPath()), c.exitStatus != 0);
  }
}

// An update waiting for the application does not keep a newer one out: it gives way,
// reporting nothing in the status, and the newer one is made at once.
TEST_F(PreparedUpdateTest, AWaitingUpdateGivesWayToANewerOne) {
  // The newer release, downloaded beside the first.
  scenario.makeImage({{"Tamblor.app", {.version = "2.1", .build = "210"}}});
  InstallPlan newer = scenario.plan();
  const fs::path newerImage = scenario.image().parent_path() / "Tamblor-2.1.dmg";
  fs::rename(scenario.image(), newerImage);
  newer.dmgPath = newerImage.string();
  newer.expectedVersion = "2.1";
  newer.expectedBuild = "210";
  newer.statusPath = (scenario.root() / "status/newer.json").string();
  const fs::path newerPlan = scenario.root() / "newer-plan.json";
  scenario.writePlan(newer, newerPlan);
  scenario.makeImage({{"Tamblor.app", {.version = "2.0", .build = "200"}}});
  scenario.writePlan(waitingPlan());

  Application application;
  RunningUpdater waiting(scenario, scenario.planPath(), application.pid(),
                         scenario.root() / "updater.err");
  ASSERT_TRUE(comesPrepared(scenario));
  RunningUpdater newerUpdater(scenario, newerPlan, exitedProcessIdentifier(),
                              scenario.root() / "newer.err");

  const int newerExit = newerUpdater.wait();
  const int waitingExit = waiting.wait();

  EXPECT_TRUE(WIFEXITED(waitingExit) && WEXITSTATUS(waitingExit) == 1);
  EXPECT_EQ(standardError(),
            "TamblorUpdater: A newer update of Tamblor was started; this one gave way to it.\n");
  EXPECT_FALSE(fs::exists(scenario.statusPath()));
  EXPECT_FALSE(fs::exists(readySignal(scenario.statusPath())));
  EXPECT_TRUE(WIFEXITED(newerExit) && WEXITSTATUS(newerExit) == 0)
      << readFile(scenario.root() / "newer.err");
  EXPECT_EQ(scenario.installedVersion(), "2.1");
  EXPECT_EQ(nlohmann::json::parse(readFile(newer.statusPath))["succeeded"], true);
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"2.1"});
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(scenario.imageMounted());
  // The older image and plan stay, as after any run that did not install them.
  EXPECT_TRUE(fs::exists(scenario.image()));
}

}  // namespace
}  // namespace TamblorUpdater::testing
