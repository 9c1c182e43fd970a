// The opt-in start-up confirmation through the real updater: the new application's
// executable is a script that confirms, crashes or hangs; the updater killed while it
// waits; confirmations made by other users than the application's.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TamblorUpdater/Verification.h"
#include "tests/support/RunningUpdater.h"
#include "tests/support/ThrowawayUser.h"
#include "tests/support/UpdateScenario.h"
#include "tests/support/Wakeups.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

BundleSpec newApplication(const UpdateScenario& scenario, const std::string& then,
                          const std::string& version = "2.0", const std::string& build = "200") {
  return {.version = version,
          .build = build,
          .executable = "#!/bin/sh\n" + scenario.reportLaunch(version) + then + "\n"};
}

// The versions whose launches are still running (not ended, nor left unreaped).
std::vector<std::string> runningVersions(const UpdateScenario& scenario) {
  std::vector<std::string> running;
  std::ifstream log(scenario.root() / "launches.log");
  for (std::string process, version; log >> process >> version;) {
    std::ifstream stat("/proc/" + process + "/stat");
    std::string pid, name, state;
    if (stat >> pid >> name >> state && state != "Z") running.push_back(version);
  }
  return running;
}

struct Case {
  const char* name;
  const char* then;
  double timeout;
  const char* message;
  const char* outcome;
};

class Confirmation : public ::testing::TestWithParam<Case> {};

TEST(ConfirmationTest, ConfirmedStartCompletesTheUpdate) {
  UpdateScenario scenario;
  scenario.installApplication({});
  scenario.makeImage(
      {{"Tamblor.app",
        newApplication(scenario, ": > '" + scenario.statusPath().string() + ".confirmed'")}});
  InstallPlan plan = scenario.plan();
  plan.confirmationTimeout = 30;
  scenario.writePlan(plan);
  const ProcessResult result = scenario.runUpdater();
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_TRUE(scenario.leftovers().empty());
  EXPECT_NE(scenario.status().find("\"succeeded\":true"), std::string::npos);
}

// An application that runs with umask 000 (and passes it on to the updater) still gets a
// status folder and a status that only its user may change, and so can confirm its start.
TEST(ConfirmationTest, TheStatusIsPrivateWhateverTheUmask) {
  UpdateScenario scenario;
  // Two folders for the updater to make.
  const fs::path status = scenario.root() / "state/tamblor/status.json";
  scenario.installApplication({});
  scenario.makeImage(
      {{"Tamblor.app", newApplication(scenario, ": > '" + status.string() + ".confirmed'")}});
  InstallPlan plan = scenario.plan();
  plan.statusPath = status.string();
  plan.confirmationTimeout = 30;
  scenario.writePlan(plan);

  const ProcessResult result =
      scenario.runUpdaterUnder({"/bin/sh", "-c", "umask 000 && exec \"$@\"", "sh"});

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  for (const auto& [path, mode] :
       {std::pair{status.parent_path().parent_path(), 0700}, std::pair{status.parent_path(), 0700},
        std::pair{status, 0600}}) {
    struct stat found {};
    ASSERT_EQ(::lstat(path.c_str(), &found), 0) << path;
    EXPECT_EQ(found.st_mode & 07777, static_cast<mode_t>(mode)) << path;
  }
  EXPECT_NE(readFile(status).find("\"succeeded\":true"), std::string::npos);
}

TEST_P(Confirmation, NoConfirmationRestoresThePreviousVersion) {
  UpdateScenario scenario;
  scenario.installApplication({});
  scenario.makeImage({{"Tamblor.app", newApplication(scenario, GetParam().then)}});
  InstallPlan plan = scenario.plan();
  plan.confirmationTimeout = GetParam().timeout;
  scenario.writePlan(plan);
  const ProcessResult result = scenario.runUpdater();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(scenario.installedVersion(), "1.0");
  EXPECT_EQ(scenario.launches(2), (std::vector<std::string>{"2.0", "1.0"}));
  EXPECT_TRUE(scenario.leftovers().empty());
  EXPECT_NE(scenario.status().find(GetParam().message), std::string::npos) << scenario.status();
  EXPECT_NE(scenario.status().find(std::string("\"outcome\":\"") + GetParam().outcome + "\""),
            std::string::npos)
      << scenario.status();
  // The unconfirmed version was ended before the previous one came back.
  EXPECT_EQ(runningVersions(scenario), std::vector<std::string>{}) << "still running";
}

// An application that quits without confirming is noticed as it quits, not at the end of
// its time: the launch tool reports the process it started.
INSTANTIATE_TEST_SUITE_P(
    , Confirmation,
    ::testing::Values(Case{"Crashes", "exit 1", 600,
                           "Tamblor 2.0 quit before confirming its start; the previous version "
                           "was restored.",
                           "quitBeforeConfirming"},
                      Case{"Hangs", "sleep 10", 2,
                           "did not confirm its start within 2 seconds; the previous version was "
                           "restored.",
                           "startNotConfirmed"}),
    [](const auto& param) { return std::string(param.param.name); });

// An application that confirms once the test has made <root>/confirm, and runs on for a
// while: an application that quits is noticed at once.
BundleSpec confirmingOnRequest(const UpdateScenario& scenario, const std::string& version,
                               const std::string& build) {
  return newApplication(scenario,
                        "[ -e '" + (scenario.root() / "confirm").string() + "' ] && : > '" +
                            scenario.statusPath().string() + ".confirmed'\nsleep 30",
                        version, build);
}

std::vector<std::string> backupsIn(const UpdateScenario& scenario) {
  std::vector<std::string> backups;
  for (const std::string& name : scenario.leftovers()) {
    if (name.starts_with(".Tamblor-backup-")) backups.push_back(name);
  }
  return backups;
}

// Killed while it waits, the updater leaves the new application installed and running
// and the previous one at its backup name; the status written before the relaunch says
// the update succeeded, which is what the user sees at the new version's start: true of
// what is installed, though nothing vouched for the start. The next run of any plan for
// that folder finds a whole application and, once it has succeeded, removes the backup;
// one that fails leaves it.
TEST(ConfirmationTest, AnUpdaterKilledWhileWaitingLeavesTheNewVersionAndTheBackup) {
  const struct {
    const char* name;
    // The version the next run installs; the same plan again for "2.0".
    std::string nextVersion;
    std::string nextBuild;
    bool nextConfirms;
  } cases[] = {
      {"the same plan again", "2.0", "200", true},
      {"the next update", "3.0", "300", true},
      // The killed run's application confirmed too late; that counts for no later run.
      {"the same plan again, not confirmed", "2.0", "200", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication({});
    s.makeImage({{"Tamblor.app", confirmingOnRequest(s, "2.0", "200")}});
    InstallPlan plan = s.plan();
    plan.confirmationTimeout = 600;
    s.writePlan(plan);
    {
      RunningUpdater updater(s);
      ASSERT_EQ(s.launches(1), std::vector<std::string>{"2.0"});
      const int killed = updater.kill();
      EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
    }
    EXPECT_NO_THROW(
        validateApplication(s.target(), "com.tamblor.app", kTestTeamIdentifier, "2.0", "200"));
    const std::vector<std::string> backups = backupsIn(s);
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(s.leftovers(), backups);
    EXPECT_NO_THROW(validateApplication(s.applications() / backups.front(), "com.tamblor.app",
                                        kTestTeamIdentifier, "1.0", "100"));
    EXPECT_NE(s.status().find("\"succeeded\":true"), std::string::npos) << s.status();
    // The image and the plan stay for another run.
    EXPECT_TRUE(fs::exists(s.image()));
    EXPECT_TRUE(fs::exists(s.planPath()));

    if (c.nextVersion != "2.0") {
      s.makeImage({{"Tamblor.app", confirmingOnRequest(s, c.nextVersion, c.nextBuild)}});
      plan = s.plan();
      plan.expectedVersion = c.nextVersion;
      plan.expectedBuild = c.nextBuild;
      plan.confirmationTimeout = 600;
      s.writePlan(plan);
    }
    if (!c.nextConfirms) {
      writeFile(s.statusPath().string() + ".confirmed", "");
      plan.confirmationTimeout = 2;
      s.writePlan(plan);
      const ProcessResult next = s.runUpdater();
      EXPECT_EQ(next.status, 1);
      // The run's own backup, a copy of 2.0, is what comes back; 1.0 stays where it was,
      // for the next update that succeeds to remove.
      EXPECT_EQ(s.launches(3), (std::vector<std::string>{"2.0", "2.0", "2.0"}));
      EXPECT_NO_THROW(
          validateApplication(s.target(), "com.tamblor.app", kTestTeamIdentifier, "2.0", "200"));
      EXPECT_EQ(s.leftovers(), backups);
      EXPECT_NE(s.status().find("did not confirm its start within 2 seconds"), std::string::npos)
          << s.status();
      continue;
    }
    writeFile(s.root() / "confirm", "");
    const ProcessResult next = s.runUpdater();
    EXPECT_EQ(next.status, 0) << next.standardError;
    EXPECT_EQ(s.launches(2), (std::vector<std::string>{"2.0", c.nextVersion}));
    EXPECT_NO_THROW(validateApplication(s.target(), "com.tamblor.app", kTestTeamIdentifier,
                                        c.nextVersion, c.nextBuild));
    EXPECT_TRUE(s.leftovers().empty());
    EXPECT_NE(s.status().find("\"succeeded\":true"), std::string::npos) << s.status();
    EXPECT_FALSE(fs::exists(s.image()));
  }
}

void setOwner(const fs::path& path, uid_t user, gid_t group) {
  ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path;
}

// The lines of the log, once it has as many as expected or after a while.
std::vector<std::string> linesOf(const fs::path& log, size_t expected) {
  std::vector<std::string> lines;
  Wakeups wakeups;
  wakeups.watchFolder(log.parent_path());
  wakeups.waitUntil(
      [&] {
        lines.clear();
        std::error_code missing;
        if (fs::exists(log, missing)) {
          const std::string text = readFile(log);
          for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\n', at);
            lines.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
          }
        }
        return lines.size() >= expected;
      },
      std::chrono::seconds(10));
  return lines;
}

// Run as root for the victim's plan, the updater launches the application as the victim
// and accepts its confirmation only in a folder where nobody else may create names: in
// any other (sticky or not), the attacker could take the name first, so such a plan is
// refused before anything is installed rather than rolled back after.
TEST(ConfirmationTest, OnlyAFolderNobodyElseMayWriteCarriesAConfirmation) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the updater as root for another user";
  const ThrowawayUser victim("victim");
  const ThrowawayUser attacker("attacker");
  struct Where {
    mode_t mode;
    uid_t owner;
    gid_t group;
  };
  const struct {
    const char* name;
    Where folder;
    bool accepted;
  } cases[] = {
      {"the victim's own folder", {0755, victim.uid(), victim.gid()}, true},
      {"writable by the victim's private group", {0775, victim.uid(), victim.gid()}, true},
      {"sticky, anyone may write, the name taken first", {01777, 0, 0}, false},
      {"anyone may write", {0777, 0, 0}, false},
      {"writable by the attacker's group", {0775, victim.uid(), attacker.gid()}, false},
      {"the attacker's", {0755, attacker.uid(), attacker.gid()}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    fs::permissions(s.root(), fs::perms(0755));
    const fs::path home = s.root() / "home";
    fs::create_directories(home);
    setOwner(home, victim.uid(), victim.gid());
    const fs::path launchLog = home / "launches.log";
    const fs::path folder = s.root() / "state";
    fs::create_directories(folder);
    setOwner(folder, c.folder.owner, c.folder.group);
    ::chmod(folder.c_str(), c.folder.mode);
    const fs::path status = folder / "status.json";
    const fs::path confirmation = folder / "status.json.confirmed";
    if ((c.folder.mode & S_ISVTX) != 0) {
      writeFile(confirmation, "");
      setOwner(confirmation, attacker.uid(), attacker.gid());
    }

    s.installApplication({.executable = "#!/bin/sh\necho 1.0 >> '" + launchLog.string() + "'\n"});
    s.makeImage({{"Tamblor.app",
                  {.version = "2.0",
                   .build = "200",
                   .executable = "#!/bin/sh\necho 2.0 >> '" + launchLog.string() + "'\n" +
                                 "touch '" + confirmation.string() + "'\n"}}});
    InstallPlan plan = s.plan();
    plan.statusPath = status.string();
    plan.confirmationTimeout = 5;
    s.writePlan(plan);
    setOwner(s.planPath(), victim.uid(), victim.gid());

    const ProcessResult result = s.runUpdater();

    const std::string statusText = fs::exists(status) ? readFile(status) : "";
    if (c.accepted) {
      EXPECT_EQ(result.status, 0) << result.standardError;
      EXPECT_EQ(s.installedVersion(), "2.0");
      EXPECT_NE(statusText.find("\"succeeded\":true"), std::string::npos) << statusText;
      continue;
    }
    const std::string refusal = "Tamblor 2.0 cannot confirm its start in " + folder.string() +
                                ": other users may create names in that folder.";
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError,
              "TamblorUpdater: The application could not be replaced: " + refusal + "\n");
    EXPECT_EQ(s.installedVersion(), "1.0");
    // Nothing installed, so nothing rolled back: only the previous version relaunched.
    EXPECT_EQ(linesOf(launchLog, 1), std::vector<std::string>{"1.0"});
    // The victim cannot write in the attacker's folder: no status there.
    if (c.folder.owner != attacker.uid()) {
      EXPECT_NE(statusText.find(refusal), std::string::npos) << statusText;
    }
    EXPECT_TRUE(s.leftovers().empty());
  }
}

}  // namespace
}  // namespace TamblorUpdater::testing
