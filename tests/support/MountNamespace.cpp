#include "tests/support/MountNamespace.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/linux/DiskImageFormat.h"
#include "tests/support/Volumes.h"

namespace TamblorUpdater::testing {

namespace {

// The mount points of images, in the order they were mounted.
std::vector<std::string> imageMountPoints() {
  std::vector<std::string> mountPoints;
  for (const MountEntry& mount : mountTable("/proc/thread-self/mountinfo")) {
    const std::string& type = mount.type;
    const bool fuse = type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
    if (mount.mountPoint != "/" &&
        (type == platform::kImageFileSystem || fuse || mount.source.starts_with("/dev/loop"))) {
      mountPoints.push_back(mount.mountPoint);
    }
  }
  return mountPoints;
}

}  // namespace

void enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    throw std::system_error(errno, std::generic_category(), "unshare(CLONE_NEWNS)");
  }
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    throw std::system_error(errno, std::generic_category(), "mount --make-rprivate /");
  }
  // Only this namespace's copies go: the mounts themselves stay where their owners see
  // them. Innermost first; one may already have gone with a mount above it.
  const std::vector<std::string> mountPoints = imageMountPoints();
  for (auto mountPoint = mountPoints.rbegin(); mountPoint != mountPoints.rend(); ++mountPoint) {
    ::umount2(mountPoint->c_str(), MNT_DETACH);
  }
}

}  // namespace TamblorUpdater::testing
