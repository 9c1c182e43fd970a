// tamblor-fetch, run as a process from an installation whose trust file holds the test
// root, against a real nginx.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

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

// The prefix is a function-local static, built on first use and shared by every test in the
// process.
const fs::path& installedPrefix() {
  static const testing::InstalledPrefix prefix({"bin/tamblor-fetch"});
  return prefix.path();
}

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  // Directory order is unspecified, so the names are sorted before they are compared with fixed
  // lists.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Signs the feed of the releases into the site, with the serial given and a day to live.
void publishFeed(const fs::path& site, std::vector<formats::FeedRelease> releases,
                 std::uint64_t serial) {
  formats::Feed feed{std::move(releases)};
  // The tool refuses a feed whose serial is older than one it has accepted, so each publish needs
  // a higher serial.
  feed.serial = serial;
  // The expiry lies a day ahead, floored to whole seconds.
  feed.expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                 std::chrono::days(1);
  const std::string bytes = formats::encodeFeed(feed);
  testing::publishFile(site / "feed.json", bytes);
  // The signature is detached and covers exactly the encoded bytes published as feed.json.
  testing::publishFile(site / "feed.json.sig",
                       platform::cms::signDetached(bytes, testing::developerIdentity()));
}

// tamblor-fetch with its feed state kept in the test's folder, not the user's.
ProcessResult runFetch(const fs::path& stateHome, const std::vector<std::string>& arguments) {
  return run(installedPrefix() / "bin/tamblor-fetch", arguments,
             {.environment = std::vector<std::string>{"XDG_STATE_HOME=" + stateHome.string()}});
}

class TamblorFetchTest : public ::testing::Test {
 protected:
  TamblorFetchTest() {
    // The installed bundle is 1.0, build 100, so the fixture's release of build 200 is newer.
    testing::makeBundle(app, {.version = "1.0", .build = "100"});
    testing::signBundle(app);
    fs::create_directories(state);
    testing::writeFile(site / "Tamblor-2.0.dmg", image);
    // This first publish gives the feed serial 1.
    publish("200", sha256(site / "Tamblor-2.0.dmg"));
  }

  void publish(const std::string& build, const std::string& sha256,
               const std::optional<std::string>& channel = std::nullopt,
               std::vector<formats::FeedDelta> deltas = {}) {
    formats::FeedRelease release;
    release.record = {"com.tamblor.app", "2.0", build, testing::kTestTeamIdentifier, sha256,
                      "Tamblor-2.0.dmg"};
    release.size = image.size();
    release.channel = channel;
    release.deltas = std::move(deltas);
    // The pre-increment gives every republish a serial above all those fetched before, so a
    // changed feed is never taken for a replay.
    publishFeed(site, {release}, ++serial);
  }

  ProcessResult fetch(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{"--feed", server.url("feed.json"),
                                       "--app",  app.string(),
                                       "--plan", (state / "update-plan.json").string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // Every fetch in a fixture shares directory/xdg, so what the tool keeps from one run, such as
    // the highest serial seen, carries into the next.
    return runFetch(directory / "xdg", arguments);
  }

  const TempDirectory directory;
  const fs::path site = directory / "site";
  const fs::path app = directory / "Applications/Tamblor.app";
  const fs::path state = directory / "state";
  const std::string image = std::string(100000, 'i');
  // The comma expression creates the site folder before the server is built on it. This works
  // because members are initialised in declaration order, and site comes first.
  const testing::Nginx server{(fs::create_directories(site), site)};
  std::uint64_t serial = 0;
};

TEST_F(TamblorFetchTest, DownloadsTheNewReleaseAndWritesItsPlan) {
  const ProcessResult result = fetch();
  ASSERT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, (state / "update-plan.json").string() + "\n");
  EXPECT_EQ(result.standardError, "");
  // The image is stored under the bundle identifier and build, not under the feed's name
  // Tamblor-2.0.dmg. Nothing else is written beside the plan.
  EXPECT_EQ(namesIn(state),
            (std::vector<std::string>{"com.tamblor.app-200.dmg", "update-plan.json"}));
  EXPECT_EQ(testing::readFile(state / "com.tamblor.app-200.dmg"), image);
  const InstallPlan plan =
      formats::decodeInstallPlan(testing::readFile(state / "update-plan.json"));
  EXPECT_EQ(plan.dmgPath, state / "com.tamblor.app-200.dmg");
  EXPECT_EQ(plan.targetAppPath, app);
  EXPECT_EQ(plan.expectedBundleIdentifier, "com.tamblor.app");
  EXPECT_EQ(plan.expectedTeamIdentifier, testing::kTestTeamIdentifier);
  EXPECT_EQ(plan.expectedVersion, "2.0");
  EXPECT_EQ(plan.expectedBuild, "200");
  EXPECT_EQ(plan.expectedSHA256, sha256(site / "Tamblor-2.0.dmg"));
  EXPECT_EQ(plan.statusPath, state / "update-status.json");

  // Without the install-on-quit options, these three plan members stay unset.
  EXPECT_EQ(plan.parentExitTimeout, std::nullopt);
  EXPECT_EQ(plan.relaunch, std::nullopt);
  EXPECT_EQ(plan.confirmationTimeout, std::nullopt);

  // The same feed is fetched again, now with --status; only the plan's statusPath changes.
  ASSERT_EQ(fetch({"--status", (directory / "status.json").string()}).status, 0);
  EXPECT_EQ(formats::decodeInstallPlan(testing::readFile(state / "update-plan.json")).statusPath,
            directory / "status.json");
}

TEST_F(TamblorFetchTest, WritesTheInstallOnQuitMembersItIsGiven) {
  const auto planAfter = [&](const std::vector<std::string>& options) {
    const ProcessResult result = fetch(options);
    EXPECT_EQ(result.status, 0) << result.standardError;
    return formats::decodeInstallPlan(testing::readFile(state / "update-plan.json"));
  };
  InstallPlan plan = planAfter({"--wait-for-exit", "604800", "--no-relaunch"});
  // 604800 seconds is 7 * 24 * 3600, one week.
  EXPECT_EQ(plan.parentExitTimeout, 604800.0);
  EXPECT_EQ(plan.relaunch, false);
  plan = planAfter({"--confirm-within", "30"});
  EXPECT_EQ(plan.confirmationTimeout, 30.0);
  // relaunch is unset again, because each run writes a whole new plan from its own options.
  EXPECT_EQ(plan.relaunch, std::nullopt);

  for (const auto& [options, reason] :
       {std::pair{std::vector<std::string>{"--wait-for-exit", "soon"}, "a number of seconds"},
        std::pair{std::vector<std::string>{"--confirm-within", "601"}, "confirmationTimeout"},
        std::pair{std::vector<std::string>{"--no-relaunch", "--no-relaunch"}, "usage:"}}) {
    SCOPED_TRACE(reason);
    const ProcessResult result = fetch(options);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.standardError.find(reason), std::string::npos) << result.standardError;
  }
}

TEST_F(TamblorFetchTest, OffersAChannelsReleasesOnlyWhenAskedTo) {
  // The same build is republished under channel "beta", with serial 2.
  publish("200", sha256(site / "Tamblor-2.0.dmg"), "beta");
  // A release on a channel is not offered to a fetch without --channel, so the app counts as up to
  // date.
  EXPECT_EQ(fetch().status, 2);
  const ProcessResult beta = fetch({"--channel", "beta"});
  EXPECT_EQ(beta.status, 0) << beta.standardError;
  // Channel names must match exactly: "Beta" is a failure, exit 1, rather than an up-to-date
  // result.
  EXPECT_EQ(fetch({"--channel", "Beta"}).status, 1);
}

TEST_F(TamblorFetchTest, RefusesAReplayedFeedAndEscapesWhatItShows) {
  ASSERT_EQ(fetch().status, 0);
  // The feed and signature served with serial 1 are kept after the tool has accepted them.
  const std::string taken = testing::readFile(site / "feed.json");
  const std::string takenSignature = testing::readFile(site / "feed.json.sig");
  publish("200", sha256(site / "Tamblor-2.0.dmg"));
  ASSERT_EQ(fetch().status, 0);
  // The server goes back to the feed it served before.
  testing::publishFile(site / "feed.json", taken);
  testing::publishFile(site / "feed.json.sig", takenSignature);
  // The old feed still has a valid signature and is not expired, but its serial 1 is below the
  // serial 2 already accepted.
  const ProcessResult replayed = fetch();
  EXPECT_EQ(replayed.status, 1);
  EXPECT_NE(replayed.standardError.find("is refused as a replay: its serial 1 is older"),
            std::string::npos)
      << replayed.standardError;

  // C1 controls and bidirectional overrides reach the terminal only as escapes.
  const ProcessResult shown = runFetch(
      directory / "xdg", {"--feed",
                          "http://127.0.0.1:1/\xC2\x9B"
                          "2J\xE2\x80\xAEgpj.exe",
                          "--app", app.string(), "--plan", (state / "update-plan.json").string()});
  // Nothing listens on port 1, so the fetch fails, and its error line shows the URL.
  EXPECT_EQ(shown.status, 1);
  EXPECT_NE(shown.standardError.find("\\u009B2J\\u202Egpj.exe"), std::string::npos)
      << shown.standardError;
  EXPECT_EQ(shown.standardError.find("\xC2\x9B"), std::string::npos);
  EXPECT_EQ(shown.standardError.find("\xE2\x80\xAE"), std::string::npos);
}

TEST_F(TamblorFetchTest, WritesNothingWhenUpToDateOrOnFailure) {
  // This release keeps version 2.0 but carries build 100, the installed build. The tool reports it
  // up to date even though the version is higher.
  publish("100", sha256(site / "Tamblor-2.0.dmg"));
  const ProcessResult upToDate = fetch();
  EXPECT_EQ(upToDate.status, 2) << upToDate.standardError;
  EXPECT_EQ(upToDate.standardOutput + upToDate.standardError, "");
  // An up-to-date run leaves the state folder empty.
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
  // A digest that does not match the image makes the first case fail after the download.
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
    // Each failure is reported in exactly one line.
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1);
    // A failure leaves neither a plan nor a downloaded file behind.
    EXPECT_EQ(namesIn(state), std::vector<std::string>{});
  }
}

TEST(TamblorFetchHttpsTest, TrustsTheCaFileItIsGiven) {
  const TempDirectory directory;
  testing::makeBundle(directory / "Tamblor.app", {.build = "100"});
  testing::signBundle(directory / "Tamblor.app");
  testing::writeFile(directory / "site/Tamblor-2.0.dmg", "image");
  formats::FeedRelease release;
  release.record = {"com.tamblor.app",
                    "2.0",
                    "200",
                    testing::kTestTeamIdentifier,
                    sha256(directory / "site/Tamblor-2.0.dmg"),
                    "Tamblor-2.0.dmg"};
  // 5 is the length of the image text "image".
  release.size = 5;
  publishFeed(directory / "site", {release}, 1);
  // The server speaks TLS, so the fetch succeeds only because --ca-file names the server's
  // certificate authority.
  const testing::Nginx server(directory / "site", /*tls=*/true);
  fs::create_directories(directory / "state");
  const ProcessResult result = runFetch(
      directory / "xdg",
      {"--feed", server.url("feed.json"), "--app", (directory / "Tamblor.app").string(), "--plan",
       (directory / "state/plan.json").string(), "--ca-file", server.caFile().string()});
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_EQ(testing::readFile(directory / "state/com.tamblor.app-200.dmg"), "image");
}

// The release's delta travels only to an installation that is exactly its base, and
// not when asked for the image or after the updater could not apply it to this version.
TEST_F(TamblorFetchTest, DownloadsTheDeltaOnlyForItsExactBase) {
  const std::string delta = std::string(3000, 'd');
  testing::writeFile(site / "deltas/from-100.delta", delta);
  // A delta is matched by the digest of the installed bundle's manifest as well as by build. A
  // build-100 delta for another manifest is not used.
  const std::string installedManifest = sha256(app / "Contents/_CodeSignature/manifest");
  const auto deltaFrom = [&](const std::string& build, const std::string& manifest) {
    return formats::FeedDelta{.fromBuild = build,
                              .baseManifestSha256 = manifest,
                              .name = "deltas/from-100.delta",
                              .size = delta.size(),
                              .sha256 = sha256(site / "deltas/from-100.delta")};
  };
  const fs::path statusPath = state / "update-status.json";
  // The status is completed per case with a version and a closing brace. Only a failed delta whose
  // version equals the release's 2.0 turns the delta off.
  const std::string failedDelta =
      R"({"succeeded":false,"message":"Tamblor update failed: The delta update could not be )"
      R"(applied: it was made from another build than the installed one.","version":")";
  const struct {
    const char* name;
    std::vector<formats::FeedDelta> deltas;
    std::vector<std::string> options;
    std::string status;  // left at the plan's status path before the fetch
    bool getsDelta;
  } cases[] = {
      {"the exact base",
       {deltaFrom("90", installedManifest), deltaFrom("100", installedManifest)},
       {},
       "",
       true},
      {"the same build of another manifest",
       {deltaFrom("100", std::string(64, 'a'))},
       {},
       "",
       false},
      {"another build", {deltaFrom("90", installedManifest)}, {}, "", false},
      {"--no-delta", {deltaFrom("100", installedManifest)}, {"--no-delta"}, "", false},
      {"after the delta to this version failed",
       {deltaFrom("100", installedManifest)},
       {},
       failedDelta + "2.0\"}",
       false},
      {"after the delta to another version failed",
       {deltaFrom("100", installedManifest)},
       {},
       failedDelta + "1.5\"}",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty state folder, so a status or download from an earlier case
    // cannot leak in. The xdg folder is kept, and each publish raises the serial.
    fs::remove_all(state);
    fs::create_directories(state);
    if (!c.status.empty()) testing::writeFile(statusPath, c.status);
    publish("200", sha256(site / "Tamblor-2.0.dmg"), std::nullopt, c.deltas);

    const ProcessResult result = fetch(c.options);
    ASSERT_EQ(result.status, 0) << result.standardError;
    const InstallPlan plan =
        formats::decodeInstallPlan(testing::readFile(state / "update-plan.json"));
    // A delta is stored under identifier, build and base build.
    const fs::path deltaFile = state / "com.tamblor.app-200-from-100.delta";
    if (c.getsDelta) {
      EXPECT_EQ(testing::readFile(deltaFile), delta);
      EXPECT_EQ(plan.deltaPath, deltaFile.string());
      EXPECT_EQ(plan.expectedSHA256, sha256(site / "deltas/from-100.delta"));
      // formatVersion defaults to 1 when absent; a plan that names a delta must be written as
      // version 3.
      EXPECT_EQ(nlohmann::json::parse(testing::readFile(state / "update-plan.json"))
                    .value("formatVersion", 1),
                3);
      // With a delta, the full image is not downloaded as well.
      EXPECT_FALSE(fs::exists(state / "com.tamblor.app-200.dmg"));
    } else {
      EXPECT_EQ(testing::readFile(state / "com.tamblor.app-200.dmg"), image);
      EXPECT_EQ(plan.deltaPath, std::nullopt);
      EXPECT_EQ(plan.expectedSHA256, sha256(site / "Tamblor-2.0.dmg"));
      EXPECT_FALSE(fs::exists(deltaFile));
    }
  }
}

}  // namespace
}  // namespace TamblorUpdater
