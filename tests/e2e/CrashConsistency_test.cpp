// Whatever happens to a running update, the user keeps a working application and loses
// nothing. A first traced run lists every file-system-changing call that the updater and
// its tools make; then, for each of those calls in turn, a fresh update is killed dead at
// it (every process of the update at once, the call not made) or has it fail, and the
// folder is checked. The tracer is tests/support/SyscallInjection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TamblorUpdater/Preparation.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/Verification.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SyscallInjection.h"
#include "tests/support/TracedUpdate.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kUpdater[] = "TamblorUpdater";

// An update as the application leaves it, optionally with a launcher that always fails
// (so that the updater rolls back).
// Prepared: the plan waits long enough for an application that quits once the update is
// prepared (see runSweptUpdate).
std::unique_ptr<UpdateScenario> makeScenario(bool failingLauncher = false, bool prepared = false) {
  auto scenario = std::make_unique<UpdateScenario>();
  scenario->installApplication(kInstalled);
  scenario->makeImage({{"Tamblor.app", kUpdate}});
  InstallPlan plan = scenario->plan();
  if (prepared) plan.parentExitTimeout = 120;
  scenario->writePlan(plan);
  if (failingLauncher) scenario->replaceTool("open", "echo 'cannot launch' >&2\nexit 1\n");
  return scenario;
}

// Puts the real launcher back in place of the failing one.
void restoreLauncher(const UpdateScenario& scenario) {
  const fs::path launcher = fs::path(TAMBLOR_BUILD_DIR) / "libexec/tamblor/open";
  scenario.replaceTool("open", "exec '" + launcher.string() + "' \"$@\"\n");
}

// Problems with the status file, if there is one: it must be whole.
void checkStatus(const UpdateScenario& scenario, std::vector<std::string>& problems) {
  if (!fs::exists(scenario.statusPath())) return;
  const std::string text = readFile(scenario.statusPath());
  try {
    const auto status = nlohmann::json::parse(text);
    if (!status.is_object() || status.size() != 4 || !status.at("succeeded").is_boolean() ||
        !status.at("message").is_string() || status.at("version") != "2.0" ||
        !status.at("outcome").is_string()) {
      problems.push_back("status file of the wrong shape: " + text);
    }
  } catch (const std::exception&) {
    problems.push_back("status file that is not JSON: " + text);
  }
}

std::string statusText(const UpdateScenario& scenario) {
  return fs::exists(scenario.statusPath()) ? readFile(scenario.statusPath()) : "(none)";
}

// The updater run again on the same plan finishes the update.
void checkRerunCompletes(const UpdateScenario& scenario, std::vector<std::string>& problems) {
  const ProcessResult rerun = scenario.runUpdater();
  if (rerun.status != 0) {
    problems.push_back("the updater run again exits with " + std::to_string(rerun.status) + ": " +
                       rerun.standardError);
  }
  if (validVersion(scenario.target()) != "2.0") {
    problems.push_back("the updater run again does not leave 2.0 installed");
  }
}

// A call of the disk-image tool's detach or of the programs it runs to unmount.
bool isDetach(const FileSystemCall& call) {
  return call.role == "hdiutil detach" || call.role == "fusermount3";
}

// The update traced; prepared, while the application runs until the update is prepared,
// so that its calls come before and after the application's quit.
UpdateRun runSweptUpdate(const UpdateScenario& scenario, bool prepared,
                         std::vector<Injection> injections = {}) {
  if (!prepared) return runTracedUpdate(scenario, std::move(injections));
  const auto application = childUntilFileExists(readySignalPath(scenario.statusPath().string()));
  return runTracedUpdate(scenario, std::move(injections), application->pid());
}

// The calls of a complete, undisturbed update of a fresh scenario.
std::vector<FileSystemCall> firstPass(bool failingLauncher, bool prepared = false) {
  const auto scenario = makeScenario(failingLauncher, prepared);
  const UpdateRun run = runSweptUpdate(*scenario, prepared);
  EXPECT_EQ(run.trace.status, failingLauncher ? 1 : 0) << run.standardError;
  std::vector<std::string> ignored;
  cleanImageMounts(*scenario, run.trace, ignored);
  return run.trace.calls;
}

std::string listing(const std::vector<FileSystemCall>& calls) {
  std::string text;
  for (const auto& call : calls) {
    text += call.describe() + " = " + (call.result ? std::to_string(*call.result) : "?") + "\n";
  }
  return text;
}

// One part of a sweep over the calls of an update: with or without a failing launcher,
// and the calls whose position modulo shards is shard. The parts are separate tests, so
// that each stays short even in a sanitized build.
struct Sweep {
  bool failingLauncher;
  size_t shard;
  size_t shards;
  // Prepared while the application runs, swapped after its quit.
  bool prepared = false;
};

void PrintTo(const Sweep& sweep, std::ostream* out) {
  *out << (sweep.prepared ? "prepared " : "") << (sweep.failingLauncher ? "rollback" : "update")
       << " part " << sweep.shard + 1 << " of " << sweep.shards;
}

struct SweptCall {
  FileSystemCall call;
  // Reached after the update succeeded and began removing the previous application.
  bool previousMayBeGone;
};

// The calls of the part. With a failing launcher, only those from the success status on:
// the ones before are the same as in a successful update.
std::vector<SweptCall> sweptCalls(const Sweep& sweep) {
  const std::vector<FileSystemCall> calls = firstPass(sweep.failingLauncher, sweep.prepared);
  const auto start = sweep.failingLauncher ? std::find_if(calls.begin(), calls.end(), isStatusWrite)
                                           : calls.begin();
  std::vector<SweptCall> part;
  bool removing = false;
  for (auto call = start; call != calls.end(); ++call) {
    removing = removing || isPreviousRemoval(*call);
    const auto position = static_cast<size_t>(call - start);
    if (position % sweep.shards == sweep.shard) part.push_back({*call, removing});
  }
  return part;
}

// Runs the update in a fresh scenario with the injection; a call that the copy tool's
// threads may make on one file or another is tried again until it comes.
std::pair<std::unique_ptr<UpdateScenario>, UpdateRun> runInjected(bool failingLauncher,
                                                                  const Injection& injection,
                                                                  bool prepared = false) {
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    auto scenario = makeScenario(failingLauncher, prepared);
    UpdateRun run = runSweptUpdate(*scenario, prepared, {injection});
    if (!run.trace.injected.empty() || attempt == kAttempts) return {std::move(scenario), run};
    std::vector<std::string> ignored;
    cleanImageMounts(*scenario, run.trace, ignored);
  }
}

template <typename Item, typename Describe>
void report(const std::vector<Item>& items, const std::vector<std::vector<std::string>>& problems,
            const Describe& describe) {
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(describe(items[i]));
    for (const auto& problem : problems[i]) ADD_FAILURE() << problem;
  }
}

// Kills the update at each call of the part and checks what it leaves.
void crashAtEachCall(const Sweep& sweep) {
  const std::vector<SweptCall> calls = sweptCalls(sweep);
  ASSERT_FALSE(calls.empty());
  std::vector<std::vector<std::string>> problems(calls.size());

  forEachConcurrently(calls.size(), [&](size_t i) {
    auto& found = problems[i];
    try {
      const auto [scenario, run] =
          runInjected(sweep.failingLauncher, injectionAt(calls[i].call), sweep.prepared);
      // Last, so that the next run finds what the killed one left mounted.
      ScopeGuard clean(
          [&] { ignoringFailure([&] { cleanImageMounts(*scenario, run.trace, found); }); });
      if (run.trace.injected.empty()) {
        found.push_back("the update never reached the call");
        return;
      }
      if (run.trace.status != 128 + SIGKILL) {
        found.push_back("the updater was not killed: " + std::to_string(run.trace.status));
      }
      const auto installed = validVersion(scenario->target());
      if (installed != "1.0" && installed != "2.0") {
        found.push_back("no whole, valid application at the target");
      }
      // Once the update has succeeded, the previous application is removed on purpose.
      if (!calls[i].previousMayBeGone && !previousSurvives(*scenario)) {
        found.push_back("the previous application is lost");
      }
      checkStatus(*scenario, found);
      if (sweep.failingLauncher) restoreLauncher(*scenario);
      if (fs::exists(scenario->image())) {
        checkRerunCompletes(*scenario, found);
        // Recorded before it was mounted, whenever the run was killed.
        if (imageMounted(*scenario, run.trace)) {
          found.push_back("a volume that the killed run left stays after the next run");
        }
      } else if (installed != "2.0" ||
                 statusText(*scenario).find("\"succeeded\":true") == std::string::npos) {
        found.push_back("the image is gone but the update is not complete");
      }
    } catch (const std::exception& failure) {
      found.push_back(std::string("the check itself failed: ") + failure.what());
    }
  });
  report(calls, problems, [](const SweptCall& c) { return "killed at " + c.call.describe(); });
  std::cout << "[ crash    ] killed the update at each of " << calls.size() << " calls\n";
}

// Failures that the updater drops by design: writing the status, detaching the image,
// and the removals after a successful update.
bool failureIsDropped(const FileSystemCall& call) {
  if (isDetach(call)) return true;
  if (call.role != kUpdater) return false;
  return isStatusWrite(call) || isPreviousRemoval(call) ||
         call.path == "<scenario>/Downloads/Tamblor-2.0.dmg" || call.path == "<scenario>/plan.json";
}

// The error each call is made to fail with: the one typical of it, EIO otherwise.
int errorFor(const FileSystemCall& call) {
  const std::string& name = call.name;
  if (name.starts_with("open") || name.starts_with("mkdir") || name == "creat") return EACCES;
  if (name.starts_with("write") || name.starts_with("pwrite") || name == "copy_file_range" ||
      name == "sendfile" || name == "fallocate") {
    return ENOSPC;
  }
  if (name.starts_with("rename")) return EXDEV;
  return EIO;
}

struct Fault {
  FileSystemCall call;
  int error;
  std::string describe() const { return call.describe() + " with " + strerrorname_np(error); }
};

// Makes each call of the first pass fail in turn and checks the outcome. With a failing
// launcher every run ends in a rollback and fails.
void failEachCall(const Sweep& sweep) {
  const bool failingLauncher = sweep.failingLauncher;
  std::vector<Fault> faults;
  for (const SweptCall& swept : sweptCalls(sweep)) {
    faults.push_back({swept.call, errorFor(swept.call)});
  }
  ASSERT_FALSE(faults.empty());
  std::vector<std::vector<std::string>> problems(faults.size());
  std::vector<std::string> recovered(faults.size());

  forEachConcurrently(faults.size(), [&](size_t i) {
    const Fault& fault = faults[i];
    auto& found = problems[i];
    try {
      const auto [scenario, run] = runInjected(
          failingLauncher, injectionAt(fault.call, Injection::Action::fail, fault.error));
      const bool detachFailed = isDetach(fault.call);
      if (imageMounted(*scenario, run.trace) && !detachFailed) {
        found.push_back("the image stays mounted");
      }
      cleanImageMounts(*scenario, run.trace, found);
      if (run.trace.injected.empty()) {
        found.push_back("the update never reached the call");
        return;
      }
      const int status = run.trace.status;
      const auto installed = validVersion(scenario->target());
      if (installed != "1.0" && installed != "2.0") {
        found.push_back("no whole, valid application at the target");
      }
      // A successful update removes the previous application on purpose.
      if (status != 0 && !previousSurvives(*scenario)) {
        found.push_back("the previous application is lost");
      }
      checkStatus(*scenario, found);
      const std::string statusFile = statusText(*scenario);
      const bool dropped = !failingLauncher && failureIsDropped(fault.call);
      if (status == 0 && failingLauncher) {
        found.push_back("success although the relaunch failed");
      } else if (status == 0) {
        if (!run.standardError.empty())
          found.push_back("success with output: " + run.standardError);
        if (installed != "2.0") found.push_back("success without 2.0 installed");
        if (!dropped) {
          recovered[i] = fault.describe();
          if (statusFile.find("\"succeeded\":true") == std::string::npos) {
            found.push_back("success without a success status: " + statusFile);
          }
        }
      } else if (status == 1) {
        const std::string& line = run.standardError;
        if (!line.starts_with("TamblorUpdater: ") || !line.ends_with("\n") ||
            line.find('\n') != line.size() - 1) {
          found.push_back("not exactly one line on standard error: " + line);
        }
        if (dropped) found.push_back("a dropped failure failed the run: " + line);
        if (failingLauncher && installed != "1.0") {
          found.push_back("the rollback did not bring the previous application back");
        }
        if (!fs::exists(scenario->image()) || !fs::exists(scenario->planPath())) {
          found.push_back("the image or the plan is gone after a failure");
        }
        // A failure status that could not be written leaves the earlier status (dropped).
        if (statusFile != "(none)" && !isStatusWrite(fault.call) &&
            statusFile.find("\"succeeded\":false") == std::string::npos) {
          found.push_back("failure without a failure status: " + statusFile);
        }
        if (failingLauncher) restoreLauncher(*scenario);
        checkRerunCompletes(*scenario, found);
      } else {
        found.push_back("exit status " + std::to_string(status) + ": " + run.standardError);
      }
    } catch (const std::exception& failure) {
      found.push_back(std::string("the check itself failed: ") + failure.what());
    }
  });

  report(faults, problems, [](const Fault& f) { return "failed " + f.describe(); });
  std::cout << "[ fault    ] failed " << faults.size() << " calls, one at a time\n";
  for (const auto& text : recovered) {
    if (!text.empty()) std::cout << "[ fault    ] recovered from " << text << "\n";
  }
}

class CrashConsistencySweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(CrashConsistencySweep, KillAtEachCallKeepsAWholeApplication) { crashAtEachCall(GetParam()); }

TEST_P(CrashConsistencySweep, FailureOfEachCallIsReportedAndLosesNothing) {
  failEachCall(GetParam());
}

// About ten calls per part: short enough for the per-test time limit in a sanitized build
// on a busy machine.
constexpr size_t kUpdateParts = 8;
constexpr size_t kRollbackParts = 3;

// The prepared run, killed at each call before and after the application's quit.
class PreparedCrashSweep : public ::testing::TestWithParam<Sweep> {};

TEST_P(PreparedCrashSweep, KillAtEachCallBeforeAndAfterTheQuitKeepsAWholeApplication) {
  crashAtEachCall(GetParam());
}

constexpr size_t kPreparedParts = 6;

std::vector<Sweep> preparedSweeps() {
  std::vector<Sweep> all;
  for (size_t part = 0; part < kPreparedParts; ++part) {
    all.push_back({false, part, kPreparedParts, true});
  }
  return all;
}

std::vector<Sweep> sweeps() {
  std::vector<Sweep> all;
  for (size_t part = 0; part < kUpdateParts; ++part) all.push_back({false, part, kUpdateParts});
  for (size_t part = 0; part < kRollbackParts; ++part) all.push_back({true, part, kRollbackParts});
  return all;
}

std::string sweepName(const ::testing::TestParamInfo<Sweep>& parameter) {
  const Sweep& sweep = parameter.param;
  return std::string(sweep.prepared ? "Prepared" : "") +
         (sweep.failingLauncher ? "Rollback" : "Update") + "Part" +
         std::to_string(sweep.shard + 1) + "of" + std::to_string(sweep.shards);
}

INSTANTIATE_TEST_SUITE_P(Calls, CrashConsistencySweep, ::testing::ValuesIn(sweeps()), sweepName);
INSTANTIATE_TEST_SUITE_P(Calls, PreparedCrashSweep, ::testing::ValuesIn(preparedSweeps()),
                         sweepName);

bool isSync(const FileSystemCall& call) {
  return call.name == "fsync" || call.name == "fdatasync" || call.name == "syncfs";
}

// The updater's renames, syncs and writes, in order. A flush of the Applications folder's
// file system is named by that folder, whichever item of it the flush went through, and
// counted once when nothing came between two.
std::vector<std::string> durabilitySteps(const std::vector<FileSystemCall>& calls) {
  const std::string applications = "<scenario>/Applications";
  std::vector<std::string> steps;
  for (const FileSystemCall& call : calls) {
    if (call.role != kUpdater ||
        !(call.name.starts_with("rename") || isSync(call) || call.name == "write")) {
      continue;
    }
    if (call.name == "syncfs" && call.path.starts_with(applications)) {
      const std::string flush = "syncfs " + applications;
      if (steps.empty() || steps.back() != flush) steps.push_back(flush);
      continue;
    }
    steps.push_back(call.name + " " + call.path +
                    (call.detail.empty() ? "" : " [" + call.detail + "]"));
  }
  return steps;
}

// Every rename of the updater in the Applications folder is made durable by a sync of the
// folder before the updater does anything else there or writes the status.
void expectRenamesSynced(const std::vector<FileSystemCall>& calls) {
  const std::string folder = "<scenario>/Applications";
  for (size_t i = 0; i < calls.size(); ++i) {
    const FileSystemCall& rename = calls[i];
    if (rename.role != kUpdater || !rename.name.starts_with("rename") ||
        !rename.path.starts_with(folder + "/")) {
      continue;
    }
    SCOPED_TRACE(rename.describe());
    bool synced = false;
    for (size_t j = i + 1; j < calls.size() && !synced; ++j) {
      const FileSystemCall& next = calls[j];
      if (next.role != kUpdater) continue;
      if (isSync(next) && next.path == folder) {
        synced = true;
      } else if (!next.name.starts_with("rename")) {
        ADD_FAILURE() << "not synced before " << next.describe();
        break;
      }
    }
    EXPECT_TRUE(synced);
  }
}

TEST(CrashConsistencyTest, StagedCopySwapAndStatusAreDurable) {
  const std::vector<FileSystemCall> calls = firstPass(false);
  // The staged copy goes to disk (a sync of its file system as soon as it is copied, not
  // again at the exchange unless its state could not be recorded, and then quick); the
  // folder is synced after the exchange and the backup's rename; the status is written to
  // a temporary file, synced, renamed over, and its folder synced.
  EXPECT_EQ(durabilitySteps(calls),
            (std::vector<std::string>{
                // The installation's record made and the holder's build noted; the attach
                // recorded before the disk-image tool runs, the volume once it is known,
                // the attach's entry forgotten; then the staging and backup names
                // recorded, before the copy tool makes the first.
                "fsync <scenario>/Applications",
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
                "syncfs <scenario>/Applications",
                "renameat2 <scenario>/Applications/.Tamblor-update-<token>.app "
                "[RENAME_EXCHANGE -> <scenario>/Applications/Tamblor.app]",
                "renameat2 <scenario>/Applications/.Tamblor-update-<token>.app "
                "[RENAME_NOREPLACE -> <scenario>/Applications/.Tamblor-backup-<token>.app]",
                "fsync <scenario>/Applications",
                "write <scenario>/status/.status.json.tmp-<random>",
                "fsync <scenario>/status/.status.json.tmp-<random>",
                "renameat <scenario>/status/.status.json.tmp-<random> "
                "[-> <scenario>/status/status.json]",
                "fsync <scenario>/status",
                // After the relaunch: the volume forgotten once detached, the plan noted
                // as carried out, the leftovers forgotten once removed.
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
            }))
      << listing(calls);
  // The copy tool has finished (and exited) before that sync.
  const auto lastCopy = std::find_if(calls.rbegin(), calls.rend(),
                                     [](const FileSystemCall& c) { return c.role == "ditto"; });
  const auto stagedSync = std::find_if(calls.begin(), calls.end(), [](const FileSystemCall& c) {
    return c.role == kUpdater && c.name == "syncfs";
  });
  ASSERT_NE(lastCopy, calls.rend());
  ASSERT_NE(stagedSync, calls.end());
  EXPECT_GT(stagedSync - calls.begin(), calls.rend() - lastCopy - 1);
  expectRenamesSynced(calls);
}

TEST(CrashConsistencyTest, RollbackIsDurable) {
  const std::vector<FileSystemCall> calls = firstPass(true);
  // After the success status, the failed relaunch: the previous application is swapped
  // back in (its file system synced first, the rejected one's name recorded), the
  // rejected one renamed aside for removal, the folder synced; the image detached; then
  // the failure status.
  const std::vector<std::string> steps = durabilitySteps(calls);
  ASSERT_GE(steps.size(), 21u) << listing(calls);
  EXPECT_EQ(std::vector<std::string>(steps.begin() + 21, steps.end()),
            (std::vector<std::string>{
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
                "syncfs <scenario>/Applications",
                "renameat2 <scenario>/Applications/.Tamblor-backup-<token>.app "
                "[RENAME_EXCHANGE -> <scenario>/Applications/Tamblor.app]",
                "renameat2 <scenario>/Applications/.Tamblor-backup-<token>.app "
                "[RENAME_NOREPLACE -> <scenario>/Applications/.Tamblor-rejected-<token>.app]",
                "fsync <scenario>/Applications",
                // The image detached and its volume forgotten.
                "write <scenario>/Applications/.Tamblor.app.update-record",
                "fdatasync <scenario>/Applications/.Tamblor.app.update-record",
                "write <scenario>/status/.status.json.tmp-<random>",
                "fsync <scenario>/status/.status.json.tmp-<random>",
                "renameat <scenario>/status/.status.json.tmp-<random> "
                "[-> <scenario>/status/status.json]",
                "fsync <scenario>/status",
            }))
      << listing(calls);
  expectRenamesSynced(calls);
}

// The exchange succeeds, then the previous application cannot be renamed to the backup
// name and the exchange cannot be undone either: the previous application is left at the
// staging name, which the clean-up must then not remove.
TEST(CrashConsistencyTest, ReplacementThatCannotBeUndoneKeepsThePreviousApplication) {
  const auto scenario = makeScenario();
  const std::string staging =
      "TamblorUpdater: renameat2 <scenario>/Applications/.Tamblor-update-<token>.app";
  const UpdateRun run = runTracedUpdate(
      *scenario, {{.key = staging + " #2", .action = Injection::Action::fail, .error = EXDEV},
                  {.key = staging + " #3", .action = Injection::Action::fail, .error = EIO}});
  std::vector<std::string> problems;
  cleanImageMounts(*scenario, run.trace, problems);
  EXPECT_EQ(problems, std::vector<std::string>{});
  ASSERT_EQ(run.trace.injected.size(), 2u) << listing(run.trace.calls);
  EXPECT_EQ(run.trace.status, 1);
  EXPECT_TRUE(
      run.standardError.starts_with("TamblorUpdater: The application could not be replaced: "))
      << run.standardError;
  EXPECT_EQ(validVersion(scenario->target()), "2.0");
  EXPECT_TRUE(previousSurvives(*scenario));
}

}  // namespace
}  // namespace TamblorUpdater::testing
