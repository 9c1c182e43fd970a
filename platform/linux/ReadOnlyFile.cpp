#include "platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/PathResolution.h"

namespace TamblorUpdater::platform {

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path)
    // O_NONBLOCK so that a FIFO without a writer cannot hang the open; cleared once the
    // file is known to be a regular one. No link someone else planted is followed on the way.
    : ReadOnlyFile(openItem("open", path, O_RDONLY | O_NOCTTY | O_NONBLOCK).release(), path) {}

ReadOnlyFile::ReadOnlyFile(int openDescriptor, const std::filesystem::path& path)
    : path_(path), fd_(openDescriptor) {
  const auto closeAndThrow = [&](PlatformError error) {
    ::close(fd_);
    throw error;
  };
  struct stat status {};
  if (::fstat(fd_, &status) != 0) closeAndThrow(PlatformError::fromErrno("open", path, errno));
  // A device or a pipe may never end, or never deliver.
  if (!S_ISREG(status.st_mode)) closeAndThrow(PlatformError("read", path, "not a regular file"));
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    closeAndThrow(PlatformError::fromErrno("open", path, errno));
  }
  // Only a hint for the kernel's read-ahead; its failure changes nothing.
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

ReadOnlyFile::~ReadOnlyFile() {
  if (fd_ >= 0) ::close(fd_);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

std::size_t ReadOnlyFile::read(std::span<char> chunk,
                               const std::function<void(std::string_view)>& landed) {
  return readPieces(fd_, chunk, landed,
                    [this](int errnum) { return PlatformError::fromErrno("read", path_, errnum); });
}

}  // namespace TamblorUpdater::platform
