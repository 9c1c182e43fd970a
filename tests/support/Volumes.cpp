#include "tests/support/Volumes.h"

#include <fstream>
#include <string>

#include "TamblorUpdater/Subprocess.h"

namespace TamblorUpdater::testing {

bool isMountPoint(const std::filesystem::path& path) {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, mountPoint, rest;
  while (mounts >> device >> mountPoint && std::getline(mounts, rest)) {
    if (mountPoint == path.string()) return true;
  }
  return false;
}

VolumeGuard::~VolumeGuard() {
  if (mountPoint_.empty()) return;
  // The disk-image tool mounts through FUSE, or through the kernel when it may.
  if (isMountPoint(mountPoint_) &&
      run("/usr/bin/fusermount3", {"-u", "-z", mountPoint_.string()}).status != 0) {
    run("/usr/bin/umount", {"-l", mountPoint_.string()});
  }
  std::error_code ignored;
  std::filesystem::remove(mountPoint_, ignored);
}

}  // namespace TamblorUpdater::testing
