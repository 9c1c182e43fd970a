// tamblor-release, run as a process from an installation of the built tools whose trust
// file holds the test root.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <tuple>

#include "TamblorUpdater/DiskImages.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/Subprocess.h"
#include "TamblorUpdater/Verification.h"
#include "formats/Feed.h"
#include "formats/ReleaseRecord.h"
#include "platform/PlatformError.h"
#include "platform/linux/Cms.h"
#include "tests/support/Bundles.h"
#include "tests/support/InstalledPrefix.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TestPki.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

// One installed prefix holding the four tools, shared by every test; it is made on the first call
// and kept by the static local for the life of the process.
const fs::path& installedPrefix() {
  static const testing::InstalledPrefix prefix({"bin/tamblor-release", "bin/tamblor-codesign",
                                                "libexec/tamblor/hdiutil",
                                                "libexec/tamblor/ditto"});
  return prefix.path();
}

// Builds the command line in the command's order: --key, --cert, an optional --chain, the extra
// options, then --output and the bundle as the last operand.
ProcessResult release(const platform::SigningIdentity& identity, const fs::path& output,
                      const fs::path& bundle, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> arguments{"--key", identity.privateKey.string(), "--cert",
                                     identity.certificate.string()};
  if (identity.chain) arguments.insert(arguments.end(), {"--chain", identity.chain->string()});
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.insert(arguments.end(), {"--output", output.string(), bundle.string()});
  return run(installedPrefix() / "bin/tamblor-release", arguments);
}

// Takes the identity by value and returns the copy without its chain, leaving the caller's
// identity as it was.
platform::SigningIdentity withoutChain(platform::SigningIdentity identity) {
  identity.chain.reset();
  return identity;
}

platform::SigningIdentity withChain(platform::SigningIdentity identity, const fs::path& chain) {
  identity.chain = chain;
  return identity;
}

// Sorted file names, or none when the folder does not exist. directory_iterator also lists
// dot-names, so a leftover hidden staging folder shows up here.
std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Volumes of images below the folder that are still mounted: by squashfuse, whose
// command line names the image, or by the kernel, through a loop device backed by it.
std::vector<std::string> mountsOfImagesUnder(const fs::path& folder) {
  std::vector<std::string> found;
  // Reads each /proc entry's NUL-separated command line. Entries without a readable cmdline give
  // an empty stream and add nothing.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    for (std::string argument; std::getline(file, argument, '\0');) {
      if (argument.starts_with(folder.string() + "/")) found.push_back(argument);
    }
  }
  std::error_code error;
  // The error_code form means a system without /sys/block yields no devices instead of throwing.
  for (const auto& device : fs::directory_iterator("/sys/block", error)) {
    std::ifstream backing(device.path() / "loop/backing_file");
    std::string file;
    if (std::getline(backing, file) && file.starts_with(folder.string() + "/")) {
      found.push_back(file);
    }
  }
  return found;
}

TEST(TamblorReleaseTest, MakesTheSignedImageAndTheRecordTheFeedCarries) {
  const TempDirectory directory;
  const fs::path bundle = directory / "build/Tamblor.app";
  testing::makeBundle(bundle, {.version = "2.0", .build = "200"});
  const auto before = testing::snapshot(bundle);
  const fs::path output = directory / "releases";

  // A first release into an output folder that does not exist yet, which makeRelease creates.
  const ProcessResult result = release(testing::developerIdentity(), output, bundle);
  ASSERT_EQ(result.status, 0) << result.standardError;
  const fs::path image = output / "Tamblor-2.0.dmg";
  const fs::path record = output / "Tamblor-2.0.json";
  // Exactly two lines on standard output: the image, then the record.
  EXPECT_EQ(result.standardOutput, image.string() + "\n" + record.string() + "\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(namesIn(output), (std::vector<std::string>{"Tamblor-2.0.dmg", "Tamblor-2.0.json"}));
  // The signing worked on a copy, so the developer's bundle must be byte-for-byte as it was.
  EXPECT_EQ(testing::snapshot(bundle), before) << "the developer's bundle was changed";
  // The image that makeRelease mounted for its check must be detached again.
  EXPECT_EQ(mountsOfImagesUnder(output), std::vector<std::string>{});

  const formats::ReleaseRecord contents = formats::decodeReleaseRecord(testing::readFile(record));
  EXPECT_EQ(contents.bundleIdentifier, "com.tamblor.app");
  EXPECT_EQ(contents.version, "2.0");
  EXPECT_EQ(contents.build, "200");
  EXPECT_EQ(contents.teamIdentifier, testing::kTestTeamIdentifier);
  EXPECT_EQ(contents.sha256, sha256(image));
  EXPECT_EQ(contents.image, "Tamblor-2.0.dmg");

  // The image holds the bundle signed, as the updater will check it.
  {
    // Mounted with the updater's own functions, to check what a client would see.
    const MountedImage mounted = attachDiskImage(image);
    const ScopeGuard detach([&]() noexcept {
      try {
        detachDiskImage(mounted);
      } catch (...) {
      }
    });
    EXPECT_EQ(findApplication(mounted.mountPoint, "com.tamblor.app"),
              mounted.mountPoint / "Tamblor.app");
    EXPECT_NO_THROW(validateApplication(mounted.mountPoint / "Tamblor.app", "com.tamblor.app",
                                        testing::kTestTeamIdentifier, "2.0", "200"));
  }

  // Releasing the same version again replaces both.
  testing::writeFile(bundle / "Contents/Resources/readme.txt", "changed\n");
  ASSERT_EQ(release(testing::developerIdentity(), output, bundle).status, 0);
  EXPECT_EQ(formats::decodeReleaseRecord(testing::readFile(record)).sha256, sha256(image));
  EXPECT_NE(sha256(image), contents.sha256);
  // Still just the two files: the staging folder and the earlier image are gone.
  EXPECT_EQ(namesIn(output), (std::vector<std::string>{"Tamblor-2.0.dmg", "Tamblor-2.0.json"}));
}

// Each case feeds one bad identity or bundle and names a fragment its single error line must
// contain.
TEST(TamblorReleaseTest, RefusesWithOneLineAndLeavesNothingBehind) {
  const struct {
    const char* name;
    platform::SigningIdentity identity;
    testing::BundleSpec spec;
    const char* bundleName;
    std::string reason;
  } cases[] = {
      {"no team in the certificate",
       testing::noTeamIdentity(),
       {},
       "Tamblor.app",
       "the subject has no organizational unit (OU)"},
      // What to do, and which trust file: a chain that was left out...
      {"the developer's identity without its chain",
       withoutChain(testing::developerIdentity()),
       {},
       "Tamblor.app",
       "is none of those roots. If \"O = Tamblor Test, CN = Tamblor Test Developer CA\" is an "
       "intermediate certificate, give it (and any above it) with --chain CHAIN.pem"},
      {"untrusted signer",
       testing::untrustedIdentity(),
       {},
       "Tamblor.app",
       "share/tamblor/trusted-signers.pem: its issuer \"O = Somebody Else, CN = Untrusted Root\" "
       "is none of those roots"},
      // ... or another vendor's identity.
      {"untrusted signer with its chain",
       withChain(testing::untrustedIdentity(), testing::untrustedRootsFile()),
       {},
       "Tamblor.app",
       "The signing identity leads to the root \"O = Somebody Else, CN = Untrusted Root\", which "
       "is not in "},
      {"no code-signing usage",
       testing::noCodeSigningIdentity(),
       {},
       "Tamblor.app",
       "The signed bundle does not verify: "},
      {"not a bundle", testing::developerIdentity(), {}, "Tamblor", "not an application bundle"},
      {"version with a folder",
       testing::developerIdentity(),
       {.version = "2.0/x"},
       "Tamblor.app",
       "The version \"2.0/x\" cannot be part of a file name"},
      {"hidden version",
       testing::developerIdentity(),
       {.version = ".."},
       "Tamblor.app",
       "cannot be part of a file name"},
  };
  // A fresh temporary directory per case, so no case sees another's output.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDirectory directory;
    const fs::path bundle = directory / "build" / c.bundleName;
    testing::makeBundle(bundle, c.spec);
    const fs::path output = directory / "releases";
    const ProcessResult result = release(c.identity, output, bundle);
    // Exit status 1 with nothing on standard output, as every refusal here must give.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_TRUE(result.standardError.starts_with("tamblor-release: ")) << result.standardError;
    EXPECT_NE(result.standardError.find(c.reason), std::string::npos) << result.standardError;
    // Exactly one newline: the whole refusal is one line.
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1)
        << result.standardError;
    // No folder the tool made for a while, such as the image's mount point.
    EXPECT_EQ(result.standardError.find("tamblor-volume"), std::string::npos)
        << result.standardError;
    // Even hidden staging folders count, so this proves the ScopeGuard removed them.
    EXPECT_EQ(namesIn(output), std::vector<std::string>{});
    EXPECT_EQ(mountsOfImagesUnder(output), std::vector<std::string>{});
  }

  // Without the required options the tool prints its usage line instead of trying a release.
  const ProcessResult usage = run(installedPrefix() / "bin/tamblor-release", {"Tamblor.app"});
  EXPECT_EQ(usage.status, 1);
  EXPECT_TRUE(usage.standardError.starts_with("tamblor-release: usage: tamblor-release "))
      << usage.standardError;
}

// The untrusted identity is accepted once its own roots are given with --anchors.
TEST(TamblorReleaseTest, VerifiesAgainstTheAnchorsGiven) {
  const TempDirectory directory;
  const fs::path bundle = directory / "build/Tamblor.app";
  testing::makeBundle(bundle);
  const ProcessResult result = release(testing::untrustedIdentity(), directory / "releases", bundle,
                                       {"--anchors", testing::untrustedRootsFile().string()});
  EXPECT_EQ(result.status, 0) << result.standardError;
  EXPECT_TRUE(fs::exists(directory / "releases/Tamblor-1.0.json"));
}

TEST(TamblorReleaseTest, AddsEachReleaseToTheSignedFeed) {
  const TempDirectory directory;
  const fs::path site = directory / "site";
  const fs::path feed = site / "feed.json";
  const fs::path notes = directory / "notes.txt";
  testing::writeFile(notes, "Faster start.\n");
  // Each version gets its own build folder but shares one feed and one releases folder.
  const auto releaseVersion = [&](const char* version, const char* build,
                                  const std::vector<std::string>& extra) {
    const fs::path bundle = directory / "build" / version / "Tamblor.app";
    testing::makeBundle(bundle, {.version = version, .build = build});
    std::vector<std::string> options{"--feed", feed.string()};
    options.insert(options.end(), extra.begin(), extra.end());
    return release(testing::developerIdentity(), site / "releases", bundle, options);
  };
  // Version 2.0 is released first, with notes, a 25 percent rollout and minimum build 150.
  ASSERT_EQ(releaseVersion(
                "2.0", "200",
                {"--release-notes", notes.string(), "--rollout", "25", "--minimum-build", "150"})
                .status,
            0);
  const ProcessResult older = releaseVersion("1.0", "100", {});
  ASSERT_EQ(older.status, 0) << older.standardError;
  EXPECT_TRUE(older.standardOutput.ends_with(feed.string() + "\n")) << older.standardOutput;

  const auto checkedFeed = [&] {
    const std::string bytes = testing::readFile(feed);
    const platform::CodeSigner signer = platform::cms::verifyDetached(
        bytes, testing::readFile(feed.string() + ".sig"), testing::trustedRootsFile());
    EXPECT_EQ(signer.teamIdentifier, testing::kTestTeamIdentifier);
    return formats::decodeFeed(bytes);
  };
  formats::Feed contents = checkedFeed();
  ASSERT_EQ(contents.releases.size(), 2u);
  const formats::FeedRelease& newest = contents.releases[0];
  EXPECT_EQ(newest.record.build, "200");
  // Feed paths are relative to the feed's folder, "releases/Tamblor-2.0.dmg", not absolute.
  EXPECT_EQ(newest.record.image, "releases/Tamblor-2.0.dmg");
  EXPECT_EQ(newest.size, fs::file_size(site / "releases/Tamblor-2.0.dmg"));
  EXPECT_EQ(newest.record.sha256, sha256(site / "releases/Tamblor-2.0.dmg"));
  EXPECT_EQ(newest.releaseNotes, "Faster start.\n");
  EXPECT_EQ(newest.minimumBuild, "150");
  EXPECT_EQ(newest.rolloutPercentage, 25);
  EXPECT_EQ(contents.releases[1].record.build, "100");
  // Release 1.0 was given no options, so it has no rollout and no channel.
  EXPECT_EQ(contents.releases[1].rolloutPercentage, std::nullopt);
  EXPECT_EQ(contents.releases[1].channel, std::nullopt);
  // Each signing counts one more, and expires after the default lifetime.
  const auto expiresInDays = [](const formats::Feed& signedFeed, int days) {
    // Allows five minutes either way between the tool's signing time and this check.
    const auto expected = std::chrono::system_clock::now() + std::chrono::days(days);
    EXPECT_TRUE(signedFeed.expires);
    EXPECT_LT(std::chrono::abs(*signedFeed.expires - expected), std::chrono::minutes(5));
  };
  // Two signings so far, the first giving serial 1 and the second serial 2.
  EXPECT_EQ(contents.serial, 2u);
  // No --feed-lifetime was given, so the default of 30 days applies.
  expiresInDays(contents, 30);

  // The same version again replaces its entry, without the options it had.
  ASSERT_EQ(releaseVersion("2.0", "201", {"--channel", "beta", "--feed-lifetime", "7"}).status, 0);
  contents = checkedFeed();
  ASSERT_EQ(contents.releases.size(), 2u);
  EXPECT_EQ(contents.releases[0].record.build, "201");
  EXPECT_EQ(contents.releases[0].rolloutPercentage, std::nullopt);
  EXPECT_EQ(contents.releases[0].channel, "beta");
  // The third signing gives serial 3.
  EXPECT_EQ(contents.serial, 3u);
  expiresInDays(contents, 7);

  // The vendor's regular job: the same releases, signed again, with a new serial and expiry.
  const auto refresh = [&](const platform::SigningIdentity& identity,
                           const std::vector<std::string>& extra) {
    // The refresh form: identity options, then --refresh-feed and any extras, with no --output and
    // no bundle operand.
    std::vector<std::string> arguments{
        "--key",   identity.privateKey.string(), "--cert",         identity.certificate.string(),
        "--chain", identity.chain->string(),     "--refresh-feed", feed.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(installedPrefix() / "bin/tamblor-release", arguments);
  };
  const ProcessResult refreshed = refresh(testing::developerIdentity(), {"--feed-lifetime", "365"});
  ASSERT_EQ(refreshed.status, 0) << refreshed.standardError;
  EXPECT_EQ(refreshed.standardOutput, feed.string() + "\n");
  formats::Feed again = checkedFeed();
  // Refreshing counts one more signing, serial 4, and keeps the releases unchanged.
  EXPECT_EQ(again.serial, 4u);
  expiresInDays(again, 365);
  ASSERT_EQ(again.releases.size(), 2u);
  EXPECT_EQ(again.releases[0].record.sha256, contents.releases[0].record.sha256);
  EXPECT_EQ(again.releases[0].channel, "beta");
  // Saved so each refused refresh below can be shown to leave the feed byte-identical.
  const std::string before = testing::readFile(feed);
  // An expired certificate, lifetimes 0 and 366 just outside 1 to 365, --channel that only the
  // release form takes, and a bundle operand the refresh form does not take.
  for (const auto& [identity, extra, reason] :
       {std::tuple{testing::expiredIdentity(), std::vector<std::string>{},
                   "certificate has expired"},
        std::tuple{testing::developerIdentity(), std::vector<std::string>{"--feed-lifetime", "0"},
                   "from 1 to 365"},
        std::tuple{testing::developerIdentity(), std::vector<std::string>{"--feed-lifetime", "366"},
                   "from 1 to 365"},
        std::tuple{testing::developerIdentity(), std::vector<std::string>{"--channel", "beta"},
                   "usage:"},
        std::tuple{testing::developerIdentity(),
                   std::vector<std::string>{(directory / "build/2.0/Tamblor.app").string()},
                   "usage:"}}) {
    SCOPED_TRACE(reason);
    const ProcessResult refused = refresh(identity, extra);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.standardError.find(reason), std::string::npos) << refused.standardError;
    EXPECT_EQ(testing::readFile(feed), before);
  }

  // Refused before anything is made: images outside the feed's folder, a feed that is
  // not one, a signer the anchors do not trust.
  const struct {
    const char* name;
    std::vector<std::string> extra;
    std::string feedBytes;
    const char* reason;
  } refusals[] = {
      {"output outside",
       {"--output", (directory / "elsewhere").string()},
       "",
       "is not the feed's folder"},
      {"broken feed", {}, "{\"releases\":[{]}", "is not a feed: "},
      {"rollout", {"--rollout", "101"}, "", "from 0 to 100"},
      {"minimum build", {"--minimum-build", "1.x"}, "", "is not dot-separated numbers"},
      {"channel", {"--channel", "Beta!"}, "", "is not 1 to 64 of a-z"},
      {"lifetime", {"--feed-lifetime", "400"}, "", "from 1 to 365"},
  };
  // Each case fails before anything is made: output not under the feed's folder, a feed that does
  // not decode, or an out-of-range --rollout, --minimum-build, --channel or --feed-lifetime.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // Each case gets its own site folder, named after the case.
    const fs::path otherSite = directory / c.name;
    const fs::path otherFeed = otherSite / "feed.json";
    // Only the broken-feed case writes a feed file; the other cases start with none.
    if (!c.feedBytes.empty()) testing::writeFile(otherFeed, c.feedBytes);
    const fs::path bundle = directory / "build/3.0/Tamblor.app";
    testing::makeBundle(bundle, {.version = "3.0", .build = "300"});
    std::vector<std::string> arguments{"--key",  testing::developerIdentity().privateKey.string(),
                                       "--cert", testing::developerIdentity().certificate.string(),
                                       "--feed", otherFeed.string()};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    // Output defaults to otherSite/releases unless the case gives its own --output first.
    if (c.extra.empty() || c.extra[0] != "--output")
      arguments.insert(arguments.end(), {"--output", (otherSite / "releases").string()});
    arguments.push_back(bundle.string());
    const ProcessResult result = run(installedPrefix() / "bin/tamblor-release", arguments);
    EXPECT_EQ(result.status, 1);
    EXPECT_NE(result.standardError.find(c.reason), std::string::npos) << result.standardError;
    // No image, in either output folder, and no feed signature may exist after a refusal.
    EXPECT_FALSE(fs::exists(otherSite / "releases/Tamblor-3.0.dmg"));
    EXPECT_FALSE(fs::exists(directory / "elsewhere/Tamblor-3.0.dmg"));
    EXPECT_FALSE(fs::exists(otherFeed.string() + ".sig"));
  }
  const fs::path bundle = directory / "build/3.0/Tamblor.app";
  // The release succeeds against the untrusted identity's own anchors, but the feed it signs then
  // fails verification against the test's trusted roots.
  const ProcessResult untrusted =
      release(testing::untrustedIdentity(), site / "releases", bundle,
              {"--feed", feed.string(), "--anchors", testing::untrustedRootsFile().string()});
  EXPECT_EQ(untrusted.status, 0) << untrusted.standardError;
  EXPECT_THROW(checkedFeed(), PlatformError);
}

TEST(TamblorReleaseTest, MakesACheckedDeltaFromEachEarlierImage) {
  const TempDirectory directory;
  const fs::path site = directory / "site";
  const fs::path feed = site / "feed.json";
  // A resource that does not compress: one edit of it is what the deltas carry.
  std::string resource(300000, '\0');
  // A fixed multiply-add sequence seeded at 1 fills the resource with the same bytes on every run.
  unsigned state = 1;
  for (char& byte : resource) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 16);
  }
  const auto releaseBuild = [&](const char* version, const char* build,
                                const std::vector<std::string>& extra) {
    const fs::path bundle = directory / "build" / version / "Tamblor.app";
    testing::makeBundle(bundle, {.version = version, .build = build});
    // Byte 1000 takes the build's second character: '0' for builds 100 and 200, '1' for 110. So
    // the 1.0 and 2.0 data match, while 1.1's differs in that one byte.
    resource[1000] = build[1];
    testing::writeFile(bundle / "Contents/Resources/data.bin", resource);
    std::vector<std::string> options{"--feed", feed.string()};
    options.insert(options.end(), extra.begin(), extra.end());
    return release(testing::developerIdentity(), site / "releases", bundle, options);
  };
  // The two earlier releases are made without deltas, so their images can serve as bases.
  ASSERT_EQ(releaseBuild("1.0", "100", {}).status, 0);
  ASSERT_EQ(releaseBuild("1.1", "110", {}).status, 0);
  const fs::path releases = site / "releases";
  const ProcessResult result =
      releaseBuild("2.0", "200",
                   {"--delta-from", (releases / "Tamblor-1.0.dmg").string(), "--delta-from",
                    (releases / "Tamblor-1.1.dmg").string()});
  ASSERT_EQ(result.status, 0) << result.standardError;
  // The delta file's path is printed among the outputs.
  EXPECT_NE(result.standardOutput.find("Tamblor-2.0-from-110.delta\n"), std::string::npos)
      << result.standardOutput;

  const formats::Feed contents = formats::decodeFeed(testing::readFile(feed));
  ASSERT_EQ(contents.releases[0].record.build, "200");
  const std::vector<formats::FeedDelta>& deltas = contents.releases[0].deltas;
  // One delta per --delta-from, in the order the options were given.
  ASSERT_EQ(deltas.size(), 2u);
  for (const auto& [delta, version] : {std::pair{deltas[0], "1.0"}, std::pair{deltas[1], "1.1"}}) {
    const fs::path file = site / delta.name;
    EXPECT_EQ(delta.size, fs::file_size(file));
    EXPECT_EQ(delta.sha256, sha256(file));
    // A delta must be under a fifth of the new image's size, so it cannot simply carry the whole
    // resource.
    EXPECT_LT(delta.size * 5, fs::file_size(releases / "Tamblor-2.0.dmg"));
    const MountedImage base =
        attachDiskImage(releases / ("Tamblor-" + std::string(version) + ".dmg"));
    const ScopeGuard detach([&]() noexcept { ignoringFailure([&] { detachDiskImage(base); }); });
    // The recorded base hash matches the manifest inside that earlier image's bundle.
    EXPECT_EQ(delta.baseManifestSha256,
              sha256(base.mountPoint / "Tamblor.app/Contents/_CodeSignature/manifest"));
  }
  EXPECT_EQ(deltas[0].fromBuild, "100");
  // Like images, delta names in the feed are relative to the feed's folder.
  EXPECT_EQ(deltas[0].name, "releases/Tamblor-2.0-from-100.delta");
  EXPECT_EQ(deltas[1].fromBuild, "110");

  // An image that is not of an earlier build of the bundle is refused, and nothing of
  // the release is kept.
  const fs::path other = directory / "other/Other.app";
  // Same build numbers under another identifier, released into its own folder.
  testing::makeBundle(other, {.identifier = "com.other.app", .version = "1.0", .build = "100"});
  ASSERT_EQ(release(testing::developerIdentity(), directory / "other-releases", other).status, 0);
  const struct {
    const char* name;
    const char* version;
    const char* build;
    fs::path image;
    const char* deltaLeftOut;
  } refusals[] = {
      {"the same build", "2.0", "200", releases / "Tamblor-2.0.dmg", "Tamblor-2.0-from-200.delta"},
      {"another bundle", "3.0", "300", directory / "other-releases/Other-1.0.dmg",
       "Tamblor-3.0-from-100.delta"},
      {"not an image", "3.0", "300", feed, "Tamblor-3.0.dmg"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const ProcessResult refused =
        releaseBuild(c.version, c.build, {"--delta-from", c.image.string()});
    EXPECT_EQ(refused.status, 1);
    // The error line names the image that was refused.
    EXPECT_NE(refused.standardError.find(c.image.string()), std::string::npos)
        << refused.standardError;
    EXPECT_FALSE(fs::exists(releases / "Tamblor-3.0.dmg"));
    // Neither the release's image nor the refused delta is kept in the releases folder.
    EXPECT_FALSE(fs::exists(releases / c.deltaLeftOut));
    // Checks the whole temporary directory, so an earlier image left mounted by a refusal would be
    // caught.
    EXPECT_TRUE(mountsOfImagesUnder(directory.path()).empty());
  }
  // The refusals left the feed as it was, with build 200 still newest.
  EXPECT_EQ(formats::decodeFeed(testing::readFile(feed)).releases[0].record.build, "200");
}

}  // namespace
}  // namespace TamblorUpdater
