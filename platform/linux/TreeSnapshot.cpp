#include "platform/TreeSnapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/SealedTree.h"
#include "platform/linux/WorkerPool.h"

namespace TamblorUpdater::platform {

namespace {

// Deeper trees are not proven, only validated again.
constexpr std::size_t kMaxDepth = 256;
// A change time this close to the snapshot might share its clock tick with a later
// change: the kernel's coarse clock ticks at least every 10 ms.
constexpr std::int64_t kTickMarginNanoseconds = 50'000'000;
constexpr int kAttempts = 4;
// Folders looked at side by side: a loaded machine shares itself out by thread.
constexpr unsigned kMaxThreads = 8;

// Whatever keeps the tree from being proven.
struct NoProof {};

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::int64_t coarseNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return nanoseconds(now);
}

// File systems of the kernel's own on local devices, whose change times the kernel sets
// and no user can, and which set them again on a write through a shared mapping once
// its page has been written back.
bool keepsChangeTimes(int folder) {
  struct statfs fileSystem {};
  if (::fstatfs(folder, &fileSystem) != 0) return false;
  switch (static_cast<std::uint32_t>(fileSystem.f_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// One folder's part of the record: its own identity, then every entry's name and state,
// by name. The folders below are listed for the next round.
struct FolderRecord {
  Sha256Digest digest{};
  std::int64_t newestChange = INT64_MIN;
  std::vector<std::string> folders;
};

template <typename Number>
void appendNumber(std::string& record, Number value) {
  const auto wide = static_cast<std::uint64_t>(value);
  for (int shift = 0; shift < 64; shift += 8) record.push_back(static_cast<char>(wide >> shift));
}

void appendState(std::string& record, std::string_view name, const struct stat& status,
                 bool withChangeTime) {
  appendNumber(record, name.size());
  record.append(name);
  appendNumber(record, status.st_ino);
  appendNumber(record, status.st_mode);
  appendNumber(record, status.st_uid);
  appendNumber(record, status.st_gid);
  appendNumber(record, status.st_nlink);
  appendNumber(record, status.st_size);
  if (withChangeTime) appendNumber(record, nanoseconds(status.st_ctim));
}

std::vector<std::string> sortedNames(int folder) {
  std::vector<std::string> names;
  try {
    names = namesInFolder(folder, {});
  } catch (const PlatformError&) {
    throw NoProof{};
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The record of the folder at path below the root, opened through no link, on the root's
// file system.
FolderRecord recordFolder(int root, dev_t device, const std::string& path) {
  FileDescriptor opened;
  if (!path.empty()) {
    try {
      opened = sealed::openBeneath(root, path, O_RDONLY | O_DIRECTORY);
    } catch (...) {
      throw NoProof{};
    }
  }
  const int folder = path.empty() ? root : opened.get();
  FolderRecord result;
  std::string record;
  struct stat own {};
  // Its entries are those of the folder its parent's record names.
  if (::fstat(folder, &own) != 0 || own.st_dev != device) throw NoProof{};
  appendNumber(record, own.st_ino);
  for (const std::string& name : sortedNames(folder)) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        status.st_dev != device) {
      throw NoProof{};
    }
    appendState(record, name, status, true);
    result.newestChange = std::max(result.newestChange, nanoseconds(status.st_ctim));
    if (S_ISDIR(status.st_mode)) result.folders.push_back(path.empty() ? name : path + "/" + name);
  }
  Sha256 digest;
  digest.update(record);
  result.digest = digest.finish();
  return result;
}

// The record of the whole tree, folder by folder on several threads, a depth at a time;
// put together in the folders' order, whatever the order they were looked at in.
struct TreeRecord {
  Sha256Digest fingerprint{};
  std::int64_t newestChange = INT64_MIN;
};

TreeRecord recordTree(int root) {
  struct stat status {};
  if (!keepsChangeTimes(root) || ::fstat(root, &status) != 0 || !S_ISDIR(status.st_mode))
    throw NoProof{};
  std::string rootState;
  // The root's own change time aside: renaming the tree sets it.
  appendState(rootState, "", status, false);
  TreeRecord tree;
  std::vector<std::pair<std::string, Sha256Digest>> folders;
  std::vector<std::string> depth{""};
  WorkerPool pool(kMaxThreads);
  for (std::size_t level = 0; !depth.empty(); ++level) {
    if (level > kMaxDepth) throw NoProof{};
    std::vector<FolderRecord> records(depth.size());
    pool.forEach(depth.size(), [&](std::size_t index) {
      records[index] = recordFolder(root, status.st_dev, depth[index]);
    });
    std::vector<std::string> next;
    for (std::size_t index = 0; index < depth.size(); ++index) {
      tree.newestChange = std::max(tree.newestChange, records[index].newestChange);
      folders.emplace_back(std::move(depth[index]), records[index].digest);
      for (std::string& folder : records[index].folders) next.push_back(std::move(folder));
    }
    depth = std::move(next);
  }
  std::sort(folders.begin(), folders.end());
  Sha256 fingerprint;
  fingerprint.update(rootState);
  for (const auto& [path, digest] : folders) {
    std::string entry;
    appendNumber(entry, path.size());
    entry.append(path);
    entry.append(reinterpret_cast<const char*>(digest.data()), digest.size());
    fingerprint.update(entry);
  }
  tree.fingerprint = fingerprint.finish();
  return tree;
}

FileDescriptor openRoot(const std::filesystem::path& root) {
  FileDescriptor folder(openAt(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) throw NoProof{};
  return folder;
}

}  // namespace

std::optional<TreeSnapshot> TreeSnapshot::take(const std::filesystem::path& root) {
  try {
    const FileDescriptor folder = openRoot(root);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const std::int64_t started = coarseNow();
      const TreeRecord tree = recordTree(folder.get());
      if (tree.newestChange < started - kTickMarginNanoseconds) {
        // Pages written through a shared mapping are written back and protected, so that
        // the next write through it sets the file's change time.
        if (::syncfs(folder.get()) != 0) return std::nullopt;
        return TreeSnapshot(tree.fingerprint);
      }
      // Just made (a copy that has just ended): proven once its times have aged.
      std::this_thread::sleep_for(std::chrono::nanoseconds(2 * kTickMarginNanoseconds));
    }
  } catch (...) {
    // Unproven: validated again in full.
  }
  return std::nullopt;
}

bool TreeSnapshot::unchanged(const std::filesystem::path& root) const {
  try {
    const FileDescriptor folder = openRoot(root);
    return recordTree(folder.get()).fingerprint == fingerprint_;
  } catch (...) {
    return false;
  }
}

}  // namespace TamblorUpdater::platform
