#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/MountTable.h"

// The disk-image volumes of a test: found by the test's own images and mount points, never
// by counting what is mounted (other work mounts images on the same machine), and taken
// down with the disk-image tool, as its users do.
namespace TamblorUpdater::testing {

// The mount table as the updater reads it.
using MountEntry = platform::MountedVolume;
using platform::isMountPoint;
using platform::mountTable;

// The loop devices reading the image, deleted or not, as /dev paths.
std::vector<std::filesystem::path> loopDevicesOf(const std::filesystem::path& image);

// Waits a while for the image's loop devices to go: each clears itself a moment after its
// last file is closed, which nothing tells. True once none is left.
bool loopDevicesGone(const std::filesystem::path& image);

// Where the image is mounted, through FUSE or the kernel, also when the tool was handed the
// image as an open file or the image's name has since been given to another file.
std::vector<std::filesystem::path> mountsOf(const std::filesystem::path& image);

// Detaches the volume at the mount point with the disk-image tool ("hdiutil detach"), which
// also removes a mount point that its attach made; tries again for a while when the volume
// is busy. True once nothing is mounted there.
bool detachVolume(const std::filesystem::path& mountPoint);

// Detaches every volume of the image, and frees a loop device still bound to it with
// nothing mounted (what an attach killed half-way leaves). True once the image is mounted
// nowhere.
bool detachImage(const std::filesystem::path& image);

// Detaches the volume at a path and removes its folder when the test ends, however it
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
