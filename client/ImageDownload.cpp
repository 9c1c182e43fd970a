#include "client/ImageDownload.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "client/ClientError.h"
#include "client/Files.h"
#include "platform/Sha256.h"

namespace tamblor::internal {

namespace {

constexpr std::string_view kOperation = "Cannot download the update";
// Tries in one call, each resuming where the connection broke; a try that received
// nothing ends the call, so that a dead server costs one timeout.
constexpr int kMaxTries = 5;

ClientError busy(const std::string& path) {
  return ClientError(TAMBLOR_ERROR_BUSY, std::string(kOperation) + ": " + path +
                                             " is in use by another download of it");
}

bool isOwnFile(const struct stat& status) {
  return S_ISREG(status.st_mode) && status.st_uid == ::geteuid() && status.st_nlink == 1;
}

// The partial file, ours alone and locked while this download uses it: whatever else
// another user left under its name in the download folder is removed first, never
// written through, and a second download of the same image says it is busy rather than
// write into the first one's file.
FileDescriptor openPartial(int folder, const std::string& name, const std::string& path) {
  // A few rounds at most: each one that fails found the name taken over meanwhile.
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    FileDescriptor file(
        ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat status {};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !isOwnFile(status)) {
      file = FileDescriptor();
      if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        throw PlatformError::fromErrno(kOperation, path, errno);
      }
      file = FileDescriptor(
          ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file.valid()) {
        if (errno == EEXIST) continue;
        throw PlatformError::fromErrno(kOperation, path, errno);
      }
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) throw busy(path);
      throw PlatformError::fromErrno(kOperation, path, errno);
    }
    // Another download may have finished with the file between the open and the lock,
    // giving it the image's name: then it is no longer ours to write.
    struct stat named {};
    if (::fstat(file.get(), &status) == 0 &&
        ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == status.st_dev && named.st_ino == status.st_ino)
      return file;
  }
  throw busy(path);
}

std::string sha256Of(int fd, const std::string& path) {
  TamblorUpdater::platform::Sha256 hash;
  std::array<char, 1 << 16> buffer{};
  for (off_t at = 0;;) {
    const ssize_t count = ::pread(fd, buffer.data(), buffer.size(), at);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno("Cannot read the downloaded image", path, errno);
    }
    if (count == 0) break;
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    at += count;
  }
  return TamblorUpdater::platform::lowercaseHex(hash.finish());
}

// True when the item is a file of this user's alone with the given SHA-256: the same
// image, from an earlier download.
bool isSameImage(int folder, const std::string& name, const std::string& sha256,
                 const std::string& path) {
  const FileDescriptor file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat status {};
  return file.valid() && ::fstat(file.get(), &status) == 0 && isOwnFile(status) &&
         sha256Of(file.get(), path) == sha256;
}

}  // namespace

std::string downloadImage(const UpdateOffer& offer, const HttpOptions& http,
                          const std::string& folder, const DownloadProgress& progress) {
  const std::string path = folder + (folder.ends_with('/') ? "" : "/") + offer.imageName;
  const ItemInFolder item = openFolderOf(kOperation, path);
  // Downloaded before, by an earlier call whose plan was not written.
  if (isSameImage(item.folder.get(), item.name, offer.release.record.sha256, path)) return path;
  const std::string partialName = offer.imageName + ".part";
  const std::string partialPath = path + ".part";
  const FileDescriptor file = openPartial(item.folder.get(), partialName, partialPath);
  const auto removePartial = [&] { ::unlinkat(item.folder.get(), partialName.c_str(), 0); };

  const std::uint64_t size = offer.release.size;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0)
    throw PlatformError::fromErrno(kOperation, partialPath, errno);
  std::uint64_t length = static_cast<std::uint64_t>(status.st_size);
  if (length > size) {
    if (::ftruncate(file.get(), 0) != 0)
      throw PlatformError::fromErrno(kOperation, partialPath, errno);
    length = 0;
  }

  bool tooLong = false;
  bool cancelled = false;
  int writeError = 0;
  const auto sink = [&](std::uint64_t offset, std::string_view bytes) {
    if (offset + bytes.size() > size) {
      tooLong = true;
      return false;
    }
    // The server sent the whole file rather than the rest: start again.
    if (offset < length && ::ftruncate(file.get(), static_cast<off_t>(offset)) != 0) {
      writeError = errno;
      return false;
    }
    for (std::size_t done = 0; done < bytes.size();) {
      const ssize_t written = ::pwrite(file.get(), bytes.data() + done, bytes.size() - done,
                                       static_cast<off_t>(offset + done));
      if (written < 0) {
        if (errno == EINTR) continue;
        writeError = errno;
        return false;
      }
      done += static_cast<std::size_t>(written);
    }
    length = offset + bytes.size();
    if (progress && !progress(length, size)) {
      cancelled = true;
      return false;
    }
    return true;
  };

  if (progress && !progress(length, size)) {
    throw ClientError(TAMBLOR_ERROR_CANCELLED, std::string(kOperation) + ": cancelled");
  }
  TransferEnd end = TransferEnd::complete;
  for (int tries = 0; length < size && tries < kMaxTries; ++tries) {
    const std::uint64_t before = length;
    end = fetchRange(offer.imageUrl, length, http, sink);
    if (tooLong) {
      removePartial();
      throw ClientError(TAMBLOR_ERROR_BAD_DOWNLOAD,
                        std::string(kOperation) + ": " + offer.imageUrl + " sent more than the " +
                            std::to_string(size) + " bytes the feed announced");
    }
    if (cancelled)
      throw ClientError(TAMBLOR_ERROR_CANCELLED, std::string(kOperation) + ": cancelled");
    if (writeError != 0) throw PlatformError::fromErrno(kOperation, partialPath, writeError);
    if (end == TransferEnd::complete || length == before) break;
  }
  if (length < size) {
    throw ClientError(TAMBLOR_ERROR_NETWORK,
                      std::string(kOperation) + ": " + offer.imageUrl +
                          (end == TransferEnd::complete ? " ended" : " broke off") + " after " +
                          std::to_string(length) + " of " + std::to_string(size) +
                          " bytes; a later try resumes there");
  }

  const std::string actual = sha256Of(file.get(), partialPath);
  if (actual != offer.release.record.sha256) {
    removePartial();
    throw ClientError(TAMBLOR_ERROR_BAD_DOWNLOAD, std::string(kOperation) + ": the image from " +
                                                      offer.imageUrl + " has the SHA-256 " +
                                                      actual + ", not the feed's " +
                                                      offer.release.record.sha256);
  }
  if (::fsync(file.get()) != 0) throw PlatformError::fromErrno(kOperation, partialPath, errno);
  // Never over an item that this download did not make.
  if (::renameat2(item.folder.get(), partialName.c_str(), item.folder.get(), item.name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) throw PlatformError::fromErrno(kOperation, path, errno);
    if (!isSameImage(item.folder.get(), item.name, actual, path)) {
      const std::string reason =
          "already exists and is not this update's image; it was left as it is";
      throw PlatformError(std::string(kOperation) + ": " + path + " " + reason, reason, EEXIST,
                          false);
    }
    removePartial();
  }
  syncFolder(kOperation, item, path);
  return path;
}

}  // namespace tamblor::internal
