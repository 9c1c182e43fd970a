#include "TamblorUpdater/Plan.h"

#include <algorithm>

#include "formats/FormatError.h"
#include "formats/PlanFormat.h"
#include "formats/StatusFormat.h"
#include "platform/PlatformError.h"

namespace TamblorUpdater {

std::string expectedImageDigest(const InstallPlan& plan) {
  std::string digest = plan.expectedSHA256;
  std::transform(digest.begin(), digest.end(), digest.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return digest;
}

InstallPlan decodeInstallPlan(std::string_view bytes, const std::filesystem::path& source) {
  try {
    return formats::decodeInstallPlan(bytes);
  } catch (const formats::FormatError& failure) {
    throw formats::FormatError(
        oneLine("Cannot decode the install plan " + source.string() + ": " + failure.what()));
  }
}

std::string encodeInstallStatus(const InstallStatus& status) {
  return formats::encodeInstallStatus(status);
}

void writeStatus(const InstallStatus& status, std::string_view statusPath,
                 platform::UserFiles& as) noexcept {
  try {
    const std::filesystem::path location(statusPath);
    // A path ending in a separator, "." or ".." (or an empty one) names a folder, which
    // cannot take the status: nothing is created for it.
    if (!location.has_filename() || location.filename() == "." || location.filename() == "..") {
      return;
    }
    try {
      // Private whatever the application's umask: what the status says is shown to the
      // user as the updater's word.
      if (location.has_parent_path()) {
        as.createDirectory(location.parent_path(), platform::Visibility::ownerOnly);
      }
    } catch (const std::exception&) {
      // The write below reports nothing either; a missing folder just means no status.
    }
    as.writeFile(location, encodeInstallStatus(status), platform::Visibility::ownerOnly);
  } catch (...) {
    // The status is advisory: the run's outcome and exit status never depend on it.
  }
}

void writeStatus(const InstallStatus& status, std::string_view statusPath) noexcept {
  try {
    platform::UserFiles self;
    writeStatus(status, statusPath, self);
  } catch (...) {
    // As above.
  }
}

}  // namespace TamblorUpdater
