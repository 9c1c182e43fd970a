// A power cut at any point of an update leaves the disk holding a whole, validly signed
// application at the installed path, the previous one kept until the new one is in
// place for good, and a status that claims success only once the new application is
// durable. The Applications folder and the status folder live on a small ext4 or xfs
// file system of their own on a loop device. A first run lists every call of the update
// that changes that file system; then, for each of them and for the update's normal end,
// a fresh update is killed at the call, the file system shut down without flushing its
// log (what it has not made durable is lost, as in a power cut), mounted again, and the
// folders checked.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/LoopFileSystem.h"
#include "tests/support/MountNamespace.h"
#include "tests/support/TracedUpdate.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kUpdater[] = "TamblorUpdater";

// One part of a sweep: the file system, with or without a failing launcher (so that the
// updater rolls back), and the cuts whose position modulo shards is shard.
struct Sweep {
  FileSystemType type;
  bool failingLauncher;
  size_t shard;
  size_t shards;
};

void PrintTo(const Sweep& sweep, std::ostream* out) {
  *out << nameOf(sweep.type) << (sweep.failingLauncher ? " rollback" : " update") << " part "
       << sweep.shard + 1 << " of " << sweep.shards;
}

// What every scenario of a test starts from: an empty file system's image, and the disk
// image of the update (signing and packing it once is enough).
struct Templates {
  fs::path disk;
  fs::path update;
};

// An update as the application leaves it, with the Applications and status folders on
// a loop file system made from the template. The disk goes before the scenario's
// folder.
struct PowerCutScenario {
  std::unique_ptr<UpdateScenario> scenario;
  std::unique_ptr<LoopFileSystem> disk;
};

PowerCutScenario makeScenario(const Sweep& sweep, const Templates& templates) {
  PowerCutScenario made{.scenario = std::make_unique<UpdateScenario>(), .disk = {}};
  const UpdateScenario& scenario = *made.scenario;
  const fs::path image = scenario.root() / "disk.img";
  copyImage(templates.disk, image);
  made.disk = std::make_unique<LoopFileSystem>(
      sweep.type, image, scenario.root() / "disk",
      LoopFileSystem::Binds{{"Applications", scenario.applications()},
                            {"status", scenario.statusPath().parent_path()}});
  made.scenario->installApplication(kInstalled);
  fs::copy_file(templates.update, scenario.image());
  scenario.writePlan(scenario.plan());
  if (sweep.failingLauncher) scenario.replaceTool("open", "echo 'cannot launch' >&2\nexit 1\n");
  // The installed application is on disk before anything happens to it.
  made.disk->sync();
  return made;
}

bool onDisk(const FileSystemCall& call) {
  for (const std::string folder : {"<scenario>/Applications", "<scenario>/status"}) {
    if (call.path == folder || call.path.starts_with(folder + "/")) return true;
  }
  return false;
}

bool isFolderSync(const FileSystemCall& call, const std::string& folder) {
  return call.role == kUpdater && call.name == "fsync" && call.path == folder;
}

// Where the power goes, and what must have reached the disk by then.
struct PowerCut {
  // At the entry of this call (not made); none: after the updater has exited.
  std::optional<FileSystemCall> call;
  // The update succeeded and began removing the previous application.
  bool previousMayBeGone = false;
  // The rollback has swapped the previous application back in; the status may still say
  // that the update succeeded.
  bool rolledBack = false;
  // The version that must be at the target: a sync of the folder after a swap has
  // returned, or the updater has exited.
  std::optional<std::string> durableVersion;
  // What the status must say: a sync of its folder after it was renamed into place has
  // returned, or the updater has exited.
  std::optional<bool> durableSuccess;

  std::string describe(FileSystemType type) const {
    return "power cut on " + std::string(nameOf(type)) + " " +
           (call ? "at " + call->describe() : std::string("after the updater exited"));
  }
};

// The calls of a first, undisturbed update.
std::vector<FileSystemCall> firstPass(const Sweep& sweep, const Templates& templates) {
  const PowerCutScenario made = makeScenario(sweep, templates);
  const UpdateRun run = runTracedUpdate(*made.scenario);
  EXPECT_EQ(run.trace.status, sweep.failingLauncher ? 1 : 0) << run.standardError;
  std::vector<std::string> ignored;
  cleanImageMounts(*made.scenario, run.trace, ignored);
  return run.trace.calls;
}

// One cut at each call of the first pass on the loop file system, and one at the end.
// With a failing launcher, only once the success status has been renamed into place: up
// to there the calls are those of a successful update.
std::vector<PowerCut> powerCuts(const Sweep& sweep, const std::vector<FileSystemCall>& calls) {
  std::vector<PowerCut> cuts;
  PowerCut state;
  bool swapped = false;
  // What the status renamed into place last says.
  std::optional<bool> renamedSuccess;
  for (const FileSystemCall& call : calls) {
    if (onDisk(call) && (!sweep.failingLauncher || renamedSuccess)) {
      cuts.push_back(state);
      cuts.back().call = call;
    }
    // From here on, the call has returned.
    state.previousMayBeGone = state.previousMayBeGone || isPreviousRemoval(call);
    if (call.role == kUpdater && call.name == "renameat2" &&
        call.detail.starts_with("RENAME_EXCHANGE")) {
      swapped = swapped || call.path.starts_with("<scenario>/Applications/.Tamblor-update-");
      state.rolledBack =
          state.rolledBack || call.path.starts_with("<scenario>/Applications/.Tamblor-backup-");
    }
    if (isFolderSync(call, "<scenario>/Applications") && swapped) {
      state.durableVersion = state.rolledBack ? "1.0" : "2.0";
    }
    if (isStatusWrite(call) && call.name.starts_with("rename")) {
      renamedSuccess = !state.rolledBack;
    }
    if (isFolderSync(call, "<scenario>/status") && renamedSuccess) {
      state.durableSuccess = renamedSuccess;
    }
  }
  // Once the updater has exited, its outcome is on disk, whatever it synced on the way.
  cuts.push_back({.call = std::nullopt,
                  .previousMayBeGone = !sweep.failingLauncher,
                  .rolledBack = false,
                  .durableVersion = sweep.failingLauncher ? "1.0" : "2.0",
                  .durableSuccess = !sweep.failingLauncher});
  return cuts;
}

// Whether the status says that the update succeeded; none when there is no status.
std::optional<bool> statusSuccess(const UpdateScenario& scenario,
                                  std::vector<std::string>& problems) {
  if (!fs::exists(scenario.statusPath())) return std::nullopt;
  const std::string text = readFile(scenario.statusPath());
  try {
    const auto status = nlohmann::json::parse(text);
    if (status.is_object() && status.size() == 4 && status.at("succeeded").is_boolean() &&
        status.at("message").is_string() && status.at("version") == "2.0" &&
        status.at("outcome").is_string()) {
      return status.at("succeeded").get<bool>();
    }
  } catch (const std::exception&) {
  }
  problems.push_back("a status file that is not whole: " + text);
  return std::nullopt;
}

// Cuts the power at the cut in a fresh update, brings it back and checks the disk.
std::vector<std::string> cutAndCheck(const Sweep& sweep, const PowerCut& cut,
                                     const Templates& templates) {
  std::vector<std::string> found;
  std::vector<Injection> injections;
  if (cut.call) injections.push_back(injectionAt(*cut.call));
  // A call that the copy tool's threads may make on one file or another is tried again
  // until it comes.
  PowerCutScenario made;
  UpdateRun run;
  for (int attempt = 1;; ++attempt) {
    made.disk.reset();
    made = makeScenario(sweep, templates);
    run = runTracedUpdate(*made.scenario, injections);
    if (!cut.call || !run.trace.injected.empty() || attempt == 4) break;
    cleanImageMounts(*made.scenario, run.trace, found);
  }
  // At once, so that nothing the kernel might write on its own in the meantime is saved.
  if (!cut.call || !run.trace.injected.empty()) made.disk->cutPower();
  cleanImageMounts(*made.scenario, run.trace, found);
  if (cut.call && run.trace.injected.empty()) {
    found.push_back("the update never reached the call");
    return found;
  }
  const int expectedExit = cut.call ? 128 + SIGKILL : sweep.failingLauncher ? 1 : 0;
  if (run.trace.status != expectedExit) {
    found.push_back("the updater exited with " + std::to_string(run.trace.status) + ": " +
                    run.standardError);
  }
  made.disk->mountAgain();

  const UpdateScenario& after = *made.scenario;
  const auto installed = validVersion(after.target());
  if (installed != "1.0" && installed != "2.0") {
    found.push_back("no whole, validly signed application at the target");
  }
  if (cut.durableVersion && installed != cut.durableVersion) {
    found.push_back("a durable swap is lost: " + installed.value_or("nothing valid") +
                    " at the target instead of " + *cut.durableVersion);
  }
  if (!cut.previousMayBeGone && !previousSurvives(after)) {
    found.push_back("the previous application is lost");
  }
  const auto succeeded = statusSuccess(after, found);
  // After a rollback's swap the status may still say what it said before the relaunch,
  // as it does when the updater is killed there.
  if (succeeded == true && installed != "2.0" && !cut.rolledBack) {
    found.push_back("the status says the update succeeded but " +
                    installed.value_or("nothing valid") + " is at the target");
  }
  if (cut.durableSuccess && succeeded != cut.durableSuccess) {
    found.push_back(std::string("the ") + (*cut.durableSuccess ? "success" : "failure") +
                    " status, durable by then, is lost: " +
                    (fs::exists(after.statusPath()) ? readFile(after.statusPath()) : "(none)"));
  }

  // The image goes only after a success: nothing is left to finish the update with.
  // (Running the updater again after a crash is CrashConsistency_test's; here it would
  // double the time for states of the same kind.)
  if (!fs::exists(after.image()) && (installed != "2.0" || succeeded != true)) {
    found.push_back("the image is gone but the update is not complete");
  }
  return found;
}

// What a machine without mount privileges (a container), loop devices, the file system
// or its shutdown ioctl answers.
bool isMissingSupport(int error) {
  return error == EPERM || error == ENOENT || error == ENODEV || error == ENOTTY ||
         error == EOPNOTSUPP;
}

class PowerCutSweep : public ::testing::TestWithParam<Sweep> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: loop devices, mounts and the file-system shutdown ioctl";
    }
    const FileSystemType type = GetParam().type;
    if (!fs::exists(mkfsOf(type))) GTEST_SKIP() << mkfsOf(type) << " is not installed";
    // A throwaway disk tells whether this machine lets us mount one and pull its power.
    try {
      enterPrivateMountNamespace();
      makeFileSystemImage(type, diskTemplate());
      const fs::path probe = folder_ / "probe.img";
      copyImage(diskTemplate(), probe);
      LoopFileSystem(type, probe, folder_ / "probe", {}).cutPower();
      fs::remove(probe);
    } catch (const std::system_error& failure) {
      if (isMissingSupport(failure.code().value())) {
        GTEST_SKIP() << "no power cuts on " << nameOf(type) << " here: " << failure.what();
      }
      throw;
    }
    updateSource_ = std::make_unique<UpdateScenario>();
    updateSource_->makeImage({{"Tamblor.app", kUpdate}});
  }

  Templates templates() const { return {.disk = diskTemplate(), .update = updateSource_->image()}; }

 private:
  fs::path diskTemplate() const { return folder_ / "disk.img"; }

  TempDirectory folder_;
  std::unique_ptr<UpdateScenario> updateSource_;
};

TEST_P(PowerCutSweep, EachCutKeepsAWholeApplicationAndAnHonestStatus) {
  const Sweep& sweep = GetParam();
  const std::vector<FileSystemCall> calls = firstPass(sweep, templates());
  const std::vector<PowerCut> all = powerCuts(sweep, calls);
  ASSERT_GT(all.size(), 1u) << "no call on the loop file system:\n"
                            << [&] {
                                 std::string listing;
                                 for (const auto& call : calls) listing += call.describe() + "\n";
                                 return listing;
                               }();
  std::vector<PowerCut> cuts;
  for (size_t i = sweep.shard; i < all.size(); i += sweep.shards) cuts.push_back(all[i]);
  std::vector<std::vector<std::string>> problems(cuts.size());
  forEachConcurrently(cuts.size(), [&](size_t i) {
    try {
      problems[i] = cutAndCheck(sweep, cuts[i], templates());
    } catch (const std::exception& failure) {
      problems[i].push_back(std::string("the check itself failed: ") + failure.what());
    }
  });
  for (size_t i = 0; i < cuts.size(); ++i) {
    SCOPED_TRACE(cuts[i].describe(sweep.type));
    for (const auto& problem : problems[i]) ADD_FAILURE() << problem;
  }
  std::cout << "[ power    ] cut the power at each of " << cuts.size() << " points on "
            << nameOf(sweep.type) << "\n";
}

constexpr size_t kUpdateParts = 3;
constexpr size_t kRollbackParts = 1;

std::vector<Sweep> sweeps() {
  std::vector<Sweep> all;
  for (const FileSystemType type : {FileSystemType::ext4, FileSystemType::xfs}) {
    for (size_t part = 0; part < kUpdateParts; ++part) {
      all.push_back({type, false, part, kUpdateParts});
    }
    for (size_t part = 0; part < kRollbackParts; ++part) {
      all.push_back({type, true, part, kRollbackParts});
    }
  }
  return all;
}

std::string sweepName(const ::testing::TestParamInfo<Sweep>& parameter) {
  const Sweep& sweep = parameter.param;
  return std::string(nameOf(sweep.type)) + (sweep.failingLauncher ? "Rollback" : "Update") +
         "Part" + std::to_string(sweep.shard + 1) + "of" + std::to_string(sweep.shards);
}

INSTANTIATE_TEST_SUITE_P(Cuts, PowerCutSweep, ::testing::ValuesIn(sweeps()), sweepName);

}  // namespace
}  // namespace TamblorUpdater::testing
