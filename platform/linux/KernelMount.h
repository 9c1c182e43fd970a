#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform {

struct LoopDevice {
  FileDescriptor descriptor;
  std::string path;  // /dev/loopN
};

// A free loop device bound to the open backing file with the loop flags given (LO_FLAGS_*),
// opened with openFlags (O_RDONLY or O_RDWR). Raises PlatformError ("attach", backing).
LoopDevice bindLoopDevice(int backingDescriptor, std::uint32_t flags,
                          const std::filesystem::path& backing, int openFlags);

// Mounts the squashfs image open at imageDescriptor at mountPoint with the kernel's own
// reader: read-only, without devices and without set-user-ID programs. The image goes to
// a loop device bound to the descriptor itself, so it is never reopened by a name that
// may have been given to another file meanwhile; the loop device goes away with the
// unmount. Needs the privilege to mount. Raises PlatformError naming the image and the
// reason, and then leaves nothing mounted and no loop device behind.
void mountSquashfsImage(int imageDescriptor, const std::filesystem::path& image,
                        const std::filesystem::path& mountPoint);

}  // namespace TamblorUpdater::platform
