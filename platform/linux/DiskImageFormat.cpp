/*
 * Finds the disk images mounted now in two ways and gathers them in imageVolumes. Running FUSE
 * image daemons are found by scanning the command lines in /proc. Kernel squashfs mounts on loop
 * devices are taken from the mount table. Each volume gets its mount point, the image name the
 * kernel reports and, where this process may read it, the image file's device and inode. The file
 * also gives the image maker's arguments and namesFile, which compares a name the kernel gives
 * with a path.
 */
#include "platform/linux/DiskImageFormat.h"

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include "platform/linux/FileDescriptor.h"
#include "platform/linux/MountTable.h"

namespace TamblorUpdater::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeletedSuffix = " (deleted)";

// A file that cannot be opened or read gives an empty string, so an unreadable sysfs entry leaves
// the image name empty.
std::string firstLineOf(const fs::path& file) {
  std::ifstream stream(file);
  std::string line;
  std::getline(stream, line);
  return line;
}

std::optional<FileIdentity> identityOf(const fs::path& path) {
  // stat follows a descriptor's link in /proc to the open file itself, deleted or not.
  struct stat status {};
  // A descriptor whose link can no longer be stat'd gives no identity rather than an error.
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

// The kernel's squashfs on a loop device: the image is the device's backing file, named
// in sysfs for everyone, identified to those who may open the device.
std::optional<ImageVolume> loopVolume(const MountedVolume& mount) {
  // Only sources under /dev/loop are loop devices; any other squashfs mount is passed over.
  if (!mount.source.starts_with("/dev/loop")) return std::nullopt;
  // "/dev/loop3" gives "loop3", so its backing file is read from
  // /sys/block/loop3/loop/backing_file.
  const std::string device = fs::path(mount.source).filename();
  ImageVolume volume{
      .mountPoint = mount.mountPoint,
      .imageName = firstLineOf(fs::path("/sys/block") / device / "loop/backing_file"),
      .image = std::nullopt,
      .daemon = std::nullopt};
  // Opening the device can fail for lack of privilege; the volume is still returned, with its
  // sysfs name and no identity.
  const FileDescriptor loop(
      openAt(AT_FDCWD, mount.source.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  loop_info64 info{};
  if (loop.valid() && ::ioctl(loop.get(), LOOP_GET_STATUS64, &info) == 0) {
    volume.image =
        FileIdentity{static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)};
  }
  return volume;
}

std::vector<std::string> commandLineOf(const fs::path& process) {
  std::ifstream file(process / "cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  // The arguments are split at each NUL, so "a\0b\0c\0" gives three arguments and no empty fourth
  // one.
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

// The image daemons' FUSE volumes: the image is the file the daemon was handed, as
// /dev/fd/N or by name, and holds open.
std::vector<ImageVolume> fuseVolumes() {
  std::vector<ImageVolume> volumes;
  std::error_code unreadable;
  // If /proc cannot be opened, the list comes back empty instead of raising.
  for (const auto& process : fs::directory_iterator("/proc", unreadable)) {
    const std::string pid = process.path().filename();
    // Only all-digit names in /proc are processes; names like "self" are skipped.
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(),
                                    [](unsigned char c) { return std::isdigit(c) != 0; })) {
      continue;
    }
    const std::vector<std::string> arguments = commandLineOf(process.path());
    // Fewer than three arguments cannot hold a program, an image and a mount point.
    if (arguments.size() < 3) continue;
    const std::string daemon = fs::path(arguments.front()).filename();
    if (std::find(kFuseImageDaemonNames.begin(), kFuseImageDaemonNames.end(), daemon) ==
        kFuseImageDaemonNames.end()) {
      continue;
    }
    const std::string& image = arguments[arguments.size() - 2];
    std::optional<fs::path> descriptor;
    if (image.starts_with("/dev/fd/")) {
      // substr(8) drops "/dev/fd/", so "/dev/fd/5" becomes /proc/PID/fd/5, the daemon's own
      // descriptor.
      descriptor = process.path() / "fd" / image.substr(8);
    } else {
      // Otherwise the daemon's open descriptors are searched for one whose link names the image,
      // deleted or not; the last match wins.
      for (const auto& open : fs::directory_iterator(process.path() / "fd", unreadable)) {
        std::error_code gone;
        if (namesFile(fs::read_symlink(open.path(), gone).string(), image))
          descriptor = open.path();
      }
    }
    ImageVolume volume{.mountPoint = arguments.back(),
                       .imageName = image,
                       .image = std::nullopt,
                       .daemon = static_cast<pid_t>(std::stol(pid))};
    if (descriptor) {
      std::error_code gone;
      // The kernel's link name replaces the argument, so a removed image reads "NAME (deleted)"; a
      // failed read leaves the name empty.
      volume.imageName = fs::read_symlink(*descriptor, gone).string();
      volume.image = identityOf(*descriptor);
    }
    volumes.push_back(std::move(volume));
  }
  return volumes;
}

}  // namespace

std::vector<std::string> imageMakerArguments(const fs::path& folder, const fs::path& image) {
  return {folder.string(), image.string(), "-comp",        "zstd",
          "-all-root",     "-noappend",    "-no-progress", "-quiet"};
}

std::vector<ImageVolume> imageVolumes() {
  // The FUSE volumes come first, then the loop mounts of the image file system from the mount
  // table.
  std::vector<ImageVolume> volumes = fuseVolumes();
  for (const MountedVolume& mount : mountTable()) {
    if (mount.type != kImageFileSystem) continue;
    if (auto volume = loopVolume(mount)) volumes.push_back(std::move(*volume));
  }
  return volumes;
}

bool namesFile(std::string_view kernelName, const fs::path& path) {
  // "/a/img (deleted)" matches the path /a/img.
  if (kernelName.ends_with(kDeletedSuffix)) kernelName.remove_suffix(kDeletedSuffix.size());
  return kernelName == path.string();
}

}  // namespace TamblorUpdater::platform
