/*
 * Answers questions about attached image volumes by matching imageVolumes against the mount table.
 * It finds which daemons serve a mount point from a given open image, and gives the current boot's
 * id. It also lists the volumes this user attached: each one on a tool volume folder whose topmost
 * mount there is of the expected type, with a daemon this user runs or a loop mount when running
 * as root.
 */
#include "platform/DiskImageVolumes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/linux/DiskImageFormat.h"
#include "platform/linux/MountTable.h"

namespace TamblorUpdater::platform {

namespace {

// The user a process runs as, as its /proc folder's owner says.
std::optional<uid_t> userOfProcess(pid_t process) {
  struct stat status {};
  // If the process has exited, the result is empty, and an empty value never equals a user.
  if (::stat(("/proc/" + std::to_string(process)).c_str(), &status) != 0) return std::nullopt;
  return status.st_uid;
}

// The mount that is seen at the folder: the last one made there.
const MountedVolume* topmostAt(const std::vector<MountedVolume>& table,
                               const std::filesystem::path& folder) {
  const MountedVolume* topmost = nullptr;
  // Every match overwrites the last, so the last matching entry is returned, or nullptr when none
  // matches.
  for (const MountedVolume& mount : table) {
    if (mount.mountPoint == folder) topmost = &mount;
  }
  return topmost;
}

}  // namespace

std::optional<FileIdentity> identityOfOpenFile(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

std::vector<pid_t> volumeDaemons(const std::filesystem::path& mountPoint, int imageDescriptor) {
  std::vector<pid_t> processes;
  const std::optional<FileIdentity> file = identityOfOpenFile(imageDescriptor);
  // An image descriptor that cannot be stat'd matches no daemon.
  if (!file) return processes;
  for (const ImageVolume& volume : imageVolumes()) {
    // A daemon counts only when the mount point and the image's device and inode all match.
    if (volume.daemon && volume.mountPoint == mountPoint && volume.image == file) {
      processes.push_back(*volume.daemon);
    }
  }
  return processes;
}

std::string currentBoot() {
  std::ifstream file("/proc/sys/kernel/random/boot_id");
  std::string boot;
  std::getline(file, boot);
  // A boot id is hex digits and hyphens; an empty or other value becomes "unknown".
  const bool oneWord =
      !boot.empty() && boot.find_first_not_of("0123456789abcdef-") == std::string::npos;
  return oneWord ? boot : "unknown";
}

std::vector<AttachedVolume> volumesAttachedByThisUser() {
  const uid_t user = ::geteuid();
  const std::vector<MountedVolume> table = mountTable();
  std::vector<AttachedVolume> attached;
  for (const ImageVolume& volume : imageVolumes()) {
    if (!volume.image || !isVolumeFolder(volume.mountPoint)) continue;
    const MountedVolume* topmost = topmostAt(table, volume.mountPoint);
    // No mount entry at the folder means nothing is mounted there now.
    if (topmost == nullptr) continue;
    // A loop device's volume is the kernel's squashfs on it; a daemon's, a FUSE mount.
    const bool mine =
        volume.daemon ? userOfProcess(*volume.daemon) == user && topmost->type.starts_with("fuse")
                      : user == 0 && topmost->type == kImageFileSystem;
    const AttachedVolume found{
        .mountPoint = volume.mountPoint, .mountId = topmost->id, .image = *volume.image};
    // A volume found twice with the same mount point, mount id and image is kept only once.
    if (mine && std::find(attached.begin(), attached.end(), found) == attached.end()) {
      attached.push_back(found);
    }
  }
  return attached;
}

}  // namespace TamblorUpdater::platform
