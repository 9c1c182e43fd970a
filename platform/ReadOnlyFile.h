#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace TamblorUpdater::platform {

// The backend's owner of an open descriptor.
class FileDescriptor;

// A regular file open for reading from its start, closed when the object goes away. The
// file is opened once: whatever later happens to its name, this is the same file.
// Failures are PlatformError naming the operation ("open", "read"), the path and the
// reason; anything but a regular file (a device, a FIFO, a folder) fails as a read, "not
// a regular file", before a byte is read.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path);
  // Takes over a descriptor opened elsewhere (platform/UserFiles.h) for the file at path;
  // it fails the same way when that is not a regular file.
  ReadOnlyFile(int openDescriptor, const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Fills chunk with the next bytes of the file, stopping early only at its end, and
  // returns how many were read: 0 at the end. Each piece is also handed to `landed` as
  // soon as it arrives, while it is still in the processor's cache.
  std::size_t read(std::span<char> chunk, const std::function<void(std::string_view)>& landed = {});

  // The rest of the file, refused as a read ("the file is larger than N bytes") when more
  // than sizeLimit bytes are left.
  std::string readRest(std::size_t sizeLimit);

  // Back to the first byte, for another reader of the whole file.
  void rewind();

  // The open descriptor, to hand the same file to a child process. Owned by this object.
  int descriptor() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::unique_ptr<FileDescriptor> file_;
};

}  // namespace TamblorUpdater::platform
