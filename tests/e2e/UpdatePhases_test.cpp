// The phases an observer of the real run is told, as the update benchmark times them: the
// whole run in a child of the test, with the build's own tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "TamblorUpdater/Driver.h"
#include "TamblorUpdater/UpdateObserver.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

// Appends "began NAME" and "ended NAME" lines to a file, one write each.
class PhaseLog final : public UpdateObserver {
 public:
  explicit PhaseLog(const fs::path& file)
      : fd_(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}
  void phaseBegan(UpdatePhase phase) override { note("began", phase); }
  void phaseEnded(UpdatePhase phase) override { note("ended", phase); }

 private:
  void note(std::string_view what, UpdatePhase phase) {
    const std::string line = std::string(what) + " " + std::string(phaseName(phase)) + "\n";
    [[maybe_unused]] const ssize_t written = ::write(fd_, line.data(), line.size());
  }
  int fd_;
};

// The run in a child process, where the driver exits; its exit status and what the
// observer was told.
std::pair<int, std::vector<std::string>> observedRun(const UpdateScenario& scenario) {
  const fs::path log = scenario.root() / "phases.log";
  const std::vector<std::string> arguments = {"TamblorUpdater", "--plan",
                                              scenario.planPath().string(), "--parent-pid",
                                              std::to_string(exitedProcessIdentifier())};
  // The driver exits the copy.
  ChildProcess child([&]() -> int {
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    PhaseLog observer(log);
    TamblorUpdater::main(static_cast<int>(words.size()), argv.data(), &observer);
  });
  const int status = child.wait();
  std::vector<std::string> lines;
  std::istringstream text(fs::exists(log) ? readFile(log) : "");
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, lines};
}

// The checksum and the installed application's validation run side by side: their four
// lines, right after the wait's, come in any order that has each begin before its end,
// and are put in the order of the gates here.
std::vector<std::string> sideBySideInOrder(std::vector<std::string> lines) {
  if (lines.size() < 6) return lines;
  const auto first = lines.begin() + 2;
  const std::vector<std::string> side(first, first + 4);
  const auto position = [&](const std::string& line) {
    return std::find(side.begin(), side.end(), line) - side.begin();
  };
  if (position("began checksum") < position("ended checksum") &&
      position("began validate_installed") < position("ended validate_installed")) {
    std::copy_n(std::vector<std::string>{"began checksum", "ended checksum",
                                         "began validate_installed", "ended validate_installed"}
                    .begin(),
                4, first);
  }
  return lines;
}

std::vector<std::string> wholePhases(const std::vector<std::string>& names) {
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    lines.push_back("began " + name);
    lines.push_back("ended " + name);
  }
  return lines;
}

TEST(UpdatePhases, ASuccessfulRunReportsEveryPhaseInOrder) {
  UpdateScenario scenario;
  scenario.installApplication({.version = "1.0", .build = "100"});
  scenario.makeImage({{"Tamblor.app", {.version = "2.0", .build = "200"}}});
  scenario.writePlan(scenario.plan());

  const auto [status, phases] = observedRun(scenario);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(sideBySideInOrder(phases),
            wholePhases({"wait", "checksum", "validate_installed", "attach", "find",
                         "validate_image", "copy", "validate_copy", "swap", "validate_swapped",
                         "status", "relaunch", "detach", "cleanup"}));
  EXPECT_EQ(scenario.installedVersion(), "2.0");
}

// The phase that fails begins and does not end; the image is still detached; the failure
// steps that follow are no phases of the update.
TEST(UpdatePhases, AFailingGateEndsNothingAfterIt) {
  UpdateScenario scenario;
  scenario.installApplication({.version = "1.0", .build = "100"});
  scenario.makeImage({{"Tamblor.app", {.version = "3.0", .build = "200"}}});
  scenario.writePlan(scenario.plan());

  const auto [status, phases] = observedRun(scenario);

  EXPECT_EQ(status, 1);
  std::vector<std::string> expected =
      wholePhases({"wait", "checksum", "validate_installed", "attach", "find"});
  expected.push_back("began validate_image");
  expected.push_back("began detach");
  expected.push_back("ended detach");
  EXPECT_EQ(sideBySideInOrder(phases), expected);
  EXPECT_EQ(scenario.installedVersion(), "1.0");
  EXPECT_FALSE(scenario.imageMounted());
}

}  // namespace
}  // namespace TamblorUpdater::testing
