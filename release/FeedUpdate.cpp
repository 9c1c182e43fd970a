/*
 * Checks a feed request, then adds a release to a JSON feed or signs the existing feed again.
 * loadFeed checks every option and reads the current feed before any release work. addToFeed
 * builds the new entry, naming the image and deltas relative to the feed's folder, replaces
 * matching entries and passes the result to signFeed. refreshFeed also goes through signFeed,
 * which sets the serial and expiry, signs, verifies the signature as clients would, and only then
 * writes the feed and its signature.
 */
#include "release/FeedUpdate.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "formats/BuildNumber.h"
#include "formats/FormatError.h"
#include "platform/CodeSignature.h"
#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/linux/Cms.h"
#include "platform/linux/TrustedRoots.h"

namespace TamblorUpdater::tools {

namespace fs = std::filesystem;

namespace {

// Release notes are for people to read; a feed holds many of them.
constexpr std::uintmax_t kReleaseNotesSizeLimit = std::uintmax_t{64} << 10;

// The size is checked before reading, so an oversized file is refused without being loaded; the
// limit is reported in KiB, e.g. 65536 bytes as 64 KiB.
std::string readBounded(const fs::path& path, std::uintmax_t limit, const std::string& what) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error)
    throw PlatformError("Cannot read the " + what + " " + path.string() + ": " + error.message());
  if (size > limit) {
    throw PlatformError("The " + what + " " + path.string() + " is larger than " +
                        std::to_string(limit >> 10) + " KiB");
  }
  std::ifstream file(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // An empty file reads as an empty string; only a file that cannot be opened or a stream error
  // throws.
  if (file.bad() || !file.is_open())
    throw PlatformError("Cannot read the " + what + " " + path.string());
  return bytes;
}

// Appends to the whole path string, so FEED.json becomes FEED.json.sig beside it rather than
// having its extension replaced.
fs::path signaturePath(const fs::path& feed) { return feed.string() + ".sig"; }

// An entry matches on the bundle plus either an equal version string or a build that compares
// equal as a build number, so sharing just one of the two is enough.
bool sameRelease(const formats::FeedRelease& entry, const formats::ReleaseRecord& record) {
  return entry.record.bundleIdentifier == record.bundleIdentifier &&
         (entry.record.version == record.version ||
          formats::compareBuildNumbers(entry.record.build, record.build) == 0);
}

void checkLifetime(const FeedRequest& request) {
  if (request.lifetimeDays < 1 || request.lifetimeDays > kMaxFeedLifetimeDays) {
    throw PlatformError("The feed's lifetime must be from 1 to " +
                        std::to_string(kMaxFeedLifetimeDays) + " days");
  }
}

formats::Feed readFeed(const fs::path& feed) {
  try {
    return formats::decodeFeed(readBounded(feed, formats::kFeedSizeLimit, "feed"));
  } catch (const formats::FormatError& failure) {
    throw PlatformError(feed.string() + " is not a feed: " + failure.what());
  }
}

}  // namespace

formats::Feed loadFeed(const FeedRequest& request, const fs::path& output) {
  // Both paths are made absolute and normalized before comparing. For example, with a feed at
  // /srv/feed/FEED.json, an output of /srv/feed/v2 gives "v2" and passes, while /srv gives ".."
  // and is refused.
  const fs::path feed = fs::absolute(request.feed).lexically_normal();
  const fs::path relative =
      fs::absolute(output).lexically_normal().lexically_relative(feed.parent_path());
  if (relative.empty() || *relative.begin() == "..") {
    throw PlatformError("The output folder " + output.string() +
                        " is not the feed's folder or inside it");
  }
  if (request.minimumBuild && !formats::isBuildNumber(*request.minimumBuild)) {
    throw PlatformError("The minimum build \"" + *request.minimumBuild +
                        "\" is not dot-separated numbers");
  }
  if (request.rolloutPercentage &&
      (*request.rolloutPercentage < 0 || *request.rolloutPercentage > 100)) {
    throw PlatformError("The rollout percentage must be from 0 to 100");
  }
  if (request.channel && !formats::isChannelName(*request.channel)) {
    throw PlatformError("The channel \"" + *request.channel +
                        "\" is not 1 to 64 of a-z, 0-9, \"-\", \"_\" and \".\"");
  }
  checkLifetime(request);
  // Reading the notes here only proves they exist and fit the limit; addToFeed reads them again
  // for their content.
  if (request.releaseNotes)
    readBounded(*request.releaseNotes, kReleaseNotesSizeLimit, "release notes");
  platform::createDirectory(feed.parent_path());
  // symlink_status does not follow links, so a dangling symlink counts as an existing feed and
  // fails in readFeed instead of starting an empty one.
  if (!fs::exists(fs::symlink_status(feed))) return {};
  return readFeed(feed);
}

void addToFeed(formats::Feed feed, const Release& release, const FeedRequest& request,
               const platform::SigningIdentity& identity, const std::optional<fs::path>& anchors) {
  const fs::path feedPath = fs::absolute(request.feed).lexically_normal();
  formats::FeedRelease added{
      .record = release.contents,
      .size = fs::file_size(release.image),
      .releaseNotes = std::nullopt,
      .minimumBuild = request.minimumBuild,
      .rolloutPercentage = request.rolloutPercentage,
      .channel = request.channel,
  };
  added.record.image =
      fs::absolute(release.image).lexically_normal().lexically_relative(feedPath.parent_path());
  for (const ReleaseDelta& delta : release.deltas) {
    formats::FeedDelta entry = delta.entry;
    entry.name =
        fs::absolute(delta.file).lexically_normal().lexically_relative(feedPath.parent_path());
    added.deltas.push_back(std::move(entry));
  }
  if (request.releaseNotes) {
    added.releaseNotes =
        readBounded(*request.releaseNotes, kReleaseNotesSizeLimit, "release notes");
  }
  // Every matching entry is removed, not just the first, before the new one is appended.
  std::erase_if(feed.releases, [&](const formats::FeedRelease& entry) {
    return sameRelease(entry, release.contents);
  });
  feed.releases.push_back(std::move(added));
  // The comparison puts the highest build first; stable_sort keeps the existing order among builds
  // that compare equal.
  std::stable_sort(feed.releases.begin(), feed.releases.end(), [](const auto& a, const auto& b) {
    return formats::compareBuildNumbers(a.record.build, b.record.build) > 0;
  });

  signFeed(std::move(feed), request, identity, anchors);
}

void signFeed(formats::Feed feed, const FeedRequest& request,
              const platform::SigningIdentity& identity, const std::optional<fs::path>& anchors) {
  checkLifetime(request);
  const fs::path feedPath = fs::absolute(request.feed).lexically_normal();
  // The serial and expiry are set on the copy taken by value, so the caller's feed is left
  // unchanged.
  feed.serial += 1;
  // The current time is floored to whole seconds, e.g. signing at 12:00:00.7 with a 30-day
  // lifetime expires 30 days after 12:00:00.
  feed.expires = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                 std::chrono::days(request.lifetimeDays);
  std::string bytes;
  try {
    bytes = formats::encodeFeed(feed);
  } catch (const formats::FormatError& failure) {
    throw PlatformError("Cannot sign the feed: " + std::string(failure.what()));
  }
  const std::string signature = platform::cms::signDetached(bytes, identity);
  // Checked as the apps will check it, so that a feed they would refuse is never served.
  try {
    // A verification failure throws here, before either file is written.
    platform::cms::verifyDetached(
        bytes, signature, anchors ? fs::absolute(*anchors) : platform::installedTrustedRoots(),
        platform::cms::CertificateTimes::validNow);
  } catch (const platform::SignatureFailure& failure) {
    throw PlatformError("The signed feed does not verify: " + std::string(failure.what()));
  }
  platform::writeFileAtomically(feedPath, bytes);
  platform::writeFileAtomically(signaturePath(feedPath), signature);
}

void refreshFeed(const FeedRequest& request, const platform::SigningIdentity& identity,
                 const std::optional<fs::path>& anchors) {
  // Checking the lifetime first makes a bad lifetime fail before the feed is read.
  checkLifetime(request);
  const fs::path feed = fs::absolute(request.feed).lexically_normal();
  signFeed(readFeed(feed), request, identity, anchors);
}

}  // namespace TamblorUpdater::tools
