// The real updater, run as a process against real signed bundles in real disk images
// through the real tools, each test in a prefix of its own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "TamblorUpdater/Preparation.h"
#include "TamblorUpdater/Verification.h"
#include "platform/linux/WorkerPool.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FailedRun.h"
#include "tests/support/TracedUpdate.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario.installApplication(kInstalled);
    scenario.makeImage({{"Tamblor.app", kUpdate}});
  }

  nlohmann::json status() const { return nlohmann::json::parse(scenario.status()); }

  UpdateScenario scenario;
};

TEST_F(UpdateTest, InstallsRelaunchesAndCleansUp) {
  scenario.writePlan(scenario.plan());
  const ProcessResult result = scenario.runUpdater();

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(status(), nlohmann::json::parse(R"({"succeeded":true,"message":
      "Tamblor was updated successfully to version 2.0 (build 200).","version":"2.0",
      "outcome":"updated"})"));
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_NO_THROW(
      validateApplication(scenario.target(), "com.tamblor.app", kTestTeamIdentifier, "2.0", "200"));
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"2.0"});
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(scenario.image()));
  EXPECT_FALSE(fs::exists(scenario.planPath()));
  EXPECT_FALSE(scenario.imageMounted());
}

// Another copy of the application in the same folder keeps its backup: a hidden name
// shaped like this installation's says nothing about who made it.
TEST_F(UpdateTest, LeavesTheHiddenItemsOfAnotherCopyAlone) {
  const std::string othersBackup = ".Tamblor-backup-0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0.app";
  scenario.makeSignedBundle(scenario.applications() / othersBackup, kInstalled);
  const auto othersBefore = snapshot(scenario.applications() / othersBackup);
  scenario.writePlan(scenario.plan());

  const ProcessResult result = scenario.runUpdater();

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{othersBackup});
  EXPECT_EQ(snapshot(scenario.applications() / othersBackup), othersBefore);
}

// Apps that open many kinds of document have Info.plist files of some MiB: the installed
// one, the one in the image and the relaunch all take them.
TEST_F(UpdateTest, UpdatesAnApplicationWithALargeInfoPlist) {
  scenario.installApplication({.version = "1.0", .build = "100", .infoPlistSize = 3 << 20});
  scenario.makeImage(
      {{"Tamblor.app", {.version = "2.0", .build = "200", .infoPlistSize = 3 << 20}}});
  scenario.writePlan(scenario.plan());

  const ProcessResult result = scenario.runUpdater();

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"2.0"});
}

TEST_F(UpdateTest, EveryGateLeavesTheInstalledApplicationUntouched) {
  const std::string invalidApplication = "The update application is invalid: ";
  const struct {
    const char* name;
    std::function<void(UpdateScenario&, InstallPlan&)> arrange;
    std::string line;  // the exact line, or its beginning when it ends in "..."
    const char* outcome;
  } cases[] = {
      {"wrong checksum", [](auto&, auto& plan) { plan.expectedSHA256 = std::string(64, '0'); },
       "The downloaded DMG no longer matches its verified SHA-256 checksum.", "checksumMismatch"},
      {"checksum with a trailing line feed", [](auto&, auto& plan) { plan.expectedSHA256 += "\n"; },
       "The downloaded DMG no longer matches its verified SHA-256 checksum.", "checksumMismatch"},
      {"missing target",
       [](auto& s, auto& plan) {
         plan.targetAppPath = (s.applications() / "Missing.app").string();
       },
       "The updater received invalid arguments.", "invalidArguments"},
      {"target without .app",
       [](auto& s, auto& plan) {
         fs::create_directories(s.applications() / "Tamblor");
         plan.targetAppPath = (s.applications() / "Tamblor").string();
       },
       "The updater received invalid arguments.", "invalidArguments"},
      {"installed app of another identifier",
       [](auto& s, auto&) {
         s.installApplication({.identifier = "com.other.app", .version = "1.0", .build = "100"});
       },
       invalidApplication +
           "Bundle identifier does not match (expected com.tamblor.app, found com.other.app).",
       "identityMismatch"},
      {"installed app of another team",
       [](auto&, auto& plan) { plan.expectedTeamIdentifier = "OTHERTEAM1"; },
       invalidApplication + "Developer ID identity does not match the installed app.",
       "identityMismatch"},
      {"image that is not an image",
       [](auto& s, auto& plan) {
         writeFile(s.image(), "not a disk image");
         plan = s.plan();
       },
       "The update DMG is invalid: ...", "invalidDiskImage"},
      {"no matching bundle in the image",
       [](auto& s, auto& plan) {
         s.makeImage({{"Tamblor.app", {.identifier = "com.other.app"}}});
         plan = s.plan();
       },
       invalidApplication + "No matching Tamblor.app was found in the DMG.", "applicationNotFound"},
      {"candidate of another version",
       [](auto& s, auto& plan) {
         s.makeImage({{"Tamblor.app", {.version = "3.0", .build = "200"}}});
         plan = s.plan();
       },
       invalidApplication + "Version does not match the feed (expected 2.0, found 3.0).",
       "identityMismatch"},
      {"candidate of another build",
       [](auto& s, auto& plan) {
         s.makeImage({{"Tamblor.app", {.version = "2.0", .build = "201"}}});
         plan = s.plan();
       },
       invalidApplication + "Build number does not match the feed (expected 200, found 201).",
       "identityMismatch"},
      {"tampered candidate",
       [](auto& s, auto& plan) {
         s.makeImage({{"Tamblor.app", kUpdate}}, developerIdentity(), [](const fs::path& bundle) {
           writeFile(bundle / "Contents/Resources/readme.txt", "tampered");
         });
         plan = s.plan();
       },
       invalidApplication + "Code signature validation failed: ...", "signatureRejected"},
      {"candidate signed by an untrusted root",
       [](auto& s, auto& plan) {
         s.makeImage({{"Tamblor.app", kUpdate}}, untrustedIdentity());
         plan = s.plan();
       },
       invalidApplication + "Code signature validation failed: ...", "signatureRejected"},
      {"copy tool failing with a message",
       [](auto& s, auto&) {
         s.replaceTool("ditto", "mkdir -p \"$2/Contents\"\necho 'disk full, sorry' >&2\nexit 3\n");
       },
       "The application could not be replaced: disk full, sorry", "installationFailed"},
      {"copy tool failing without a message",
       [](auto& s, auto&) { s.replaceTool("ditto", "exit 1\n"); },
       "The application could not be replaced: ditto failed.", "installationFailed"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication(kInstalled);
    s.makeImage({{"Tamblor.app", kUpdate}});
    InstallPlan plan = s.plan();
    c.arrange(s, plan);
    s.writePlan(plan);
    const auto installedBefore = snapshot(s.target());

    const ProcessResult result = s.runUpdater();

    expectFailedRunKeptEverything(s, result, c.line);
    EXPECT_EQ(nlohmann::json::parse(s.status())["outcome"], c.outcome);
    EXPECT_EQ(snapshot(s.target()), installedBefore);
    if (fs::path(plan.targetAppPath) == s.target()) {
      EXPECT_EQ(s.launches(1), std::vector<std::string>{"1.0"});
    }
  }
}

TEST_F(UpdateTest, AFailedRelaunchRollsBackToThePreviousApplication) {
  // The new bundle is validly signed but names an executable it does not have.
  BundleSpec broken = kUpdate;
  broken.withExecutable = false;
  scenario.makeImage({{"Tamblor.app", broken}});
  const auto installedBefore = snapshot(scenario.target());
  scenario.writePlan(scenario.plan());

  const ProcessResult result = scenario.runUpdater();

  expectFailedRunKeptEverything(scenario, result, "The application could not be replaced: ...");
  EXPECT_EQ(status()["outcome"], "relaunchFailed");
  EXPECT_EQ(snapshot(scenario.target()), installedBefore);
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"1.0"});
}

TEST_F(UpdateTest, ARollbackWhoseMoveFailsSaysSo) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: a bind mount pins the backup";
  // A launcher that fails, and pins the backup in place: a mount point cannot be renamed.
  // Mounted through FUSE, which needs no root.
  scenario.replaceTool("open", R"sh(
for backup in "$(dirname "$2")"/.Tamblor-backup-*.app; do
  grep -q " $backup " /proc/self/mounts ||
    /usr/bin/squashfuse -o ro ')sh" +
                                   scenario.image().string() +
                                   R"sh(' "$backup" </dev/null >/dev/null 2>&1
done
echo "no display" >&2
exit 1
)sh");
  scenario.writePlan(scenario.plan());

  const ProcessResult result = scenario.runUpdater();

  const std::string prefix =
      "TamblorUpdater: The application could not be replaced: The new app did not launch and "
      "restoring the previous app failed: ";
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.standardError.starts_with(prefix)) << result.standardError;
  EXPECT_EQ(result.standardError.find("no display"), std::string::npos);
  EXPECT_EQ(status()["message"],
            "Tamblor update failed: " +
                result.standardError.substr(16, result.standardError.size() - 17));
  // The previous bundle is still there, at the backup name.
  const auto leftovers = scenario.leftovers();
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_TRUE(leftovers[0].starts_with(".Tamblor-backup-"));
  const fs::path backup = scenario.applications() / leftovers[0];
  run("/usr/bin/fusermount3", {"-u", backup.string()});
  EXPECT_EQ(applicationMetadata(backup).version, "1.0");
}

// The parent quits once the update is prepared; the launch tool notes whether it still
// runs at the relaunch. Prepared while the parent runs, swapped and relaunched only once
// it has gone.
TEST_F(UpdateTest, WaitsForTheParentToQuit) {
  scenario.writePlan(scenario.plan());
  const auto parent = childUntilFileExists(readySignalPath(scenario.statusPath().string()));
  const fs::path tools = scenario.prefix() / "libexec/tamblor";
  const fs::path log = scenario.root() / "parent.log";
  fs::copy_file(tools / "open", tools / "open.real");
  scenario.replaceTool("open", "if kill -0 " + std::to_string(parent->pid()) +
                                   " 2>/dev/null; then echo running; else echo gone; fi >> '" +
                                   log.string() + "'\nexec '" + (tools / "open.real").string() +
                                   "' \"$@\"\n");

  const ProcessResult result = scenario.runUpdater(parent->pid());

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(readFile(log), "gone\n");
  EXPECT_EQ(scenario.installedVersion(), "2.0");
}

// The application started the same plan three times. One run carries it out; the others,
// waiting their turn meanwhile, find it done and leave the status and the relaunched
// application alone.
TEST_F(UpdateTest, TheSamePlanStartedThreeTimesIsCarriedOutOnce) {
  scenario.writePlan(scenario.plan());
  const auto parent = childUntilFileExists(readySignalPath(scenario.statusPath().string()));
  std::vector<ProcessResult> results(3);
  {
    platform::WorkerPool starts(3);
    for (ProcessResult& result : results) {
      starts.submit([&] { result = scenario.runUpdater(parent->pid()); });
    }
    starts.wait();
  }

  // A run that starts only once another has carried the plan out and removed it finds no
  // plan to read: it fails as any run without a plan does, touching nothing.
  int carriedOut = 0;
  for (const ProcessResult& result : results) {
    if (result.status == 0) {
      EXPECT_EQ(result.standardError, "");
      ++carriedOut;
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.standardError.starts_with("TamblorUpdater: ") &&
                result.standardError.find(scenario.planPath().string()) != std::string::npos &&
                result.standardError.ends_with("No such file or directory\n"))
        << result.standardError;
  }
  EXPECT_GE(carriedOut, 1);
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"2.0"});
  EXPECT_EQ(status()["succeeded"], true) << scenario.status();
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(scenario.imageMounted());
}

// Another vendor's application is called by its own name, in the status and the report;
// the control characters of a name are escaped.
TEST_F(UpdateTest, TheTextsUseTheInstalledApplicationsName) {
  scenario.installApplication({.version = "1.0", .build = "100", .name = "Ink\tWell"});
  scenario.makeImage({{"Tamblor.app", {.version = "2.0", .build = "200", .name = "Ink Well"}}});
  scenario.writePlan(scenario.plan());
  ASSERT_EQ(scenario.runUpdater().status, 0);
  EXPECT_EQ(status()["message"], "Ink\\tWell was updated successfully to version 2.0 (build 200).");

  // The name of the version installed now.
  scenario.makeImage({{"Tamblor.app", {.version = "3.0", .build = "300"}}});
  InstallPlan plan = scenario.plan();
  plan.expectedSHA256 = std::string(64, '0');
  scenario.writePlan(plan);
  const ProcessResult result = scenario.runUpdater();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(status()["message"],
            "Ink Well update failed: The downloaded DMG no longer matches its verified SHA-256 "
            "checksum.");
}

// Through the updater built for tests, whose wait for the application is five seconds: the
// wait itself is tested in virtual time, with its real deadline.
TEST_F(UpdateTest, GivesUpOnAParentThatNeverQuits) {
  scenario.writePlan(scenario.plan());
  scenario.useShortDeadlineUpdater();
  const auto installedBefore = snapshot(scenario.target());
  const ChildProcess parent("/bin/sleep", {"600"});
  const ProcessResult result = scenario.runUpdaterUnder(
      {"/usr/bin/env", "TAMBLOR_TEST_SHORT_DEADLINE=parentExit"}, parent.pid());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardError, "TamblorUpdater: Tamblor did not terminate in time.\n");
  EXPECT_EQ(status(), nlohmann::json::parse(R"({"succeeded":false,"message":
      "Tamblor update failed: Tamblor did not terminate in time.","version":"2.0",
      "outcome":"appStillRunning"})"));
  EXPECT_EQ(snapshot(scenario.target()), installedBefore);
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"1.0"});
}

TEST_F(UpdateTest, ASwapThatCannotBeUndoneKeepsThePreviousApplication) {
  scenario.writePlan(scenario.plan());
  // The exchange succeeds; keeping the previous bundle under the backup name fails, and
  // so does undoing the exchange: the updater's next two renames after the exchange.
  const auto exchange = std::make_shared<std::string>();
  const auto afterTheExchange = [exchange](const FileSystemCall& call) {
    if (call.role != "TamblorUpdater" || !call.name.starts_with("rename")) return false;
    if (!exchange->empty()) return call.key() != *exchange;
    if (call.detail.find("RENAME_EXCHANGE") != std::string::npos) *exchange = call.key();
    return false;
  };
  const UpdateRun run = runTracedUpdate(
      scenario, {{.matches = afterTheExchange, .action = Injection::Action::fail, .error = EIO},
                 {.matches = afterTheExchange, .action = Injection::Action::fail, .error = EIO}});
  const ProcessResult result{
      .status = run.trace.status, .standardOutput = {}, .standardError = run.standardError};
  ASSERT_EQ(run.trace.injected.size(), 2u);

  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(
      result.standardError.starts_with("TamblorUpdater: The application could not be replaced: "))
      << result.standardError;
  EXPECT_TRUE(
      result.standardError.ends_with(" If Tamblor is owned by another user, install the DMG "
                                     "manually or correct the application permissions.\n"))
      << result.standardError;
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  const auto leftovers = scenario.leftovers();
  ASSERT_EQ(leftovers.size(), 1u);
  EXPECT_TRUE(leftovers[0].starts_with(".Tamblor-update-"));
  EXPECT_EQ(applicationMetadata(scenario.applications() / leftovers[0]).version, "1.0");
  EXPECT_FALSE(scenario.imageMounted());
}

}  // namespace
}  // namespace TamblorUpdater::testing
