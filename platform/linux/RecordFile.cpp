#include "platform/RecordFile.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/PathResolution.h"

namespace TamblorUpdater::platform {

namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int errnum) {
  throw PlatformError::fromErrno("open the record", path, errnum);
}

// Created new, or opened as it is; never through a link at the name.
FileDescriptor openOrCreate(int folder, const std::string& name, const std::filesystem::path& path,
                            bool& created) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  for (;;) {
    FileDescriptor file(openAt(folder, name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
    if (file.valid()) {
      created = true;
      return file;
    }
    if (errno != EEXIST) fail(path, errno);
    file = FileDescriptor(openAt(folder, name.c_str(), kFlags));
    if (file.valid()) {
      created = false;
      return file;
    }
    // Removed between the two calls: create it again.
    if (errno != ENOENT) fail(path, errno);
  }
}

// The name of the process, as the kernel keeps it; empty when it cannot be read.
std::string processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return oneLine(name);
}

}  // namespace

RecordFile::RecordFile(const std::filesystem::path& folder, const std::string& name,
                       const std::optional<ProcessUser>& owner)
    : path_(folder / name) {
  const FileDescriptor directory = openDirectory("open the record", folder);
  bool created = false;
  FileDescriptor file = openOrCreate(directory.get(), name, path_, created);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail(path_, errno);
  if (!S_ISREG(status.st_mode)) throw PlatformError("open the record", path_, "not a regular file");
  if (status.st_nlink != 1) throw PlatformError("open the record", path_, "it has other names");
  const uid_t self = ::geteuid();
  if (created) {
    // The umask may take the owner's own access away.
    if (::fchmod(file.get(), 0600) != 0) fail(path_, errno);
    if (owner && owner->user != self && ::fchown(file.get(), owner->user, owner->group) != 0) {
      fail(path_, errno);
    }
    // Its name must last as long as what it records.
    const FileDescriptor readable(openAt(directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid() || ::fsync(readable.get()) != 0) fail(path_, errno);
  } else if (status.st_uid != self && !(owner && status.st_uid == owner->user)) {
    throw PlatformError("open the record", path_, "it belongs to another user");
  }
  file_ = std::make_unique<FileDescriptor>(std::move(file));
}

// Closing the only descriptor releases the lock.
RecordFile::~RecordFile() = default;

RecordFile::RecordFile(RecordFile&& other) noexcept
    : file_(std::move(other.file_)),
      held_(std::exchange(other.held_, false)),
      path_(std::move(other.path_)) {}

RecordFile& RecordFile::operator=(RecordFile&& other) noexcept {
  if (this != &other) {
    file_ = std::move(other.file_);
    held_ = std::exchange(other.held_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

bool RecordFile::tryToLock() {
  if (held_) return true;
  int result;
  do {
    result = ::flock(file_->get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK) return false;
    throw PlatformError::fromErrno("lock", path_, errno);
  }
  held_ = true;
  return true;
}

namespace {

// The waiting marks: open-file-description locks on single bytes, one byte a slot,
// which the kernel keeps apart from the whole-file flock.
struct flock byteRange(short type, off_t start, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

}  // namespace

bool RecordFile::tryToMarkWaiting(std::uint32_t slot) {
  struct flock mark = byteRange(F_WRLCK, slot, 1);
  if (::fcntl(file_->get(), F_OFD_SETLK, &mark) == 0) return true;
  if (errno == EAGAIN || errno == EACCES || errno == EINTR) return false;
  throw PlatformError::fromErrno("lock", path_, errno);
}

void RecordFile::stopWaiting() noexcept {
  // Every slot: a length of 0 reaches to the end of any file.
  struct flock all = byteRange(F_UNLCK, 0, 0);
  ::fcntl(file_->get(), F_OFD_SETLK, &all);
}

bool RecordFile::othersWaiting(std::uint32_t exceptSlot) const {
  const auto taken = [&](off_t start, off_t length) {
    struct flock range = byteRange(F_WRLCK, start, length);
    return ::fcntl(file_->get(), F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
  };
  return (exceptSlot > 0 && taken(0, exceptSlot)) || taken(off_t{exceptSlot} + 1, 0);
}

std::string RecordFile::holder() const {
  struct stat status {};
  if (::fstat(file_->get(), &status) != 0) return {};
  // /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the device in hex.
  char device[64];
  std::snprintf(device, sizeof device, "%02x:%02x:%lu", ::major(status.st_dev),
                ::minor(status.st_dev), static_cast<unsigned long>(status.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind;
    if (kind == "->") continue;  // a waiter, not a holder
    fields >> mode >> access >> pid >> file;
    if (kind != "FLOCK" || file != device) continue;
    const std::string name = processName(static_cast<pid_t>(std::stol(pid)));
    return "process " + pid + (name.empty() ? "" : " (" + name + ")");
  }
  return {};
}

std::string RecordFile::read(std::size_t limit) const {
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t got =
        ::pread(file_->get(), bytes.data() + filled, limit - filled, static_cast<off_t>(filled));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PlatformError::fromErrno("read", path_, errno);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  bytes.resize(filled);
  return bytes;
}

void RecordFile::append(std::string_view bytes) {
  if (::lseek(file_->get(), 0, SEEK_END) < 0) throw PlatformError::fromErrno("write", path_, errno);
  writeAll(file_->get(), bytes, path_);
  if (::fdatasync(file_->get()) != 0) throw PlatformError::fromErrno("sync", path_, errno);
}

void RecordFile::replace(std::string_view bytes) {
  // Over the old bytes first, cut to length after: a run stopped in between leaves the new
  // bytes followed by the old ones' tail, never an empty file.
  if (::lseek(file_->get(), 0, SEEK_SET) < 0) throw PlatformError::fromErrno("write", path_, errno);
  writeAll(file_->get(), bytes, path_);
  if (::ftruncate(file_->get(), static_cast<off_t>(bytes.size())) != 0) {
    throw PlatformError::fromErrno("write", path_, errno);
  }
  if (::fdatasync(file_->get()) != 0) throw PlatformError::fromErrno("sync", path_, errno);
}

}  // namespace TamblorUpdater::platform
