#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

// The folders the disk-image tool (libexec/tamblor/hdiutil) mounts on: each image it
// attaches on a new private folder, /tmp/tamblor-volume-XXXXXX.
namespace TamblorUpdater::platform {

inline constexpr std::string_view kVolumeParent = "/tmp";
inline constexpr std::string_view kVolumePrefix = "tamblor-volume-";
// The random part that mkdtemp gives each folder.
inline constexpr std::size_t kVolumeSuffixLength = 6;

// True when the path has the form of a folder the disk-image tool mounts on.
inline bool isVolumeFolder(const std::filesystem::path& path) {
  const std::string name = path.filename();
  return path.parent_path() == kVolumeParent && name.starts_with(kVolumePrefix) &&
         name.size() == kVolumePrefix.size() + kVolumeSuffixLength;
}

}  // namespace TamblorUpdater::platform
