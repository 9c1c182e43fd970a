#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "formats/Feed.h"
#include "formats/ReleaseRecord.h"
#include "platform/InstalledLayout.h"

namespace TamblorUpdater::tools {

struct ReleaseRequest {
  std::filesystem::path bundle;  // the built application, NAME.app
  std::filesystem::path privateKey;
  std::filesystem::path certificate;
  std::optional<std::filesystem::path> chain;
  // Roots the signature is verified against; the installed trust file by default.
  std::optional<std::filesystem::path> anchors;
  std::filesystem::path output;  // made when missing
  // Earlier releases' images, to make a delta from each.
  std::vector<std::filesystem::path> deltaFrom;
};

struct ReleaseDelta {
  std::filesystem::path file;  // output/NAME-VERSION-from-BUILD.delta
  formats::FeedDelta entry;    // its name the file's name
};

struct Release {
  std::filesystem::path image;   // output/NAME-VERSION.dmg
  std::filesystem::path record;  // output/NAME-VERSION.json
  formats::ReleaseRecord contents;
  std::vector<ReleaseDelta> deltas;
};

// Copies the bundle, signs the copy, makes the image of it with the disk-image tool,
// verifies the signature of the bundle as it is inside the image, and writes the image
// and its release record, replacing an earlier release of the same version. From each
// earlier image of request.deltaFrom (an older build of the same bundle) it makes a
// delta, applies it to the bundle in that image and verifies the result's signature
// before the delta is kept. The developer's bundle is left as it was. The signing and image tools
// are the layout's. Raises a failure describing the step that failed; nothing is left in output
// then.
Release makeRelease(const ReleaseRequest& request, const platform::InstalledLayout& layout);

}  // namespace TamblorUpdater::tools
