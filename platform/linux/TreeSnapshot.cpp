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

#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform {

namespace {

// Deeper trees are not proven, only validated again.
constexpr std::size_t kMaxDepth = 256;
// A change time this close to the snapshot might share its clock tick with a later
// change: the kernel's coarse clock ticks at least every 10 ms.
constexpr std::int64_t kTickMarginNanoseconds = 50'000'000;
constexpr int kAttempts = 4;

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

class Walk {
 public:
  explicit Walk(int root) {
    struct stat status {};
    if (!keepsChangeTimes(root) || ::fstat(root, &status) != 0 || !S_ISDIR(status.st_mode))
      throw NoProof{};
    device_ = status.st_dev;
    // The root's own change time aside: renaming the tree sets it.
    add("", status, false);
    walkFolder(root, "", 0);
  }

  Sha256Digest finish() { return fingerprint_.finish(); }
  std::int64_t newestChange() const { return newestChange_; }

 private:
  template <typename Number>
  void addNumber(std::string& record, Number value) {
    const auto wide = static_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) record.push_back(static_cast<char>(wide >> shift));
  }

  void add(const std::string& path, const struct stat& status, bool withChangeTime) {
    if (status.st_dev != device_) throw NoProof{};
    std::string record;
    addNumber(record, path.size());
    record.append(path);
    addNumber(record, status.st_ino);
    addNumber(record, status.st_mode);
    addNumber(record, status.st_uid);
    addNumber(record, status.st_gid);
    addNumber(record, status.st_nlink);
    addNumber(record, status.st_size);
    if (withChangeTime) {
      const std::int64_t changed = nanoseconds(status.st_ctim);
      addNumber(record, changed);
      newestChange_ = std::max(newestChange_, changed);
    }
    fingerprint_.update(record);
  }

  std::vector<std::string> sortedNames(int folder) {
    const int streamFd = ::dup(folder);
    if (streamFd < 0) throw NoProof{};
    const DirectoryStream stream(::fdopendir(streamFd));
    if (!stream) {
      ::close(streamFd);
      throw NoProof{};
    }
    ::rewinddir(stream.get());
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(stream.get());
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    if (errno != 0) throw NoProof{};
    std::sort(names.begin(), names.end());
    return names;
  }

  void walkFolder(int folder, const std::string& prefix, std::size_t depth) {
    if (depth > kMaxDepth) throw NoProof{};
    for (const std::string& name : sortedNames(folder)) {
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      struct stat status {};
      if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) throw NoProof{};
      if (!S_ISDIR(status.st_mode)) {
        add(path, status, true);
        continue;
      }
      // The folder looked into is the folder recorded, whatever took its name meanwhile.
      const FileDescriptor child(
          openAt(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.valid() || ::fstat(child.get(), &status) != 0) throw NoProof{};
      add(path, status, true);
      walkFolder(child.get(), path, depth + 1);
    }
  }

  dev_t device_ = 0;
  Sha256 fingerprint_;
  std::int64_t newestChange_ = INT64_MIN;
};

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
      Walk walk(folder.get());
      if (walk.newestChange() < started - kTickMarginNanoseconds) {
        const Sha256Digest fingerprint = walk.finish();
        // Pages written through a shared mapping are written back and protected, so that
        // the next write through it sets the file's change time.
        if (::syncfs(folder.get()) != 0) return std::nullopt;
        return TreeSnapshot(fingerprint);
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
    Walk walk(folder.get());
    return walk.finish() == fingerprint_;
  } catch (...) {
    return false;
  }
}

}  // namespace TamblorUpdater::platform
