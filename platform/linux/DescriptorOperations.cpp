#include "platform/linux/DescriptorOperations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/WorkerPool.h"

namespace TamblorUpdater::platform {
namespace {

[[noreturn]] void fail(std::string_view operation, const std::filesystem::path& path, int errnum) {
  throw PlatformError::fromErrno(operation, path, errnum);
}

// Removing a file frees its blocks, and where the file system discards freed blocks
// each removal waits for the device. The pool keeps several removals in flight, each
// thread in a folder of its own where it can: a removal locks its folder, so threads
// that shared one would wait for each other. Folders are walked on the calling thread.
constexpr unsigned kMaxRemovalThreads = 8;
// The names one task removes, all in one folder.
constexpr std::size_t kNamesPerTask = 64;

// A folder being emptied, shared with the removals handed out from it and with its
// subfolders. pending counts its walk, its tasks and its subfolders; whoever finishes the
// last of them removes the folder itself from its parent (the top stays, for the caller).
struct FolderRemoval {
  FileDescriptor descriptor;
  std::filesystem::path path;
  std::string name;  // in the parent
  std::shared_ptr<FolderRemoval> parent;
  std::atomic<std::size_t> pending = 1;
};

// Counts one part of a folder done; the last part removes the folder, which counts as a
// part of its parent. Leaves every folder in place once the pool has failed.
void complete(std::shared_ptr<FolderRemoval> folder, const WorkerPool& pool) {
  while (folder != nullptr && folder->pending.fetch_sub(1) == 1) {
    folder->descriptor.reset();
    if (folder->parent == nullptr || pool.failed()) return;
    if (::unlinkat(folder->parent->descriptor.get(), folder->name.c_str(), AT_REMOVEDIR) != 0 &&
        errno != ENOENT) {
      fail("remove", folder->path, errno);
    }
    folder = std::move(folder->parent);
  }
}

void submitRemovals(const std::shared_ptr<FolderRemoval>& folder, std::vector<std::string>& names,
                    WorkerPool& pool) {
  if (names.empty()) return;
  folder->pending.fetch_add(1);
  pool.submit([folder, &pool, names = std::move(names)] {
    for (const std::string& name : names) {
      if (::unlinkat(folder->descriptor.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        fail("remove", folder->path / name, errno);
      }
    }
    complete(folder, pool);
  });
  names.clear();
}

// Removes everything inside the open directory, depth first, never following a link:
// every step is relative to a descriptor of a directory that was opened O_NOFOLLOW.
// Returns once the walk is done; the pool finishes the removals.
void removeContents(const std::shared_ptr<FolderRemoval>& folder, WorkerPool& pool) {
  const int directory = folder->descriptor.get();
  const std::filesystem::path& path = folder->path;
  const int own = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (own < 0) fail("remove", path, errno);
  DirectoryStream stream(::fdopendir(own));
  if (!stream) {
    ::close(own);
    fail("remove", path, errno);
  }
  std::vector<std::string> names;
  while (!pool.failed()) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) fail("read directory", path, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        fail("remove", path / name, errno);
      }
      isDirectory = S_ISDIR(status.st_mode);
    }
    if (isDirectory) {
      FileDescriptor child(
          openAt(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.valid()) {
        auto subfolder = std::make_shared<FolderRemoval>();
        subfolder->descriptor = std::move(child);
        subfolder->path = path / name;
        subfolder->name = name;
        subfolder->parent = folder;
        folder->pending.fetch_add(1);
        removeContents(subfolder, pool);
        continue;
      }
      // Replaced by a non-directory since it was listed: remove that instead.
      if (errno != ENOTDIR && errno != ELOOP) fail("remove", path / name, errno);
    }
    names.emplace_back(name);
    if (names.size() == kNamesPerTask) submitRemovals(folder, names, pool);
  }
  submitRemovals(folder, names, pool);
  complete(folder, pool);
}

}  // namespace

int RenameCalls::renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
                           unsigned flags) const {
  return ::renameat2(fromDirectory, from, toDirectory, to, flags);
}

int RenameCalls::renameat(int fromDirectory, const char* from, int toDirectory,
                          const char* to) const {
  return ::renameat(fromDirectory, from, toDirectory, to);
}

const RenameCalls& systemRenameCalls() {
  static const RenameCalls calls;
  return calls;
}

int renameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to,
                    const RenameCalls& calls) {
  if (calls.renameat2(fromDirectory, from, toDirectory, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat existing {};
  if (::fstatat(toDirectory, to, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return calls.renameat(fromDirectory, from, toDirectory, to);
}

void removeIn(int parent, const std::string& name, const std::filesystem::path& path) {
  FileDescriptor directory(
      openAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) {
    if (errno != ENOTDIR && errno != ELOOP) fail("remove", path, errno);
    if (::unlinkat(parent, name.c_str(), 0) != 0) fail("remove", path, errno);
    return;
  }
  WorkerPool pool(kMaxRemovalThreads);
  try {
    auto top = std::make_shared<FolderRemoval>();
    top->descriptor = std::move(directory);
    top->path = path;
    removeContents(top, pool);
  } catch (...) {
    // Ordered after the removals already handed out, whose failures come first.
    pool.fail(std::current_exception());
  }
  pool.wait();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) fail("remove", path, errno);
}

}  // namespace TamblorUpdater::platform
