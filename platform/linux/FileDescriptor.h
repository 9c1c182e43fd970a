#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Owners of descriptors and directory streams for the Linux file operations, and the
// read and write loops around them.
namespace TamblorUpdater::platform {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct DirectoryStreamCloser {
  void operator()(DIR* stream) const noexcept { ::closedir(stream); }
};
// A directory stream; closing it closes the descriptor it was opened on.
using DirectoryStream = std::unique_ptr<DIR, DirectoryStreamCloser>;

// openat(2), retried when a signal interrupts it.
inline int openAt(int directory, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(directory, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// The names in the open folder, "." and ".." aside, in the folder's own order; read
// through a descriptor of its own, so that the folder's position is neither used nor
// moved. Raises PlatformError ("list", display).
std::vector<std::string> namesInFolder(int folder, const std::filesystem::path& display);

// Reads from a file in pieces small enough to stay in the processor's cache between the
// copy from the kernel and their consumer.
inline constexpr std::size_t kReadPieceSize = std::size_t{128} << 10;

// Writes every byte, retrying short and interrupted writes. Raises PlatformError
// ("write", display).
void writeAll(int fd, std::string_view bytes, const std::filesystem::path& display);

// Fills `chunk` with the next bytes of the file, stopping early only at its end, and
// returns how many were read. Each piece is handed to `landed` (when given) as it
// arrives. A failed read throws failure(errno).
template <typename Failure>
std::size_t readPieces(int fd, std::span<char> chunk,
                       const std::function<void(std::string_view)>& landed, Failure failure) {
  std::size_t filled = 0;
  while (filled < chunk.size()) {
    const std::size_t want = std::min(kReadPieceSize, chunk.size() - filled);
    const ssize_t got = ::read(fd, chunk.data() + filled, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw failure(errno);
    }
    if (got == 0) break;
    if (landed) landed(std::string_view(chunk.data() + filled, static_cast<std::size_t>(got)));
    filled += static_cast<std::size_t>(got);
  }
  return filled;
}

// Reads the rest of the file. Returns nothing when more than `sizeLimit` bytes are left.
// `sizeHint` (the size fstat gives, for a regular file) sizes the buffer up front, never
// beyond the limit; the file may still grow or shrink meanwhile. A failed read throws
// failure(errno).
template <typename Failure>
std::optional<std::string> readAll(int fd, std::size_t sizeLimit, std::size_t sizeHint,
                                   Failure failure) {
  // One byte past the limit tells a file at the limit from a larger one.
  const std::size_t most = sizeLimit == SIZE_MAX ? sizeLimit : sizeLimit + 1;
  std::string bytes;
  bytes.reserve(std::min(sizeHint, sizeLimit) + 1);
  std::size_t filled = 0;
  for (;;) {
    // The room reserved first, then more only once it is full: a file of the size hinted
    // is read without growing the buffer.
    const std::size_t room =
        std::min(filled < bytes.capacity() ? bytes.capacity() : filled + kReadPieceSize, most);
    if (filled == room) return std::nullopt;
    bytes.resize(room);
    const ssize_t got = ::read(fd, bytes.data() + filled, room - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw failure(errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace TamblorUpdater::platform
