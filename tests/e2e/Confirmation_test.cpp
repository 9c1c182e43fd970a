// The opt-in start-up confirmation through the real updater: the new application's
// executable is a script that confirms, crashes or hangs.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

BundleSpec newApplication(const UpdateScenario& scenario, const std::string& then) {
  return {.version = "2.0",
          .build = "200",
          .executable = "#!/bin/sh\necho 2.0 >> '" + (scenario.root() / "launches.log").string() +
                        "'\n" + then + "\n"};
}

struct Case {
  const char* name;
  const char* then;
};

class Confirmation : public ::testing::TestWithParam<Case> {};

TEST(ConfirmationTest, ConfirmedStartCompletesTheUpdate) {
  UpdateScenario scenario;
  scenario.installApplication({});
  scenario.makeImage(
      {{"Tamblor.app",
        newApplication(scenario, ": > '" + scenario.statusPath().string() + ".confirmed'")}});
  InstallPlan plan = scenario.plan();
  plan.confirmationTimeout = 30;
  scenario.writePlan(plan);
  const ProcessResult result = scenario.runUpdater();
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(scenario.installedVersion(), "2.0");
  EXPECT_TRUE(scenario.leftovers().empty());
  EXPECT_NE(scenario.status().find("\"succeeded\":true"), std::string::npos);
}

TEST_P(Confirmation, NoConfirmationRestoresThePreviousVersion) {
  UpdateScenario scenario;
  scenario.installApplication({});
  scenario.makeImage({{"Tamblor.app", newApplication(scenario, GetParam().then)}});
  InstallPlan plan = scenario.plan();
  plan.confirmationTimeout = 2;
  scenario.writePlan(plan);
  const ProcessResult result = scenario.runUpdater();
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(scenario.installedVersion(), "1.0");
  EXPECT_EQ(scenario.launches(2), (std::vector<std::string>{"2.0", "1.0"}));
  EXPECT_TRUE(scenario.leftovers().empty());
  EXPECT_NE(scenario.status().find("did not confirm its start within 2 seconds; the previous "
                                   "version was restored."),
            std::string::npos)
      << scenario.status();
}

INSTANTIATE_TEST_SUITE_P(, Confirmation,
                         ::testing::Values(Case{"Crashes", "exit 1"}, Case{"Hangs", "sleep 4"}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace TamblorUpdater::testing
