#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DiskImageVolumes.h"

// Everything that depends on what a disk image is, in one place. On Linux disk images are
// squashfs images: made by mksquashfs, mounted read-only by the kernel's squashfs on a
// loop device (as root) or by the squashfuse_ll daemon through FUSE (anyone else), each
// on a new private folder of the disk-image tool (libexec/tamblor/hdiutil).
namespace TamblorUpdater::platform {

// The file system of an image, as the kernel names it in mount(2) and the mount table.
inline constexpr std::string_view kImageFileSystem = "squashfs";

// Makes an image of a folder (Debian package squashfs-tools).
inline const std::filesystem::path kImageMaker = "/usr/bin/mksquashfs";
std::vector<std::string> imageMakerArguments(const std::filesystem::path& folder,
                                             const std::filesystem::path& image);

// Mounts an image through FUSE (package squashfuse), and unmounts it (package fuse3).
inline const std::filesystem::path kFuseImageDaemon = "/usr/bin/squashfuse_ll";
inline const std::filesystem::path kFuseUnmounter = "/usr/bin/fusermount3";
inline constexpr std::string_view kFuseImageDaemonPackage = "squashfuse";
inline constexpr std::string_view kFuseUnmounterPackage = "fuse3";
// The daemons that serve an image's volume, the tool's now and in earlier versions:
// their last argument is the mount point, the one before it the image.
inline constexpr std::array<std::string_view, 2> kFuseImageDaemonNames = {"squashfuse_ll",
                                                                          "squashfuse"};

// The folders the disk-image tool mounts on: /tmp/tamblor-volume-XXXXXX.
inline constexpr std::string_view kVolumeParent = "/tmp";
inline constexpr std::string_view kVolumePrefix = "tamblor-volume-";
// The random part that mkdtemp gives each folder.
inline constexpr std::size_t kVolumeSuffixLength = 6;

// True when the path has the form of a folder the disk-image tool mounts on.
inline bool isVolumeFolder(const std::filesystem::path& path) {
  const std::string name = path.filename();
  return path.parent_path() == kVolumeParent && name.starts_with(kVolumePrefix) &&
         name.size() == kVolumePrefix.size() + kVolumeSuffixLength;
}

// A mounted image, and the image file it reads.
struct ImageVolume {
  std::filesystem::path mountPoint;
  // The file's name as the kernel gives it: "NAME (deleted)" once removed or replaced.
  std::string imageName;
  // Known where this process may look: a loop device needs the privilege to open it.
  std::optional<FileIdentity> image;
  // The FUSE daemon that serves it; none for the kernel's squashfs.
  std::optional<pid_t> daemon;
};

// The image volumes mounted now, wherever they are mounted: the kernel's squashfs on a
// loop device in this process's mount table, and every running image daemon's FUSE
// volume, also one mounted in another mount namespace. Only what this process may see is
// found: another user's daemon is not. Never fails; what cannot be read is passed over.
std::vector<ImageVolume> imageVolumes();

// True when the name the kernel gives an open file is this path's, or was.
bool namesFile(std::string_view kernelName, const std::filesystem::path& path);

}  // namespace TamblorUpdater::platform
