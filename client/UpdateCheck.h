#pragma once

#include <optional>
#include <string>

#include "client/Http.h"
#include "client/InstalledApp.h"
#include "formats/Feed.h"

// Checking the signed feed for a release newer than the installed application.
namespace tamblor::internal {

struct UpdateSource {
  std::string feedUrl;
  std::string updaterPath;
  std::optional<std::string> appPath;  // none: the running bundle
  std::optional<std::string> skippedBuild;
  // Releases of this channel are offered besides those of no channel.
  std::optional<std::string> channel;
  // Where what the check remembers of the feed is kept (see FeedState); none: the
  // user's own state folder.
  std::optional<std::string> stateFolder;
  // A delta of the release may be offered besides its image.
  bool offerDelta = false;
  HttpOptions http;
};

// The release's delta from the installed build, and where it is downloaded.
struct DeltaOffer {
  TamblorUpdater::formats::FeedDelta delta;
  std::string url;
  std::string name;  // deltaFileName's, never the feed's
};

struct UpdateOffer {
  InstalledApp app;
  TamblorUpdater::formats::FeedRelease release;
  std::string teamIdentifier;  // the feed signer's and the installed application's
  std::string imageUrl;
  std::string imageName;  // imageFileName's, never the feed's
  // With offerDelta, when the installed application is exactly the base of one of the
  // release's deltas: its build, and its signed manifest's SHA-256.
  std::optional<DeltaOffer> delta;
};

// The name a downloaded image gets: "<identifier>-<build>.dmg", every character of the
// identifier outside letters, digits, "-", "_" and "." (and a leading ".") made "_".
std::string imageFileName(const std::string& bundleIdentifier, const std::string& build);

// The name a downloaded delta gets: "<identifier>-<build>-from-<fromBuild>.delta", the
// identifier as in imageFileName.
std::string deltaFileName(const std::string& bundleIdentifier, const std::string& build,
                          const std::string& fromBuild);

// The feed's signature is fetched from here: ".sig" added to the URL's path.
std::string signatureUrl(const std::string& feedUrl);

// The URL of a path relative to the feed's, each byte outside the unreserved characters
// and "/" percent-encoded.
std::string urlBesideFeed(const std::string& feedUrl, const std::string& relativePath);

// The trust file of the updater's installation: <prefix>/<data dir>/trusted-signers.pem,
// where the updater is <prefix>/<programs dir>/NAME.
std::string trustFileOfUpdater(const std::string& updaterPath);

// Fetches and verifies the feed and picks the release to offer (see
// tamblor_check_for_update); none when the application is up to date.
std::optional<UpdateOffer> checkForUpdate(const UpdateSource& source);

}  // namespace tamblor::internal
