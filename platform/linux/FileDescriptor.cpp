#include "platform/linux/FileDescriptor.h"

#include "platform/PlatformError.h"

namespace TamblorUpdater::platform {

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& display) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno("write", display, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace TamblorUpdater::platform
