// An update that runs out of open files, processes or threads says so and names the step
// it was at, through the real updater under real limits: it never blames the image or the
// signature, and it changes nothing at the installed path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrefix = "TamblorUpdater: Ran out of system resources while ";

// The sanitizers' runtime needs descriptors and threads of its own (to check memory, to
// look for leaks at the exit): under their limits it fails before the updater can report.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZERS() GTEST_SKIP() << "the sanitizers' runtime runs out first"
#else
#define SKIP_UNDER_SANITIZERS() static_cast<void>(0)
#endif

// Runs the updater under prlimit with the limit; asOrdinaryUser, as root, as nobody, to
// whom the scenario is given (root is not held to a limit on processes).
ProcessResult runLimited(const UpdateScenario& scenario, const std::string& limit,
                         bool asOrdinaryUser = false) {
  std::vector<std::string> wrapper =
      asOrdinaryUser ? asNobody(scenario) : std::vector<std::string>{};
  for (const std::string& word : {std::string("/usr/bin/prlimit"), limit, std::string("--")}) {
    wrapper.push_back(word);
  }
  return scenario.runUpdaterUnder(wrapper);
}

// Whatever step the limit strikes, on any machine (the copy tool and the signature check
// open more files on more processors), the failure names the step and what ran out.
TEST(ResourceLimits, TooFewOpenFilesAreReportedAsSuch) {
  SKIP_UNDER_SANITIZERS();
  int failures = 0;
  for (int files = 4; files <= 16; files += 2) {
    SCOPED_TRACE("open files: " + std::to_string(files));
    const auto scenario = makeReadyScenario();

    const ProcessResult result = runLimited(*scenario, "--nofile=" + std::to_string(files));

    if (result.status == 0) {
      EXPECT_EQ(scenario->installedVersion(), "2.0");
      continue;
    }
    ++failures;
    EXPECT_EQ(result.status, 1);
    const std::string& line = result.standardError;
    EXPECT_TRUE(line.starts_with(kPrefix)) << line;
    EXPECT_TRUE(line.ends_with(": Too many open files\n")) << line;
    // The signature's own folder may be named in a path; what blames it is its message.
    for (const char* blame : {"Code signature", "code signature", "signature data", "invalid",
                              "could not be replaced"}) {
      EXPECT_EQ(line.find(blame), std::string::npos) << line;
    }
    EXPECT_EQ(scenario->installedVersion(), "1.0");
    EXPECT_EQ(scenario->leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(scenario->imageMounted());
  }
  EXPECT_GT(failures, 0);
}

// One process for the user: the first thread the updater starts is refused. The status
// still tells the application what happened.
TEST(ResourceLimits, NoProcessLeftIsReportedAsSuch) {
  SKIP_UNDER_SANITIZERS();
  const auto scenario = makeReadyScenario();

  const ProcessResult result = runLimited(*scenario, "--nproc=1", true);

  const std::string line =
      "Ran out of system resources while validating the installed application: start a worker "
      "thread: no more threads may be started (Resource temporarily unavailable)";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardError, "TamblorUpdater: " + line + "\n");
  EXPECT_EQ(scenario->installedVersion(), "1.0");
  EXPECT_EQ(nlohmann::json::parse(scenario->status())["message"], "Tamblor update failed: " + line);
}

}  // namespace
}  // namespace TamblorUpdater::testing
