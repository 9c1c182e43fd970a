/*
 * Checks absolute paths and replaces files so that readers see either the old or the new contents.
 * writeFileAtomically opens the target's folder through openFolderOf, writes a hidden, randomly
 * named sibling made with O_EXCL, fsyncs it, renames it over the target within that folder, then
 * fsyncs the folder itself.
 */
#include "client/Files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "client/ClientError.h"
#include "platform/Hex.h"
#include "platform/linux/RandomBytes.h"

namespace tamblor::internal {

void requireFileName(std::string_view operation, const std::string& path) {
  if (path.empty() || path.front() != '/') {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT,
                      std::string(operation) + " \"" + path + "\": the path is not absolute");
  }
  // The path starts with "/", so find_last_of always finds one; "/a/b/" and "/" both give an empty
  // name.
  const std::string_view name = std::string_view(path).substr(path.find_last_of('/') + 1);
  if (name.empty() || name == "." || name == "..") {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT,
                      std::string(operation) + " " + path + ": the path names no file");
  }
}

ItemInFolder openFolderOf(std::string_view operation, const std::string& path) {
  requireFileName(operation, path);
  const std::size_t slash = path.find_last_of('/');
  std::string name = path.substr(slash + 1);
  // A slash at index 0 makes the folder "/" rather than an empty path.
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptor.valid()) throw PlatformError::fromErrno(operation, path, errno);
  return ItemInFolder{std::move(descriptor), std::move(name)};
}

std::string hiddenSibling(const std::string& name, std::string_view tag) {
  std::array<std::uint8_t, 8> random{};
  TamblorUpdater::platform::fillRandom(random, "Cannot make a temporary name for " + name);
  // 8 random bytes give 16 hex digits: for "feed.json" and ".tmp-" the name is ".feed.json.tmp-"
  // followed by those digits.
  return "." + name + std::string(tag) + TamblorUpdater::platform::hexOf(random);
}

void syncFolder(std::string_view operation, const ItemInFolder& item, const std::string& path) {
  if (::fsync(item.folder.get()) != 0) throw PlatformError::fromErrno(operation, path, errno);
}

namespace {

void writeAll(int fd, std::string_view bytes, std::string_view operation, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno(operation, path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

void writeFileAtomically(std::string_view operation, const std::string& path,
                         std::string_view bytes, mode_t mode) {
  const ItemInFolder item = openFolderOf(operation, path);
  const int folder = item.folder.get();
  const std::string temporary = hiddenSibling(item.name, ".tmp-");
  FileDescriptor file(::openat(folder, temporary.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file.valid()) throw PlatformError::fromErrno(operation, path, errno);
  try {
    // The umask may only take bits away; the file gets exactly the mode asked for.
    if (::fchmod(file.get(), mode) != 0) throw PlatformError::fromErrno(operation, path, errno);
    writeAll(file.get(), bytes, operation, path);
    if (::fsync(file.get()) != 0) throw PlatformError::fromErrno(operation, path, errno);
    // release hands the descriptor over so its owner does not close it twice; a failed close can
    // report a write the kernel deferred.
    if (::close(file.release()) != 0) throw PlatformError::fromErrno(operation, path, errno);
    if (::renameat(folder, temporary.c_str(), folder, item.name.c_str()) != 0) {
      throw PlatformError::fromErrno(operation, path, errno);
    }
  } catch (...) {
    ::unlinkat(folder, temporary.c_str(), 0);
    throw;
  }
  // Outside the try: once the rename is done, a failed folder sync raises but the new contents are
  // already in place.
  syncFolder(operation, item, path);
}

}  // namespace tamblor::internal
