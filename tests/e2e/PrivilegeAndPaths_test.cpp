// A run of the updater with more privilege than the user who started the update (root)
// lends none of it: the application is launched as that user, and the plan's paths are
// used with the plan author's permissions, through no link that somebody else planted.
// Plan paths mean what the file system makes of them. Everything through the real
// updater and tools.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/Verification.h"
#include "platform/linux/WorkerPool.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RunningUpdater.h"
#include "tests/support/SyscallInjection.h"
#include "tests/support/ThrowawayUser.h"
#include "tests/support/UpdateScenario.h"
#include "tests/support/Wakeups.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

// An unprivileged user with an account, and one without, standing for anybody else.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr uid_t kStranger = 4242;

const std::string kInvalidArguments = "TamblorUpdater: The updater received invalid arguments.\n";

// The updater lends privilege only when it has more than the user it runs for.
#define SKIP_UNLESS_ROOT()                                           \
  do {                                                               \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as root"; \
  } while (false)

void setOwner(const fs::path& path, uid_t user, gid_t group) {
  ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path << ": " << std::strerror(errno);
}

void ownTree(const fs::path& root, uid_t user, gid_t group) {
  setOwner(root, user, group);
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    setOwner(entry.path(), user, group);
  }
}

struct stat statusOf(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// The scenario made reachable by the unprivileged user, with a folder of that user's
// own.
fs::path homeOf(const UpdateScenario& scenario) {
  fs::permissions(scenario.root(), fs::perms(0755));
  const fs::path home = scenario.root() / "home";
  fs::create_directories(home);
  setOwner(home, kNobody, kNogroup);
  return home;
}

// A folder only root may enter, holding a file only root may read and a folder of it.
fs::path makeProtectedFolder(const fs::path& at) {
  writeFile(at / "victim", "secret");
  writeFile(at / "victim-folder/keep", "keep");
  fs::permissions(at / "victim", fs::perms(0600));
  fs::permissions(at, fs::perms(0700));
  return at;
}

// A process of the user that runs for a second (or as long as asked), reaped as soon as
// it exits, as the application's launcher would. A second, not until an event: what these
// runs are to show may fail before the update is prepared, and nothing tells when the
// updater has taken the parent's identity.
class UserProcess : public ChildProcess {
 public:
  explicit UserProcess(uid_t user, gid_t group = kNogroup,
                       const std::vector<std::string>& environment = {}, const char* seconds = "1")
      : ChildProcess(
            "/bin/sleep", {seconds},
            {.runAs = user == 0 ? std::nullopt : std::optional(platform::ProcessUser{user, group}),
             .environment = environment.empty() ? std::nullopt : std::optional(environment),
             .standardError = {}}) {}
};

// The file's contents once something has been written to it, or "" after a while.
std::string awaitFile(const fs::path& path) {
  Wakeups wakeups;
  wakeups.watchFolder(path.parent_path());
  const bool written = wakeups.waitUntil(
      [&] {
        std::error_code error;
        return fs::file_size(path, error) > 0 && !error;
      },
      std::chrono::seconds(10));
  return written ? readFile(path) : "";
}

// The attacker's folder, `<root>/attacker`, and a plan of the attacker's at the scenario's
// plan path whose status goes there, changed first as asked. Returns the folder.
fs::path planOfAttacker(const UpdateScenario& s, const ThrowawayUser& attacker,
                        const std::function<void(InstallPlan&)>& change = {}) {
  const fs::path home = s.root() / "attacker";
  fs::create_directories(home);
  setOwner(home, attacker.uid(), attacker.gid());
  InstallPlan plan = s.plan();
  plan.statusPath = (home / "status.json").string();
  if (change) change(plan);
  s.writePlan(plan);
  setOwner(s.planPath(), attacker.uid(), attacker.gid());
  return home;
}

ProcessResult runUpdaterIn(const UpdateScenario& scenario, const fs::path& workingDirectory,
                           const std::string& planArgument,
                           pid_t parent = exitedProcessIdentifier()) {
  return run("/usr/bin/env",
             {"-C", workingDirectory.string(), (scenario.prefix() / "bin/TamblorUpdater").string(),
              "--plan", planArgument, "--parent-pid", std::to_string(parent)});
}

TEST(PrivilegeTest, LaunchesTheApplicationAsTheUserWhoStartedTheUpdate) {
  SKIP_UNLESS_ROOT();
  const struct {
    const char* name;
    std::optional<uid_t> parent;  // none: already gone
    uid_t planOwner;
    uid_t launchedAs;
  } cases[] = {
      {"parent gone, plan of an unprivileged user", std::nullopt, kNobody, kNobody},
      {"parent and plan of an unprivileged user", kNobody, kNobody, kNobody},
      {"parent's identifier taken by a root process", 0, kNobody, kNobody},
      {"plan of root, parent of an unprivileged user", kNobody, 0, kNobody},
      {"root's own update", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    const fs::path home = homeOf(s);
    // Unsigned: after a failed gate the application is relaunched whatever it holds.
    const fs::path application = home / "Unsigned.app";
    makeBundle(application,
               {.executable = "#!/bin/sh\nid -u > '" + (home / "launched-as").string() + "'\n"});
    // The user's own application: a run as root touches no other.
    ownTree(application, kNobody, kNogroup);
    InstallPlan plan = s.plan();
    plan.dmgPath = (s.root() / "missing.dmg").string();
    plan.targetAppPath = application.string();
    plan.statusPath = (home / "status.json").string();
    s.writePlan(plan);
    setOwner(s.planPath(), c.planOwner, c.planOwner == 0 ? 0 : kNogroup);

    std::optional<UserProcess> parent;
    if (c.parent) parent.emplace(*c.parent);
    const ProcessResult result = parent ? s.runUpdater(parent->pid()) : s.runUpdater();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError, kInvalidArguments);
    EXPECT_EQ(awaitFile(home / "launched-as"), std::to_string(c.launchedAs) + "\n");
    // The failure status is that user's too.
    EXPECT_EQ(statusOf(home / "status.json").st_uid, c.launchedAs);
  }
}

TEST(PrivilegeTest, WritesTheStatusWithTheAuthorsPermissionsAndNoPlantedLink) {
  SKIP_UNLESS_ROOT();
  const struct {
    const char* name;
    std::function<fs::path(const fs::path& home, const fs::path& guarded, const fs::path& shared)>
        statusPath;
  } cases[] = {
      {"a file only root may write",
       [](auto&, auto& guarded, auto&) { return guarded / "victim"; }},
      {"a folder only root may make",
       [](auto&, auto& guarded, auto&) { return guarded / "new/status.json"; }},
      {"the author's own link into a folder only root may enter",
       [](auto& home, auto& guarded, auto&) {
         fs::create_directory_symlink(guarded, home / "link");
         setOwner(home / "link", kNobody, kNogroup);
         return home / "link/victim";
       }},
      {"a link another user planted in a shared folder, to the author's folder",
       [](auto& home, auto&, auto& shared) {
         fs::create_directories(home / "Library");
         setOwner(home / "Library", kNobody, kNogroup);
         fs::create_directory_symlink(home / "Library", shared / "planted");
         setOwner(shared / "planted", kStranger, kStranger);
         return shared / "planted/status.json";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    const fs::path home = homeOf(s);
    const fs::path guarded = makeProtectedFolder(s.root() / "guarded");
    const fs::path shared = s.root() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777));
    InstallPlan plan = s.plan();
    plan.dmgPath = (s.root() / "missing.dmg").string();
    plan.statusPath = c.statusPath(home, guarded, shared).string();
    s.writePlan(plan);
    setOwner(s.planPath(), kNobody, kNogroup);
    const auto guardedBefore = snapshot(guarded);

    const ProcessResult result = s.runUpdater();

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError, kInvalidArguments);
    EXPECT_EQ(snapshot(guarded), guardedBefore);
    EXPECT_EQ(statusOf(guarded / "victim").st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(home / "Library/status.json"));
  }
}

// The plan is read as the user who started the update, whoever owns the file: a plan of
// root's lends root nothing, and a link to another user's plan reaches nothing the
// attacker may not read.
TEST(PrivilegeTest, ThePlanIsReadAsTheUserWhoStartedTheUpdate) {
  SKIP_UNLESS_ROOT();
  const ThrowawayUser attacker("attacker");
  const ThrowawayUser victim("victim");
  UpdateScenario s;
  fs::permissions(s.root(), fs::perms(0755));
  const fs::path guarded = makeProtectedFolder(s.root() / "guarded");
  const fs::path attackers = s.root() / "attacker";
  const fs::path victims = s.root() / "victim";
  for (const auto& [folder, user] : {std::pair{attackers, &attacker}, {victims, &victim}}) {
    fs::create_directories(folder);
    setOwner(folder, user->uid(), user->gid());
  }
  fs::permissions(victims, fs::perms(0700));
  const auto guardedBefore = snapshot(guarded);
  InstallPlan plan = s.plan();
  plan.dmgPath = (s.root() / "missing.dmg").string();
  plan.targetAppPath = (s.root() / "Unsigned.app").string();

  SCOPED_TRACE("a plan of root's that writes where only root may");
  plan.statusPath = (guarded / "victim").string();
  s.writePlan(plan);
  fs::rename(s.planPath(), attackers / "root.json");
  fs::permissions(attackers / "root.json", fs::perms(0644));
  plan.statusPath = (guarded / "new/status.json").string();
  s.writePlan(plan);
  fs::rename(s.planPath(), attackers / "root-new.json");
  fs::permissions(attackers / "root-new.json", fs::perms(0644));
  for (const char* name : {"root.json", "root-new.json"}) {
    UserProcess parent(attacker.uid(), attacker.gid());
    const ProcessResult result =
        runUpdaterIn(s, s.root(), (attackers / name).string(), parent.pid());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardError, kInvalidArguments);
  }
  EXPECT_EQ(snapshot(guarded), guardedBefore);
  EXPECT_EQ(statusOf(guarded / "victim").st_mode & 07777, 0600u);

  SCOPED_TRACE("the attacker's link to the victim's private plan");
  plan.statusPath = (victims / "status.json").string();
  s.writePlan(plan);
  fs::rename(s.planPath(), victims / "plan.json");
  setOwner(victims / "plan.json", victim.uid(), victim.gid());
  fs::create_symlink(victims / "plan.json", attackers / "link.json");
  setOwner(attackers / "link.json", attacker.uid(), attacker.gid());
  UserProcess parent(attacker.uid(), attacker.gid());
  const ProcessResult result =
      runUpdaterIn(s, s.root(), (attackers / "link.json").string(), parent.pid());
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardError,
            "TamblorUpdater: open " + (attackers / "link.json").string() + ": Permission denied\n");
  EXPECT_FALSE(fs::exists(victims / "status.json"));
}

// A run as root acts for the user whose app it names only with that user's plan (or
// root's): the attacker's plan, readable by all, naming the victim's running app, writes
// nothing of the victim's, launches nothing, and takes none of the victim's locks.
TEST(PrivilegeTest, APlanActsOnlyForItsOwnAuthor) {
  SKIP_UNLESS_ROOT();
  const ThrowawayUser attacker("attacker");
  const ThrowawayUser victim("victim");
  UpdateScenario s;
  fs::permissions(s.root(), fs::perms(0755));
  const fs::path attackers = s.root() / "attacker";
  const fs::path victims = s.root() / "victim";
  for (const auto& [folder, user] : {std::pair{attackers, &attacker}, {victims, &victim}}) {
    fs::create_directories(folder);
    setOwner(folder, user->uid(), user->gid());
  }
  fs::permissions(victims, fs::perms(0700));
  writeFile(victims / ".bashrc", "the victim's");
  setOwner(victims / ".bashrc", victim.uid(), victim.gid());
  // The victim's own application, launched after a failure when the run acts for them.
  const fs::path application = victims / "Unsigned.app";
  makeBundle(application,
             {.executable = "#!/bin/sh\nid -u > '" + (victims / "launched").string() + "'\n"});
  ownTree(application, victim.uid(), victim.gid());
  InstallPlan plan = s.plan();
  plan.dmgPath = (s.root() / "missing.dmg").string();
  plan.targetAppPath = application.string();
  plan.statusPath = (victims / ".bashrc").string();
  const fs::path planPath = attackers / "plan.json";
  s.writePlan(plan, planPath);
  setOwner(planPath, attacker.uid(), attacker.gid());
  fs::permissions(planPath, fs::perms(0644));
  const auto before = snapshot(victims);

  UserProcess parent(victim.uid(), victim.gid());
  const ProcessResult result = runUpdaterIn(s, s.root(), planPath.string(), parent.pid());

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardError,
            "TamblorUpdater: The application could not be replaced: the install plan " +
                planPath.string() + " is not a plan of user " + std::to_string(victim.uid()) +
                ", whose app started the update, nor of root, and a run as root carries out no "
                "other.\n");
  EXPECT_EQ(snapshot(victims), before);
  EXPECT_EQ(readFile(victims / ".bashrc"), "the victim's");
  EXPECT_FALSE(fs::exists(victims / "launched"));
}

// With no running app of a user's to say whom a run as root acts for, the plan's owner
// says it, but not on a volume whose files name any owner: the attacker's image, mounted
// by root's own disk-image tool or through FUSE, holds a plan of root's and one of the
// victim's, and neither lends the attacker anybody's rights.
TEST(PrivilegeTest, APlanOnAVolumeFromAnImageSpeaksForNobody) {
  SKIP_UNLESS_ROOT();
  const ThrowawayUser victim("victim");
  UpdateScenario s;
  fs::permissions(s.root(), fs::perms(0755));
  const fs::path guarded = makeProtectedFolder(s.root() / "guarded");
  const fs::path victims = s.root() / "victim";
  fs::create_directories(victims);
  setOwner(victims, victim.uid(), victim.gid());
  fs::permissions(victims, fs::perms(0700));
  const auto guardedBefore = snapshot(guarded);

  const fs::path content = s.root() / "content";
  fs::create_directories(content);
  InstallPlan plan = s.plan();
  plan.dmgPath = (s.root() / "missing.dmg").string();
  plan.targetAppPath = (s.root() / "Unsigned.app").string();
  plan.statusPath = (guarded / "new/status.json").string();
  s.writePlan(plan, content / "root.json");
  plan.statusPath = (victims / "status.json").string();
  s.writePlan(plan, content / "victim.json");
  setOwner(content / "victim.json", victim.uid(), victim.gid());
  const fs::path image = s.root() / "attacker.dmg";
  const fs::path diskImageTool = s.prefix() / "libexec/tamblor/hdiutil";
  ASSERT_EQ(run(diskImageTool, {"create", "-srcfolder", content.string(), image.string()}).status,
            0);

  const fs::path fuseVolume = s.root() / "fuse";
  fs::create_directories(fuseVolume);
  ASSERT_EQ(run("/usr/bin/squashfuse_ll", {image.string(), fuseVolume.string()}).status, 0);
  ScopeGuard unmountFuse([&] { run("/usr/bin/fusermount3", {"-u", fuseVolume.string()}); });
  const MountedImage kernelVolume = mountedImageFromAttachResult(
      run(diskImageTool, {"attach", "-readonly", "-nobrowse", "-plist", image.string()}));
  VolumeGuard detachKernelVolume(kernelVolume.mountPoint);

  for (const fs::path& volume : {kernelVolume.mountPoint, fuseVolume}) {
    for (const char* name : {"root.json", "victim.json"}) {
      const fs::path planPath = volume / name;
      SCOPED_TRACE(planPath);
      const ProcessResult result = runUpdaterIn(s, s.root(), planPath.string());
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(result.standardError,
                "TamblorUpdater: The application could not be replaced: a run as root that no "
                "running app of a user started takes the plan's owner for its user, and " +
                    planPath.string() +
                    " is on a volume mounted from a disk image or through FUSE, where files may "
                    "name any owner.\n");
    }
  }
  EXPECT_EQ(snapshot(guarded), guardedBefore);
  EXPECT_FALSE(fs::exists(victims / "status.json"));
}

// The launch tool, started as the attacker, gets nothing of root's: its input is
// /dev/null, not root's; it has a session of its own; its environment is the attacker's
// (the account's, and the display and session variables of the attacker's process),
// nothing of root's; and a tool that stops does not hold the run: it is ended.
TEST(PrivilegeTest, TheLaunchToolGetsNothingOfRootsAndADeadline) {
  SKIP_UNLESS_ROOT();
  const ThrowawayUser attacker("attacker");
  UpdateScenario s;
  s.installApplication(kInstalled);
  s.makeImage({{"Tamblor.app", kUpdate}});
  fs::permissions(s.root(), fs::perms(0755));
  const fs::path home = planOfAttacker(s, attacker);
  const fs::path secret = s.root() / "root-secret";
  writeFile(secret, "secret");
  fs::permissions(secret, fs::perms(0600));
  const fs::path report = home / "launch-tool";
  const fs::path tools = s.prefix() / "libexec/tamblor";
  fs::copy_file(tools / "open", tools / "open.real");
  // The first launch stops itself; the rollback's goes through.
  s.replaceTool("open",
                "{ readlink /proc/$$/fd/0; cut -d' ' -f6 /proc/$$/stat; echo $$\n"
                "  for fd in /proc/$$/fd/*; do readlink \"$fd\"; done; env; } > '" +
                    report.string() +
                    "'\n"
                    "[ -e '" +
                    (home / "stopped").string() + "' ] || { : > '" + (home / "stopped").string() +
                    "'; kill -STOP $$; }\n"
                    "exec '" +
                    (tools / "open.real").string() + "' \"$@\"\n");
  fs::permissions(tools / "open", fs::perms(0755));

  UserProcess parent(attacker.uid(), attacker.gid(),
                     {"DISPLAY=:7", "LANG=C.UTF-8", "LC_TIME=C", "SESSION_SECRET=parent"});
  // Through the updater built for tests, whose launch tool has five seconds.
  s.useShortDeadlineUpdater();
  const ProcessResult result =
      run("/bin/sh",
          {"-c",
           "TAMBLOR_ROOT_SECRET=root TAMBLOR_TEST_SHORT_DEADLINE=launch exec \"$0\" --plan \"$1\" "
           "--parent-pid \"$2\" < \"$3\"",
           (s.prefix() / "bin/TamblorUpdater").string(), s.planPath().string(),
           std::to_string(parent.pid()), secret.string()});

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardError,
            "TamblorUpdater: The application could not be replaced: relaunching Tamblor took "
            "longer than 5 seconds; the tool was ended.\n");
  EXPECT_EQ(s.installedVersion(), "1.0");
  const std::string seen = readFile(report);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < seen.size();) {
    const std::size_t end = seen.find('\n', at);
    lines.push_back(seen.substr(at, end - at));
    at = end == std::string::npos ? seen.size() : end + 1;
  }
  ASSERT_GE(lines.size(), 3u) << seen;
  EXPECT_EQ(lines[0], "/dev/null");
  EXPECT_EQ(lines[1], lines[2]) << "not the leader of a session of its own";
  const auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const std::string& expected : std::vector<std::string>{
           "HOME=/nonexistent", "USER=" + attacker.name(), "LOGNAME=" + attacker.name(),
           "SHELL=/bin/sh", "PATH=/usr/local/bin:/usr/bin:/bin", "DISPLAY=:7", "LANG=C.UTF-8",
           "LC_TIME=C"}) {
    EXPECT_TRUE(has(expected)) << expected << " in\n" << seen;
  }
  EXPECT_EQ(seen.find("TAMBLOR_ROOT_SECRET"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("SESSION_SECRET"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(secret.string()), std::string::npos) << seen;
}

// A run as root for the attacker touches only the attacker's own application in a folder
// the attacker may write in, or one installed for all users by root, and never an older
// build: anything else is refused before anything is mounted, launched or removed.
TEST(PrivilegeTest, ARunAsRootUpdatesOnlyTheUsersOwnOrASystemWideApplication) {
  SKIP_UNLESS_ROOT();
  const ThrowawayUser attacker("attacker");
  const ThrowawayUser victim("victim");
  const std::string refusedTarget = " is neither an app of user " + std::to_string(attacker.uid()) +
                                    ", who asked for the update, in a folder that user may write "
                                    "in, nor installed for all users by root.";
  const struct {
    const char* name;
    BundleSpec installed;
    std::function<void(const UpdateScenario&)> arrange;
    std::string refusal;  // the end of the line on standard error; empty: updated
    uid_t owner = 0;      // of everything in the folder after an update
  } cases[] = {
      {"the victim's application in the victim's folder",
       {.version = "3.0", .build = "300"},
       [&](const auto& s) { ownTree(s.applications(), victim.uid(), victim.gid()); },
       refusedTarget},
      {"root's application in a folder anyone may write", kInstalled,
       [](const auto& s) { fs::permissions(s.applications(), fs::perms(0777)); }, refusedTarget},
      {"the attacker's own application, a newer build than the update's",
       {.version = "3.0", .build = "300"},
       [&](const auto& s) { ownTree(s.applications(), attacker.uid(), attacker.gid()); },
       "Tamblor build 300 is installed; an update run as root does not put build 200 in its "
       "place."},
      {"the attacker's own application", kInstalled,
       [&](const auto& s) { ownTree(s.applications(), attacker.uid(), attacker.gid()); }, "",
       attacker.uid()},
      {"root's application, for all users", kInstalled, [](const auto&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    fs::permissions(s.root(), fs::perms(0755));
    s.installApplication(c.installed);
    s.makeImage({{"Tamblor.app", kUpdate}});
    const fs::path sibling = s.applications() / ".Tamblor-backup-kept.app";
    fs::create_directories(sibling);
    c.arrange(s);
    planOfAttacker(s, attacker);
    ownTree(s.image().parent_path(), attacker.uid(), attacker.gid());
    const auto before = snapshot(s.applications());

    UserProcess parent(attacker.uid(), attacker.gid());
    const ProcessResult result = s.runUpdater(parent.pid());

    if (c.refusal.empty()) {
      EXPECT_EQ(result.status, 0) << result.standardError;
      EXPECT_EQ(s.installedVersion(), "2.0");
      // The new application and the record are the owner's, who can update or remove them.
      for (const auto& entry : fs::recursive_directory_iterator(s.applications())) {
        EXPECT_EQ(statusOf(entry.path()).st_uid, c.owner) << entry.path();
      }
      continue;
    }
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.standardError.ends_with(c.refusal + "\n")) << result.standardError;
    EXPECT_EQ(snapshot(s.applications()), before);
    EXPECT_FALSE(s.imageMounted());
  }
}

// The administrator's update of Tamblor, installed for all users, to 3.0: an image and a
// plan of root's beside the scenario's own. Returns the plan's path; its status goes to
// `<root>/administrator-status.json`.
fs::path administratorsUpdateTo3(UpdateScenario& s) {
  s.makeImage({{"Tamblor.app", {.version = "3.0", .build = "300"}}});
  const fs::path image = s.root() / "administrator.dmg";
  InstallPlan plan = s.plan();
  fs::rename(s.image(), image);
  plan.dmgPath = image.string();
  plan.expectedVersion = "3.0";
  plan.expectedBuild = "300";
  plan.statusPath = (s.root() / "administrator-status.json").string();
  const fs::path planPath = s.root() / "administrator.json";
  s.writePlan(plan, planPath);
  return planPath;
}

// The administrator's run installs 3.0 in an application installed for all users; the
// attacker's run as root with the genuine 2.0 image, started while the administrator's
// holds the installation, passes the checks at its start (1.0 is installed then) and
// waits: once it holds the installation it finds 3.0, and puts nothing older in its place.
TEST(PrivilegeTest, TheTargetAndTheBuildAreCheckedAgainOnceTheInstallationIsHeld) {
  SKIP_UNLESS_ROOT();
  const ThrowawayUser attacker("attacker");
  UpdateScenario s;
  fs::permissions(s.root(), fs::perms(0755));
  s.installApplication(kInstalled);
  const fs::path administratorsPlan = administratorsUpdateTo3(s);
  s.makeImage({{"Tamblor.app", kUpdate}});
  planOfAttacker(s, attacker);
  ownTree(s.image().parent_path(), attacker.uid(), attacker.gid());
  // Read, to be checked, by a run that waits for the installation.
  FileRead attackersImageRead(s.image());

  // The administrator's copy holds the installation until released.
  const fs::path tools = s.prefix() / "libexec/tamblor";
  fs::copy_file(tools / "ditto", tools / "ditto.real");
  const fs::path held = s.root() / "copy-held";
  const fs::path release = s.root() / "copy-released";
  s.replaceTool("ditto", "if [ ! -e '" + held.string() + "' ]; then\n  touch '" + held.string() +
                             "'\n  until [ -e '" + release.string() +
                             "' ]; do sleep 0.05; done\nfi\nexec '" +
                             (tools / "ditto.real").string() + "' \"$@\"\n");
  RunningUpdater administratorsRun(s, administratorsPlan, exitedProcessIdentifier(),
                                   s.root() / "administrator.err");
  Wakeups wakeups;
  wakeups.watchFolder(s.root());
  wakeups.watchProcess(administratorsRun.pid());
  ASSERT_TRUE(wakeups.waitUntil([&] { return fs::exists(held) || !administratorsRun.running(); }) &&
              fs::exists(held))
      << readFile(s.root() / "administrator.err");
  RunningUpdater attackersRun(s, s.planPath(), exitedProcessIdentifier(),
                              s.root() / "attacker.err");
  Wakeups polls(std::chrono::milliseconds(20));
  polls.watchProcess(attackersRun.pid());
  ASSERT_TRUE(polls.waitUntil([&] { return attackersImageRead.happened(); }))
      << readFile(s.root() / "attacker.err");
  writeFile(release, "");

  const int administratorsExit = administratorsRun.wait();
  const int attackersExit = attackersRun.wait();

  EXPECT_TRUE(WIFEXITED(administratorsExit) && WEXITSTATUS(administratorsExit) == 0)
      << readFile(s.root() / "administrator.err");
  EXPECT_TRUE(WIFEXITED(attackersExit) && WEXITSTATUS(attackersExit) == 1);
  EXPECT_EQ(readFile(s.root() / "attacker.err"),
            "TamblorUpdater: The application could not be replaced: Tamblor build 300 is "
            "installed; an update run as root does not put build 200 in its place.\n");
  EXPECT_EQ(s.installedVersion(), "3.0");
  EXPECT_EQ(s.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(s.imageMounted());
}

// The administrator's update, prepared and waiting for the application to quit, gives way
// to no run as root but one with a checked image of a newer build: the attacker's junk
// image claiming a newer build with a made-up checksum, and the attacker's genuine older
// build, only wait, and 3.0 is installed once the application quits.
TEST(PrivilegeTest, APreparedUpdateGivesWayOnlyToANewerCheckedOne) {
  SKIP_UNLESS_ROOT();
  const ThrowawayUser attacker("attacker");
  const struct {
    const char* name;
    std::function<void(const UpdateScenario&, InstallPlan&)> arrange;
    std::string refusal;  // the attacker's line on standard error, once 3.0 is installed
  } cases[] = {
      {"a junk image claiming a newer build",
       [](const auto& s, auto& plan) {
         writeFile(s.image(), "junk");
         plan.expectedVersion = "4.0";
         plan.expectedBuild = "400";
         plan.expectedSHA256 = std::string(64, '0');
       },
       "TamblorUpdater: The downloaded DMG no longer matches its verified SHA-256 checksum.\n"},
      {"the genuine older build", [](const auto&, auto&) {},
       "TamblorUpdater: The application could not be replaced: Tamblor build 300 is installed; "
       "an update run as root does not put build 200 in its place.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    fs::permissions(s.root(), fs::perms(0755));
    s.installApplication(kInstalled);
    const fs::path administratorsPlan = administratorsUpdateTo3(s);
    s.makeImage({{"Tamblor.app", kUpdate}});
    planOfAttacker(s, attacker, [&](InstallPlan& plan) { c.arrange(s, plan); });
    ownTree(s.image().parent_path(), attacker.uid(), attacker.gid());
    FileRead attackersImageRead(s.image());

    std::optional<UserProcess> application(std::in_place, 0, 0, std::vector<std::string>{}, "600");
    RunningUpdater administratorsRun(s, administratorsPlan, application->pid(),
                                     s.root() / "administrator.err");
    Wakeups wakeups;
    wakeups.watchFolder(s.root());
    wakeups.watchProcess(administratorsRun.pid());
    ASSERT_TRUE(wakeups.waitUntil([&] {
      return fs::exists(s.root() / "administrator-status.json.prepared") ||
             !administratorsRun.running();
    }) && administratorsRun.running())
        << readFile(s.root() / "administrator.err");
    RunningUpdater attackersRun(s, s.planPath(), exitedProcessIdentifier(),
                                s.root() / "attacker.err");
    Wakeups polls(std::chrono::milliseconds(20));
    polls.watchProcess(administratorsRun.pid());
    polls.watchProcess(attackersRun.pid());
    polls.waitUntil([&] { return attackersImageRead.happened() || !administratorsRun.running(); });
    EXPECT_TRUE(administratorsRun.running()) << readFile(s.root() / "administrator.err");
    application.reset();

    const int administratorsExit = administratorsRun.wait();
    const int attackersExit = attackersRun.wait();

    EXPECT_TRUE(WIFEXITED(administratorsExit) && WEXITSTATUS(administratorsExit) == 0)
        << readFile(s.root() / "administrator.err");
    EXPECT_EQ(s.installedVersion(), "3.0");
    EXPECT_TRUE(WIFEXITED(attackersExit) && WEXITSTATUS(attackersExit) == 1);
    EXPECT_EQ(readFile(s.root() / "attacker.err"), c.refusal);
    EXPECT_EQ(s.leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(s.imageMounted());
  }
}

// A process of the user holding a file open until released.
class OpenFileOfUser {
 public:
  OpenFileOfUser(const ThrowawayUser& user, const fs::path& file) {
    int opened[2];
    if (pipe2(opened, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    process_.emplace(
        [&] {
          if (setgroups(0, nullptr) != 0 || setgid(user.gid()) != 0 || setuid(user.uid()) != 0 ||
              open(file.c_str(), O_RDONLY) < 0 || write(opened[1], "o", 1) != 1) {
            return 1;
          }
          pause();
          return 0;
        },
        std::vector<int>{opened[1]});
    ::close(opened[1]);
    char answer = 0;
    while (read(opened[0], &answer, 1) < 0 && errno == EINTR) {
    }
    ::close(opened[0]);
    holding_ = answer == 'o';
  }

  bool holding() const { return holding_; }
  void release() { process_.reset(); }

 private:
  std::optional<ChildProcess> process_;  // killed and reaped when it goes
  bool holding_ = false;
};

// The user who may read root's volume of the image (every file in it root's) cannot keep
// it mounted by holding a file of it open: the run detaches it all the same, and its loop
// device goes once the file is closed.
TEST(PrivilegeTest, AFileOfTheVolumeHeldOpenByTheUserKeepsNothingMounted) {
  SKIP_UNLESS_ROOT();
  const ThrowawayUser attacker("attacker");
  UpdateScenario s;
  fs::permissions(s.root(), fs::perms(0755));
  s.installApplication(kInstalled);
  s.makeImage({{"Tamblor.app", kUpdate}});
  const fs::path home = planOfAttacker(s, attacker);
  ownTree(s.image().parent_path(), attacker.uid(), attacker.gid());

  // The application runs until the update is prepared, the volume mounted.
  std::optional<UserProcess> application(std::in_place, attacker.uid(), attacker.gid(),
                                         std::vector<std::string>{}, "60");
  RunningUpdater updater(s, s.planPath(), application->pid(), s.root() / "updater.err");
  Wakeups wakeups;
  wakeups.watchFolder(home);
  wakeups.watchProcess(updater.pid());
  ASSERT_TRUE(wakeups.waitUntil(
      [&] { return fs::exists(home / "status.json.prepared") || !updater.running(); }));
  ASSERT_TRUE(updater.running()) << readFile(s.root() / "updater.err");
  const std::vector<fs::path> volumes = mountsOf(s.image());
  ASSERT_EQ(volumes.size(), 1u);
  OpenFileOfUser held(attacker, volumes.front() / "Tamblor.app/Contents/Info.plist");
  ASSERT_TRUE(held.holding());
  application.reset();

  const int status = updater.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << readFile(s.root() / "updater.err");
  EXPECT_EQ(s.installedVersion(), "2.0");
  EXPECT_FALSE(isMountPoint(volumes.front()));
  EXPECT_FALSE(fs::exists(volumes.front()));
  EXPECT_EQ(mountsOf(s.image()), std::vector<fs::path>{});
  // Until the file is closed, its file system and loop device stay, out of every table.
  EXPECT_EQ(loopDevicesOf(s.image()).size(), 1u);
  held.release();
  EXPECT_TRUE(loopDevicesGone(s.image()));
}

// An update as root of the attacker's own application, with a victim whose folder holds a
// file of theirs.
struct AttackedUpdate {
  ThrowawayUser attacker{"attacker"};
  ThrowawayUser victim{"victim"};
  UpdateScenario s;
  fs::path victims = s.root() / "victim";

  AttackedUpdate() {
    fs::permissions(s.root(), fs::perms(0755));
    s.installApplication(kInstalled);
    s.makeImage({{"Tamblor.app", kUpdate}});
    planOfAttacker(s, attacker);
    for (const fs::path& folder : {s.applications(), s.image().parent_path()}) {
      ownTree(folder, attacker.uid(), attacker.gid());
    }
    writeFile(victims / "keep", "the victim's");
    ownTree(victims, victim.uid(), victim.gid());
  }

  ProcessResult run() const {
    UserProcess parent(attacker.uid(), attacker.gid());
    return s.runUpdater(parent.pid());
  }

  // Updated, the new application the attacker's, the victim's folder as it was.
  void expectUpdatedForTheAttackerAlone(const ProcessResult& result) const {
    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(s.installedVersion(), "2.0");
    EXPECT_EQ(statusOf(s.target()).st_uid, attacker.uid());
    for (const auto& entry : fs::recursive_directory_iterator(s.target())) {
      EXPECT_EQ(statusOf(entry.path()).st_uid, attacker.uid()) << entry.path();
    }
    for (const fs::path& item : {victims, victims / "keep"}) {
      EXPECT_EQ(statusOf(item).st_uid, victim.uid()) << item;
    }
    EXPECT_EQ(readFile(victims / "keep"), "the victim's");
  }
};

// The copy that a run as root makes for the attacker's application is made where the
// attacker, who may rename, replace and link the names of the folder meanwhile (the copy
// tool stands in for the race), cannot reach it before it is theirs: giving it to the
// attacker gives nothing of the victim's.
TEST(PrivilegeTest, TheUsersCopyIsMadeWhereTheUserCannotReachIt) {
  SKIP_UNLESS_ROOT();
  const AttackedUpdate a;
  const UpdateScenario& s = a.s;
  // Once the copy is made, the attacker swaps every new hidden name for a link to the
  // victim's folder, and tries the same inside what was there.
  const fs::path tools = s.prefix() / "libexec/tamblor";
  fs::copy_file(tools / "ditto", tools / "ditto.real");
  s.replaceTool("ditto", "'" + (tools / "ditto.real").string() +
                             "' \"$@\" || exit\n"
                             "cd '" +
                             s.applications().string() +
                             "'\n"
                             "setpriv --reuid=" +
                             std::to_string(a.attacker.uid()) +
                             " --regid=" + std::to_string(a.attacker.gid()) +
                             " --clear-groups sh -c '\n"
                             "for n in .Tamblor-update-* .Tamblor-handover-*; do\n"
                             "  [ -e \"$n\" ] || continue\n"
                             "  mv \"$n\" \"$n-moved\" && ln -s \"$0\" \"$n\"\n"
                             "  for inner in \"$n-moved\"/*; do\n"
                             "    mv \"$inner\" \"$inner-moved\" && ln -s \"$0\" \"$inner\"\n"
                             "  done\n"
                             "done 2>/dev/null' '" +
                             a.victims.string() + "'\nexit 0\n");

  a.expectUpdatedForTheAttackerAlone(a.run());
  // The attacker did get to swap a name.
  bool swapped = false;
  for (const auto& entry : fs::directory_iterator(s.applications())) {
    swapped = swapped || entry.path().filename().string().ends_with("-moved");
  }
  EXPECT_TRUE(swapped);
}

// The leftovers that the attacker's record names are removed as the attacker, or, for a
// folder of root's, only when it holds nothing but the copy that a stopped run was making:
// nothing of the victim's goes.
TEST(PrivilegeTest, LeftoversAreRemovedAsTheUser) {
  SKIP_UNLESS_ROOT();
  const AttackedUpdate a;
  const UpdateScenario& s = a.s;
  const auto name = [](const std::string& prefix, char last, const std::string& suffix = ".app") {
    return prefix + "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F" + last + suffix;
  };
  // The victim's sticky drop folder, which the attacker moved there: the attacker may make
  // names in it, but not remove the victim's.
  const fs::path stickyFolder = s.applications() / name(".Tamblor-backup-", '0');
  writeFile(stickyFolder / "keep", "the victim's");
  ownTree(stickyFolder, a.victim.uid(), a.victim.gid());
  fs::permissions(stickyFolder, fs::perms(01777));
  const fs::path link = s.applications() / name(".Tamblor-rejected-", '1');
  fs::create_directory_symlink(a.victims, link);
  setOwner(link, a.attacker.uid(), a.attacker.gid());
  // A folder of root's that the attacker moved there, and one that a stopped run left.
  const fs::path rootsFolder = s.applications() / name(".Tamblor-handover-", '2', "");
  writeFile(rootsFolder / "keep", "root's");
  const fs::path leftHandover = s.applications() / name(".Tamblor-handover-", '3', "");
  writeFile(leftHandover / name(".Tamblor-update-", '3') / "Contents/file", "");
  for (const fs::path& folder : {rootsFolder, leftHandover}) {
    fs::permissions(folder, fs::perms(0700));
  }
  std::string record;
  for (const fs::path& item : {stickyFolder, link, rootsFolder, leftHandover}) {
    record += "item " + item.filename().string() + "\n";
  }
  const fs::path recordPath = s.applications() / ".Tamblor.app.update-record";
  writeFile(recordPath, record);
  setOwner(recordPath, a.attacker.uid(), a.attacker.gid());
  fs::permissions(recordPath, fs::perms(0600));

  a.expectUpdatedForTheAttackerAlone(a.run());
  EXPECT_EQ(readFile(stickyFolder / "keep"), "the victim's");
  EXPECT_EQ(statusOf(stickyFolder / "keep").st_uid, a.victim.uid());
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_EQ(readFile(rootsFolder / "keep"), "root's");
  EXPECT_FALSE(fs::exists(leftHandover));
}

// Reading the installed application as root follows no link of the attacker's: an
// Info.plist that leads to a file only root may read tells nothing of it.
TEST(PrivilegeTest, TheInstalledInfoPlistIsReadThroughNoLinkOfTheUsers) {
  SKIP_UNLESS_ROOT();
  const ThrowawayUser attacker("attacker");
  UpdateScenario s;
  fs::permissions(s.root(), fs::perms(0755));
  s.installApplication(kInstalled);
  s.makeImage({{"Tamblor.app", kUpdate}});
  const fs::path secret = makeProtectedFolder(s.root() / "guarded") / "Info.plist";
  makeBundle(s.root() / "guarded/Secret.app", {.identifier = "root-secret"});
  fs::rename(s.root() / "guarded/Secret.app/Contents/Info.plist", secret);
  fs::remove(s.target() / "Contents/Info.plist");
  fs::create_symlink(secret, s.target() / "Contents/Info.plist");
  ownTree(s.applications(), attacker.uid(), attacker.gid());
  planOfAttacker(s, attacker);

  UserProcess parent(attacker.uid(), attacker.gid());
  const ProcessResult result = s.runUpdater(parent.pid());

  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.standardError.find("Could not read Info.plist"), std::string::npos)
      << result.standardError;
  EXPECT_EQ(result.standardError.find("root-secret"), std::string::npos) << result.standardError;
  EXPECT_FALSE(s.imageMounted());
}

// Looking for the confirmation opens nothing the user may have put at its name: a FIFO
// there sees no reader come (no open at all, as inotify tells).
TEST(PrivilegeTest, TheConfirmationIsLookedAtWithoutOpeningIt) {
  SKIP_UNLESS_ROOT();
  const ThrowawayUser attacker("attacker");
  UpdateScenario s;
  fs::permissions(s.root(), fs::perms(0755));
  const fs::path home = s.root() / "attacker";
  fs::create_directories(home);
  const fs::path confirmation = home / "status.json.confirmed";
  s.installApplication(kInstalled);
  s.makeImage({{"Tamblor.app",
                {.version = "2.0",
                 .build = "200",
                 .executable = "#!/bin/sh\nmkfifo '" + confirmation.string() + "'\n"}}});
  for (const fs::path& folder : {s.applications(), s.image().parent_path(), home}) {
    ownTree(folder, attacker.uid(), attacker.gid());
  }
  planOfAttacker(s, attacker, [](InstallPlan& plan) { plan.confirmationTimeout = 600; });
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, home.c_str(), IN_OPEN), 0);

  UserProcess parent(attacker.uid(), attacker.gid());
  const ProcessResult result = s.runUpdater(parent.pid());

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardError,
            "TamblorUpdater: The application could not be replaced: Tamblor 2.0 quit before "
            "confirming its start; the previous version was restored.\n");
  EXPECT_EQ(s.installedVersion(), "1.0");
  // Removed once looked at, as the user, and never opened.
  EXPECT_FALSE(fs::exists(fs::symlink_status(confirmation)));
  alignas(inotify_event) char events[64 * 1024];
  std::vector<std::string> opened;
  for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0) opened.emplace_back(event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(std::count(opened.begin(), opened.end(), confirmation.filename().string()), 0);
}

// The image is read for its checksum with the author's permissions, through no link
// another user planted: an image the author cannot read is not installed.
TEST(PrivilegeTest, ReadsTheImageWithTheAuthorsPermissionsAndNoPlantedLink) {
  SKIP_UNLESS_ROOT();
  const struct {
    const char* name;
    std::function<fs::path(const UpdateScenario&, const fs::path& home)> imagePath;
    std::string reason;  // the end of the line on standard error
  } cases[] = {
      {"in a folder only root may enter, through the author's link",
       [](const auto& s, const auto& home) {
         fs::permissions(s.image().parent_path(), fs::perms(0700));
         fs::create_directory_symlink(s.image().parent_path(), home / "Downloads");
         setOwner(home / "Downloads", kNobody, kNogroup);
         return home / "Downloads" / s.image().filename();
       },
       ": Permission denied\n"},
      {"through a link another user planted",
       [](const auto& s, const auto&) {
         const fs::path shared = s.root() / "shared";
         fs::create_directories(shared);
         fs::permissions(shared, fs::perms(01777));
         fs::create_symlink(s.image(), shared / "Tamblor-2.0.dmg");
         setOwner(shared / "Tamblor-2.0.dmg", kStranger, kStranger);
         return shared / "Tamblor-2.0.dmg";
       },
       ": it belongs to user " + std::to_string(kStranger) + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication(kInstalled);
    s.makeImage({{"Tamblor.app", kUpdate}});
    const fs::path home = homeOf(s);
    InstallPlan plan = s.plan();
    plan.dmgPath = c.imagePath(s, home).string();
    plan.statusPath = (home / "status.json").string();
    s.writePlan(plan);
    setOwner(s.planPath(), kNobody, kNogroup);

    const ProcessResult result = s.runUpdater();

    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.standardError.starts_with("TamblorUpdater: open " + plan.dmgPath + ": "))
        << result.standardError;
    EXPECT_TRUE(result.standardError.ends_with(c.reason)) << result.standardError;
    EXPECT_EQ(s.installedVersion(), "1.0");
    EXPECT_FALSE(s.imageMounted());
  }
}

// The author swaps the folder holding the image and the plan for a link into a folder
// only root may enter while the update runs (the launch tool stands in for the race):
// removing them after the update must not reach into that folder.
TEST(PrivilegeTest, AFolderSwappedForALinkDuringTheRunLeadsNowhere) {
  SKIP_UNLESS_ROOT();
  UpdateScenario s;
  s.installApplication(kInstalled);
  s.makeImage({{"Tamblor.app", kUpdate}});
  const fs::path home = homeOf(s);
  const fs::path downloads = home / "Downloads";
  InstallPlan plan = s.plan();
  plan.dmgPath = (downloads / "Tamblor-2.0.dmg").string();
  plan.statusPath = (home / "status.json").string();
  s.writePlan(plan);
  fs::create_directories(downloads);
  fs::rename(s.image(), downloads / "Tamblor-2.0.dmg");
  fs::rename(s.planPath(), downloads / "plan.json");
  for (const fs::path& item : {downloads, downloads / "Tamblor-2.0.dmg", downloads / "plan.json"}) {
    setOwner(item, kNobody, kNogroup);
  }
  // Items of the same names, where the link will lead.
  const fs::path guarded = s.root() / "guarded";
  writeFile(guarded / "Tamblor-2.0.dmg/keep", "keep");
  writeFile(guarded / "plan.json/keep", "keep");
  fs::permissions(guarded, fs::perms(0700));
  const auto guardedBefore = snapshot(guarded);

  const fs::path tools = s.prefix() / "libexec/tamblor";
  fs::copy_file(tools / "open", tools / "open.real");
  s.replaceTool("open", "mv '" + downloads.string() + "' '" + downloads.string() + ".moved'\n" +
                            "ln -s '" + guarded.string() + "' '" + downloads.string() + "'\n" +
                            "[ \"$(id -u)\" = 0 ] && chown -h 65534:65534 '" + downloads.string() +
                            "'\n" + "exec '" + (tools / "open.real").string() + "' \"$@\"\n");
  fs::permissions(tools / "open", fs::perms(0755));

  const ProcessResult result = runUpdaterIn(s, s.root(), (downloads / "plan.json").string());

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(s.installedVersion(), "2.0");
  EXPECT_TRUE(fs::is_symlink(downloads));
  EXPECT_EQ(snapshot(guarded), guardedBefore);
}

// What the run should leave: where the status is, what is gone and what stays.
struct Expectations {
  fs::path status;
  std::vector<fs::path> gone;
  std::vector<fs::path> kept;
};

TEST(PlanPathsTest, MeanWhatTheFileSystemMakesOfThem) {
  // <root>/w/linkdir is a link to <root>/Applications, so "<root>/w/linkdir/.." is <root>
  // to the file system, and <root>/w to a reading of the text.
  const struct {
    const char* name;
    std::function<Expectations(const UpdateScenario&, InstallPlan&, std::string& planArgument,
                               fs::path& workingDirectory)>
        arrange;
  } cases[] = {
      {"relative to the working directory",
       [](const auto& s, auto& plan, auto& planArgument, auto& workingDirectory) {
         workingDirectory = s.root();
         plan.dmgPath = "Downloads/./Tamblor-2.0.dmg";
         plan.targetAppPath = "Applications//Tamblor.app/";
         plan.statusPath = "status/status.json";
         planArgument = "plan.json";
         return Expectations{.status = s.statusPath(), .gone = {s.image(), s.planPath()}};
       }},
      {"plan and status after a link and ..",
       [](const auto& s, auto& plan, auto& planArgument, auto&) {
         const fs::path w = s.root() / "w";
         plan.statusPath = (w / "linkdir/../status/status.json").string();
         planArgument = (w / "linkdir/../plan.json").string();
         return Expectations{.status = s.statusPath(),
                             .gone = {s.planPath(), w / "status"},
                             .kept = {w / "plan.json"}};
       }},
      {"image and target after a link and ..",
       [](const auto& s, auto& plan, auto&, auto&) {
         const fs::path w = s.root() / "w";
         plan.dmgPath = (w / "linkdir/../Downloads/Tamblor-2.0.dmg").string();
         plan.targetAppPath = (w / "linkdir/../Applications/Tamblor.app").string();
         return Expectations{.status = s.statusPath(),
                             .gone = {s.image()},
                             .kept = {w / "Downloads/Tamblor-2.0.dmg"}};
       }},
      {"image and target ending in separators",
       [](const auto& s, auto& plan, auto&, auto&) {
         plan.dmgPath = s.image().string() + "//./";
         plan.targetAppPath = s.target().string() + "/";
         return Expectations{.status = s.statusPath(), .gone = {s.image()}};
       }},
      {"image and plan that are links",
       [](const auto& s, auto& plan, auto& planArgument, auto&) {
         const fs::path w = s.root() / "w";
         fs::create_symlink(s.image(), w / "image-link");
         fs::create_symlink(s.planPath(), w / "plan-link");
         plan.dmgPath = (w / "image-link").string();
         planArgument = (w / "plan-link").string();
         // Removal takes the link itself, never what it leads to.
         return Expectations{.status = s.statusPath(),
                             .gone = {w / "image-link", w / "plan-link"},
                             .kept = {s.image(), s.planPath()}};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication(kInstalled);
    s.makeImage({{"Tamblor.app", kUpdate}});
    const fs::path w = s.root() / "w";
    fs::create_directories(w);
    fs::create_directory_symlink(s.applications(), w / "linkdir");
    // Decoys where a reading of the text would look.
    writeFile(w / "plan.json", "{}");
    fs::create_directories(w / "Downloads");
    fs::copy_file(s.image(), w / "Downloads/Tamblor-2.0.dmg");

    InstallPlan plan = s.plan();
    std::string planArgument = s.planPath().string();
    fs::path workingDirectory = fs::current_path();
    const Expectations expected = c.arrange(s, plan, planArgument, workingDirectory);
    s.writePlan(plan);

    const ProcessResult result = runUpdaterIn(s, workingDirectory, planArgument);

    EXPECT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    EXPECT_EQ(s.installedVersion(), "2.0");
    EXPECT_EQ(s.leftovers(), std::vector<std::string>{});
    ASSERT_TRUE(fs::exists(expected.status));
    EXPECT_EQ(nlohmann::json::parse(readFile(expected.status))["succeeded"], true);
    for (const fs::path& item : expected.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(item))) << item;
    }
    for (const fs::path& item : expected.kept) EXPECT_TRUE(fs::exists(item)) << item;
  }
}

TEST(PlanPathsTest, EmptyPathsAndPathsThatNameFolders) {
  const struct {
    const char* name;
    std::function<void(InstallPlan&)> change;
    int status;
    std::string line;  // the line on standard error, or its beginning when it ends in "..."
  } cases[] = {
      // An empty path is the working directory: no application, and no file to hash.
      {"empty target", [](auto& plan) { plan.targetAppPath = ""; }, 1, kInvalidArguments},
      {"empty image", [](auto& plan) { plan.dmgPath = ""; }, 1, "TamblorUpdater: ..."},
      // A status path that cannot name a file gets no status, and nothing made for it.
      {"status path ending in a separator", [](auto& plan) { plan.statusPath += "/"; }, 0, ""},
      {"empty status path", [](auto& plan) { plan.statusPath = ""; }, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication(kInstalled);
    s.makeImage({{"Tamblor.app", kUpdate}});
    const fs::path workingDirectory = s.root() / "working";
    fs::create_directories(workingDirectory);
    InstallPlan plan = s.plan();
    c.change(plan);
    s.writePlan(plan);

    const ProcessResult result = runUpdaterIn(s, workingDirectory, s.planPath().string());

    EXPECT_EQ(result.status, c.status) << result.standardError;
    if (c.line.ends_with("...")) {
      EXPECT_TRUE(result.standardError.starts_with(c.line.substr(0, c.line.size() - 3)))
          << result.standardError;
      // The working directory is what fails to be read.
      EXPECT_NE(result.standardError.find(workingDirectory.string()), std::string::npos)
          << result.standardError;
      EXPECT_EQ(result.standardError.find('\n'), result.standardError.size() - 1)
          << result.standardError;
    } else {
      EXPECT_EQ(result.standardError, c.line);
    }
    EXPECT_TRUE(fs::is_empty(workingDirectory));
    if (c.status == 0) {
      EXPECT_FALSE(fs::exists(s.statusPath()));
    }
  }
}

// With a launcher that fails, the rollback puts the previous application back in the
// folder the file system finds, and leaves nothing there.
TEST(PlanPathsTest, RollbackUsesTheTargetTheFileSystemFinds) {
  UpdateScenario s;
  s.installApplication(kInstalled);
  s.makeImage({{"Tamblor.app", kUpdate}});
  const fs::path w = s.root() / "w";
  fs::create_directories(w);
  fs::create_directory_symlink(s.applications(), w / "linkdir");
  InstallPlan plan = s.plan();
  plan.targetAppPath = (w / "linkdir/../Applications/Tamblor.app").string();
  s.writePlan(plan);
  s.replaceTool("open", "echo 'cannot launch' >&2\nexit 1\n");

  const ProcessResult result = s.runUpdater();

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardError,
            "TamblorUpdater: The application could not be replaced: cannot launch\n");
  EXPECT_EQ(s.installedVersion(), "1.0");
  EXPECT_NO_THROW(validateApplication(s.target(), "com.tamblor.app", kTestTeamIdentifier));
  EXPECT_EQ(s.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(w / "Applications"));
}

// Where the folder cannot exchange two names, the rollback renames the new application
// aside and moves the previous one in; when that fails and cannot be undone, it removes
// the target and moves the previous one in: the set-aside application must go too.
TEST(RollbackTest, FallbackWithoutExchangeLeavesNothingBehind) {
  UpdateScenario s;
  s.installApplication(kInstalled);
  s.makeImage({{"Tamblor.app", kUpdate}});
  s.writePlan(s.plan());
  s.replaceTool("open", "echo 'cannot launch' >&2\nexit 1\n");
  const auto renaming = [](const char* call, const char* flags, const char* from) {
    return [=](const FileSystemCall& c) {
      return c.name == call && c.detail.starts_with(flags) &&
             c.rawPath.find(from) != std::string::npos;
    };
  };
  using Action = Injection::Action;

  const TracedRun trace = traceRun({
      .executable = s.prefix() / "bin/TamblorUpdater",
      .arguments = {"--plan", s.planPath().string(), "--parent-pid",
                    std::to_string(exitedProcessIdentifier())},
      .standardOutput = s.root() / "updater.out",
      .standardError = s.root() / "updater.err",
      .traceProgram =
          [](const std::string&, const fs::path& program) {
            return program.filename() == "TamblorUpdater";
          },
      .injections =
          {
              // The swap back: no exchange here.
              {.matches = renaming("renameat2", "RENAME_EXCHANGE", ".Tamblor-backup-"),
               .action = Action::fail,
               .error = EINVAL},
              // The previous application's rename to the target, after the new one's aside.
              {.matches = renaming("renameat2", "RENAME_NOREPLACE", ".Tamblor-backup-"),
               .action = Action::fail,
               .error = EIO},
              // Putting the new one back.
              {.matches = renaming("renameat", "", ".Tamblor-rejected-"),
               .action = Action::fail,
               .error = EIO},
          },
  });

  EXPECT_EQ(trace.injected.size(), 3u);
  EXPECT_EQ(trace.status, 1);
  EXPECT_EQ(readFile(s.root() / "updater.err"),
            "TamblorUpdater: The application could not be replaced: cannot launch\n");
  EXPECT_EQ(s.installedVersion(), "1.0");
  EXPECT_NO_THROW(validateApplication(s.target(), "com.tamblor.app", kTestTeamIdentifier));
  EXPECT_EQ(s.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace TamblorUpdater::testing
