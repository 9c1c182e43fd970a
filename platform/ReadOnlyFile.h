#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

namespace TamblorUpdater::platform {

// A file open for reading from its start, closed when the object goes away. Failures
// are PlatformError naming the operation ("open", "read"), the path and the reason.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(const std::filesystem::path& path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Fills chunk with the next bytes of the file, stopping early only at its end, and
  // returns how many were read: 0 at the end. Each piece is also handed to `landed` as
  // soon as it arrives, while it is still in the processor's cache.
  std::size_t read(std::span<char> chunk, const std::function<void(std::string_view)>& landed = {});

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace TamblorUpdater::platform
