// A run of the updater with more privilege than the user who started the update (root)
// lends none of it: the application is launched as that user, and the plan's paths are
// used with the plan author's permissions, through no link that somebody else planted.
// Plan paths mean what the file system makes of them. Everything through the real
// updater and tools.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TamblorUpdater/Verification.h"
#include "platform/linux/WorkerPool.h"
#include "tests/support/SyscallInjection.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

// An unprivileged user with an account, and one without, standing for anybody else.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
constexpr uid_t kStranger = 4242;

const BundleSpec kInstalled{.version = "1.0", .build = "100"};
const BundleSpec kUpdate{.version = "2.0", .build = "200"};
const std::string kInvalidArguments = "TamblorUpdater: The updater received invalid arguments.\n";

// The updater lends privilege only when it has more than the user it runs for.
#define SKIP_UNLESS_ROOT()                                           \
  do {                                                               \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as root"; \
  } while (false)

void setOwner(const fs::path& path, uid_t user, gid_t group) {
  ASSERT_EQ(::lchown(path.c_str(), user, group), 0) << path << ": " << std::strerror(errno);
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

// A process of the user that runs for a second, reaped as soon as it exits, as the
// application's launcher would.
class UserProcess {
 public:
  explicit UserProcess(uid_t user) {
    int started[2];
    if (pipe2(started, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = fork();
    if (pid_ == 0) {
      if (user != 0 && (setgroups(0, nullptr) != 0 || setgid(kNogroup) != 0 || setuid(user) != 0)) {
        _exit(126);
      }
      execl("/bin/sleep", "sleep", "1", static_cast<char*>(nullptr));
      _exit(127);
    }
    // The write end closes at the exec: from then on the process is the user's.
    close(started[1]);
    char ignored;
    while (read(started[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    close(started[0]);
    reaper_.submit([pid = pid_] { waitpid(pid, nullptr, 0); });
  }
  ~UserProcess() {
    kill(pid_, SIGKILL);
    reaper_.wait();
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  platform::WorkerPool reaper_{1};
};

// The file's contents once something has been written to it, or "" after a while.
std::string awaitFile(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code error;
    if (fs::file_size(path, error) > 0 && !error) return readFile(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

ProcessResult runUpdaterIn(const UpdateScenario& scenario, const fs::path& workingDirectory,
                           const std::string& planArgument) {
  return run("/usr/bin/env",
             {"-C", workingDirectory.string(), (scenario.prefix() / "bin/TamblorUpdater").string(),
              "--plan", planArgument, "--parent-pid", std::to_string(exitedProcessIdentifier())});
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
    // The failure status is the plan author's.
    EXPECT_EQ(statusOf(home / "status.json").st_uid, c.planOwner);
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
