#include "platform/linux/MountTable.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <charconv>
#include <fstream>
#include <string_view>

namespace TamblorUpdater::platform {

namespace {

// Undoes the escapes of mountinfo ("\040" for a blank, and so on).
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

}  // namespace

std::vector<MountedVolume> mountTable(const std::filesystem::path& mountInfo) {
  std::vector<MountedVolume> mounts;
  std::ifstream table(mountInfo);
  for (std::string line; std::getline(table, line);) {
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
    std::uint64_t id = 0;
    if (std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), id).ec !=
        std::errc()) {
      continue;
    }
    mounts.push_back({.id = id,
                      .mountPoint = unescapeMountField(fields[4]),
                      .type = unescapeMountField(fields[separator + 1]),
                      .source = separator + 2 < fields.size()
                                    ? unescapeMountField(fields[separator + 2])
                                    : std::string()});
  }
  return mounts;
}

namespace {

// Mappings over mappings are few; a deeper chain is not followed but counted as a file's.
constexpr int kMaxStackedDevices = 8;

// Whether the block device (its folder in /sys) reads a file: a loop device, a partition
// of one, or a device stacked on one (a mapping lists what it maps in "slaves").
bool readsAFile(const std::filesystem::path& device, int depth = 0) {
  if (depth > kMaxStackedDevices) return true;
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(device, error);
  if (error) return false;  // no such block device: nothing under the volume
  const auto has = [&](const std::filesystem::path& item) {
    return std::filesystem::exists(item, error);
  };
  if (has(resolved / "loop")) return true;
  if (has(resolved / "partition") && has(resolved.parent_path() / "loop")) return true;
  for (const auto& lower : std::filesystem::directory_iterator(resolved / "slaves", error)) {
    if (readsAFile(lower.path(), depth + 1)) return true;
  }
  return false;
}

std::filesystem::path blockDeviceFolder(dev_t device) {
  return "/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

}  // namespace

bool ownersAreClaims(int descriptor) {
  struct statfs fileSystem {};
  struct statx mount {};
  if (::fstatfs(descriptor, &fileSystem) != 0 ||
      ::statx(descriptor, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) != 0 ||
      (mount.stx_mask & STATX_MNT_ID) == 0) {
    return true;
  }
  if (fileSystem.f_type == FUSE_SUPER_MAGIC) return true;
  // The device the volume reports; some file systems (btrfs) report one of their own, and
  // the mount table names the real one.
  if (readsAFile(blockDeviceFolder(makedev(mount.stx_dev_major, mount.stx_dev_minor)))) {
    return true;
  }
  for (const MountedVolume& volume : mountTable()) {
    if (volume.id != mount.stx_mnt_id) continue;
    if (volume.type == "fuse" || volume.type == "fuseblk" || volume.type.starts_with("fuse.")) {
      return true;
    }
    struct stat source {};
    if (volume.source.starts_with("/dev/") && ::stat(volume.source.c_str(), &source) == 0 &&
        S_ISBLK(source.st_mode)) {
      return readsAFile(blockDeviceFolder(source.st_rdev));
    }
    return false;
  }
  // Not in the table: nothing to vouch for it.
  return true;
}

bool isMountPoint(const std::filesystem::path& path) {
  for (const MountedVolume& mount : mountTable())
    if (mount.mountPoint == path) return true;
  return false;
}

}  // namespace TamblorUpdater::platform
