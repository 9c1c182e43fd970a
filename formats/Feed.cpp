/*
 * Turns a Feed into indented JSON and reads one back, refusing anything the other side would not
 * accept. decodeFeed bounds the byte count, parses with parseJsonObject, then reads the serial,
 * the expiry and each release through decodeRelease, which reads members by type and ends in
 * checkRelease. encodeFeed runs the same checkRelease on every release before writing it, so it
 * refuses what decodeFeed would refuse. Failures are FormatError, and each layer prefixes its
 * position, so a message reads like: release 2: delta 1: member "name" is missing.
 */
#include "formats/Feed.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "formats/BuildNumber.h"
#include "formats/FormatError.h"
#include "formats/JsonObject.h"

namespace TamblorUpdater::formats {

namespace {

// Hex digits in a SHA-256 digest: 32 bytes, two digits each.
constexpr std::size_t kSha256Digits = 64;
// The largest whole number that every JSON reader carries exactly.
constexpr std::uint64_t kMaxSerial = std::uint64_t{1} << 53;
// Longest channel name isChannelName accepts, in bytes.
constexpr std::size_t kMaxChannelLength = 64;

// Builds the one-line reason every check raises: ("size", "is out of range") gives member "size"
// is out of range. Callers higher up prepend the delta and release numbers.
std::string memberProblem(std::string_view name, std::string_view problem) {
  return "member \"" + std::string(name) + "\" " + std::string(problem);
}

// Exactly 64 characters, each 0-9 or lowercase a-f; an uppercase digest is refused, not folded to
// lowercase.
bool isSha256Hex(const std::string& text) {
  return text.size() == kSha256Digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Checks fromBuild, the base digest, the delta digest, the name and then the size, so only the
// first failing member is reported; the size must be 1 to kMaxImageSize (2^53).
void checkDelta(const FeedDelta& delta) {
  if (!isBuildNumber(delta.fromBuild))
    throw FormatError(memberProblem("fromBuild", "is not dot-separated numbers"));
  if (!isSha256Hex(delta.baseManifestSha256))
    throw FormatError(
        memberProblem("baseManifestSha256", "is not 64 lowercase hexadecimal digits"));
  if (!isSha256Hex(delta.sha256))
    throw FormatError(memberProblem("sha256", "is not 64 lowercase hexadecimal digits"));
  if (!isRelativeImagePath(delta.name))
    throw FormatError(memberProblem("name", "is not a relative path to a file"));
  if (delta.size == 0 || delta.size > kMaxImageSize)
    throw FormatError(memberProblem(kFeedSize, "is out of range"));
}

// Raises FormatError when the release is one the decoder would refuse.
void checkRelease(const FeedRelease& release) {
  // kReleaseMembers pairs names with pointers to members, so one table drives this check, decoding
  // and encoding; this loop runs first, so an empty member is reported as empty before any format
  // check on it.
  for (const ReleaseMember& member : kReleaseMembers) {
    if ((release.record.*member.field).empty())
      throw FormatError(memberProblem(member.name, "is empty"));
  }
  const ReleaseRecord& record = release.record;
  if (!isBuildNumber(record.build))
    throw FormatError(memberProblem("build", "is not dot-separated numbers"));
  // Checked only when present; an absent minimum build is skipped.
  if (release.minimumBuild && !isBuildNumber(*release.minimumBuild))
    throw FormatError(memberProblem(kFeedMinimumBuild, "is not dot-separated numbers"));
  if (!isSha256Hex(record.sha256))
    throw FormatError(memberProblem("sha256", "is not 64 lowercase hexadecimal digits"));
  if (!isRelativeImagePath(record.image))
    throw FormatError(memberProblem("image", "is not a relative path to a file"));
  if (release.size == 0 || release.size > kMaxImageSize)
    throw FormatError(memberProblem(kFeedSize, "is out of range"));
  // Refuses 101, which decodeRelease stores for any larger value, and negatives, which only a
  // caller setting the int directly can produce.
  if (release.rolloutPercentage &&
      (*release.rolloutPercentage < 0 || *release.rolloutPercentage > 100))
    throw FormatError(memberProblem(kFeedRolloutPercentage, "is not from 0 to 100"));
  // Repeats the decoder's count check for encodeFeed, which has no other limit on the list.
  if (release.deltas.size() > kFeedDeltaCountLimit)
    throw FormatError(memberProblem(kFeedDeltas, "lists too many deltas"));
  // Numbers deltas from 1 in the message, e.g. delta 1: member "sha256" is not 64 lowercase
  // hexadecimal digits.
  for (std::size_t i = 0; i < release.deltas.size(); ++i) {
    try {
      checkDelta(release.deltas[i]);
    } catch (const FormatError& failure) {
      throw FormatError("delta " + std::to_string(i + 1) + ": " + failure.what());
    }
  }
  if (release.channel && !isChannelName(*release.channel))
    throw FormatError(memberProblem(kFeedChannel, "is not a channel name"));
}

// 0 is refused, so decodeFeed can let 0 mean an absent member; encodeFeed skips both this check
// and the member when the serial is 0.
void checkSerial(std::uint64_t serial) {
  if (serial == 0 || serial > kMaxSerial)
    throw FormatError(memberProblem(kFeedSerial, "is not from 1 to 2^53"));
}

// An absent member gives none; a present one goes through stringMember, so a number there is
// refused rather than treated as absent.
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view name) {
  if (!object.contains(name)) return std::nullopt;
  return stringMember(object, name);
}

// A whole number member; one beyond a double's range was read as 0.
std::optional<std::uint64_t> optionalWholeNumber(const nlohmann::json& object,
                                                 std::string_view name) {
  // Only a non-negative integer stored as unsigned passes: -5 reports "found another number", as
  // do 12.5 and 99999999999999999999 (too large for 64 bits); a string reports its type.
  const auto found = object.find(name);
  if (found == object.end()) return std::nullopt;
  if (!found->is_number_unsigned())
    throw FormatError(memberProblem(
        name, "must be a whole number, found " +
                  (found->is_number() ? std::string("another number") : jsonTypeName(*found))));
  return found->get<std::uint64_t>();
}

// Reads the members in order and raises at the first problem, then checks the whole release with
// checkRelease; decodeFeed adds the "release N: " prefix.
FeedRelease decodeRelease(const nlohmann::json& object) {
  // Gives e.g. "is number, not an object", which decodeFeed turns into "release 1: is number, not
  // an object".
  if (!object.is_object()) throw FormatError("is " + jsonTypeName(object) + ", not an object");
  FeedRelease release;
  for (const ReleaseMember& member : kReleaseMembers) {
    release.record.*member.field = stringMember(object, member.name);
  }
  const std::optional<std::uint64_t> size = optionalWholeNumber(object, kFeedSize);
  // Size is the one required number; the other numeric member is optional.
  if (!size) throw FormatError(memberProblem(kFeedSize, "is missing"));
  release.size = *size;
  release.releaseNotes = optionalString(object, kFeedReleaseNotes);
  release.minimumBuild = optionalString(object, kFeedMinimumBuild);
  if (const auto rollout = optionalWholeNumber(object, kFeedRolloutPercentage)) {
    // Clamped to 101 before narrowing to int, so a larger whole number fails checkRelease's 0 to
    // 100 check instead of wrapping: 5000000000 becomes 101 and is refused.
    release.rolloutPercentage = static_cast<int>(std::min<std::uint64_t>(*rollout, 101));
  }
  release.channel = optionalString(object, kFeedChannel);
  if (const auto deltas = object.find(kFeedDeltas); deltas != object.end()) {
    if (!deltas->is_array())
      throw FormatError(
          memberProblem(kFeedDeltas, "must be an array, found " + jsonTypeName(*deltas)));
    // The count is checked before any entry is read, so an overlong array is refused without its
    // entries being decoded.
    if (deltas->size() > kFeedDeltaCountLimit)
      throw FormatError(memberProblem(kFeedDeltas, "lists too many deltas"));
    for (std::size_t i = 0; i < deltas->size(); ++i) {
      const nlohmann::json& entry = (*deltas)[i];
      try {
        if (!entry.is_object()) throw FormatError("is " + jsonTypeName(entry) + ", not an object");
        // The size is read before the string members, so an entry missing both reports the size.
        const std::optional<std::uint64_t> deltaSize = optionalWholeNumber(entry, kFeedSize);
        if (!deltaSize) throw FormatError(memberProblem(kFeedSize, "is missing"));
        // Elements of a braced list are evaluated in order, so the first failing of fromBuild,
        // baseManifestSha256, name and sha256 is the one named.
        release.deltas.push_back({.fromBuild = stringMember(entry, "fromBuild"),
                                  .baseManifestSha256 = stringMember(entry, "baseManifestSha256"),
                                  .name = stringMember(entry, "name"),
                                  .size = *deltaSize,
                                  .sha256 = stringMember(entry, "sha256")});
      } catch (const FormatError& failure) {
        // checkRelease below prefixes its delta failures the same way, so every delta error reads
        // "delta N: ...".
        throw FormatError("delta " + std::to_string(i + 1) + ": " + failure.what());
      }
    }
  }
  // Value checks come after all type checks, so a member of the wrong type is reported as such
  // before any range or format problem.
  checkRelease(release);
  return release;
}

}  // namespace

// The first character must be a lowercase letter or digit, so "-beta" and "Beta" fail; later
// characters may also be -, _ or .; an empty name or one longer than 64 fails.
bool isChannelName(std::string_view name) {
  const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  return !name.empty() && name.size() <= kMaxChannelLength && plain(name.front()) &&
         std::all_of(name.begin(), name.end(),
                     [&](char c) { return plain(c) || c == '-' || c == '_' || c == '.'; });
}

// Splits at each / and refuses an empty part or one starting with ".". This covers a leading / (an
// absolute path), //, a trailing /, ".", ".." and hidden names. "r/T.dmg" gives the parts "r" and
// "T.dmg"; "r/" gives "r" and then an empty part.
bool isRelativeImagePath(std::string_view path) {
  if (path.empty() || path.size() > 4096) return false;
  std::size_t start = 0;
  // When no / is left, find returns npos and end becomes the size; start then moves past the size
  // and the loop ends.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part.front() == '.') return false;
    start = end + 1;
  }
  // Bytes of 0x80 and up pass because they are compared as unsigned, so UTF-8 names are allowed;
  // control bytes, DEL and backslash are not.
  return std::none_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\';
  });
}

// Each release is checked and its text members tested for UTF-8 before anything is written for it,
// and a failure is prefixed "release N: ".
std::string encodeFeed(const Feed& feed) {
  nlohmann::ordered_json releases = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < feed.releases.size(); ++i) {
    const FeedRelease& release = feed.releases[i];
    try {
      checkRelease(release);
      // ordered_json keeps insertion order, so members appear in the order written here: record
      // members, size, notes, minimum build, rollout, channel, deltas.
      nlohmann::ordered_json object = nlohmann::ordered_json::object();
      for (const ReleaseMember& member : kReleaseMembers) {
        requireUtf8(member.name, release.record.*member.field);
        object[std::string(member.name)] = release.record.*member.field;
      }
      object[std::string(kFeedSize)] = release.size;
      if (release.releaseNotes) {
        requireUtf8(kFeedReleaseNotes, *release.releaseNotes);
        object[std::string(kFeedReleaseNotes)] = *release.releaseNotes;
      }
      if (release.minimumBuild) object[std::string(kFeedMinimumBuild)] = *release.minimumBuild;
      if (release.rolloutPercentage)
        object[std::string(kFeedRolloutPercentage)] = *release.rolloutPercentage;
      if (release.channel) object[std::string(kFeedChannel)] = *release.channel;
      // An empty delta list is left out, not written as []; the decoder reads an absent list as no
      // deltas.
      if (!release.deltas.empty()) {
        nlohmann::ordered_json deltas = nlohmann::ordered_json::array();
        for (const FeedDelta& delta : release.deltas) {
          requireUtf8("name", delta.name);
          deltas.push_back({{"fromBuild", delta.fromBuild},
                            {"baseManifestSha256", delta.baseManifestSha256},
                            {"name", delta.name},
                            {std::string(kFeedSize), delta.size},
                            {"sha256", delta.sha256}});
        }
        object[std::string(kFeedDeltas)] = std::move(deltas);
      }
      releases.push_back(std::move(object));
    } catch (const FormatError& failure) {
      throw FormatError("release " + std::to_string(i + 1) + ": " + failure.what());
    }
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  // A serial of 0 means none: the member is omitted, matching decodeFeed, which leaves 0 when the
  // member is absent.
  if (feed.serial != 0) {
    checkSerial(feed.serial);
    document[std::string(kFeedSerial)] = feed.serial;
  }
  // The serial and the expiry are inserted before the releases, so they lead the output.
  if (feed.expires) document[std::string(kFeedExpires)] = formatUtcTime(*feed.expires);
  document[std::string(kFeedReleases)] = std::move(releases);
  // Two-space indentation and a final line break; a feed with no releases, serial or expiry gives
  // {\n  "releases": []\n}\n.
  return document.dump(2) + "\n";
}

Feed decodeFeed(std::string_view bytes) {
  // Bounded before parsing: kFeedSizeLimit is 4 << 20 = 4194304 bytes, and one byte more is
  // refused unread.
  if (bytes.size() > kFeedSizeLimit) throw FormatError("a feed is larger than 4 MiB");
  // Refuses text that is not a JSON object, such as [] or a truncated document.
  const nlohmann::json document = parseJsonObject(bytes);
  const auto releases = document.find(kFeedReleases);
  // Releases are required and checked first, so a document lacking them reports that before any
  // serial or expiry problem.
  if (releases == document.end()) throw FormatError(memberProblem(kFeedReleases, "is missing"));
  if (!releases->is_array())
    throw FormatError(
        memberProblem(kFeedReleases, "must be an array, found " + jsonTypeName(*releases)));
  Feed feed;
  // A present serial must be 1 to 2^53; an absent one leaves 0 for the reader to judge.
  if (const auto serial = optionalWholeNumber(document, kFeedSerial)) {
    checkSerial(*serial);
    feed.serial = *serial;
  }
  if (const auto expires = optionalString(document, kFeedExpires)) {
    feed.expires = parseUtcTime(*expires);
    if (!feed.expires)
      throw FormatError(
          memberProblem(kFeedExpires, "is not a UTC time such as 2027-01-15T00:00:00Z"));
  }
  // Releases keep their document order; the first failing one stops decoding, named by its
  // position counted from 1.
  for (std::size_t i = 0; i < releases->size(); ++i) {
    try {
      feed.releases.push_back(decodeRelease((*releases)[i]));
    } catch (const FormatError& failure) {
      throw FormatError("release " + std::to_string(i + 1) + ": " + failure.what());
    }
  }
  return feed;
}

}  // namespace TamblorUpdater::formats
