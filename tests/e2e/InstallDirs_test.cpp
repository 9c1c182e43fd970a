// An installation configured with install folders of its own, as a distribution lays
// them out: a second build of the updater and its tools, installed under a fresh prefix,
// performs a real update from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kToolDir[] = "lib/x86_64-linux-gnu/tamblor";

void runCMake(const std::vector<std::string>& arguments) {
  const ProcessResult result = run(TAMBLOR_CMAKE_COMMAND, arguments);
  ASSERT_EQ(result.status, 0) << result.standardOutput << result.standardError;
}

TEST(InstallDirs, AnUpdaterInstalledWithAnotherLibexecFolderFindsItsTools) {
  // Only the updater and its tools (the build is the slow part), built for release as a
  // distribution builds them: optimised at -O3, where GCC warns of its own, and here with
  // warnings as errors so that none comes back.
  const TempDirectory build;
  ASSERT_NO_FATAL_FAILURE(runCMake(
      {"-S", TAMBLOR_SOURCE_DIR, "-B", build.path().string(), "-G", TAMBLOR_CMAKE_GENERATOR,
       "-DCMAKE_MAKE_PROGRAM=" TAMBLOR_CMAKE_MAKE_PROGRAM,
       "-DCMAKE_CXX_COMPILER=" TAMBLOR_CXX_COMPILER, "-DCMAKE_BUILD_TYPE=Release",
       "-DTAMBLOR_WARNINGS_AS_ERRORS=ON", "-DCMAKE_INSTALL_LIBEXECDIR=lib/x86_64-linux-gnu",
       "-DTAMBLOR_BUILD_TESTS=OFF", "-DTAMBLOR_BUILD_BENCHMARKS=OFF"}));
  ASSERT_NO_FATAL_FAILURE(runCMake({"--build", build.path().string(), "--parallel", "4"}));

  UpdateScenario scenario;
  scenario.installApplication({.version = "1.0", .build = "100"});
  scenario.makeImage({{"Tamblor.app", {.version = "2.0", .build = "200"}}});
  scenario.writePlan(scenario.plan());
  fs::remove_all(scenario.prefix());
  ASSERT_NO_FATAL_FAILURE(
      runCMake({"--install", build.path().string(), "--prefix", scenario.prefix().string()}));
  fs::create_directories(scenario.prefix() / "share/tamblor");
  fs::copy_file(trustedRootsFile(), scenario.prefix() / "share/tamblor/trusted-signers.pem");
  for (const char* tool : {"hdiutil", "ditto", "open"}) {
    EXPECT_TRUE(fs::is_regular_file(scenario.prefix() / kToolDir / tool)) << tool;
  }
  EXPECT_FALSE(fs::exists(scenario.prefix() / "libexec"));

  const ProcessResult result = scenario.runUpdater();

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(nlohmann::json::parse(scenario.status())["succeeded"], true);
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"2.0"});
  EXPECT_FALSE(scenario.imageMounted());
}

}  // namespace
}  // namespace TamblorUpdater::testing
