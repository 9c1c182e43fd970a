#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The mounts a process sees, as the kernel lists them in /proc/PID/mountinfo.
namespace TamblorUpdater::platform {

// One line of a mount table, its fields unescaped.
struct MountedVolume {
  // The kernel's identifier of the mount: no other mount has it while this one is there,
  // but a later one may.
  std::uint64_t id = 0;
  std::filesystem::path mountPoint;
  std::string type;    // "squashfs", "fuse.squashfuse", ...
  std::string source;  // "/dev/loop7", "squashfuse", ...
};

// The mounts of the table, in the order they were made: a later one at the same folder is
// mounted over the earlier ones. Lines it cannot read are passed over; a table it cannot
// open is empty.
std::vector<MountedVolume> mountTable(
    const std::filesystem::path& mountInfo = "/proc/self/mountinfo");

// True when something is mounted at the path, as this process sees it.
bool isMountPoint(const std::filesystem::path& path);

// True when the files of the volume that holds the open file name whichever owners the
// volume's maker chose, not the users who made them on this machine: a volume served
// through FUSE, or one on a block device that reads a file (a loop device, or a partition
// or mapping over one), as a disk image is mounted. True too when that cannot be told.
bool ownersAreClaims(int descriptor);

}  // namespace TamblorUpdater::platform
