// The real updater making the new application from a delta and the installed one, with
// no image: what the delta makes is validated like any copy, and a delta that is damaged
// or made from another build leaves the installed application as it was.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TamblorUpdater/Verification.h"
#include "formats/PlanFormat.h"
#include "platform/linux/DeltaMaking.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {
namespace {

namespace fs = std::filesystem;

class DeltaUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scenario.installApplication(kInstalled);
    writeFile(scenario.target() / "Contents/Resources/data.bin", resource(1));
    signBundle(scenario.target());
    scenario.makeSignedBundle(newBuild, kUpdate);
    writeFile(newBuild / "Contents/Resources/data.bin", resource(2));
    signBundle(newBuild);
  }

  // A resource that does not compress, edited in one place per build.
  static std::string resource(char edit) {
    std::string bytes(200000, '\0');
    unsigned state = 7;
    for (char& byte : bytes) {
      state = state * 1103515245u + 12345u;
      byte = static_cast<char>(state >> 16);
    }
    bytes[1234] = edit;
    return bytes;
  }

  std::string deltaFrom(const fs::path& base) const {
    std::string bytes;
    platform::delta::makeDelta(
        {.base = base, .target = newBuild, .fromBuild = "100", .toBuild = "200"},
        [&](std::string_view piece) { bytes += piece; });
    return bytes;
  }

  // Writes the delta and a plan that names it, the checksum the delta's.
  void planDelta(const std::string& bytes) const {
    writeFile(delta, bytes);
    InstallPlan plan = scenario.plan();
    plan.deltaPath = delta.string();
    plan.expectedSHA256 = sha256(delta);
    writeFile(scenario.planPath(), formats::encodeInstallPlan(plan));
  }

  nlohmann::json status() const { return nlohmann::json::parse(scenario.status()); }

  UpdateScenario scenario;
  fs::path newBuild = scenario.root() / "build/Tamblor.app";
  fs::path delta = scenario.root() / "Downloads/Tamblor-2.0-from-100.delta";
};

TEST_F(DeltaUpdateTest, InstallsExactlyTheNewBuildFromTheDelta) {
  const std::string bytes = deltaFrom(scenario.target());
  EXPECT_LT(bytes.size(), 40000u);
  planDelta(bytes);
  const ProcessResult result = scenario.runUpdater();

  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(status()["succeeded"], true);
  EXPECT_EQ(snapshot(scenario.target()), snapshot(newBuild));
  EXPECT_NO_THROW(
      validateApplication(scenario.target(), "com.tamblor.app", kTestTeamIdentifier, "2.0", "200"));
  EXPECT_EQ(scenario.launches(1), std::vector<std::string>{"2.0"});
  EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(delta));
  EXPECT_FALSE(fs::exists(scenario.planPath()));
}

// A delta that passed its checksum gate but is damaged, cut short, or made from another
// build than the installed one: one line, a status that says the delta could not be
// applied, the installed application relaunched as it was, nothing left beside it, and
// the delta kept.
TEST_F(DeltaUpdateTest, ADeltaThatCannotBeAppliedLeavesTheApplicationAsItWas) {
  const fs::path otherBase = scenario.root() / "other/Tamblor.app";
  scenario.makeSignedBundle(otherBase, kInstalled);
  const std::string whole = deltaFrom(scenario.target());
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"a damaged payload",
       [&] {
         std::string bytes = whole;
         bytes[bytes.size() - 20] = static_cast<char>(bytes[bytes.size() - 20] ^ 0x10);
         return bytes;
       }()},
      {"cut in half", whole.substr(0, whole.size() / 2)},
      {"its last byte missing", whole.substr(0, whole.size() - 1)},
      {"made from another build", deltaFrom(otherBase)},
  };
  const auto before = snapshot(scenario.target());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    planDelta(c.bytes);
    const ProcessResult result = scenario.runUpdater();
    const std::string opening = "TamblorUpdater: The delta update could not be applied: ";
    EXPECT_EQ(result.status, 1);
    ASSERT_TRUE(result.standardError.starts_with(opening)) << result.standardError;
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1);
    const std::string line = result.standardError.substr(16, result.standardError.size() - 17);
    EXPECT_EQ(status()["succeeded"], false);
    EXPECT_EQ(status()["message"], "Tamblor update failed: " + line);
    EXPECT_EQ(status()["outcome"], "deltaNotApplied");
    EXPECT_EQ(snapshot(scenario.target()), before);
    EXPECT_EQ(scenario.leftovers(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(delta));
  }
  EXPECT_EQ(scenario.launches(std::size(cases)), std::vector<std::string>(std::size(cases), "1.0"));
}

}  // namespace
}  // namespace TamblorUpdater::testing
