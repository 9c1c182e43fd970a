#pragma once

#include <filesystem>

namespace TamblorUpdater::testing {

bool isMountPoint(const std::filesystem::path& path);

// Unmounts the volume at a path and removes its folder when the test ends, however it
// ends, so that a failing test leaves no volume behind.
class VolumeGuard {
 public:
  explicit VolumeGuard(std::filesystem::path mountPoint = {})
      : mountPoint_(std::move(mountPoint)) {}
  ~VolumeGuard();
  VolumeGuard(const VolumeGuard&) = delete;
  VolumeGuard& operator=(const VolumeGuard&) = delete;

  void watch(const std::filesystem::path& mountPoint) { mountPoint_ = mountPoint; }
  const std::filesystem::path& path() const { return mountPoint_; }

 private:
  std::filesystem::path mountPoint_;
};

}  // namespace TamblorUpdater::testing
