/*
 * Checks in one call what a failed updater run must leave behind: its exit status and output, the
 * JSON status file, the kept image and plan, and no leftovers or mounts. Returns the message with
 * its prefix and newline removed.
 */
#include "tests/support/FailedRun.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "formats/PlanFormat.h"
#include "tests/support/TempDirectory.h"

namespace TamblorUpdater::testing {

std::string expectFailedRunKeptEverything(const UpdateScenario& scenario,
                                          const ProcessResult& result, const std::string& line) {
  constexpr std::string_view kPrefix = "TamblorUpdater: ";
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.standardOutput, "");
  const std::string& error = result.standardError;
  // The output must be exactly one line, with the prefix at its start and its only newline at the
  // end, as in "TamblorUpdater: x\n".
  const bool oneLine =
      error.starts_with(kPrefix) && error.ends_with('\n') && error.find('\n') == error.size() - 1;
  EXPECT_TRUE(oneLine) << error;
  // When the output is not one line, the whole of standard error is compared, so a mismatch shows
  // everything.
  const std::string written =
      oneLine ? error.substr(kPrefix.size(), error.size() - kPrefix.size() - 1) : error;
  // For "disk full...", only "disk full" has to match as a prefix.
  if (line.ends_with("...")) {
    EXPECT_TRUE(written.starts_with(line.substr(0, line.size() - 3))) << written;
  } else {
    EXPECT_EQ(written, line);
  }

  const auto status = nlohmann::json::parse(scenario.status());
  EXPECT_EQ(status["succeeded"], false);
  EXPECT_EQ(status["message"], "Tamblor update failed: " + written);
  // The status's version must equal the expectedVersion that the plan file on disk decodes to.
  EXPECT_EQ(status["version"],
            formats::decodeInstallPlan(readFile(scenario.planPath())).expectedVersion);
  EXPECT_TRUE(std::filesystem::exists(scenario.image()));
  EXPECT_TRUE(std::filesystem::exists(scenario.planPath()));
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(scenario.imageMounted());
  return written;
}

}  // namespace TamblorUpdater::testing
