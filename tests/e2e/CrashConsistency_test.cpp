// Whatever happens to a running update, the user keeps a working application and loses
// nothing. A first traced run lists every file-system-changing call that the updater and
// its tools make; then, for each of those calls in turn, a fresh update is killed dead at
// it (every process of the update at once, the call not made) or has it fail, and the
// folder is checked. The tracer is tests/support/SyscallInjection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TamblorUpdater/Verification.h"
#include "tests/support/SyscallInjection.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

const BundleSpec kInstalled{.version = "1.0", .build = "100"};
const BundleSpec kUpdate{.version = "2.0", .build = "200"};
constexpr char kUpdater[] = "TamblorUpdater";

// An update as the application leaves it, optionally with a launcher that always fails
// (so that the updater rolls back).
std::unique_ptr<UpdateScenario> makeScenario(bool failingLauncher = false) {
  auto scenario = std::make_unique<UpdateScenario>();
  scenario->installApplication(kInstalled);
  scenario->makeImage({{"Tamblor.app", kUpdate}});
  scenario->writePlan(scenario->plan());
  if (failingLauncher) scenario->replaceTool("open", "echo 'cannot launch' >&2\nexit 1\n");
  return scenario;
}

// Paths in the form they take in call keys: the same in every scenario and every run.
std::string normalised(const UpdateScenario& scenario, const std::string& path) {
  static const std::regex token("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
  static const std::regex randomSuffix("(tmp|moving)-[0-9a-f]{16}");
  static const std::regex volume("tamblor-volume-[^/]+");
  std::string text = path;
  const std::string root = scenario.root().string();
  if (text.starts_with(root)) text = "<scenario>" + text.substr(root.size());
  text = std::regex_replace(text, token, "<token>");
  text = std::regex_replace(text, randomSuffix, "$1-<random>");
  return std::regex_replace(text, volume, "tamblor-volume-<random>");
}

struct UpdateRun {
  TracedRun trace;
  std::string standardError;
};

UpdateRun runTraced(const UpdateScenario& scenario, std::vector<Injection> injections = {}) {
  const fs::path prefix = scenario.prefix();
  const TraceOptions options{
      .executable = prefix / "bin/TamblorUpdater",
      .arguments = {"--plan", scenario.planPath().string(), "--parent-pid",
                    std::to_string(exitedProcessIdentifier())},
      .standardOutput = scenario.root() / "updater.out",
      .standardError = scenario.root() / "updater.err",
      .normalise = [&](const std::string& path) { return normalised(scenario, path); },
      // The updater, its tools and what they run, but not the image's FUSE daemon nor the
      // application it launches: those outlive the update by design.
      .traceProgram =
          [prefix](const fs::path& program) {
            return program.string().starts_with(prefix.string() + "/") ||
                   program == "/usr/bin/fusermount3";
          },
      .injections = std::move(injections),
  };
  UpdateRun run{.trace = traceRun(options), .standardError = {}};
  run.standardError = readFile(scenario.root() / "updater.err");
  return run;
}

// The version of a whole, validly signed Tamblor at the path, if there is one.
std::optional<std::string> validVersion(const fs::path& bundle) {
  try {
    validateApplication(bundle, "com.tamblor.app", kTestTeamIdentifier);
    return applicationMetadata(bundle).version;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the previous application is still whole at the target or in a hidden sibling.
bool previousSurvives(const UpdateScenario& scenario) {
  for (const auto& entry : fs::directory_iterator(scenario.applications())) {
    const std::string name = entry.path().filename();
    if ((name == "Tamblor.app" || name.starts_with(".Tamblor-")) &&
        validVersion(entry.path()) == "1.0") {
      return true;
    }
  }
  return false;
}

// Problems with the status file, if there is one: it must be whole.
void checkStatus(const UpdateScenario& scenario, std::vector<std::string>& problems) {
  if (!fs::exists(scenario.statusPath())) return;
  const std::string text = readFile(scenario.statusPath());
  try {
    const auto status = nlohmann::json::parse(text);
    if (!status.is_object() || status.size() != 3 || !status.at("succeeded").is_boolean() ||
        !status.at("message").is_string() || status.at("version") != "2.0") {
      problems.push_back("status file of the wrong shape: " + text);
    }
  } catch (const std::exception&) {
    problems.push_back("status file that is not JSON: " + text);
  }
}

// Takes down what a killed update left mounted, and the folders made to mount on.
void cleanMounts(const UpdateScenario& scenario, const TracedRun& trace,
                 std::vector<std::string>& problems) {
  for (const auto& mountPoint : mountsOf(scenario.image())) {
    run("/usr/bin/fusermount3", {"-u", mountPoint.string()});
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (scenario.imageMounted() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (scenario.imageMounted()) problems.push_back("the image stays mounted");
  for (const FileSystemCall& call : trace.calls) {
    if (call.role == "hdiutil attach" && call.name == "mkdir") {
      std::error_code ignored;
      fs::remove(call.rawPath, ignored);
      if (fs::exists(call.rawPath)) problems.push_back("cannot remove " + call.rawPath);
    }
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
                       rerun.stderr);
  }
  if (validVersion(scenario.target()) != "2.0") {
    problems.push_back("the updater run again does not leave 2.0 installed");
  }
}

bool isPreviousRemoval(const FileSystemCall& call) {
  return call.role == kUpdater && call.name == "unlinkat" &&
         call.path.starts_with("<scenario>/Applications/.Tamblor-backup-");
}

// Runs the jobs on a few threads at once; each scenario is a world of its own.
template <typename Job>
void forEachConcurrently(size_t count, const Job& job) {
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < count; i = next++) job(i);
    });
  }
  for (auto& worker : workers) worker.join();
}

// The calls of a complete, undisturbed update of a fresh scenario.
std::vector<FileSystemCall> firstPass(bool failingLauncher) {
  const auto scenario = makeScenario(failingLauncher);
  const UpdateRun run = runTraced(*scenario);
  EXPECT_EQ(run.trace.status, failingLauncher ? 1 : 0) << run.standardError;
  std::vector<std::string> ignored;
  cleanMounts(*scenario, run.trace, ignored);
  return run.trace.calls;
}

std::string listing(const std::vector<FileSystemCall>& calls) {
  std::string text;
  for (const auto& call : calls) {
    text += call.describe() + " = " + (call.result ? std::to_string(*call.result) : "?") + "\n";
  }
  return text;
}

// Kills the update at each call of the first pass and checks what it leaves.
void crashAtEveryCall(bool failingLauncher) {
  const std::vector<FileSystemCall> calls = firstPass(failingLauncher);
  ASSERT_FALSE(calls.empty());
  const auto firstRemoval = std::find_if(calls.begin(), calls.end(), isPreviousRemoval);
  std::vector<std::vector<std::string>> problems(calls.size());

  forEachConcurrently(calls.size(), [&](size_t i) {
    const FileSystemCall& call = calls[i];
    auto& found = problems[i];
    try {
      const auto scenario = makeScenario(failingLauncher);
      const UpdateRun run = runTraced(*scenario, {{.key = call.key()}});
      if (run.trace.injected.empty()) found.push_back("the update never reached the call");
      if (run.trace.status != 128 + SIGKILL) {
        found.push_back("the updater was not killed: " + std::to_string(run.trace.status));
      }
      cleanMounts(*scenario, run.trace, found);
      const auto installed = validVersion(scenario->target());
      if (installed != "1.0" && installed != "2.0") {
        found.push_back("no whole, valid application at the target");
      }
      // Once the update has succeeded, the previous application is removed on purpose.
      const bool removingPrevious =
          firstRemoval != calls.end() && i >= static_cast<size_t>(firstRemoval - calls.begin());
      if (!removingPrevious && !previousSurvives(*scenario)) {
        found.push_back("the previous application is lost");
      }
      checkStatus(*scenario, found);
      if (failingLauncher) scenario->replaceTool("open", "exec '" + (fs::path(TAMBLOR_BUILD_DIR) / "libexec/tamblor/open").string() + "' \"$@\"\n");
      if (fs::exists(scenario->image())) {
        checkRerunCompletes(*scenario, found);
      } else if (installed != "2.0" || statusText(*scenario).find("\"succeeded\":true") == std::string::npos) {
        found.push_back("the image is gone but the update is not complete");
      }
    } catch (const std::exception& failure) {
      found.push_back(std::string("the check itself failed: ") + failure.what());
    }
  });

  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE("killed at " + calls[i].describe());
    for (const auto& problem : problems[i]) ADD_FAILURE() << problem;
  }
  std::cout << "[ crash    ] killed the update at each of " << calls.size() << " calls\n";
}

TEST(CrashConsistencyTest, KillAtEveryCallKeepsAWholeApplication) { crashAtEveryCall(false); }

TEST(CrashConsistencyTest, KillAtEveryCallOfARollbackKeepsAWholeApplication) {
  crashAtEveryCall(true);
}

TEST(CrashConsistencyTest, FirstPassListing) {
  std::cout << listing(firstPass(false));
  std::cout << listing(firstPass(true));
}

}  // namespace
}  // namespace TamblorUpdater::testing
