#include "client/StatusTaker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "client/ClientError.h"
#include "client/Files.h"
#include "formats/FormatError.h"
#include "formats/StatusFormat.h"

namespace tamblor::internal {

namespace {

namespace formats = TamblorUpdater::formats;

constexpr std::string_view kOperation = "Cannot read the update status";

std::string malformed(const std::string& path, const std::string& reason) {
  return "The update status " + path + " is malformed: " + reason;
}

// The whole regular file, or MALFORMED_STATUS when it is something else, too large, or
// not this user's own: a status another user wrote or could have changed would put their
// words in the updater's mouth.
std::string readStatusFile(int folder, const std::string& name, const std::string& path) {
  // Non-blocking, so that a FIFO in its place cannot hold the application up.
  FileDescriptor file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) {
    if (errno == ELOOP)
      throw ClientError(TAMBLOR_ERROR_MALFORMED_STATUS, malformed(path, "it is a symbolic link"));
    throw PlatformError::fromErrno(kOperation, path, errno);
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw PlatformError::fromErrno(kOperation, path, errno);
  if (!S_ISREG(status.st_mode)) {
    throw ClientError(TAMBLOR_ERROR_MALFORMED_STATUS, malformed(path, "it is not a regular file"));
  }
  if (status.st_uid != ::geteuid()) {
    throw ClientError(TAMBLOR_ERROR_MALFORMED_STATUS,
                      malformed(path, "it belongs to user " + std::to_string(status.st_uid)));
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw ClientError(TAMBLOR_ERROR_MALFORMED_STATUS, malformed(path, "other users may change it"));
  }
  std::string bytes;
  std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) throw PlatformError::fromErrno(kOperation, path, errno);
    if (count == 0) return bytes;
    bytes.append(buffer.data(), static_cast<std::size_t>(count));
    if (bytes.size() > formats::kStatusSizeLimit) {
      throw ClientError(TAMBLOR_ERROR_MALFORMED_STATUS, malformed(path, "it is too large"));
    }
  }
}

}  // namespace

std::optional<TamblorUpdater::InstallStatus> takeStatus(const std::string& statusPath) {
  std::optional<ItemInFolder> opened;
  try {
    opened.emplace(openFolderOf(kOperation, statusPath));
  } catch (const PlatformError& failure) {
    // The updater makes the folder when it writes the first status.
    if (failure.errnum() == ENOENT) return std::nullopt;
    throw;
  }
  const ItemInFolder& item = *opened;
  const int folder = item.folder.get();

  struct stat found {};
  if (::fstatat(folder, item.name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw PlatformError::fromErrno(kOperation, statusPath, errno);
  }
  // A folder cannot be cleared by removing it, and is not the updater's.
  if (S_ISDIR(found.st_mode)) {
    throw ClientError(TAMBLOR_ERROR_MALFORMED_STATUS, malformed(statusPath, "it is a folder"));
  }

  // Claimed under a name of its own first: a status the updater writes from now on is
  // a new file, kept for the next start, and this one is never seen again.
  const std::string claimed = hiddenSibling(item.name, ".taken-");
  int renamed = ::renameat2(folder, item.name.c_str(), folder, claimed.c_str(), RENAME_NOREPLACE);
  // File systems without the flag: the random name is not taken either way.
  if (renamed != 0 && errno == EINVAL) {
    renamed = ::renameat(folder, item.name.c_str(), folder, claimed.c_str());
  }
  if (renamed != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw PlatformError::fromErrno(kOperation, statusPath, errno);
  }

  std::string bytes;
  try {
    bytes = readStatusFile(folder, claimed, statusPath);
  } catch (...) {
    // Cleared all the same, so that it is not met again.
    ::unlinkat(folder, claimed.c_str(), 0);
    ::fsync(folder);
    throw;
  }
  if (::unlinkat(folder, claimed.c_str(), 0) != 0) {
    throw PlatformError::fromErrno(kOperation, statusPath, errno);
  }
  syncFolder(kOperation, item, statusPath);

  try {
    return formats::decodeInstallStatus(bytes);
  } catch (const formats::FormatError& failure) {
    throw ClientError(TAMBLOR_ERROR_MALFORMED_STATUS, malformed(statusPath, failure.what()));
  }
}

}  // namespace tamblor::internal
