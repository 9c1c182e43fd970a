#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Finding the volumes of a disk image, whatever its name has become.
namespace TamblorUpdater::platform {

// A file, by its device and inode: the same whatever its names are now.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open at the descriptor; none when it cannot be told.
std::optional<FileIdentity> identityOfOpenFile(int descriptor);

// The processes that serve the volume at mountPoint from the file open at imageDescriptor:
// its squashfuse daemon, none for a kernel mount. The file is recognised by its device
// and inode, so that it is found after its name has been removed or given to another
// file. Only this process's user's daemons can be seen. Never fails; what cannot be read
// is passed over.
std::vector<pid_t> volumeDaemons(const std::filesystem::path& mountPoint, int imageDescriptor);

// One volume of the disk-image tool as it is mounted now, told apart from whatever was or
// will be mounted on the same folder by the mount's identifier and the image file.
struct AttachedVolume {
  std::filesystem::path mountPoint;
  // The kernel's: no other mount has it while this one is there; a later one may.
  std::uint64_t mountId = 0;
  FileIdentity image;
  bool operator==(const AttachedVolume&) const = default;
};

// The identifier of the system's current boot, one word: no volume outlives its boot.
// "unknown" when it cannot be read.
std::string currentBoot();

// The disk-image tool's volumes that this process's user attached and may detach from
// here: the kernel's squashfs (which only root mounts) for root, the volumes of this
// user's own image daemons for anyone; each on a folder of the tool's, as the topmost
// mount there in this process's mount table. Never fails; what cannot be read is passed
// over.
std::vector<AttachedVolume> volumesAttachedByThisUser();

}  // namespace TamblorUpdater::platform
