/*
 * Writes every byte of a buffer and lists a folder's names, both through descriptors and raising
 * PlatformError with the display path.
 */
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
    // A short write moves past the bytes written and loops for the rest.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::vector<std::string> namesInFolder(int folder, const std::filesystem::path& display) {
  // Opening "." relative to the folder gives a new descriptor, so the caller's position in the
  // folder is left as it was.
  FileDescriptor own(openAt(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own.valid()) throw PlatformError::fromErrno("list", display, errno);
  const DirectoryStream stream(::fdopendir(own.get()));
  if (!stream) throw PlatformError::fromErrno("list", display, errno);
  // Released only once fdopendir has succeeded, because the stream now closes it; on failure, own
  // still closes it.
  own.release();
  std::vector<std::string> names;
  for (;;) {
    // Cleared so that a null entry with errno still zero means the end of the folder, not a
    // failure.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) throw PlatformError::fromErrno("list", display, errno);
  return names;
}

}  // namespace TamblorUpdater::platform
