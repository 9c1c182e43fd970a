#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// The volumes of the disk-image tool (libexec/tamblor/hdiutil): each image it attaches is
// mounted on a new private folder, /tmp/tamblor-volume-XXXXXX.
namespace TamblorUpdater::platform {

inline constexpr std::string_view kVolumeParent = "/tmp";
inline constexpr std::string_view kVolumePrefix = "tamblor-volume-";

// One line of this process's mount table.
struct MountedVolume {
  std::filesystem::path mountPoint;
  std::string type;    // "squashfs", "fuse.squashfuse", ...
  std::string source;  // "/dev/loop7", "squashfuse", ...
};

// The mounts this process sees, in the order they were made: a later one at the same
// folder is mounted over the earlier ones.
std::vector<MountedVolume> currentMounts();

// True when the path has the form of a folder the disk-image tool mounts on.
bool isVolumeFolder(const std::filesystem::path& path);

// The folders on which the disk-image tool's volumes of the file open at imageDescriptor
// are mounted now: the kernel's squashfs on a loop device bound to this very file, or a
// squashfuse daemon that holds this very file open. The file is recognised by its device
// and inode, not by a name, so that a volume of it is found after it has been renamed or
// deleted. Only what this process may look into is found: loop devices need the
// privilege to open them, and another user's daemon cannot be seen. Never fails; what
// cannot be read is passed over.
std::vector<std::filesystem::path> volumesMountedFrom(int imageDescriptor);

// The processes that serve the volume at mountPoint from the file open at imageDescriptor:
// its squashfuse daemon, none for a kernel mount. Never fails, as volumesMountedFrom.
std::vector<pid_t> volumeDaemons(const std::filesystem::path& mountPoint, int imageDescriptor);

}  // namespace TamblorUpdater::platform
