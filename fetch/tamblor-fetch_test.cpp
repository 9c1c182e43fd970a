// tamblor-fetch, run as a process from an installation whose trust file holds the test
// root, against a real nginx.
#include <gtest/gtest.h>

#include "TamblorUpdater/Subprocess.h"
#include "TamblorUpdater/Verification.h"
#include "formats/Feed.h"
#include "formats/PlanFormat.h"
#include "platform/linux/Cms.h"
#include "tests/support/Bundles.h"
#include "tests/support/InstalledPrefix.h"
#include "tests/support/Nginx.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"

namespace TamblorUpdater {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

const fs::path& installedPrefix() {
  static const testing::InstalledPrefix prefix({"bin/tamblor-fetch"});
  return prefix.path();
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class TamblorFetchTest : public ::testing::Test {
 protected:
  TamblorFetchTest() {
    testing::makeBundle(app, {.version = "1.0", .build = "100"});
    fs::create_directories(state);
    testing::writeFile(site / "Tamblor-2.0.dmg", image);
    publish("200", sha256(site / "Tamblor-2.0.dmg"));
  }

  void publish(const std::string& build, const std::string& sha256) {
    formats::FeedRelease release;
    release.record = {"com.tamblor.app", "2.0", build, testing::kTestTeamIdentifier, sha256,
                      "Tamblor-2.0.dmg"};
    release.size = image.size();
    const std::string bytes = formats::encodeFeed({{release}});
    testing::writeFile(site / "feed.json", bytes);
    testing::writeFile(site / "feed.json.sig",
                       platform::cms::signDetached(bytes, testing::developerIdentity()));
  }

  ProcessResult fetch(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"--feed", server.url("feed.json"),
                                       "--app",  app.string(),
                                       "--plan", (state / "update-plan.json").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(installedPrefix() / "bin/tamblor-fetch", arguments);
  }

  const TempDirectory directory;
  const fs::path site = directory / "site";
  const fs::path app = directory / "Applications/Tamblor.app";
  const fs::path state = directory / "state";
  const std::string image = std::string(100000, 'i');
  const testing::Nginx server{(fs::create_directories(site), site)};
};

TEST_F(TamblorFetchTest, DownloadsTheNewReleaseAndWritesItsPlan) {
  const ProcessResult result = fetch();
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, (state / "update-plan.json").string() + "\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(namesIn(state), (std::vector<std::string>{"Tamblor-2.0.dmg", "update-plan.json"}));
  EXPECT_EQ(testing::readFile(state / "Tamblor-2.0.dmg"), image);
  const InstallPlan plan =
      formats::decodeInstallPlan(testing::readFile(state / "update-plan.json"));
  EXPECT_EQ(plan.dmgPath, state / "Tamblor-2.0.dmg");
  EXPECT_EQ(plan.targetAppPath, app);
  EXPECT_EQ(plan.expectedBundleIdentifier, "com.tamblor.app");
  EXPECT_EQ(plan.expectedTeamIdentifier, testing::kTestTeamIdentifier);
  EXPECT_EQ(plan.expectedVersion, "2.0");
  EXPECT_EQ(plan.expectedBuild, "200");
  EXPECT_EQ(plan.expectedSHA256, sha256(site / "Tamblor-2.0.dmg"));
  EXPECT_EQ(plan.statusPath, state / "update-status.json");

  ASSERT_EQ(fetch({"--status", (directory / "status.json").string()}).status, 0);
  EXPECT_EQ(formats::decodeInstallPlan(testing::readFile(state / "update-plan.json")).statusPath,
            directory / "status.json");
}

TEST_F(TamblorFetchTest, WritesNothingWhenUpToDateOrOnFailure) {
  publish("100", sha256(site / "Tamblor-2.0.dmg"));
  const ProcessResult upToDate = fetch();
  EXPECT_EQ(upToDate.status, 2) << upToDate.standardError;
  EXPECT_EQ(upToDate.standardOutput + upToDate.standardError, "");
  EXPECT_EQ(namesIn(state), std::vector<std::string>{});

  const std::vector<std::string> feedAndPlan{"--feed", server.url("feed.json"), "--plan",
                                             (state / "update-plan.json").string()};
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    std::string reason;
  } failures[] = {
      {"wrong SHA-256", {"--app", app.string()}, "has the SHA-256 "},
      {"no app", {"--app", (directory / "None.app").string()}, "Cannot read the installed"},
      {"usage", {}, "usage: tamblor-fetch --feed URL"},
  };
  publish("200", std::string(64, '0'));
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = feedAndPlan;
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const ProcessResult result = run(installedPrefix() / "bin/tamblor-fetch", arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(result.standardError.starts_with("tamblor-fetch: ")) << result.standardError;
    EXPECT_NE(result.standardError.find(c.reason), std::string::npos) << result.standardError;
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1);
    EXPECT_EQ(namesIn(state), std::vector<std::string>{});
  }
}

TEST(TamblorFetchHttpsTest, TrustsTheCaFileItIsGiven) {
  const TempDirectory directory;
  testing::makeBundle(directory / "Tamblor.app", {.build = "100"});
  testing::writeFile(directory / "site/Tamblor-2.0.dmg", "image");
  formats::FeedRelease release;
  release.record = {"com.tamblor.app",
                    "2.0",
                    "200",
                    testing::kTestTeamIdentifier,
                    sha256(directory / "site/Tamblor-2.0.dmg"),
                    "Tamblor-2.0.dmg"};
  release.size = 5;
  const std::string bytes = formats::encodeFeed({{release}});
  testing::writeFile(directory / "site/feed.json", bytes);
  testing::writeFile(directory / "site/feed.json.sig",
                     platform::cms::signDetached(bytes, testing::developerIdentity()));
  const testing::Nginx server(directory / "site", /*tls=*/true);
  fs::create_directories(directory / "state");
  const ProcessResult result = run(
      installedPrefix() / "bin/tamblor-fetch",
      {"--feed", server.url("feed.json"), "--app", (directory / "Tamblor.app").string(), "--plan",
       (directory / "state/plan.json").string(), "--ca-file", server.caFile().string()});
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(testing::readFile(directory / "state/Tamblor-2.0.dmg"), "image");
}

}  // namespace
}  // namespace TamblorUpdater
