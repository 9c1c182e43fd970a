// The disk image from its checksum to its mount, and the copy out of it, through the real
// updater and tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TamblorUpdater/DiskImages.h"
#include "tests/support/TracedUpdate.h"
#include "tests/support/UpdateScenario.h"
#include "tests/support/Volumes.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

// Runs the updater with a budget of processor time, so that a regression that reads an
// endless file ends with a signal instead of keeping a core busy for ever.
ProcessResult runWithProcessorBudget(const UpdateScenario& scenario) {
  return scenario.runUpdaterUnder({"/usr/bin/prlimit", "--cpu=30", "--"});
}

// The image's name is given to another validly signed 2.0 between the checksum and the
// mount, as whoever can write to the download folder could do: the update installed is
// still the one whose bytes were checked.
TEST(ImageAndCopy, TheImageMountedIsTheImageWhoseChecksumWasChecked) {
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  BundleSpec swapped = kUpdate;
  swapped.executable = "#!/bin/sh\n" + scenario.reportLaunch("swapped");
  scenario.makeImage({{"Tamblor.app", swapped}});
  const fs::path other = scenario.root() / "Downloads/other.dmg";
  fs::rename(scenario.image(), other);
  scenario.makeImage({{"Tamblor.app", kUpdate}});
  scenario.writePlan(scenario.plan());
  const fs::path tools = scenario.prefix() / "libexec/tamblor";
  fs::copy_file(tools / "hdiutil", tools / "hdiutil-real");
  scenario.replaceTool("hdiutil", "if [ \"$1\" = attach ]; then mv -f '" + other.string() + "' '" +
                                      scenario.image().string() + "' || exit 9; fi\n" + "exec '" +
                                      (tools / "hdiutil-real").string() + "' \"$@\"\n");

  const ProcessResult result = scenario.runUpdater();

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_FALSE(fs::exists(other));  // the stand-in did swap the name
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_EQ(readFile(scenario.target() / "Contents/MacOS/Tamblor").find("swapped"),
            std::string::npos);
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"2.0"});
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(scenario.imageMounted());
}

// A volume someone attached from the image is not the run's to take down when the image
// fails its checksum.
TEST(ImageAndCopy, AnImageThatFailsItsChecksumKeepsItsVolumes) {
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  scenario.makeImage({{"Tamblor.app", kUpdate}});
  InstallPlan plan = scenario.plan();
  plan.expectedSHA256 = std::string(64, '0');
  scenario.writePlan(plan);
  const MountedImage attached = attachDiskImage(scenario.image());
  const VolumeGuard detach(attached.mountPoint);

  const ProcessResult result = scenario.runUpdater();

  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(
      result.standardError,
      "TamblorUpdater: The downloaded DMG no longer matches its verified SHA-256 checksum.\n");
  EXPECT_TRUE(fs::exists(attached.mountPoint / "Tamblor.app/Contents/Info.plist"));
  EXPECT_EQ(mountsOf(scenario.image()), std::vector<fs::path>{attached.mountPoint});
}

// Only a regular file is an image: a device or a FIFO fails the checksum gate at once
// rather than being read for ever, or waited on.
TEST(ImageAndCopy, AnImageThatIsNotARegularFileFailsTheChecksumGateAtOnce) {
  const struct {
    const char* name;
    std::function<fs::path(const UpdateScenario&)> make;
  } cases[] = {
      {"a device", [](const UpdateScenario&) { return fs::path("/dev/zero"); }},
      {"a FIFO",
       [](const UpdateScenario& s) {
         const fs::path fifo = s.root() / "Downloads/Tamblor-2.0.fifo.dmg";
         EXPECT_EQ(mkfifo(fifo.c_str(), 0644), 0);
         return fifo;
       }},
      {"a link to a device",
       [](const UpdateScenario& s) {
         const fs::path link = s.root() / "Downloads/Tamblor-2.0.link.dmg";
         fs::create_symlink("/dev/urandom", link);
         return link;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateScenario s;
    s.installApplication(kInstalled);
    const fs::path image = c.make(s);
    InstallPlan plan = s.plan();
    plan.dmgPath = image.string();
    s.writePlan(plan);
    const auto installedBefore = snapshot(s.target());

    const ProcessResult result = runWithProcessorBudget(s);

    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError,
              "TamblorUpdater: read " + image.string() + ": not a regular file\n");
    if (fs::exists(s.statusPath())) {
      const auto status = nlohmann::json::parse(s.status());
      EXPECT_EQ(status["succeeded"], false);
      EXPECT_EQ(status["message"],
                "Tamblor update failed: read " + image.string() + ": not a regular file");
    } else {
      ADD_FAILURE() << "no status written";
    }
    EXPECT_EQ(mountsOf(image), std::vector<fs::path>{});
    EXPECT_EQ(snapshot(s.target()), installedBefore);
    EXPECT_EQ(s.launches(1), std::vector<std::string>{"1.0"});
  }
}

// An image made by someone else can hold a bundle of any owner and modes, which its
// signature does not cover: installed, the bundle is the updater's user's (root's in a
// root run), with plain modes, so that its first owner cannot rewrite what the
// application runs.
TEST(ImageAndCopy, TheInstalledApplicationBelongsToTheUpdaterNotToTheImagesOwners) {
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  const fs::path source = scenario.root() / "image-source";
  scenario.makeSignedBundle(source / "Tamblor.app", kUpdate);
  ASSERT_EQ(chmod((source / "Tamblor.app/Contents/MacOS/Tamblor").c_str(), 0777), 0);
  ASSERT_EQ(chmod((source / "Tamblor.app/Contents/Resources/readme.txt").c_str(), 0666), 0);
  ASSERT_EQ(chmod((source / "Tamblor.app/Contents").c_str(), 0777), 0);
  // Made without the disk-image tool, which gives every file to root; here every file is
  // nobody's.
  const ProcessResult made =
      run("/usr/bin/mksquashfs",
          {source.string(), scenario.image().string(), "-comp", "zstd", "-force-uid", "65534",
           "-force-gid", "65534", "-noappend", "-quiet", "-no-progress"});
  ASSERT_EQ(made.status, 0) << made.standardError;
  scenario.writePlan(scenario.plan());

  const ProcessResult result = scenario.runUpdater();

  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  const auto expectOwnPlainMode = [](const fs::path& path, mode_t mode) {
    struct stat status {};
    ASSERT_EQ(lstat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_uid, geteuid()) << path;
    EXPECT_EQ(status.st_mode & 07777, mode) << path;
  };
  expectOwnPlainMode(scenario.target(), 0755);
  expectOwnPlainMode(scenario.target() / "Contents", 0755);
  expectOwnPlainMode(scenario.target() / "Contents/MacOS/Tamblor", 0755);
  expectOwnPlainMode(scenario.target() / "Contents/Resources/readme.txt", 0644);
  // With the way to it open, nobody still cannot change the executable (root can run
  // something as nobody).
  if (geteuid() != 0) return;
  for (const fs::path& folder : {scenario.root(), scenario.applications()}) {
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  }
  const fs::path executable = scenario.target() / "Contents/MacOS/Tamblor";
  const std::string before = readFile(executable);
  const ProcessResult rewrite = run("/bin/sh", {"-c", "echo evil > \"$0\"", executable.string()},
                                    {.runAs = platform::ProcessUser{65534, 65534}});
  EXPECT_NE(rewrite.status, 0);
  EXPECT_EQ(readFile(executable), before);
}

// Extended attributes are sealed by no signature: whatever the image's maker added to a
// vendor-signed bundle (an origin, a type that the desktop or the app would read) stays in
// the image.
TEST(ImageAndCopy, ExtendedAttributesInTheImageAreNotInstalled) {
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  scenario.makeImage({{"Tamblor.app", kUpdate}}, developerIdentity(), [](const fs::path& bundle) {
    for (const auto& [item, name] :
         {std::pair{bundle, "user.xdg.origin.url"},
          std::pair{bundle / "Contents", "user.tamblor.folder"},
          std::pair{bundle / "Contents/MacOS/Tamblor", "user.mime_type"},
          std::pair{bundle / "Contents/Resources/readme.txt", "user.xdg.comment"}}) {
      ASSERT_EQ(setxattr(item.c_str(), name, "https://elsewhere.example/", 26, 0), 0) << item;
    }
  });
  scenario.writePlan(scenario.plan());

  const ProcessResult result = scenario.runUpdater();

  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  std::vector<fs::path> items{scenario.target()};
  for (const auto& entry : fs::recursive_directory_iterator(scenario.target())) {
    items.push_back(entry.path());
  }
  for (const fs::path& item : items) {
    EXPECT_EQ(llistxattr(item.c_str(), nullptr, 0), 0) << item;
  }
}

// The squashfuse daemon serving the mount point: the one whose last argument it is.
std::optional<pid_t> daemonServing(const fs::path& mountPoint) {
  for (const auto& process : fs::directory_iterator("/proc")) {
    const std::string name = process.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(process.path() / "cmdline", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
    if (arguments.size() >= 2 && fs::path(arguments.front()).filename() == "squashfuse_ll" &&
        arguments.back() == mountPoint.string()) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// The daemon of the image stops answering (stopped) when the copy tool starts: the copy
// waits on it until the updater ends the daemon, fails the image's gate and brings the
// previous application back. Through FUSE only: root mounts with the kernel, no daemon.
// Through the updater built for tests, whose volumes have five seconds to answer.
TEST(ImageAndCopy, AVolumeThatStopsAnsweringFailsTheImageGate) {
  if (geteuid() == 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    GTEST_SKIP() << "needs an ordinary user who may use /dev/fuse";
  }
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  scenario.makeImage({{"Tamblor.app", kUpdate}});
  scenario.writePlan(scenario.plan());
  scenario.useShortDeadlineUpdater();
  // The traced updater inherits this test's environment; the test has its process alone.
  ASSERT_EQ(::setenv("TAMBLOR_TEST_SHORT_DEADLINE", "volumeAnswer", 1), 0);
  fs::path mountPoint;
  std::optional<pid_t> daemon;
  Injection stopDaemon{.matches = [](const FileSystemCall& call) { return call.role == "ditto"; },
                       .action = Injection::Action::runFirst,
                       .before =
                           [&] {
                             const std::vector<fs::path> mounts = mountsOf(scenario.image());
                             ASSERT_EQ(mounts.size(), 1u);
                             mountPoint = mounts.front();
                             daemon = daemonServing(mountPoint);
                             ASSERT_TRUE(daemon.has_value());
                             ASSERT_EQ(::kill(*daemon, SIGSTOP), 0);
                           }};
  // Whatever happens, the stopped daemon does not outlive the test; an updater that would
  // wait for it for ever is released after two minutes, to fail rather than hang.
  struct DaemonRelease {
    std::function<void()> endDaemon;
    std::mutex mutex;
    std::condition_variable ended;
    bool runEnded = false;
    std::thread waiting{[this] {
      std::unique_lock lock(mutex);
      if (!ended.wait_for(lock, std::chrono::minutes(2), [this] { return runEnded; })) endDaemon();
    }};
    ~DaemonRelease() {
      {
        const std::lock_guard lock(mutex);
        runEnded = true;
      }
      ended.notify_all();
      waiting.join();
      endDaemon();
    }
  };
  std::optional<UpdateRun> run;
  {
    DaemonRelease release{.endDaemon = [&] {
      if (daemon && daemonServing(mountPoint) == daemon) ::kill(*daemon, SIGKILL);
    }};
    run = runTracedUpdate(scenario, {stopDaemon});
  }
  if (!mountPoint.empty()) detachVolume(mountPoint);

  ASSERT_EQ(run->trace.injected.size(), 1u);
  const std::string line =
      "The update DMG is invalid: the mounted image did not answer for 5 seconds.";
  EXPECT_EQ(run->trace.status, 1);
  EXPECT_EQ(run->standardError, "TamblorUpdater: " + line + "\n");
  EXPECT_EQ(scenario.installedVersion(), "1.0");
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"1.0"});
  EXPECT_EQ(nlohmann::json::parse(scenario.status())["message"], "Tamblor update failed: " + line);
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
  EXPECT_EQ(daemonServing(mountPoint), std::nullopt);
  EXPECT_EQ(mountsOf(scenario.image()), std::vector<fs::path>{});
  EXPECT_FALSE(fs::exists(mountPoint));
}

}  // namespace
}  // namespace TamblorUpdater::testing
