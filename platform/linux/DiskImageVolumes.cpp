#include "platform/DiskImageVolumes.h"

#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/FileDescriptor.h"
#include "platform/linux/MountTable.h"
#include "platform/linux/VolumeFolders.h"

namespace TamblorUpdater::platform {

namespace {

// The FUSE daemons that the disk-image tool mounts with, now and in earlier versions.
constexpr std::array<std::string_view, 2> kSquashfsDaemons = {"squashfuse_ll", "squashfuse"};

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file a loop device reads, as the kernel reports it to those who may open the device.
std::optional<FileIdentity> loopBackingFile(const std::string& device) {
  if (!device.starts_with("/dev/loop")) return std::nullopt;
  const FileDescriptor loop(openAt(AT_FDCWD, device.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!loop.valid()) return std::nullopt;
  loop_info64 info{};
  if (::ioctl(loop.get(), LOOP_GET_STATUS64, &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)};
}

std::vector<std::string> commandLineOf(const std::filesystem::path& process) {
  std::ifstream file(process / "cmdline", std::ios::binary);
  std::vector<std::string> arguments;
  for (std::string argument; std::getline(file, argument, '\0');) arguments.push_back(argument);
  return arguments;
}

// Whether the process holds the file open, through any of its descriptors.
bool holdsOpen(const std::filesystem::path& process, const FileIdentity& file) {
  std::error_code unreadable;
  std::filesystem::directory_iterator descriptors(process / "fd", unreadable);
  if (unreadable) return false;
  for (const auto& descriptor : descriptors) {
    // stat follows the descriptor's link to the open file itself, deleted or not.
    struct stat status {};
    if (::stat(descriptor.path().c_str(), &status) == 0 &&
        FileIdentity{status.st_dev, status.st_ino} == file) {
      return true;
    }
  }
  return false;
}

struct FuseDaemon {
  pid_t process;
  std::filesystem::path folder;  // the one it serves: its last argument
};

// The squashfs daemons that serve one of the folders and hold the file open.
std::vector<FuseDaemon> fuseDaemonsOf(const std::set<std::filesystem::path>& folders,
                                      const FileIdentity& file) {
  std::vector<FuseDaemon> found;
  if (folders.empty()) return found;
  std::error_code unreadable;
  std::filesystem::directory_iterator processes("/proc", unreadable);
  if (unreadable) return found;
  for (const auto& process : processes) {
    const std::string name = process.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
      continue;
    }
    const std::vector<std::string> arguments = commandLineOf(process.path());
    if (arguments.size() < 2 || !folders.contains(arguments.back())) continue;
    const std::string daemon = std::filesystem::path(arguments.front()).filename();
    if (std::find(kSquashfsDaemons.begin(), kSquashfsDaemons.end(), daemon) ==
            kSquashfsDaemons.end() ||
        !holdsOpen(process.path(), file)) {
      continue;
    }
    found.push_back({.process = static_cast<pid_t>(std::stol(name)), .folder = arguments.back()});
  }
  return found;
}

std::optional<FileIdentity> identityOf(int descriptor) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

}  // namespace

std::vector<std::filesystem::path> volumesMountedFrom(int imageDescriptor) {
  std::vector<std::filesystem::path> volumes;
  const std::optional<FileIdentity> file = identityOf(imageDescriptor);
  if (!file) return volumes;

  std::set<std::filesystem::path> fuseFolders;
  for (const MountedVolume& mount : mountTable()) {
    if (!isVolumeFolder(mount.mountPoint)) continue;
    if (mount.type == "squashfs") {
      if (loopBackingFile(mount.source) == *file) volumes.push_back(mount.mountPoint);
    } else if (mount.type.starts_with("fuse")) {
      fuseFolders.insert(mount.mountPoint);
    }
  }
  for (auto& daemon : fuseDaemonsOf(fuseFolders, *file)) {
    volumes.push_back(std::move(daemon.folder));
  }
  std::sort(volumes.begin(), volumes.end());
  volumes.erase(std::unique(volumes.begin(), volumes.end()), volumes.end());
  return volumes;
}

std::vector<pid_t> volumeDaemons(const std::filesystem::path& mountPoint, int imageDescriptor) {
  std::vector<pid_t> processes;
  const std::optional<FileIdentity> file = identityOf(imageDescriptor);
  if (!file) return processes;
  for (const FuseDaemon& daemon : fuseDaemonsOf({mountPoint}, *file)) {
    processes.push_back(daemon.process);
  }
  return processes;
}

}  // namespace TamblorUpdater::platform
