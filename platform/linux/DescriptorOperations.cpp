#include "platform/linux/DescriptorOperations.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/WorkerPool.h"

namespace TamblorUpdater::platform {
namespace {

[[noreturn]] void fail(std::string_view operation, const std::filesystem::path& path, int errnum) {
  throw PlatformError::fromErrno(operation, path, errnum);
}

// Removing a file frees its blocks, and where the file system discards freed blocks
// each removal waits for the device. The pool keeps several removals in flight; folders
// are walked and removed on the calling thread, each once its files are gone.
constexpr unsigned kMaxRemovalThreads = 8;

// A folder being emptied, shared with the removals queued in it.
struct OpenFolder {
  FileDescriptor descriptor;
  std::filesystem::path path;
};

// Removes everything inside the open directory, depth first, never following a link:
// every step is relative to a descriptor of a directory that was opened O_NOFOLLOW.
void removeContents(const std::shared_ptr<const OpenFolder>& folder, WorkerPool& pool) {
  const int directory = folder->descriptor.get();
  const std::filesystem::path& path = folder->path;
  const int own = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (own < 0) fail("remove", path, errno);
  DirectoryStream stream(::fdopendir(own));
  if (!stream) {
    ::close(own);
    fail("remove", path, errno);
  }
  while (!pool.failed()) {
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) fail("read directory", path, errno);
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::filesystem::path entryPath = path / name;
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(directory, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        fail("remove", entryPath, errno);
      }
      isDirectory = S_ISDIR(status.st_mode);
    }
    if (isDirectory) {
      FileDescriptor child(
          openAt(directory, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.valid()) {
        removeContents(std::make_shared<const OpenFolder>(OpenFolder{std::move(child), entryPath}),
                       pool);
        if (::unlinkat(directory, entry->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
          fail("remove", entryPath, errno);
        }
        continue;
      }
      // Replaced by a non-directory since it was listed: remove that instead.
      if (errno != ENOTDIR && errno != ELOOP) fail("remove", entryPath, errno);
    }
    pool.submit([folder, name = std::string(name)] {
      if (::unlinkat(folder->descriptor.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        fail("remove", folder->path / name, errno);
      }
    });
  }
  pool.wait();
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
    removeContents(std::make_shared<const OpenFolder>(OpenFolder{std::move(directory), path}),
                   pool);
  } catch (...) {
    // Ordered after the removals already handed out, whose failures come first.
    pool.fail(std::current_exception());
  }
  pool.wait();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) fail("remove", path, errno);
}

}  // namespace TamblorUpdater::platform
