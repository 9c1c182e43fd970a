#include "platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/PlatformError.h"
#include "platform/linux/PathResolution.h"

namespace TamblorUpdater::platform {

namespace {

// Small enough to stay in the cache between the copy from the kernel and its consumer.
constexpr std::size_t kPieceSize = std::size_t{128} << 10;

}  // namespace

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path) : path_(path) {
  // O_NONBLOCK so that a FIFO without a writer cannot hang the open; cleared once the file
  // is known to be a regular one. No link someone else planted is followed on the way.
  fd_ = openItem("open", path, O_RDONLY | O_NOCTTY | O_NONBLOCK).release();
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

ReadOnlyFile::~ReadOnlyFile() { ::close(fd_); }

std::size_t ReadOnlyFile::read(std::span<char> chunk,
                               const std::function<void(std::string_view)>& landed) {
  std::size_t filled = 0;
  while (filled < chunk.size()) {
    const std::size_t want = std::min(kPieceSize, chunk.size() - filled);
    const ssize_t got = ::read(fd_, chunk.data() + filled, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno("read", path_, errno);
    }
    if (got == 0) break;
    if (landed) landed(std::string_view(chunk.data() + filled, static_cast<std::size_t>(got)));
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

}  // namespace TamblorUpdater::platform
