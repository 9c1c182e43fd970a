/*
 * Opens a file, refusing a link at its name, and holds a shared flock on it for as long as the
 * object keeps the descriptor, so other shared holders may join while an exclusive lock must wait.
 */
#include "platform/HeldFile.h"

#include <sys/file.h>

#include <cerrno>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform {

HeldFile::HeldFile(const std::filesystem::path& file)
    : HeldFile(openAt(AT_FDCWD, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC), file) {
}

// Takes over an already open descriptor; an invalid one throws with the errno its opening left.
HeldFile::HeldFile(int openDescriptor, const std::filesystem::path& file)
    : file_(std::make_unique<FileDescriptor>(openDescriptor)) {
  if (!file_->valid()) throw PlatformError::fromErrno("open", file, errno);
  int result;
  // Without LOCK_NB the call waits for any exclusive holder; a wait cut short by a signal is
  // retried.
  do {
    result = ::flock(file_->get(), LOCK_SH);
  } while (result != 0 && errno == EINTR);
  if (result != 0) throw PlatformError::fromErrno("lock", file, errno);
}

HeldFile::~HeldFile() = default;
HeldFile::HeldFile(HeldFile&& other) noexcept = default;
HeldFile& HeldFile::operator=(HeldFile&& other) noexcept = default;

}  // namespace TamblorUpdater::platform
