#include "client/UpdateCheck.h"

#include <filesystem>

#include "client/ClientError.h"
#include "formats/BuildNumber.h"
#include "formats/FormatError.h"
#include "platform/Hex.h"
#include "platform/PlatformError.h"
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

bool offered(const formats::FeedRelease& release, const InstalledApp& app, const std::string& team,
             const std::optional<std::string>& skipped, int bucket) {
  const formats::ReleaseRecord& record = release.record;
  return record.bundleIdentifier == app.bundleIdentifier && record.teamIdentifier == team &&
         formats::compareBuildNumbers(record.build, app.build) > 0 &&
         (!skipped || formats::compareBuildNumbers(record.build, *skipped) > 0) &&
         (!release.minimumBuild ||
          formats::compareBuildNumbers(app.build, *release.minimumBuild) >= 0) &&
         (!release.rolloutPercentage || bucket < *release.rolloutPercentage);
}

}  // namespace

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
  const std::string trustFile = trustFileOfUpdater(source.updaterPath);
  const InstalledApp app = installedApp(source.appPath ? source.appPath->c_str() : nullptr);

  const std::string feed = fetchBounded(source.feedUrl, formats::kFeedSizeLimit, source.http);
  const std::string signature =
      fetchBounded(signatureUrl(source.feedUrl), formats::kFeedSignatureSizeLimit, source.http);
  // Nothing in the feed is read before its signature is checked.
  std::string team;
  try {
    const auto signer = TamblorUpdater::platform::cms::verifyDetached(feed, signature, trustFile);
    if (!signer.teamIdentifier) throw feedError(source.feedUrl, "is signed by no team");
    team = *signer.teamIdentifier;
  } catch (const TamblorUpdater::PlatformError& failure) {
    throw feedError(source.feedUrl, std::string("has no valid signature: ") + failure.what());
  }
  formats::Feed decoded;
  try {
    decoded = formats::decodeFeed(feed);
  } catch (const formats::FormatError& failure) {
    throw feedError(source.feedUrl, std::string("is not a feed: ") + failure.what());
  }

  const int bucket = rolloutBucket(app);
  const formats::FeedRelease* newest = nullptr;
  for (const formats::FeedRelease& release : decoded.releases) {
    if (!offered(release, app, team, source.skippedBuild, bucket)) continue;
    if (newest == nullptr ||
        formats::compareBuildNumbers(release.record.build, newest->record.build) > 0)
      newest = &release;
  }
  if (newest == nullptr) return std::nullopt;
  const std::string& image = newest->record.image;
  return UpdateOffer{.app = app,
                     .release = *newest,
                     .teamIdentifier = team,
                     .imageUrl = urlBesideFeed(source.feedUrl, image),
                     .imageName = image.substr(image.find_last_of('/') + 1)};
}

}  // namespace tamblor::internal
