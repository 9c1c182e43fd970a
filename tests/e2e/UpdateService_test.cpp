// Apps installed for all users, updated by an ordinary user's updater through the update
// service, started as systemd starts it (systemd-socket-activate). Everything through the
// real updater, service and tools, with throwaway users.
#include "platform/UpdateService.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "formats/PlanFormat.h"
#include "platform/ReadOnlyFile.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/InstalledPrefix.h"
#include "tests/support/ThrowawayUser.h"
#include "tests/support/UpdateScenario.h"
#include "tests/support/Wakeups.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

#define SKIP_UNLESS_ROOT()                                               \
  do {                                                                   \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the service"; \
  } while (false)

void ownTree(const fs::path& root, const ThrowawayUser& user) {
  ASSERT_EQ(::lchown(root.c_str(), user.uid(), user.gid()), 0) << root;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), user.uid(), user.gid()), 0) << entry.path();
  }
}

uid_t ownerOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_uid;
}

// A file's contents once something is in it, or "" after a while.
std::string awaitContents(const fs::path& path) {
  Wakeups wakeups;
  wakeups.watchFolder(path.parent_path());
  wakeups.waitUntil([&] {
    std::error_code error;
    return fs::file_size(path, error) > 0 && !error;
  });
  return fs::exists(path) ? readFile(path) : "";
}

// Tamblor 1.0 installed for all users (root's, in root's folder), 2.0 in an image that the
// user downloaded, the plan and the status in the user's home; the installation's
// settings name a socket in the scenario's folder.
struct ServiceScenario {
  ThrowawayUser user{"user"};
  UpdateScenario s;
  fs::path home = s.root() / "home";
  fs::path socket = s.root() / "updated.sock";
  fs::path launchedAs = home / "launched-as";
  std::optional<ChildProcess> service;

  ServiceScenario() {
    fs::permissions(s.root(), fs::perms(0755));
    installBuiltFiles(s.prefix(), {"libexec/tamblor/tamblor-updated"});
    writeFile(s.prefix() / "etc/tamblor/updated.conf", "socket = " + socket.string() + "\n");
    const std::string reportUser = "#!/bin/sh\nid -u > '" + launchedAs.string() + "'\n";
    s.installApplication({.version = "1.0", .build = "100", .executable = reportUser});
    s.makeImage({{"Tamblor.app", {.version = "2.0", .build = "200", .executable = reportUser}}});
    fs::create_directories(home);
    InstallPlan plan = s.plan();
    plan.statusPath = (home / "status.json").string();
    s.writePlan(plan, home / "plan.json");
    ownTree(home, user);
    ownTree(s.image().parent_path(), user);
  }

  ~ServiceScenario() { stopService(); }

  fs::path planPath() const { return home / "plan.json"; }

  // Started as the socket unit would start it, the socket open to every local user.
  void startService() {
    service.emplace(
        "/usr/bin/systemd-socket-activate",
        std::vector<std::string>{"-l", socket.string(),
                                 (s.prefix() / "libexec/tamblor/tamblor-updated").string()},
        ChildProcess::Options{.standardError = s.root() / "service.err"});
    Wakeups wakeups;
    wakeups.watchFolder(socket.parent_path());
    ASSERT_TRUE(wakeups.waitUntil([&] { return fs::exists(socket); }));
    fs::permissions(socket, fs::perms(0666));
  }

  // The service and whatever caller it serves, ended outright.
  void stopService() {
    if (!service) return;
    service->kill();
    service.reset();
    fs::remove(socket);
  }

  ProcessResult runUpdaterAs(const ThrowawayUser& as, pid_t parent) const {
    return run("/usr/bin/setpriv",
               {"--reuid=" + std::to_string(as.uid()), "--regid=" + std::to_string(as.gid()),
                "--clear-groups", (s.prefix() / "bin/TamblorUpdater").string(), "--plan",
                planPath().string(), "--parent-pid", std::to_string(parent)});
  }

  nlohmann::json status() const { return nlohmann::json::parse(readFile(home / "status.json")); }

  // Installed for all users still: root's, every item of it.
  void expectRootsApplication(const std::string& version) const {
    EXPECT_EQ(s.installedVersion(), version);
    EXPECT_EQ(ownerOf(s.target()), 0u);
    for (const auto& entry : fs::recursive_directory_iterator(s.target())) {
      EXPECT_EQ(ownerOf(entry.path()), 0u) << entry.path();
    }
  }
};

// The application of the user's that started the updater: runs until the updater says
// that the update is prepared, as the client library's app does.
std::unique_ptr<ChildProcess> applicationOf(const ServiceScenario& scenario) {
  return std::make_unique<ChildProcess>(
      "/bin/sh",
      std::vector<std::string>{"-c", "until [ -e '" + scenario.home.string() +
                                         "/status.json.prepared' ]; do sleep 0.05; done"},
      ChildProcess::Options{.runAs = scenario.user.user()});
}

TEST(UpdateServiceTest, AnOrdinaryUserUpdatesAnApplicationInstalledForAllUsers) {
  SKIP_UNLESS_ROOT();
  ServiceScenario scenario;
  scenario.startService();
  const auto application = applicationOf(scenario);

  const ProcessResult result = scenario.runUpdaterAs(scenario.user, application->pid());

  EXPECT_EQ(result.status, 0) << result.standardError
                              << readFile(scenario.s.root() / "service.err");
  scenario.expectRootsApplication("2.0");
  EXPECT_EQ(awaitContents(scenario.launchedAs), std::to_string(scenario.user.uid()) + "\n");
  EXPECT_EQ(scenario.status()["succeeded"], true);
  EXPECT_EQ(scenario.status()["outcome"], "updated");
  EXPECT_EQ(ownerOf(scenario.home / "status.json"), scenario.user.uid());
  EXPECT_FALSE(fs::exists(scenario.home / "status.json.prepared"));
  EXPECT_FALSE(fs::exists(scenario.s.image()));
  EXPECT_FALSE(fs::exists(scenario.planPath()));
  EXPECT_EQ(scenario.s.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(scenario.s.imageMounted());
}

// Without a service the update fails at once, saying so, while the application still runs:
// it does not wait the application out.
TEST(UpdateServiceTest, WithoutAServiceTheUpdateFailsAtOnceSayingSo) {
  SKIP_UNLESS_ROOT();
  ServiceScenario scenario;
  ChildProcess application("/bin/sleep", {"120"},
                           ChildProcess::Options{.runAs = scenario.user.user()});

  const ProcessResult result = scenario.runUpdaterAs(scenario.user, application.pid());

  EXPECT_TRUE(application.running());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardError,
            "TamblorUpdater: The application could not be replaced: Tamblor is installed for all "
            "users in " +
                scenario.s.applications().string() +
                ", which only the update service may change, and it does not answer (connect " +
                scenario.socket.string() + ": No such file or directory).\n");
  scenario.expectRootsApplication("1.0");
  EXPECT_EQ(scenario.status()["succeeded"], false);
}

// A failure the service finds while the application runs is the caller's to report once
// the application has quit, named as a run of the user's own would name it, and only then
// is the application started again.
TEST(UpdateServiceTest, TheServicesFailureIsReportedAfterTheQuitWithItsOutcome) {
  SKIP_UNLESS_ROOT();
  ServiceScenario scenario;
  InstallPlan plan = scenario.s.plan();
  plan.statusPath = (scenario.home / "status.json").string();
  plan.expectedSHA256 = std::string(64, '0');
  scenario.s.writePlan(plan, scenario.planPath());
  ownTree(scenario.home, scenario.user);
  scenario.startService();
  const fs::path quit = scenario.home / "quit";
  ChildProcess application("/bin/sh",
                           {"-c", "until [ -e '" + quit.string() + "' ]; do sleep 0.05; done"},
                           ChildProcess::Options{.runAs = scenario.user.user()});
  std::optional<ProcessResult> result;
  std::thread updater([&] { result = scenario.runUpdaterAs(scenario.user, application.pid()); });
  // Long enough for the service to have refused the image.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_FALSE(fs::exists(scenario.home / "status.json"));
  EXPECT_FALSE(fs::exists(scenario.launchedAs));
  writeFile(quit, "");
  updater.join();
  ASSERT_TRUE(result);

  EXPECT_EQ(result->status, 1);
  EXPECT_EQ(result->standardError,
            "TamblorUpdater: The downloaded DMG no longer matches its verified SHA-256 "
            "checksum.\n");
  EXPECT_EQ(scenario.status()["outcome"], "checksumMismatch");
  EXPECT_EQ(awaitContents(scenario.launchedAs), std::to_string(scenario.user.uid()) + "\n");
  scenario.expectRootsApplication("1.0");
  EXPECT_FALSE(scenario.s.imageMounted());
}

// What a caller hands the service directly, as another user: the answer it gets.
std::string askAs(const ThrowawayUser& as, const ServiceScenario& scenario,
                  const std::string& planBytes, const fs::path& image,
                  std::optional<pid_t> application) {
  // In the caller's own folder, beside its image.
  const fs::path answer = image.parent_path() / "answer";
  fs::remove(answer);
  ChildProcess caller([&] {
    if (setgroups(0, nullptr) != 0 || setgid(as.gid()) != 0 || setuid(as.uid()) != 0) return 1;
    try {
      platform::ServiceConnection connection =
          platform::ServiceConnection::connect(scenario.socket);
      const platform::ReadOnlyFile imageFile(image);
      const std::optional<platform::HeldProcess> app =
          application ? platform::HeldProcess::open(*application) : std::nullopt;
      connection.sendRequest(planBytes, imageFile, app ? &*app : nullptr);
      const platform::ServiceMessage message = connection.receive(std::chrono::minutes(2));
      writeFile(answer, std::to_string(static_cast<int>(message.kind)) + " " + message.text);
    } catch (const std::exception& failure) {
      writeFile(answer, std::string("error ") + failure.what());
    }
    return 0;
  });
  caller.wait();
  return fs::exists(answer) ? readFile(answer) : "";
}

// A second user cannot make the service act for the first: not with the first user's
// running application, and not on an application that is the first user's own.
TEST(UpdateServiceTest, ASecondUserCannotMakeTheServiceActOnTheFirstUsersFiles) {
  SKIP_UNLESS_ROOT();
  ServiceScenario scenario;
  const ThrowawayUser attacker("attacker");
  const fs::path attackers = scenario.s.root() / "attacker";
  fs::create_directories(attackers);
  fs::copy_file(scenario.s.image(), attackers / "image.dmg");
  ownTree(attackers, attacker);
  scenario.startService();
  const std::string failed = std::to_string(static_cast<int>(platform::ServiceMessageKind::failed));
  ChildProcess usersApplication("/bin/sleep", {"120"},
                                ChildProcess::Options{.runAs = scenario.user.user()});
  InstallPlan plan = scenario.s.plan();
  plan.dmgPath = (attackers / "image.dmg").string();
  plan.statusPath = (scenario.home / "status.json").string();

  SCOPED_TRACE("the first user's running application");
  EXPECT_EQ(askAs(attacker, scenario, formats::encodeInstallPlan(plan), attackers / "image.dmg",
                  usersApplication.pid()),
            failed +
                " installationFailed\nThe application could not be replaced: the application's "
                "process is not of "
                "user " +
                std::to_string(attacker.uid()) + ", who asked for the update.");

  SCOPED_TRACE("the first user's own application");
  const fs::path usersApplications = scenario.home / "Applications";
  fs::create_directories(usersApplications);
  fs::rename(scenario.s.target(), usersApplications / "Tamblor.app");
  ownTree(usersApplications, scenario.user);
  plan.targetAppPath = (usersApplications / "Tamblor.app").string();
  EXPECT_EQ(
      askAs(attacker, scenario, formats::encodeInstallPlan(plan), attackers / "image.dmg",
            std::nullopt),
      failed + " installationFailed\nThe application could not be replaced: " + plan.targetAppPath +
          " is not an app installed for all users that user " + std::to_string(attacker.uid()) +
          " may not change; the update service updates no other.");
  EXPECT_EQ(ownerOf(usersApplications / "Tamblor.app"), scenario.user.uid());
  EXPECT_FALSE(scenario.s.imageMounted());
  EXPECT_FALSE(fs::exists(scenario.home / "status.json"));
}

// A service killed with the update prepared (the copy made, the image mounted) leaves
// what the next run cleans up: that run installs the update and leaves nothing behind.
TEST(UpdateServiceTest, AKilledServiceLeavesNothingTheNextRunCannotClean) {
  SKIP_UNLESS_ROOT();
  ServiceScenario scenario;
  scenario.startService();
  // Runs until killed: the update stays prepared.
  ChildProcess application("/bin/sleep", {"120"},
                           ChildProcess::Options{.runAs = scenario.user.user()});
  std::optional<ProcessResult> first;
  std::thread updater([&] { first = scenario.runUpdaterAs(scenario.user, application.pid()); });
  Wakeups wakeups;
  wakeups.watchFolder(scenario.home);
  const bool prepared =
      wakeups.waitUntil([&] { return fs::exists(scenario.home / "status.json.prepared"); });
  EXPECT_TRUE(prepared);
  EXPECT_TRUE(scenario.s.imageMounted());
  scenario.stopService();
  updater.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 1);
  EXPECT_EQ(first->standardError,
            "TamblorUpdater: The application could not be replaced: the update service ended "
            "before the update was installed.\n");
  scenario.expectRootsApplication("1.0");

  application.kill();
  scenario.startService();
  const ProcessResult second = scenario.runUpdaterAs(scenario.user, exitedProcessIdentifier());

  EXPECT_EQ(second.status, 0) << second.standardError;
  scenario.expectRootsApplication("2.0");
  EXPECT_EQ(scenario.s.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(scenario.s.imageMounted());
}

}  // namespace
}  // namespace TamblorUpdater::testing
