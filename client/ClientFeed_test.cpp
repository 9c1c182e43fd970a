// Checking a signed feed through the library's public interface, served by a real nginx
// (HTTP, and HTTPS with a certificate authority made for the test) and by the
// fault-injecting server.
#include <gtest/gtest.h>

#include <optional>

#include "formats/Feed.h"
#include "platform/linux/Cms.h"
#include "tamblor/client.hpp"
#include "tests/support/Bundles.h"
#include "tests/support/FaultServer.h"
#include "tests/support/Nginx.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"

namespace {

namespace fs = std::filesystem;
namespace formats = TamblorUpdater::formats;
namespace testing = TamblorUpdater::testing;
using testing::TempDirectory;

constexpr char kUpdater[] = TAMBLOR_TEST_PREFIX "/bin/TamblorUpdater";

formats::FeedRelease release(const std::string& build) {
  formats::FeedRelease entry;
  entry.record = {"com.tamblor.app",
                  "v" + build,
                  build,
                  testing::kTestTeamIdentifier,
                  std::string(64, 'a'),
                  "releases/Tamblor " + build + ".dmg"};
  entry.size = 100;
  return entry;
}

// Writes feed.json and its signature into the site.
void publish(
    const fs::path& site, const std::string& bytes,
    const TamblorUpdater::platform::SigningIdentity& signer = testing::developerIdentity()) {
  testing::writeFile(site / "feed.json", bytes);
  testing::writeFile(site / "feed.json.sig",
                     TamblorUpdater::platform::cms::signDetached(bytes, signer));
}

class ClientFeedTest : public ::testing::Test {
 protected:
  ClientFeedTest() {
    testing::makeBundle(app, {.build = "100"});
    source.feedUrl = server.url("feed.json");
    source.updaterPath = kUpdater;
    source.appPath = app;
  }

  std::optional<std::string> offeredBuild(const std::vector<formats::FeedRelease>& releases) {
    publish(site, formats::encodeFeed({releases}));
    const std::optional<tamblor::Update> update = tamblor::checkForUpdate(source);
    return update ? std::optional(update->build) : std::nullopt;
  }

  // The code and message of the check's failure.
  std::pair<int, std::string> failure() {
    try {
      tamblor::checkForUpdate(source);
    } catch (const tamblor::Error& error) {
      return {error.code(), error.what()};
    }
    return {TAMBLOR_OK, ""};
  }

  const TempDirectory directory;
  const fs::path site = directory / "site";
  const fs::path app = directory / "Applications/Tamblor.app";
  const testing::Nginx server{(fs::create_directories(site), site)};
  tamblor::UpdateSource source;
};

TEST_F(ClientFeedTest, OffersTheNewestReleaseThatThisInstallationMayHave) {
  const auto with = [](formats::FeedRelease entry, auto change) {
    change(entry);
    return entry;
  };
  const struct {
    const char* name;
    std::vector<formats::FeedRelease> releases;
    std::optional<std::string> offered;
    std::string skipped = "";
  } cases[] = {
      {"newest of several", {release("150"), release("200"), release("101")}, "200"},
      {"numbers, not text", {release("99.1"), release("100.10"), release("100.9")}, "100.10"},
      {"only older or equal", {release("99"), release("100"), release("100.0.0")}, std::nullopt},
      {"an empty feed", {}, std::nullopt},
      {"minimum build above the installed one",
       {release("150"), with(release("200"), [](auto& r) { r.minimumBuild = "120"; })},
       "150"},
      {"minimum build reached",
       {with(release("200"), [](auto& r) { r.minimumBuild = "100"; })},
       "200"},
      {"another bundle",
       {with(release("300"), [](auto& r) { r.record.bundleIdentifier = "com.other"; }),
        release("200")},
       "200"},
      {"another team than the signer's",
       {with(release("300"), [](auto& r) { r.record.teamIdentifier = "OTHERTEAM"; })},
       std::nullopt},
      {"rolled out to nobody",
       {with(release("300"), [](auto& r) { r.rolloutPercentage = 0; }), release("200")},
       "200"},
      {"rolled out to everybody",
       {with(release("300"), [](auto& r) { r.rolloutPercentage = 100; })},
       "300"},
      {"skipped, and older ones with it", {release("300"), release("200")}, std::nullopt, "300"},
      {"newer than the skipped one", {release("300"), release("200")}, "300", "200.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source.skippedBuild = c.skipped;
    EXPECT_EQ(offeredBuild(c.releases), c.offered);
  }
  source.skippedBuild.clear();

  // What the update tells: the record, and where the image is.
  publish(site, formats::encodeFeed(
                    {{with(release("200"), [](auto& r) { r.releaseNotes = "Faster.\n"; })}}));
  const std::optional<tamblor::Update> update = tamblor::checkForUpdate(source);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->appPath, app.string());
  EXPECT_EQ(update->bundleIdentifier, "com.tamblor.app");
  EXPECT_EQ(update->teamIdentifier, testing::kTestTeamIdentifier);
  EXPECT_EQ(update->version, "v200");
  EXPECT_EQ(update->imageUrl, server.url("releases/Tamblor%20200.dmg"));
  EXPECT_EQ(update->imageName, "Tamblor 200.dmg");
  EXPECT_EQ(update->size, 100u);
  EXPECT_EQ(update->releaseNotes, "Faster.\n");
}

TEST_F(ClientFeedTest, AnInstallationKeepsItsPlaceInARollout) {
  // Offered from some percentage on, and at every percentage above it, each time.
  std::optional<int> firstOffered;
  for (int percentage = 0; percentage <= 100; percentage += 5) {
    SCOPED_TRACE(percentage);
    formats::FeedRelease entry = release("200");
    entry.rolloutPercentage = percentage;
    const bool offered = offeredBuild({entry}).has_value();
    EXPECT_EQ(offeredBuild({entry}).has_value(), offered);
    if (offered && !firstOffered) firstOffered = percentage;
    EXPECT_EQ(offered, firstOffered.has_value());
  }
  EXPECT_TRUE(firstOffered);
}

TEST_F(ClientFeedTest, RefusesAFeedItCannotTrustOrRead) {
  const std::string good = formats::encodeFeed({{release("200")}});
  const auto expectRefused = [&](int code, const std::string& reason) {
    const auto [actual, message] = failure();
    EXPECT_EQ(actual, code) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
  };
  {
    SCOPED_TRACE("changed after signing");
    publish(site, good);
    std::string changed = good;
    changed.replace(changed.find("\"200\""), 5, "\"900\"");
    testing::writeFile(site / "feed.json", changed);
    expectRefused(TAMBLOR_ERROR_BAD_FEED, "has no valid signature");
  }
  {
    SCOPED_TRACE("a signer the updater does not trust");
    publish(site, good, testing::untrustedIdentity());
    expectRefused(TAMBLOR_ERROR_BAD_FEED, "has no valid signature");
  }
  {
    SCOPED_TRACE("a signature that is not one");
    testing::writeFile(site / "feed.json.sig", "not a signature");
    expectRefused(TAMBLOR_ERROR_BAD_FEED, "has no valid signature");
  }
  {
    SCOPED_TRACE("no signature");
    fs::remove(site / "feed.json.sig");
    expectRefused(TAMBLOR_ERROR_NETWORK, "404");
  }
  {
    SCOPED_TRACE("signed, but not a feed");
    publish(site, R"({"releases":[{"build":"200"}]})");
    expectRefused(TAMBLOR_ERROR_BAD_FEED, "is not a feed: release 1: member \"bundleIdentifier\"");
  }
  {
    SCOPED_TRACE("an installed build that is not numbers");
    publish(site, good);
    testing::makeBundle(directory / "Other.app", {.build = "1.0b3"});
    source.appPath = directory / "Other.app";
    expectRefused(TAMBLOR_ERROR_INVALID_ARGUMENT, "is not dot-separated numbers");
  }
  {
    SCOPED_TRACE("the running executable is in no bundle");
    source.appPath.clear();
    expectRefused(TAMBLOR_ERROR_INVALID_ARGUMENT, "not inside an application bundle");
  }
  {
    SCOPED_TRACE("not a web URL");
    source.feedUrl = "file://" + (site / "feed.json").string();
    expectRefused(TAMBLOR_ERROR_INVALID_ARGUMENT, "is not an http:// or https:// URL");
  }
}

TEST(ClientFeedHttpsTest, TrustsTheCertificateAuthoritiesItIsGiven) {
  const TempDirectory directory;
  publish(directory / "site", formats::encodeFeed({{release("200")}}));
  testing::makeBundle(directory / "Tamblor.app", {.build = "100"});
  const testing::Nginx server(directory / "site", /*tls=*/true);
  tamblor::UpdateSource source;
  source.feedUrl = server.url("feed.json");
  source.updaterPath = kUpdater;
  source.appPath = directory / "Tamblor.app";
  // The system's authorities do not know the test's.
  try {
    tamblor::checkForUpdate(source);
    ADD_FAILURE() << "an unknown authority was trusted";
  } catch (const tamblor::Error& error) {
    EXPECT_EQ(error.code(), TAMBLOR_ERROR_NETWORK) << error.what();
  }
  source.caFile = server.caFile();
  const std::optional<tamblor::Update> update = tamblor::checkForUpdate(source);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->build, "200");
  EXPECT_TRUE(update->imageUrl.starts_with("https://127.0.0.1:")) << update->imageUrl;
}

TEST(ClientFeedBoundsTest, GivesUpOnAFeedTooLargeOrAServerThatStalls) {
  const TempDirectory directory;
  testing::makeBundle(directory / "Tamblor.app", {.build = "100"});
  testing::FaultServer server;
  server.serve("large.json", {.body = std::string(formats::kFeedSizeLimit + 1, ' ')});
  server.serve("stalled.json", {.body = "{}", .stalls = true});
  tamblor::UpdateSource source;
  source.updaterPath = kUpdater;
  source.appPath = directory / "Tamblor.app";
  source.timeoutSeconds = 1;
  for (const auto& [name, reason] : {std::pair{"large.json", "is larger than 4096 KiB"},
                                     std::pair{"stalled.json", "too slow"}}) {
    SCOPED_TRACE(name);
    source.feedUrl = server.url(name);
    try {
      tamblor::checkForUpdate(source);
      ADD_FAILURE() << "accepted";
    } catch (const tamblor::Error& error) {
      EXPECT_EQ(error.code(), TAMBLOR_ERROR_NETWORK);
      EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
  }
}

}  // namespace
