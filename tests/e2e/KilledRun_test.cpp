// An update killed outright leaves nothing that the next run of the same plan does not
// clean: the copy tool dies with the updater, the volume the killed run left mounted is
// detached (and with it the squashfuse daemon or loop device that kept the image open),
// and the hidden siblings go once the next update has succeeded. Two runs on the same
// folder never work at once. Everything through the real updater and tools; as root the
// image is mounted by the kernel, as a user through FUSE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TamblorUpdater/Verification.h"
#include "platform/Uuid.h"
#include "tests/support/RunningUpdater.h"
#include "tests/support/UpdateScenario.h"
#include "tests/support/Volumes.h"
#include "tests/support/Wakeups.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

// Events that a running update shows are waited for this long at most.

#define SKIP_UNLESS_IMAGES_MOUNT()                                                  \
  do {                                                                              \
    if (geteuid() != 0 && access("/dev/fuse", R_OK | W_OK) != 0)                    \
      GTEST_SKIP() << "needs root (kernel mounts) or a user who may use /dev/fuse"; \
  } while (false)

// Processes the killed updater leaves behind become this test's children, so that it can
// tell how they ended.
void adoptOrphans() { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

// A large Tamblor 2.0 (64 MiB in 256 files that do not compress), so that copying and
// validating it take long enough to be caught at.
void makeLargeImage(UpdateScenario& scenario) {
  const fs::path source = scenario.root() / "image-source";
  const fs::path bundle = source / "Tamblor.app";
  BundleSpec spec = kUpdate;
  spec.executable = "#!/bin/sh\n" + scenario.reportLaunch("2.0");
  makeBundle(bundle, spec);
  std::mt19937_64 random(42);
  std::string contents(256 * 1024, '\0');
  for (int i = 0; i < 256; ++i) {
    for (size_t at = 0; at + 8 <= contents.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(contents.data() + at, &word, 8);
    }
    writeFile(bundle / "Contents/Resources" / ("part-" + std::to_string(i % 8)) /
                  ("blob-" + std::to_string(i)),
              contents);
  }
  signBundle(bundle);
  const ProcessResult created =
      run(fs::path(TAMBLOR_BUILD_DIR) / "libexec/tamblor/hdiutil",
          {"create", "-srcfolder", source.string(), scenario.image().string()});
  ASSERT_EQ(created.status, 0) << created.standardError;
  fs::remove_all(source);
}

struct ProcessStat {
  pid_t parent = 0;
  std::string name;
  char state = '?';
};

std::optional<ProcessStat> statOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(file, line)) return std::nullopt;
  // PID (NAME) STATE PPID ...; the name may hold blanks and parentheses.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > line.size()) {
    return std::nullopt;
  }
  ProcessStat stat{
      .parent = 0, .name = line.substr(open + 1, close - open - 1), .state = line[close + 2]};
  stat.parent = static_cast<pid_t>(std::stol(line.substr(close + 4)));
  return stat;
}

std::vector<pid_t> allProcesses() {
  std::vector<pid_t> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

std::optional<pid_t> childNamed(pid_t parent, const std::string& name) {
  for (const pid_t pid : allProcesses()) {
    const auto stat = statOf(pid);
    if (stat && stat->parent == parent && stat->name == name) return pid;
  }
  return std::nullopt;
}

// What the process's descriptors point at.
std::vector<std::string> openFilesOf(pid_t pid) {
  std::vector<std::string> files;
  std::error_code unreadable;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", unreadable)) {
    std::error_code gone;
    const fs::path target = fs::read_symlink(entry.path(), gone);
    if (!gone) files.push_back(target.string());
  }
  return files;
}

// The processes holding the image open, deleted or not. Its path is this test's own, so
// any such process is one the test started.
std::vector<pid_t> holdersOf(const fs::path& image) {
  std::vector<pid_t> holders;
  for (const pid_t pid : allProcesses()) {
    for (const std::string& file : openFilesOf(pid)) {
      if (file == image.string() || file == image.string() + " (deleted)") {
        holders.push_back(pid);
        break;
      }
    }
  }
  return holders;
}

// Polls (without sleeping, so that a short moment is not missed) until the condition
// holds while the updater still runs; false when it ended first.
bool caughtWhileRunning(const RunningUpdater& updater, const std::function<bool()>& condition) {
  while (updater.running()) {
    if (condition()) return true;
  }
  return false;
}

std::optional<fs::path> hiddenSibling(const UpdateScenario& scenario, const std::string& prefix) {
  for (const auto& entry : fs::directory_iterator(scenario.applications())) {
    if (entry.path().filename().string().starts_with(prefix)) return entry.path();
  }
  return std::nullopt;
}

enum class Moment { duringTheCopy, duringTheStagedCopysValidation, afterTheSwap };

struct KillCase {
  Moment moment;
  const char* name;
  // Whether the killed run is still using the image at that moment.
  bool imageMounted;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

// What one killed run left, before the next run.
struct Killed {
  std::vector<fs::path> volumes;
  std::optional<int> copyToolEnd;  // the copy tool's wait status, when it was running
};

// Runs the update and kills the updater (it alone) at the moment; none when the update
// ended before the moment came.
std::optional<Killed> killAt(const UpdateScenario& scenario, Moment moment) {
  RunningUpdater updater(scenario);
  Killed killed;
  std::optional<pid_t> copyTool;
  const bool caught = caughtWhileRunning(updater, [&] {
    switch (moment) {
      case Moment::duringTheCopy:
        // The staging folder exists: the copy tool is past its start and copying.
        copyTool = childNamed(updater.pid(), "ditto");
        if (!copyTool || !hiddenSibling(scenario, ".Tamblor-update-")) return false;
        // Held still while the updater is killed, so that the copy cannot end first.
        return kill(*copyTool, SIGSTOP) == 0 &&
               statOf(*copyTool).value_or(ProcessStat{}).state != 'Z';
      case Moment::duringTheStagedCopysValidation: {
        // Only validation makes the updater itself open files of the staged copy.
        const std::string staged = (scenario.applications() / ".Tamblor-update-").string();
        for (const std::string& file : openFilesOf(updater.pid())) {
          if (file.starts_with(staged)) return true;
        }
        return false;
      }
      case Moment::afterTheSwap:
        return hiddenSibling(scenario, ".Tamblor-backup-").has_value();
    }
    return false;
  });
  if (!caught) return std::nullopt;
  kill(updater.pid(), SIGKILL);
  const int status = updater.wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  if (copyTool) {
    kill(*copyTool, SIGCONT);
    // Orphaned, it is this test's child now.
    int end = 0;
    if (waitpid(*copyTool, &end, 0) == *copyTool) killed.copyToolEnd = end;
  }
  killed.volumes = mountsOf(scenario.image());
  return killed;
}

class KilledRunTest : public ::testing::TestWithParam<KillCase> {};

TEST_P(KilledRunTest, TheNextRunCleansEverythingTheKilledOneLeft) {
  SKIP_UNLESS_IMAGES_MOUNT();
  adoptOrphans();
  constexpr int kAttempts = 3;
  std::unique_ptr<UpdateScenario> scenario;
  std::optional<Killed> killed;
  for (int attempt = 0; attempt < kAttempts && !killed; ++attempt) {
    scenario = std::make_unique<UpdateScenario>();
    scenario->installApplication(kInstalled);
    ASSERT_NO_FATAL_FAILURE(makeLargeImage(*scenario));
    scenario->writePlan(scenario->plan());
    killed = killAt(*scenario, GetParam().moment);
  }
  ASSERT_TRUE(killed) << "the update always ended before the moment";

  if (GetParam().moment == Moment::duringTheCopy) {
    ASSERT_TRUE(killed->copyToolEnd);
    EXPECT_TRUE(WIFSIGNALED(*killed->copyToolEnd) && WTERMSIG(*killed->copyToolEnd) == SIGKILL)
        << "the copy tool went on after the updater was killed (wait status "
        << *killed->copyToolEnd << ")";
  }
  if (GetParam().imageMounted) {
    EXPECT_FALSE(killed->volumes.empty()) << "the killed run left no volume to clean";
  }
  EXPECT_FALSE(scenario->leftovers().empty()) << "the killed run left no hidden sibling";

  const ProcessResult rerun = scenario->runUpdater();
  ASSERT_EQ(rerun.status, 0) << rerun.standardError;
  EXPECT_EQ(scenario->installedVersion(), "2.0");
  EXPECT_FALSE(fs::exists(scenario->image()));

  const fs::path image = scenario->image();
  EXPECT_EQ(mountsOf(image), std::vector<fs::path>{}) << "a volume or daemon of the image stays";
  for (const fs::path& volume : killed->volumes) {
    EXPECT_FALSE(isMountPoint(volume)) << volume;
    EXPECT_FALSE(fs::exists(volume)) << volume;
  }
  EXPECT_EQ(loopDevicesOf(image), std::vector<fs::path>{});
  // A daemon ends a moment after its volume is unmounted.
  Wakeups daemonEnds;
  EXPECT_TRUE(daemonEnds.waitUntil([&] {
    const std::vector<pid_t> holders = holdersOf(image);
    for (const pid_t holder : holders) daemonEnds.watchProcess(holder);
    return holders.empty();
  })) << "a process keeps the deleted image open";
  EXPECT_EQ(scenario->leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(KilledRun, KilledRunTest,
                         ::testing::Values(KillCase{Moment::duringTheCopy, "DuringTheCopy", true},
                                           KillCase{Moment::duringTheStagedCopysValidation,
                                                    "DuringTheStagedCopysValidation", true},
                                           KillCase{Moment::afterTheSwap, "AfterTheSwap", false}),
                         [](const ::testing::TestParamInfo<KillCase>& killCase) {
                           return std::string(killCase.param.name);
                         });

// The hidden siblings that earlier runs of this installation recorded go after a
// successful update, and only then: until the new application is installed and
// relaunched, one of them may be the only copy of the previous one. Other names stay,
// those shaped like a run's but not recorded (another copy's) too.
TEST(KilledRun, LeftoversOfEarlierRunsGoOnlyAfterASuccessfulUpdate) {
  SKIP_UNLESS_IMAGES_MOUNT();
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  // The application reports only after its launcher and the updater have ended (the
  // updater's lock of the installation's record goes with it): no death signal of theirs
  // reaches it.
  BundleSpec update = kUpdate;
  update.executable = "#!/bin/sh\nflock -s '" +
                      (scenario.applications() / ".Tamblor.app.update-record").string() +
                      "' true\n" + scenario.reportLaunch("2.0");
  scenario.makeImage({{"Tamblor.app", update}});
  const std::string token = platform::randomUuidString();
  const std::vector<std::string> leftovers = {
      ".Tamblor-update-" + token + ".app", ".Tamblor-backup-" + token + ".app",
      ".Tamblor-rejected-" + platform::randomUuidString() + ".app",
      ".Tamblor.app.moving-0123456789abcdef"};
  const std::vector<std::string> others = {
      ".Tamblor-update-notes.txt", ".Other.app.moving-01", "Other.app",
      ".Tamblor-backup-" + token + ".app.old",
      ".Tamblor-backup-" + platform::randomUuidString() + ".app"};
  std::string record;
  for (const auto& name : leftovers) {
    makeBundle(scenario.applications() / name, kInstalled);
    record += "item " + name + "\n";
  }
  for (const auto& name : others) makeBundle(scenario.applications() / name, kInstalled);
  writeFile(scenario.applications() / ".Tamblor.app.update-record", record);
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(scenario.applications())) {
      found.push_back(entry.path().filename());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const auto before = names();

  InstallPlan failing = scenario.plan();
  failing.expectedVersion = "3.0";
  scenario.writePlan(failing);
  EXPECT_EQ(scenario.runUpdater().status, 1);
  EXPECT_EQ(names(), before) << "a failed update removed something";

  scenario.writePlan(scenario.plan());
  const ProcessResult result = scenario.runUpdater();
  ASSERT_EQ(result.status, 0) << result.standardError;
  std::vector<std::string> expected = others;
  expected.push_back("Tamblor.app");
  expected.push_back(".Tamblor.app.update-record");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
  // The failed update relaunched the previous application.
  EXPECT_EQ(scenario.launches(2), (std::vector<std::string>{"1.0", "2.0"}));
}

// The disk-image tool's volume of the image, attached as the updater's user.
fs::path attachWithTheTool(const fs::path& image) {
  const ProcessResult attached =
      run(fs::path(TAMBLOR_BUILD_DIR) / "libexec/tamblor/hdiutil",
          {"attach", "-readonly", "-nobrowse", "-plist", image.string()});
  EXPECT_EQ(attached.status, 0) << attached.standardError;
  const auto volumes = mountsOf(image);
  return volumes.empty() ? fs::path() : volumes.front();
}

// Only what runs of this installation attached and recorded is theirs to detach: a volume
// attached from the very same image file by anyone else (the test, as the updater's own
// user: as an ordinary user, a volume attached on purpose) stays, as does one of a copy.
TEST(KilledRun, VolumesAttachedOutsideTheUpdateStay) {
  SKIP_UNLESS_IMAGES_MOUNT();
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  scenario.makeImage({{"Tamblor.app", kUpdate}});
  scenario.writePlan(scenario.plan());
  const fs::path copy = scenario.root() / "Tamblor-2.0-copy.dmg";
  fs::copy_file(scenario.image(), copy);
  const VolumeGuard same(attachWithTheTool(scenario.image()));
  const VolumeGuard another(attachWithTheTool(copy));
  ASSERT_FALSE(same.path().empty());
  ASSERT_FALSE(another.path().empty());

  const ProcessResult result = scenario.runUpdater();
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_TRUE(fs::exists(same.path() / "Tamblor.app/Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(another.path() / "Tamblor.app/Contents/Info.plist"));
}

// The record is the application owner's to write, so its entries are claims: a volume is
// detached only when it is this user's and mounted now exactly as an entry says (folder,
// mount identifier, image file, boot); any other entry is forgotten and detaches nothing.
TEST(KilledRun, ARecordedVolumeIsDetachedOnlyWhenMountedAsRecorded) {
  SKIP_UNLESS_IMAGES_MOUNT();
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  scenario.makeImage({{"Tamblor.app", kUpdate}});
  scenario.writePlan(scenario.plan());
  const VolumeGuard volume(attachWithTheTool(scenario.image()));
  ASSERT_FALSE(volume.path().empty());
  std::string boot = readFile("/proc/sys/kernel/random/boot_id");
  while (!boot.empty() && boot.back() == '\n') boot.pop_back();
  struct stat image {};
  ASSERT_EQ(stat(scenario.image().c_str(), &image), 0);
  const std::string file = std::to_string(image.st_dev) + ":" + std::to_string(image.st_ino);
  std::uint64_t mountId = 0;
  for (const MountEntry& mount : mountTable()) {
    if (mount.mountPoint == volume.path()) mountId = mount.id;
  }
  const std::string id = std::to_string(mountId);
  const std::string folder = volume.path().string();
  const std::string earlierBoot = "00000000-0000-0000-0000-000000000000";
  const fs::path record = scenario.applications() / ".Tamblor.app.update-record";
  writeFile(record, "volume " + boot + " " + std::to_string(mountId + 1) + " " + file + " " +
                        folder + "\n" +                                                    //
                        "volume " + boot + " " + id + " " + file + " " + folder + "x\n" +  //
                        "volume " + boot + " " + id + " 1:1 " + folder + "\n" +            //
                        "volume " + earlierBoot + " " + id + " " + file + " " + folder + "\n" +
                        "volume " + boot + " " + id + " " + file + "\n" +     //
                        "attaching " + boot + " " + file + " " + id + "\n" +  //
                        "attaching " + boot + " 1:1\n" +                      //
                        "attaching " + earlierBoot + " " + file + "\n");
  const auto volumeEntries = [&] {
    std::vector<std::string> entries;
    std::istringstream lines(readFile(record));
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("volume ") || line.starts_with("attaching ")) entries.push_back(line);
    }
    return entries;
  };

  const ProcessResult claimed = scenario.runUpdater();
  ASSERT_EQ(claimed.status, 0) << claimed.standardError;
  EXPECT_TRUE(isMountPoint(volume.path()));
  EXPECT_EQ(volumeEntries(), std::vector<std::string>{});

  // The same volume, claimed as it is mounted.
  scenario.makeImage({{"Tamblor.app", kUpdate}});
  scenario.writePlan(scenario.plan());
  writeFile(record, "volume " + boot + " " + id + " " + file + " " + folder + "\n");
  const ProcessResult recorded = scenario.runUpdater();
  ASSERT_EQ(recorded.status, 0) << recorded.standardError;
  EXPECT_FALSE(isMountPoint(volume.path()));
  EXPECT_EQ(volumeEntries(), std::vector<std::string>{});
}

// While another run holds the installation, a second run waits and touches nothing; it
// goes on once the installation is free. The folder itself is not what is held.
TEST(KilledRun, ASecondRunWaitsForTheFirst) {
  SKIP_UNLESS_IMAGES_MOUNT();
  UpdateScenario scenario;
  scenario.installApplication(kInstalled);
  scenario.makeImage({{"Tamblor.app", kUpdate}});
  scenario.writePlan(scenario.plan());
  const fs::path recordPath = scenario.applications() / ".Tamblor.app.update-record";
  const int folder = open(scenario.applications().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int record = open(recordPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(folder, 0);
  ASSERT_GE(record, 0);
  ASSERT_EQ(flock(folder, LOCK_EX), 0);
  ASSERT_EQ(flock(record, LOCK_EX), 0);

  // Having found the record held, it checks its image while it waits (a read, which has
  // no event of the kind Wakeups watches: looked at every 10 ms).
  FileRead imageRead(scenario.image());
  RunningUpdater second(scenario);
  Wakeups wakeups(std::chrono::milliseconds(10));
  wakeups.watchProcess(second.pid());
  wakeups.waitUntil([&] { return imageRead.happened() || !second.running(); });
  ASSERT_TRUE(imageRead.happened())
      << "the run ended without waiting: " << readFile(scenario.root() / "updater.err");
  EXPECT_TRUE(second.running());
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(scenario.imageMounted());
  EXPECT_EQ(scenario.installedVersion(), "1.0");

  close(record);
  const int status = second.wait();
  close(folder);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << readFile(scenario.root() / "updater.err");
  EXPECT_EQ(scenario.installedVersion(), "2.0");
}

}  // namespace
}  // namespace TamblorUpdater::testing
