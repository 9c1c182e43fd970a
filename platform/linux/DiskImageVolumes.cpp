#include "platform/DiskImageVolumes.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/linux/DiskImageFormat.h"
#include "platform/linux/MountTable.h"

namespace TamblorUpdater::platform {

namespace {

std::optional<FileIdentity> identityOf(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

}  // namespace

std::vector<std::filesystem::path> volumesMountedFrom(int imageDescriptor) {
  std::vector<std::filesystem::path> volumes;
  const std::optional<FileIdentity> file = identityOf(imageDescriptor);
  if (!file) return volumes;
  for (const ImageVolume& volume : imageVolumes()) {
    // Only what can be detached from here: mounted where this process sees it.
    if (isVolumeFolder(volume.mountPoint) && volume.image == file &&
        isMountPoint(volume.mountPoint)) {
      volumes.push_back(volume.mountPoint);
    }
  }
  std::sort(volumes.begin(), volumes.end());
  volumes.erase(std::unique(volumes.begin(), volumes.end()), volumes.end());
  return volumes;
}

std::vector<pid_t> volumeDaemons(const std::filesystem::path& mountPoint, int imageDescriptor) {
  std::vector<pid_t> processes;
  const std::optional<FileIdentity> file = identityOf(imageDescriptor);
  if (!file) return processes;
  for (const ImageVolume& volume : imageVolumes()) {
    if (volume.daemon && volume.mountPoint == mountPoint && volume.image == file) {
      processes.push_back(*volume.daemon);
    }
  }
  return processes;
}

}  // namespace TamblorUpdater::platform
