// Checking a signed feed through the library's public interface, served by a real nginx
// (HTTP, and HTTPS with a certificate authority made for the test) and by the
// fault-injecting server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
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

// Drives tamblor::checkForUpdate against feed.json and its detached CMS signature feed.json.sig,
// published into a site folder, with an installed bundle of build 100 signed by the test team. The
// state folder remembers the serial of the feed it took and refuses older ones, so the fixture
// publishes every feed through publishNext with the next serial; offeredBuild publishes and
// returns the offered build or nullopt, and failure returns a thrown error's code and message.
// Separate tests cover HTTPS with the test's own certificate authority, redirects to plain HTTP,
// conditional requests and Retry-After, and the size and time bounds, each with its own directory,
// bundle and server.
constexpr char kUpdater[] = TAMBLOR_TEST_PREFIX "/bin/TamblorUpdater";

formats::FeedRelease release(const std::string& build) {
  formats::FeedRelease entry;
  // The fields follow the record's order: bundle identifier, version "v" plus the build, build,
  // team, a 64-character digest and an image path relative to the feed.
  entry.record = {"com.tamblor.app",
                  "v" + build,
                  build,
                  testing::kTestTeamIdentifier,
                  std::string(64, 'a'),
                  "releases/Tamblor " + build + ".dmg"};
  entry.size = 100;
  return entry;
}

// A feed as the release tool signs it: the serial given, expiring in a day.
std::string freshFeed(std::vector<formats::FeedRelease> releases, std::uint64_t serial) {
  formats::Feed feed{std::move(releases)};
  feed.serial = serial;
  // Floored to whole seconds, the precision of the UTC times a feed carries.
  feed.expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                 std::chrono::days(1);
  return formats::encodeFeed(feed);
}

// An installed bundle of build 100, signed by the test team.
void makeInstalledApp(const fs::path& at) {
  testing::makeBundle(at, {.build = "100"});
  testing::signBundle(at);
}

// Writes feed.json and its signature into the site.
void publish(
    const fs::path& site, const std::string& bytes,
    const TamblorUpdater::platform::SigningIdentity& signer = testing::developerIdentity()) {
  testing::publishFile(site / "feed.json", bytes);
  // The signature covers these exact bytes, so replacing feed.json alone afterwards leaves a
  // signature that no longer matches.
  testing::publishFile(site / "feed.json.sig",
                       TamblorUpdater::platform::cms::signDetached(bytes, signer));
}

class ClientFeedTest : public ::testing::Test {
 protected:
  ClientFeedTest() {
    makeInstalledApp(app);
    // server was built before this body runs, so its URL is known here.
    source.feedUrl = server.url("feed.json");
    source.updaterPath = kUpdater;
    source.appPath = app;
    source.stateFolder = directory / "state";
  }

  // Publishes the releases in the next fresh feed.
  void publishNext(
      const std::vector<formats::FeedRelease>& releases,
      const TamblorUpdater::platform::SigningIdentity& signer = testing::developerIdentity()) {
    // Pre-incremented, so the first feed published has serial 1 and every later one is newer than
    // the last.
    publish(site, freshFeed(releases, ++serial), signer);
  }

  std::optional<std::string> offeredBuild(const std::vector<formats::FeedRelease>& releases) {
    publishNext(releases);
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
  // The comma expression creates the site folder before Nginx starts serving it; members are built
  // in declaration order, so site exists by then.
  const testing::Nginx server{(fs::create_directories(site), site)};
  tamblor::UpdateSource source;
  std::uint64_t serial = 0;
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
    // An empty skipped build means no build is skipped.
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
      {"of a channel this installation does not follow",
       {with(release("300"), [](auto& r) { r.channel = "beta"; }), release("200")},
       "200"},
  };
  // Each case publishes a feed with a higher serial, so no case is refused as a replay of the one
  // before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    source.skippedBuild = c.skipped;
    // The cases show builds compared as dot-separated numbers: 100.10 is newer than 100.9, and
    // 100.0.0 counts as no newer than the installed 100.
    EXPECT_EQ(offeredBuild(c.releases), c.offered);
  }
  source.skippedBuild.clear();

  source.channel = "beta";
  // The beta release is offered over the newer nightly one, which this installation does not
  // follow.
  EXPECT_EQ(
      offeredBuild({with(release("300"), [](auto& r) { r.channel = "beta"; }),
                    with(release("400"), [](auto& r) { r.channel = "nightly"; }), release("200")}),
      "300");
  source.channel.clear();

  // What the update tells: the record, where the image is, and the name it gets here.
  publishNext({with(release("200"), [](auto& r) { r.releaseNotes = "Faster.\n"; })});
  const std::optional<tamblor::Update> update = tamblor::checkForUpdate(source);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->appPath, app.string());
  EXPECT_EQ(update->bundleIdentifier, "com.tamblor.app");
  EXPECT_EQ(update->teamIdentifier, testing::kTestTeamIdentifier);
  EXPECT_EQ(update->version, "v200");
  // The image path is resolved against the feed's URL, with its space percent-encoded.
  EXPECT_EQ(update->imageUrl, server.url("releases/Tamblor%20200.dmg"));
  // The local name is built from the bundle identifier and the build, not taken from the feed's
  // file name.
  EXPECT_EQ(update->imageName, "com.tamblor.app-200.dmg");
  EXPECT_EQ(update->size, 100u);
  EXPECT_EQ(update->releaseNotes, "Faster.\n");
}

TEST_F(ClientFeedTest, AnInstallationKeepsItsPlaceInARollout) {
  // Offered from some percentage on, and at every percentage above it, each time.
  std::optional<int> firstOffered;
  // Percentages from 0 to 100 in steps of 5, each published in a fresh feed.
  for (int percentage = 0; percentage <= 100; percentage += 5) {
    SCOPED_TRACE(percentage);
    formats::FeedRelease entry = release("200");
    entry.rolloutPercentage = percentage;
    const bool offered = offeredBuild({entry}).has_value();
    // Asking again with another feed of the same percentage gives the same answer.
    EXPECT_EQ(offeredBuild({entry}).has_value(), offered);
    if (offered && !firstOffered) firstOffered = percentage;
    // Once offered at some percentage, the release must be offered at every higher one.
    EXPECT_EQ(offered, firstOffered.has_value());
  }
  // At 100 at least, the release was offered.
  EXPECT_TRUE(firstOffered);
}

TEST_F(ClientFeedTest, RefusesAFeedItCannotTrustOrRead) {
  const std::string good = freshFeed({release("200")}, 1);
  const auto expectRefused = [&](int code, const std::string& reason) {
    const auto [actual, message] = failure();
    EXPECT_EQ(actual, code) << message;
    EXPECT_NE(message.find(reason), std::string::npos) << message;
  };
  {
    SCOPED_TRACE("changed after signing");
    publish(site, good);
    std::string changed = good;
    // Turns the build "200" into "900" after signing; only feed.json is republished, so the
    // signature is over the old bytes.
    changed.replace(changed.find("\"200\""), 5, "\"900\"");
    testing::publishFile(site / "feed.json", changed);
    expectRefused(TAMBLOR_ERROR_BAD_FEED, "has no valid signature");
  }
  {
    SCOPED_TRACE("a signer the updater does not trust");
    publish(site, good, testing::untrustedIdentity());
    expectRefused(TAMBLOR_ERROR_BAD_FEED, "has no valid signature");
  }
  {
    SCOPED_TRACE("a signature that is not one");
    testing::publishFile(site / "feed.json.sig", "not a signature");
    expectRefused(TAMBLOR_ERROR_BAD_FEED, "has no valid signature");
  }
  {
    SCOPED_TRACE("no signature");
    fs::remove(site / "feed.json.sig");
    // A missing signature fails at the fetch, as a network error, before any check of the feed.
    expectRefused(TAMBLOR_ERROR_NETWORK, "404");
  }
  {
    SCOPED_TRACE("signed, but not a feed");
    publish(site, R"({"serial":1,"expires":"2099-01-01T00:00:00Z","releases":[{"build":"200"}]})");
    // The first release is numbered 1 in the message.
    expectRefused(TAMBLOR_ERROR_BAD_FEED, "is not a feed: release 1: member \"bundleIdentifier\"");
  }
  {
    SCOPED_TRACE("signed with a certificate that has expired");
    publish(site, good, testing::expiredIdentity());
    expectRefused(TAMBLOR_ERROR_BAD_FEED, "certificate has expired");
  }
  {
    SCOPED_TRACE("signed with a certificate that is not valid yet");
    publish(site, good, testing::notYetValidIdentity());
    expectRefused(TAMBLOR_ERROR_BAD_FEED, "certificate is not yet valid");
  }
  {
    SCOPED_TRACE("an installed app whose signature names no team");
    publish(site, good);
    testing::makeBundle(directory / "Unsigned.app", {.build = "100"});
    source.appPath = directory / "Unsigned.app";
    expectRefused(TAMBLOR_ERROR_INVALID_ARGUMENT, "its code signature names no team");
    // Puts back the signed bundle for the cases that follow.
    source.appPath = app;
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
    // With no appPath the call looks at the running executable, here the test binary, which lies
    // in no bundle.
    source.appPath.clear();
    expectRefused(TAMBLOR_ERROR_INVALID_ARGUMENT, "not inside an application bundle");
  }
  {
    SCOPED_TRACE("not a web URL");
    source.feedUrl = "file://" + (site / "feed.json").string();
    expectRefused(TAMBLOR_ERROR_INVALID_ARGUMENT, "is not an http:// or https:// URL");
  }
}

TEST_F(ClientFeedTest, TakesNoFeedOlderThanOneItTookNorOnePastItsExpiry) {
  const auto refusal = [&] {
    const auto [code, message] = failure();
    // Only success or a refused feed is expected; a refusal's message is returned, and success
    // returns an empty one.
    EXPECT_TRUE(code == TAMBLOR_OK || code == TAMBLOR_ERROR_BAD_FEED) << message;
    return message;
  };
  const std::string serial5 = freshFeed({release("300")}, 5);
  const std::string serial4 = freshFeed({release("200")}, 4);
  publish(site, serial5);
  EXPECT_EQ(refusal(), "");
  // The same feed again, as any cache serves it, is fine; an older one is a replay.
  EXPECT_EQ(refusal(), "");
  publish(site, serial4);
  EXPECT_NE(refusal().find("is refused as a replay: its serial 4 is older than the serial 5"),
            std::string::npos);
  publish(site, freshFeed({release("100.1")}, 5));
  // The same serial with other bytes is refused too, not only a lower one.
  EXPECT_NE(refusal().find("is refused as a replay: another feed of serial 5"), std::string::npos);

  // Another state folder has taken nothing yet.
  source.stateFolder = directory / "other-state";
  publish(site, serial4);
  // The refused feed of serial 4 is taken by a state folder that has taken nothing.
  EXPECT_EQ(refusal(), "");

  formats::Feed expired{{release("300")}};
  expired.serial = 9;
  // A feed past its expiry is refused even with the highest serial so far.
  expired.expires = formats::parseUtcTime("2020-02-03T04:05:06Z");
  publish(site, formats::encodeFeed(expired));
  EXPECT_NE(refusal().find("expired on 2020-02-03T04:05:06Z"), std::string::npos);
  // A feed signed before feeds carried a serial and an expiry is no proof of freshness.
  publish(site, formats::encodeFeed({{release("300")}}));
  EXPECT_NE(refusal().find("has no serial and expiry"), std::string::npos);
}

TEST_F(ClientFeedTest, AMissingOrDamagedStateStartsAfreshButOthersCannotLowerIt) {
  const fs::path feeds = directory / "state/feeds";
  publish(site, freshFeed({release("300")}, 7));
  ASSERT_TRUE(tamblor::checkForUpdate(source));
  // The state, and the feed and signature it took.
  ASSERT_EQ(std::distance(fs::directory_iterator(feeds), fs::directory_iterator()), 3);
  fs::path kept;
  for (const auto& entry : fs::directory_iterator(feeds)) {
    // The .json entry is the state file, the one this test damages and loosens.
    if (entry.path().extension() == ".json") kept = entry.path();
  }
  // The folder is 0700 and the state file 0600.
  EXPECT_EQ(fs::status(feeds).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  publish(site, freshFeed({release("200")}, 3));
  // Serial 3 is older than the 7 taken, so it is refused.
  EXPECT_EQ(failure().first, TAMBLOR_ERROR_BAD_FEED);
  for (const std::string damage : {"not json", R"({"format":1,"serial":"7"})", ""}) {
    SCOPED_TRACE(damage);
    testing::writeFile(kept, damage);
    // Puts the mode back to 0600 after the write, so only the content is what is damaged.
    fs::permissions(kept, fs::perms::owner_read | fs::perms::owner_write);
    // Each damaged state is read as none, so the older feed is taken.
    EXPECT_EQ(failure().first, TAMBLOR_OK);
  }
  // A state file that others could have written counts for nothing.
  testing::writeFile(kept, R"({"format":1,"serial":1,"sha256":""})");
  // Adds others' write permission to the state file.
  fs::permissions(kept, fs::perms::others_write, fs::perm_options::add);
  publish(site, freshFeed({release("200")}, 2));
  EXPECT_EQ(failure().first, TAMBLOR_OK);
  // A folder that others may write to keeps nothing.
  fs::permissions(feeds, fs::perms::others_write | fs::perms::others_exec, fs::perm_options::add);
  const auto [code, message] = failure();
  EXPECT_EQ(code, TAMBLOR_ERROR_SYSTEM);
  EXPECT_NE(message.find("is not this user's alone"), std::string::npos) << message;
}

TEST_F(ClientFeedTest, OffersOnlyReleasesOfTheInstalledAppsOwnTeam) {
  const auto ofTeam = [](const std::string& build, const char* team) {
    formats::FeedRelease entry = release(build);
    entry.record.teamIdentifier = team;
    return entry;
  };
  // Another developer under the same root signs a feed for this application.
  publishNext({ofTeam("300", testing::kOtherTeamIdentifier)}, testing::otherTeamIdentity());
  EXPECT_EQ(tamblor::checkForUpdate(source), std::nullopt);
  // The other team signing a release that names the test team is not offered either.
  publishNext({ofTeam("300", testing::kTestTeamIdentifier)}, testing::otherTeamIdentity());
  EXPECT_EQ(tamblor::checkForUpdate(source), std::nullopt);
  // An installation signed by that other team is not offered this team's releases.
  testing::signBundle(app, testing::otherTeamIdentity());
  publishNext({release("300")});
  EXPECT_EQ(tamblor::checkForUpdate(source), std::nullopt);
  testing::signBundle(app);
  // Signed again by the test team, the same release is offered.
  EXPECT_EQ(offeredBuild({release("300")}), "300");
}

TEST(ClientFeedHttpsTest, TrustsTheCertificateAuthoritiesItIsGiven) {
  const TempDirectory directory;
  publish(directory / "site", freshFeed({release("200")}, 1));
  makeInstalledApp(directory / "Tamblor.app");
  const testing::Nginx server(directory / "site", /*tls=*/true);
  tamblor::UpdateSource source;
  source.feedUrl = server.url("feed.json");
  source.updaterPath = kUpdater;
  source.appPath = directory / "Tamblor.app";
  source.stateFolder = directory / "state";
  // The system's authorities do not know the test's.
  try {
    tamblor::checkForUpdate(source);
    ADD_FAILURE() << "an unknown authority was trusted";
  } catch (const tamblor::Error& error) {
    EXPECT_EQ(error.code(), TAMBLOR_ERROR_NETWORK) << error.what();
  }
  // caFile points at the test's certificate authority, made by the TLS server.
  source.caFile = server.caFile();
  const std::optional<tamblor::Update> update = tamblor::checkForUpdate(source);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->build, "200");
  // The image URL is resolved on the HTTPS server that gave the feed.
  EXPECT_TRUE(update->imageUrl.starts_with("https://127.0.0.1:")) << update->imageUrl;
}

TEST(ClientFeedHttpsTest, FollowsNoRedirectFromHttpsToPlainHttp) {
  const TempDirectory directory;
  makeInstalledApp(directory / "Tamblor.app");
  testing::FaultServer plain;
  const std::string feed = freshFeed({release("200")}, 1);
  plain.serve("feed.json", {.body = feed});
  plain.serve("feed.json.sig", {.body = TamblorUpdater::platform::cms::signDetached(
                                    feed, testing::developerIdentity())});
  fs::create_directories(directory / "site");
  const testing::Nginx server(
      directory / "site", /*tls=*/true,
      "location = /feed.json { return 302 " + plain.url("feed.json") + "; }\n");
  tamblor::UpdateSource source;
  source.feedUrl = server.url("feed.json");
  source.updaterPath = kUpdater;
  source.appPath = directory / "Tamblor.app";
  source.stateFolder = directory / "state";
  source.caFile = server.caFile();
  try {
    tamblor::checkForUpdate(source);
    ADD_FAILURE() << "followed the redirect to plain HTTP";
  } catch (const tamblor::Error& error) {
    EXPECT_EQ(error.code(), TAMBLOR_ERROR_NETWORK) << error.what();
  }
  // The plain server never received a request for feed.json.
  EXPECT_TRUE(plain.rangesAskedFor("feed.json").empty());
}

TEST(ClientFeedCacheTest, AsksOnlyForWhatChangedAndWaitsWhenTheServerAsks) {
  const TempDirectory directory;
  makeInstalledApp(directory / "Tamblor.app");
  testing::FaultServer server;
  const std::string feed = freshFeed({release("200")}, 1);
  // entityTag makes the server send an ETag with feed.json.
  server.serve("feed.json", {.body = feed, .entityTag = "\"f1\""});
  server.serve("feed.json.sig", {.body = TamblorUpdater::platform::cms::signDetached(
                                     feed, testing::developerIdentity()),
                                 .entityTag = "\"s1\""});
  tamblor::UpdateSource source;
  source.feedUrl = server.url("feed.json");
  source.updaterPath = kUpdater;
  source.appPath = directory / "Tamblor.app";
  source.stateFolder = directory / "state";
  const auto offered = [&] {
    const std::optional<tamblor::Update> update = tamblor::checkForUpdate(source);
    return update ? update->build : "";
  };
  EXPECT_EQ(offered(), "200");
  // Not modified: the kept bytes, verified again, give the same answer.
  EXPECT_EQ(offered(), "200");
  // The first request carried no If-None-Match, recorded as empty; the second sent the tag the
  // first answer gave.
  EXPECT_EQ(server.headersAskedFor("feed.json", "If-None-Match"),
            (std::vector<std::string>{"", "\"f1\""}));
  EXPECT_EQ(server.headersAskedFor("feed.json.sig", "If-None-Match"),
            (std::vector<std::string>{"", "\"s1\""}));
  // Kept bytes that changed are not used: the feed is asked for whole.
  for (const auto& entry : fs::directory_iterator(directory / "state/feeds")) {
    // Replaces the kept feed bytes, so they no longer match what the state recorded.
    if (entry.path().extension() == ".feed") testing::writeFile(entry.path(), "{}");
  }
  EXPECT_EQ(offered(), "200");
  // The last request for feed.json was unconditional.
  EXPECT_EQ(server.headersAskedFor("feed.json", "If-None-Match").back(), "");

  // A busy server's Retry-After holds every check until then, and never for long.
  const struct {
    int status;
    const char* retryAfter;
    std::chrono::seconds atMost;
  } busy[] = {
      {503, "120", std::chrono::seconds(120)},
      {429, "Wed, 21 Oct 2099 07:28:00 GMT", std::chrono::hours(24)},
      {503, "99999999999999999999", std::chrono::hours(24)},
  };
  for (const auto& c : busy) {
    SCOPED_TRACE(c.retryAfter);
    // A fresh state folder per case, its suffix the case's index from the pointer difference, so
    // one case's hold does not reach the next.
    source.stateFolder = directory / ("state-" + std::to_string(&c - busy));
    server.serve("feed.json", {.status = c.status, .retryAfter = c.retryAfter});
    const auto message = [&] {
      try {
        tamblor::checkForUpdate(source);
      } catch (const tamblor::Error& error) {
        EXPECT_EQ(error.code(), TAMBLOR_ERROR_NETWORK);
        return std::string(error.what());
      }
      return std::string();
    };
    // The first check gets the busy status and reports it.
    EXPECT_NE(message().find(std::to_string(c.status)), std::string::npos);
    // Every request for feed.json is recorded under Range, asked for or not, so the count is the
    // number of requests.
    const std::size_t asked = server.headersAskedFor("feed.json", "Range").size();
    const std::string held = message();
    // The second check is held without asking the server.
    EXPECT_EQ(server.headersAskedFor("feed.json", "Range").size(), asked);
    const std::string before = "asked not to be asked again before ";
    ASSERT_NE(held.find(before), std::string::npos) << held;
    const auto until = formats::parseUtcTime(held.substr(held.find(before) + before.size()));
    ASSERT_TRUE(until) << held;
    // Five seconds of slack cover the time between the check and this comparison.
    EXPECT_LE(*until, std::chrono::system_clock::now() + c.atMost + std::chrono::seconds(5));
    EXPECT_GT(*until, std::chrono::system_clock::now());
  }
}

TEST(ClientFeedBoundsTest, GivesUpOnAFeedTooLargeOrAServerThatStalls) {
  const TempDirectory directory;
  makeInstalledApp(directory / "Tamblor.app");
  testing::FaultServer server;
  // One byte over the feed size limit, which the message gives as 4096 KiB.
  server.serve("large.json", {.body = std::string(formats::kFeedSizeLimit + 1, ' ')});
  server.serve("stalled.json", {.body = "{}", .stalls = true});
  tamblor::UpdateSource source;
  source.updaterPath = kUpdater;
  source.appPath = directory / "Tamblor.app";
  source.stateFolder = directory / "state";
  // Only the stalled server is given a short patience, so that the large feed is refused
  // for its size however busy the machine is.
  const struct {
    const char* name;
    unsigned timeoutSeconds;
    const char* reason;
  } cases[] = {{"large.json", 30, "is larger than 4096 KiB"}, {"stalled.json", 1, "too slow"}};
  // Both cases fail as network errors, each recognised by its own reason.
  for (const auto& [name, timeoutSeconds, reason] : cases) {
    SCOPED_TRACE(name);
    source.feedUrl = server.url(name);
    source.timeoutSeconds = timeoutSeconds;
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
