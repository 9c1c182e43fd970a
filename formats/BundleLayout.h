#pragma once

#include <string>
#include <string_view>

// The layout of an application bundle, and the names that the application and the
// updater share beside the status file: what both sides must spell the same.
namespace TamblorUpdater::formats {

// Inside a bundle, relative to its folder.
inline constexpr std::string_view kInfoPlistPath = "Contents/Info.plist";
inline constexpr std::string_view kExecutableFolder = "Contents/MacOS";
inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";

// Beside the status file: the updater's word that the update is prepared and waits for the
// application's quit, and the application's word that the updated version started well.
inline constexpr std::string_view kPreparedSuffix = ".prepared";
inline constexpr std::string_view kConfirmedSuffix = ".confirmed";

// "<statusPath>.prepared" and "<statusPath>.confirmed".
inline std::string preparedPathFor(std::string_view statusPath) {
  return std::string(statusPath).append(kPreparedSuffix);
}
inline std::string confirmedPathFor(std::string_view statusPath) {
  return std::string(statusPath).append(kConfirmedSuffix);
}

}  // namespace TamblorUpdater::formats
