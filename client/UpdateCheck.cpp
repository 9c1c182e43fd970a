#include "client/UpdateCheck.h"

#include <chrono>
#include <filesystem>

#include "client/ClientError.h"
#include "client/FeedState.h"
#include "formats/BuildNumber.h"
#include "formats/FormatError.h"
#include "platform/CodeSignature.h"
#include "platform/Hex.h"
#include "platform/PlatformError.h"
#include "platform/Sha256.h"
#include "platform/linux/Cms.h"
#include "platform/linux/InstallDirs.h"
#include "platform/linux/TrustedRoots.h"

namespace tamblor::internal {

namespace {

namespace fs = std::filesystem;
namespace formats = TamblorUpdater::formats;

// Where the URL's path ends: at its query or fragment.
std::size_t pathEnd(const std::string& url) { return std::min(url.find('?'), url.find('#')); }

ClientError feedError(const std::string& feedUrl, const std::string& reason) {
  return ClientError(TAMBLOR_ERROR_BAD_FEED, "The update feed " + feedUrl + " " + reason);
}

// The identifier as a file name's start: every character outside letters, digits, "-",
// "_" and "." (and a leading ".") made "_".
std::string fileNameOf(const std::string& bundleIdentifier) {
  std::string name = bundleIdentifier;
  for (char& c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
    if (!plain) c = '_';
  }
  if (name.empty() || name.front() == '.') name.insert(name.begin(), '_');
  return name;
}

// The release's delta whose base is exactly the installed build, if any. The updater
// checks the base again before it uses the delta; an application whose manifest cannot
// be read gets the image.
std::optional<DeltaOffer> deltaFor(const formats::FeedRelease& release, const InstalledApp& app,
                                   const std::string& feedUrl) {
  if (release.deltas.empty()) return std::nullopt;
  std::string manifest;
  try {
    manifest = TamblorUpdater::platform::sealedManifestSha256(app.path);
  } catch (const TamblorUpdater::PlatformError&) {
    return std::nullopt;
  }
  for (const formats::FeedDelta& delta : release.deltas) {
    if (delta.fromBuild != app.build || delta.baseManifestSha256 != manifest) continue;
    return DeltaOffer{
        .delta = delta,
        .url = urlBesideFeed(feedUrl, delta.name),
        .name = deltaFileName(app.bundleIdentifier, release.record.build, delta.fromBuild)};
  }
  return std::nullopt;
}

bool offered(const formats::FeedRelease& release, const InstalledApp& app, const std::string& team,
             const UpdateSource& source, int bucket) {
  const formats::ReleaseRecord& record = release.record;
  const std::optional<std::string>& skipped = source.skippedBuild;
  return record.bundleIdentifier == app.bundleIdentifier && record.teamIdentifier == team &&
         (!release.channel || release.channel == source.channel) &&
         formats::compareBuildNumbers(record.build, app.build) > 0 &&
         (!skipped || formats::compareBuildNumbers(record.build, *skipped) > 0) &&
         (!release.minimumBuild ||
          formats::compareBuildNumbers(app.build, *release.minimumBuild) >= 0) &&
         (!release.rolloutPercentage || bucket < *release.rolloutPercentage);
}

// Refuses a feed that a server could be replaying: one without a serial or an expiry
// (signed before feeds had them), one past its expiry, and one older than, or another
// than, the feed of the same serial taken before. Keeps it, with its documents, unless
// a newer one was taken.
void requireFresh(const formats::Feed& feed, FeedMemory taken, const FeedState& state,
                  const std::string& feedUrl) {
  if (feed.serial == 0 || !feed.expires) {
    throw feedError(feedUrl,
                    "has no serial and expiry: sign it again with tamblor-release --refresh-feed");
  }
  if (*feed.expires <= std::chrono::system_clock::now()) {
    throw feedError(feedUrl, "expired on " + formats::formatUtcTime(*feed.expires));
  }
  TamblorUpdater::platform::Sha256 hash;
  hash.update(taken.feed.bytes);
  taken.serial = feed.serial;
  taken.sha256 = TamblorUpdater::platform::lowercaseHex(hash.finish());
  state.take(taken, [&](const FeedMemory& kept) {
    if (taken.serial < kept.serial) {
      throw feedError(feedUrl, "is refused as a replay: its serial " +
                                   std::to_string(taken.serial) + " is older than the serial " +
                                   std::to_string(kept.serial) + " already taken");
    }
    if (taken.serial == kept.serial && taken.sha256 != kept.sha256) {
      throw feedError(feedUrl, "is refused as a replay: another feed of serial " +
                                   std::to_string(taken.serial) + " was already taken");
    }
  });
}

// The document at the URL: the one kept, when the server says it has not changed.
CachedDocument fetchDocument(const std::string& url, std::size_t limit, const HttpOptions& http,
                             const CachedDocument& kept, const FeedState& state) {
  const ConditionalResponse response =
      fetchConditional(url, limit, http, kept.bytes.empty() ? Validators{} : kept.validators,
                       [&](std::chrono::system_clock::time_point at) { state.deferUntil(at); });
  if (response.notModified) return kept;
  return CachedDocument{.bytes = response.body, .validators = response.validators};
}

}  // namespace

std::string imageFileName(const std::string& bundleIdentifier, const std::string& build) {
  return fileNameOf(bundleIdentifier) + "-" + build + ".dmg";
}

std::string deltaFileName(const std::string& bundleIdentifier, const std::string& build,
                          const std::string& fromBuild) {
  return fileNameOf(bundleIdentifier) + "-" + build + "-from-" + fromBuild + ".delta";
}

std::string signatureUrl(const std::string& feedUrl) {
  std::string url = feedUrl;
  return url.insert(std::min(pathEnd(url), url.size()), ".sig");
}

std::string urlBesideFeed(const std::string& feedUrl, const std::string& relativePath) {
  const std::string path = feedUrl.substr(0, pathEnd(feedUrl));
  const std::size_t hostStart = path.find("://") + 3;
  const std::size_t lastSlash = path.find_last_of('/');
  std::string url = lastSlash != std::string::npos && lastSlash >= hostStart
                        ? path.substr(0, lastSlash + 1)
                        : path + "/";
  for (const char c : relativePath) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      url.push_back(c);
    } else {
      url += '%';
      TamblorUpdater::platform::appendHex(url, byte,
                                          TamblorUpdater::platform::HexLetters::uppercase);
    }
  }
  return url;
}

std::string trustFileOfUpdater(const std::string& updaterPath) {
  namespace installDirs = TamblorUpdater::platform::installDirs;
  if (updaterPath.empty() || updaterPath.front() != '/') {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT,
                      "The updater path \"" + updaterPath + "\" is not absolute");
  }
  fs::path prefix = fs::path(updaterPath).lexically_normal().parent_path();
  const fs::path programs(installDirs::kPrograms);
  for (auto part = programs.end(); part != programs.begin();) {
    --part;
    if (part->empty()) continue;
    if (prefix.filename() != *part) {
      throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT, "The updater " + updaterPath +
                                                            " is not in an installation's " +
                                                            programs.string() + " folder");
    }
    prefix = prefix.parent_path();
  }
  return prefix / installDirs::kData / TamblorUpdater::platform::kTrustedRootsName;
}

std::optional<UpdateOffer> checkForUpdate(const UpdateSource& source) {
  requireWebUrl(source.feedUrl, "The feed URL");
  if (source.skippedBuild && !formats::isBuildNumber(*source.skippedBuild)) {
    throw ClientError(
        TAMBLOR_ERROR_INVALID_ARGUMENT,
        "The skipped build \"" + *source.skippedBuild + "\" is not dot-separated numbers");
  }
  if (source.channel && !formats::isChannelName(*source.channel)) {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT,
                      "The channel \"" + *source.channel +
                          "\" is not 1 to 64 of a-z, 0-9, \"-\", \"_\" and \".\"");
  }
  const std::string trustFile = trustFileOfUpdater(source.updaterPath);
  const InstalledApp app = installedApp(source.appPath ? source.appPath->c_str() : nullptr);
  const std::string team = signingTeam(app, trustFile);
  const FeedState state(feedStateFolder(source.stateFolder), app.bundleIdentifier, source.feedUrl);

  const FeedMemory kept = state.recall();
  if (kept.retryAfter && *kept.retryAfter > std::chrono::system_clock::now()) {
    throw ClientError(
        TAMBLOR_ERROR_NETWORK,
        "Cannot download " + source.feedUrl + ": its server asked not to be asked again before " +
            formats::formatUtcTime(std::chrono::ceil<std::chrono::seconds>(*kept.retryAfter)));
  }
  // The feed and its signature together, within the time one document may take; each
  // asked for only if it changed since the check that kept it.
  HttpOptions http = source.http;
  http.deadline = std::chrono::steady_clock::now() +
                  std::chrono::seconds(http.timeoutSeconds * kDocumentTimeouts);
  const auto fetchBoth = [&](const FeedMemory& from) {
    FeedMemory both;
    both.feed = fetchDocument(source.feedUrl, formats::kFeedSizeLimit, http, from.feed, state);
    both.signature = fetchDocument(signatureUrl(source.feedUrl), formats::kFeedSignatureSizeLimit,
                                   http, from.signature, state);
    return both;
  };
  // Nothing in the feed is read before its signature is checked. A feed is handed out
  // anew at each check: its signer's certificate must be valid now, so that a retired
  // key stops counting once it expires.
  const auto signerTeamOf = [&](const FeedMemory& documents) {
    try {
      return TamblorUpdater::platform::cms::verifyDetached(
                 documents.feed.bytes, documents.signature.bytes, trustFile,
                 TamblorUpdater::platform::cms::CertificateTimes::validNow)
          .teamIdentifier;
    } catch (const TamblorUpdater::PlatformError& failure) {
      throw feedError(source.feedUrl, std::string("has no valid signature: ") + failure.what());
    }
  };
  FeedMemory fetched = fetchBoth(kept);
  std::optional<std::string> signerTeam;
  try {
    signerTeam = signerTeamOf(fetched);
  } catch (const ClientError&) {
    // A server whose validators change more coarsely than its files (a second's
    // Last-Modified) may pair a kept feed with a new signature: ask again, for both.
    if (fetched.feed.bytes != kept.feed.bytes && fetched.signature.bytes != kept.signature.bytes)
      throw;
    fetched = fetchBoth(FeedMemory{});
    signerTeam = signerTeamOf(fetched);
  }
  const std::string& feed = fetched.feed.bytes;
  if (!signerTeam) throw feedError(source.feedUrl, "is signed by no team");
  // Another developer under the same roots may sign feeds, but none for this application.
  if (*signerTeam != team) return std::nullopt;
  formats::Feed decoded;
  try {
    decoded = formats::decodeFeed(feed);
  } catch (const formats::FormatError& failure) {
    throw feedError(source.feedUrl, std::string("is not a feed: ") + failure.what());
  }
  requireFresh(decoded, fetched, state, source.feedUrl);

  const int bucket = rolloutBucket(app);
  const formats::FeedRelease* newest = nullptr;
  for (const formats::FeedRelease& release : decoded.releases) {
    if (!offered(release, app, team, source, bucket)) continue;
    if (newest == nullptr ||
        formats::compareBuildNumbers(release.record.build, newest->record.build) > 0)
      newest = &release;
  }
  if (newest == nullptr) return std::nullopt;
  return UpdateOffer{
      .app = app,
      .release = *newest,
      .teamIdentifier = team,
      .imageUrl = urlBesideFeed(source.feedUrl, newest->record.image),
      .imageName = imageFileName(app.bundleIdentifier, newest->record.build),
      .delta = source.offerDelta ? deltaFor(*newest, app, source.feedUrl) : std::nullopt};
}

}  // namespace tamblor::internal
