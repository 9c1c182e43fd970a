#include "platform/HeldFile.h"

#include <sys/file.h>

#include <cerrno>
#include <utility>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform {

HeldFile::HeldFile(const std::filesystem::path& file)
    : descriptor_(openAt(AT_FDCWD, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)) {
  if (descriptor_ < 0) throw PlatformError::fromErrno("open", file, errno);
  int result;
  do {
    result = ::flock(descriptor_, LOCK_SH);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(descriptor_);
    throw PlatformError::fromErrno("lock", file, error);
  }
}

HeldFile::~HeldFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

HeldFile::HeldFile(HeldFile&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

}  // namespace TamblorUpdater::platform
