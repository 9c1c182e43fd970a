#include "platform/DiskImageVolumes.h"

#include <sys/stat.h>

#include <algorithm>

#include "platform/linux/DiskImageFormat.h"
#include "platform/linux/MountTable.h"

namespace TamblorUpdater::platform {

std::vector<std::filesystem::path> volumesMountedFrom(int imageDescriptor) {
  std::vector<std::filesystem::path> volumes;
  struct stat image {};
  if (::fstat(imageDescriptor, &image) != 0) return volumes;
  const FileIdentity file{image.st_dev, image.st_ino};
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

}  // namespace TamblorUpdater::platform
