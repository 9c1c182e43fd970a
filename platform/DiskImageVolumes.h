#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

// Finding the volumes of a disk image, whatever its name has become.
namespace TamblorUpdater::platform {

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
