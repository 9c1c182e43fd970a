#include "platform/FolderLock.h"

#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform {

FolderLock::FolderLock(const std::filesystem::path& folder)
    // flock needs a descriptor open for reading; close-on-exec keeps it, and with it the
    // lock, out of every child.
    : descriptor_(openAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC)),
      folder_(folder) {
  if (descriptor_ < 0) throw PlatformError::fromErrno("lock", folder, errno);
}

FolderLock::~FolderLock() {
  // Closing the only descriptor of the open folder releases the lock.
  if (descriptor_ >= 0) ::close(descriptor_);
}

FolderLock::FolderLock(FolderLock&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)),
      held_(std::exchange(other.held_, false)),
      folder_(std::move(other.folder_)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    held_ = std::exchange(other.held_, false);
    folder_ = std::move(other.folder_);
  }
  return *this;
}

bool FolderLock::tryToLock() {
  if (held_) return true;
  int result;
  do {
    result = ::flock(descriptor_, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK) return false;
    throw PlatformError::fromErrno("lock", folder_, errno);
  }
  held_ = true;
  return true;
}

}  // namespace TamblorUpdater::platform
