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

namespace TamblorUpdater::platform {

namespace {

// The random part of a folder that mkdtemp made.
constexpr std::size_t kVolumeSuffixLength = 6;
// The FUSE daemons that the disk-image tool mounts with, now and in earlier versions.
constexpr std::array<std::string_view, 2> kSquashfsDaemons = {"squashfuse_ll", "squashfuse"};

// Undoes the escapes of /proc/self/mountinfo ("\040" for a blank, and so on).
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) { return field[at] >= '0' && field[at] <= '7'; };
    if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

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

std::vector<MountedVolume> currentMounts() {
  std::vector<MountedVolume> mounts;
  std::ifstream mountInfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountInfo, line);) {
    // ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE ...
    std::vector<std::string_view> fields;
    for (std::size_t start = 0; start <= line.size();) {
      const std::size_t blank = std::min(line.find(' ', start), line.size());
      fields.emplace_back(std::string_view(line).substr(start, blank - start));
      start = blank + 1;
    }
    if (fields.size() < 5) continue;
    std::size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (separator + 1 >= fields.size()) continue;
    mounts.push_back({.mountPoint = unescapeMountField(fields[4]),
                      .type = unescapeMountField(fields[separator + 1]),
                      .source = separator + 2 < fields.size()
                                    ? unescapeMountField(fields[separator + 2])
                                    : std::string()});
  }
  return mounts;
}

bool isVolumeFolder(const std::filesystem::path& path) {
  const std::string name = path.filename();
  return path.parent_path() == kVolumeParent && name.starts_with(kVolumePrefix) &&
         name.size() == kVolumePrefix.size() + kVolumeSuffixLength;
}

std::vector<std::filesystem::path> volumesMountedFrom(int imageDescriptor) {
  std::vector<std::filesystem::path> volumes;
  const std::optional<FileIdentity> file = identityOf(imageDescriptor);
  if (!file) return volumes;

  std::set<std::filesystem::path> fuseFolders;
  for (const MountedVolume& mount : currentMounts()) {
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
