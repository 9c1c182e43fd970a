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

// Detaches the kernel mount at mountPoint lazily: it leaves the mount table at once, even
// while someone holds a file of it open, and its file system (with the loop device, which
// clears itself) goes when the last such file is closed. So nobody who may read a volume
// can keep it mounted. Follows no link at mountPoint. Raises PlatformError ("detach",
// mountPoint) when nothing is mounted there or the process may not unmount.
void detachKernelMount(const std::filesystem::path& mountPoint);

}  // namespace TamblorUpdater::platform
