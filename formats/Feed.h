#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/ReleaseRecord.h"
#include "formats/UtcTime.h"

// An app's update feed: the releases the release tool added to it, served beside a
// detached signature over its exact bytes (FEED.json.sig). A JSON object:
//   {"serial": 7, "expires": "2027-01-15T00:00:00Z",
//    "releases": [{<release record members>, "size": 123, "releaseNotes": "...",
//                  "minimumBuild": "150", "rolloutPercentage": 50, "channel": "beta",
//                  "deltas": [{"fromBuild": "100", "baseManifestSha256": "...",
//                              "name": "Tamblor-2.0-from-100.delta", "size": 123,
//                              "sha256": "..."}]}, ...]}
// The serial counts the feeds the release tool signed, one more for each; a client takes
// no feed older than one it took, nor one past its expiry. The last five members of a
// release are optional.
namespace TamblorUpdater::formats {

// A delta to the release from one earlier build: only an installation that is exactly
// that build (its signed manifest's SHA-256 the base's) can be brought up to date with it.
struct FeedDelta {
  std::string fromBuild;
  std::string baseManifestSha256;  // 64 lowercase hexadecimal digits
  std::string name;                // a path relative to the feed, as an image's
  std::uint64_t size = 0;
  std::string sha256;  // of the delta file
};

struct FeedRelease {
  // Its image is a path relative to the feed's own location ("Tamblor-2.0.dmg",
  // "releases/Tamblor-2.0.dmg").
  ReleaseRecord record;
  std::uint64_t size = 0;  // of the image, in bytes
  std::optional<std::string> releaseNotes;
  // Installations of an older build are not offered this release.
  std::optional<std::string> minimumBuild;
  // The share of installations (0 to 100) offered this release; none: all.
  std::optional<int> rolloutPercentage;
  // Offered only to installations that follow this channel; none: to every installation.
  std::optional<std::string> channel;
  std::vector<FeedDelta> deltas;
};

struct Feed {
  std::vector<FeedRelease> releases;
  // From 1 up; 0 in a feed written before feeds had serials, which clients refuse.
  std::uint64_t serial = 0;
  // None in a feed written before feeds expired, which clients refuse.
  std::optional<UtcTime> expires;
};

inline constexpr std::string_view kFeedSerial = "serial";
inline constexpr std::string_view kFeedExpires = "expires";
inline constexpr std::string_view kFeedReleases = "releases";
inline constexpr std::string_view kFeedSize = "size";
inline constexpr std::string_view kFeedReleaseNotes = "releaseNotes";
inline constexpr std::string_view kFeedMinimumBuild = "minimumBuild";
inline constexpr std::string_view kFeedRolloutPercentage = "rolloutPercentage";
inline constexpr std::string_view kFeedChannel = "channel";
inline constexpr std::string_view kFeedDeltas = "deltas";
inline constexpr std::size_t kFeedDeltaCountLimit = 64;

// Bounds on what a client reads from a web server before anything is checked.
inline constexpr std::size_t kFeedSizeLimit = std::size_t{4} << 20;
inline constexpr std::size_t kFeedSignatureSizeLimit = std::size_t{1} << 20;
// Images are announced up to 2^53 bytes, the integers JSON carries exactly.
inline constexpr std::uint64_t kMaxImageSize = std::uint64_t{1} << 53;

// A path the image may have relative to the feed: parts separated by "/", none empty,
// none starting with ".", no control character or backslash.
bool isRelativeImagePath(std::string_view path);

// A channel's name: 1 to 64 of a-z, 0-9, "-", "_" and ".", starting with a letter or digit.
bool isChannelName(std::string_view name);

// Indented JSON ending in a line break, the releases in the order given; the serial and
// the expiry only when set. Raises FormatError naming the first member that the decoder
// would refuse.
std::string encodeFeed(const Feed& feed);

// Every release must have all the release record's members as non-empty strings, its
// build and minimum build as build numbers (formats/BuildNumber.h), its SHA-256 as 64
// lowercase hexadecimal digits, its image as isRelativeImagePath, its size a whole
// number from 1 to kMaxImageSize, its rollout a whole number from 0 to 100 and its
// channel isChannelName. The serial, when present, must be a whole number from 1 to 2^53
// and the expiry parseUtcTime's; whether they must be present is the reader's to judge.
// Other members are ignored. Raises FormatError with the reason, naming a release by its
// number from 1 to kMaxImageSize and its rollout a whole number from 0 to 100; each of
// its deltas (at most kFeedDeltaCountLimit) the same for its build, digests, name and
// size. Other members are ignored. Raises FormatError with the reason, naming the release by its
// position.
Feed decodeFeed(std::string_view bytes);

}  // namespace TamblorUpdater::formats
