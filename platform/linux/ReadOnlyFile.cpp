#include "platform/ReadOnlyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/PathResolution.h"

namespace TamblorUpdater::platform {

ReadOnlyFile::ReadOnlyFile(const std::filesystem::path& path)
    // O_NONBLOCK so that a FIFO without a writer cannot hang the open; cleared once the
    // file is known to be a regular one. No link someone else planted is followed on the way.
    : ReadOnlyFile(openItem("open", path, O_RDONLY | O_NOCTTY | O_NONBLOCK).release(), path) {}

ReadOnlyFile::ReadOnlyFile(int openDescriptor, const std::filesystem::path& path)
    : path_(path), file_(std::make_unique<FileDescriptor>(openDescriptor)) {
  const int fd = file_->get();
  struct stat status {};
  if (::fstat(fd, &status) != 0) throw PlatformError::fromErrno("open", path, errno);
  // A device or a pipe may never end, or never deliver.
  if (!S_ISREG(status.st_mode)) throw PlatformError("read", path, "not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw PlatformError::fromErrno("open", path, errno);
  }
  // Only a hint for the kernel's read-ahead; its failure changes nothing.
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
}

ReadOnlyFile::~ReadOnlyFile() = default;
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept = default;

void ReadOnlyFile::rewind() {
  if (::lseek(file_->get(), 0, SEEK_SET) != 0) throw PlatformError::fromErrno("read", path_, errno);
}

int ReadOnlyFile::descriptor() const { return file_->get(); }

std::size_t ReadOnlyFile::read(std::span<char> chunk,
                               const std::function<void(std::string_view)>& landed) {
  return readPieces(file_->get(), chunk, landed,
                    [this](int errnum) { return PlatformError::fromErrno("read", path_, errnum); });
}

std::string ReadOnlyFile::readRest(std::size_t sizeLimit) {
  struct stat status {};
  const int fd = file_->get();
  if (::fstat(fd, &status) != 0) throw PlatformError::fromErrno("read", path_, errno);
  auto contents =
      readAll(fd, sizeLimit, static_cast<std::size_t>(status.st_size),
              [this](int errnum) { return PlatformError::fromErrno("read", path_, errnum); });
  if (!contents) {
    throw PlatformError("read", path_,
                        "the file is larger than " + std::to_string(sizeLimit) + " bytes");
  }
  return std::move(*contents);
}

}  // namespace TamblorUpdater::platform
