#include "platform/linux/TreeCopy.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/WorkerPool.h"

namespace TamblorUpdater::platform {
namespace {

// The most one kernel copy call is asked to move; the call returns after less anyway.
constexpr std::size_t kKernelCopyChunk = std::size_t{1} << 30;
constexpr std::size_t kBufferCopyChunk = std::size_t{256} << 10;
// Small files cost system calls rather than bandwidth; a few threads overlap them while
// the walk goes on.
constexpr unsigned kMaxCopyThreads = 4;
// The files one copying task takes, all from one folder: each creation locks the folder it
// is made in, so threads that shared one would wait for each other. Few enough bytes that
// the threads share the large files.
constexpr std::size_t kFilesPerTask = 64;
constexpr std::uint64_t kBytesPerTask = std::uint64_t{8} << 20;

[[noreturn]] void fail(std::string_view operation, const std::string& path, int errnum) {
  throw PlatformError::fromErrno(operation, path, errnum);
}

// Where an item sits: a directory descriptor and a name in it, and the full path for
// messages and for the calls that have no descriptor-relative form. The top of the copy
// is AT_FDCWD with its whole path as the name.
struct Location {
  int directory;
  std::string name;
  std::string path;

  Location child(int childDirectory, const char* childName) const {
    return {childDirectory, childName, path + "/" + childName};
  }
};

// Extended attributes of an open file (fd) or, for links and special files, of a path
// whose last component is not followed.
struct AttributeHolder {
  int fd;
  const char* path;

  ssize_t list(char* names, std::size_t size) const {
    return fd >= 0 ? ::flistxattr(fd, names, size) : ::llistxattr(path, names, size);
  }
  ssize_t get(const char* name, void* value, std::size_t size) const {
    return fd >= 0 ? ::fgetxattr(fd, name, value, size) : ::lgetxattr(path, name, value, size);
  }
  int set(const char* name, const void* value, std::size_t size) const {
    return fd >= 0 ? ::fsetxattr(fd, name, value, size, 0)
                   : ::lsetxattr(path, name, value, size, 0);
  }
};

void copyExtendedAttributes(const AttributeHolder& from, const std::string& fromPath,
                            const AttributeHolder& to, const std::string& toPath) {
  std::vector<char> names;
  for (;;) {
    const ssize_t size = from.list(nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP || errno == ENOSYS) return;  // the source holds none
      fail("list extended attributes of", fromPath, errno);
    }
    if (size == 0) return;
    names.resize(static_cast<std::size_t>(size));
    const ssize_t listed = from.list(names.data(), names.size());
    if (listed >= 0) {
      names.resize(static_cast<std::size_t>(listed));
      break;
    }
    if (errno != ERANGE) fail("list extended attributes of", fromPath, errno);
  }
  std::vector<char> value;
  for (std::size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::char_traits<char>::length(name) + 1;
    ssize_t length;
    for (;;) {
      length = from.get(name, nullptr, 0);
      if (length < 0) break;
      value.resize(static_cast<std::size_t>(length));
      length = from.get(name, value.data(), value.size());
      if (length >= 0 || errno != ERANGE) break;
    }
    if (length < 0) {
      if (errno == ENODATA) continue;  // removed since it was listed
      fail(std::string("read extended attribute ") + name + " of", fromPath, errno);
    }
    if (to.set(name, value.data(), static_cast<std::size_t>(length)) != 0) {
      fail(std::string("set extended attribute ") + name + " on", toPath, errno);
    }
  }
}

// Copies the bytes of one open regular file into another, in the kernel where it can.
// kernelCopyUnsupported remembers, for the rest of a tree, that copy_file_range cannot
// join the two file systems.
void copyContents(int in, int out, off_t size, std::atomic<bool>& kernelCopyUnsupported,
                  const std::string& fromPath, const std::string& toPath) {
  bool copiedAny = false;
  while (!kernelCopyUnsupported.load(std::memory_order_relaxed)) {
    const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kKernelCopyChunk, 0);
    if (copied > 0) {
      copiedAny = true;
      continue;
    }
    // Some file systems report nothing to copy for files they cannot copy in the kernel.
    if (copied == 0 && (copiedAny || size == 0)) return;
    if (copied == 0) break;
    if (errno == EINTR) continue;
    if (copiedAny) fail("copy", fromPath + " to " + toPath, errno);
    if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP) {
      kernelCopyUnsupported = true;
    } else if (errno != EINVAL && errno != EBADF) {
      fail("copy", fromPath + " to " + toPath, errno);
    }
    break;
  }
  // Across file systems: sendfile still copies in the kernel.
  for (;;) {
    const ssize_t copied = ::sendfile(out, in, nullptr, kKernelCopyChunk);
    if (copied > 0) {
      copiedAny = true;
      continue;
    }
    if (copied == 0 && (copiedAny || size == 0)) return;
    if (copied == 0) break;
    if (errno == EINTR) continue;
    if ((errno != EINVAL && errno != ENOSYS) || copiedAny) {
      fail("copy", fromPath + " to " + toPath, errno);
    }
    break;
  }
  std::vector<char> buffer(kBufferCopyChunk);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      fail("read", fromPath, errno);
    }
    if (got == 0) return;
    writeAll(out, std::string_view(buffer.data(), static_cast<std::size_t>(got)), toPath);
  }
}

// A directory being copied. Its own mode and times are set once everything inside it is
// in, which may happen on any thread: pending counts the walk of its listing, its queued
// files and its subdirectories.
struct DirectoryCopy {
  DirectoryStream source;
  FileDescriptor destination;
  struct stat status {};
  std::string sourcePath;
  Location to;
  std::shared_ptr<DirectoryCopy> parent;
  std::atomic<std::size_t> pending = 1;
};

class TreeCopier {
 public:
  explicit TreeCopier(const TreeCopyOptions& options)
      : followSourceLink_(options.followSourceLink),
        asOwnFiles_(options.asOwnFiles),
        pool_(kMaxCopyThreads) {}

  // Set once the top of the copy exists, so that a failure knows to remove it.
  bool createdDestination = false;

  void copyTop(const std::filesystem::path& source, const std::filesystem::path& destination) {
    const Location from{AT_FDCWD, source.string(), source.string()};
    const Location to{AT_FDCWD, destination.string(), destination.string()};
    struct stat status {};
    const int rc = followSourceLink_ ? ::stat(from.name.c_str(), &status)
                                     : ::lstat(from.name.c_str(), &status);
    if (rc != 0) fail("copy", from.path, errno);
    try {
      copyItem(from, status, to, followSourceLink_, nullptr);
    } catch (...) {
      // Ordered after the copies already handed out, whose failures come first.
      pool_.fail(std::current_exception());
    }
    pool_.wait();
  }

 private:
  void copyItem(const Location& from, const struct stat& status, const Location& to,
                bool followLink, const std::shared_ptr<DirectoryCopy>& parent) {
    switch (status.st_mode & S_IFMT) {
      case S_IFDIR:
        copyDirectory(from, to, followLink, parent);
        break;
      case S_IFREG:
        // Here, in walk order, only the top and files with several names, so that the
        // first copy of one exists before the others are linked to it; copyDirectory hands
        // the rest out.
        copyFile(from, to, followLink, Links::track);
        break;
      case S_IFLNK:
        copyLink(from, status, to);
        break;
      default:
        copySpecial(from, status, to);
        break;
    }
  }

  void copyDirectory(const Location& from, const Location& to, bool followLink,
                     const std::shared_ptr<DirectoryCopy>& parent) {
    FileDescriptor in(openAt(from.directory, from.name.c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW)));
    if (!in.valid()) fail("open directory", from.path, errno);
    auto copy = std::make_shared<DirectoryCopy>();
    if (::fstat(in.get(), &copy->status) != 0) fail("inspect", from.path, errno);
    copy->sourcePath = from.path;
    copy->to = to;

    // Owner-writable while it fills; its own mode is set once its contents are in.
    if (::mkdirat(to.directory, to.name.c_str(), 0700) != 0) {
      fail("create directory", to.path, errno);
    }
    markCreated(to);
    copy->destination = FileDescriptor(
        openAt(to.directory, to.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!copy->destination.valid()) fail("open directory", to.path, errno);

    copy->source = DirectoryStream(::fdopendir(in.get()));
    if (!copy->source) fail("read directory", from.path, errno);
    in.release();
    if (parent != nullptr) {
      copy->parent = parent;
      parent->pending.fetch_add(1);
    }
    const int inDirectory = ::dirfd(copy->source.get());
    FileBatch files;
    for (;;) {
      if (pool_.failed()) return;
      errno = 0;
      const dirent* entry = ::readdir(copy->source.get());
      if (entry == nullptr) {
        if (errno != 0) fail("read directory", from.path, errno);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const Location childFrom = from.child(inDirectory, entry->d_name);
      struct stat childStatus {};
      if (::fstatat(inDirectory, entry->d_name, &childStatus, AT_SYMLINK_NOFOLLOW) != 0) {
        fail("inspect", childFrom.path, errno);
      }
      if (S_ISREG(childStatus.st_mode) && childStatus.st_nlink == 1) {
        files.names.emplace_back(name);
        files.bytes += static_cast<std::uint64_t>(childStatus.st_size);
        if (files.names.size() == kFilesPerTask || files.bytes >= kBytesPerTask) {
          submitCopies(copy, files);
        }
        continue;
      }
      copyItem(childFrom, childStatus, to.child(copy->destination.get(), entry->d_name), false,
               copy);
    }
    submitCopies(copy, files);
    complete(copy);
  }

  struct FileBatch {
    std::vector<std::string> names;
    std::uint64_t bytes = 0;
  };

  // Hands the batch's files, all in the directory being copied, to the pool.
  void submitCopies(const std::shared_ptr<DirectoryCopy>& directory, FileBatch& files) {
    if (files.names.empty()) return;
    directory->pending.fetch_add(1);
    pool_.submit([this, directory, names = std::move(files.names)] {
      const int inDirectory = ::dirfd(directory->source.get());
      for (const std::string& name : names) {
        copyFile({inDirectory, name, directory->sourcePath + "/" + name},
                 {directory->destination.get(), name, directory->to.path + "/" + name}, false,
                 Links::ignore);
      }
      complete(directory);
    });
    files = {};
  }

  // Counts one part of a directory done; the last part sets the directory's own
  // attributes and closes it, and counts as a part of its parent. Raises the first
  // failure to set attributes once every finished directory is closed.
  void complete(std::shared_ptr<DirectoryCopy> copy) {
    std::exception_ptr failure;
    while (copy != nullptr && copy->pending.fetch_sub(1) == 1) {
      if (!failure && !pool_.failed()) {
        try {
          applyAttributes(copy->status, {::dirfd(copy->source.get()), nullptr}, copy->sourcePath,
                          copy->destination.get(), copy->to);
        } catch (...) {
          failure = std::current_exception();
        }
      }
      copy->source.reset();
      copy->destination.reset();
      copy = std::move(copy->parent);
    }
    if (failure) std::rethrow_exception(failure);
  }

  // Whether the copy joins the other names of a multiply-linked file: only on the walk's
  // thread, which alone uses hardLinks_.
  enum class Links { track, ignore };

  void copyFile(const Location& from, const Location& to, bool followLink, Links links) {
    // O_NONBLOCK: should the entry have become a FIFO meanwhile, opening it must not hang.
    FileDescriptor in(
        openAt(from.directory, from.name.c_str(),
               O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW)));
    if (!in.valid()) fail("open", from.path, errno);
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) fail("inspect", from.path, errno);
    if (!S_ISREG(status.st_mode)) {
      throw PlatformError("copy", from.path, "the item changed while it was being copied");
    }

    const bool tracked = links == Links::track && status.st_nlink > 1;
    if (tracked) {
      const auto known = hardLinks_.find({status.st_dev, status.st_ino});
      if (known != hardLinks_.end()) {
        if (::linkat(AT_FDCWD, known->second.c_str(), to.directory, to.name.c_str(), 0) != 0) {
          fail("link", to.path, errno);
        }
        markCreated(to);
        return;
      }
    }

    FileDescriptor out(openAt(to.directory, to.name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) fail("create", to.path, errno);
    markCreated(to);
    copyContents(in.get(), out.get(), status.st_size, kernelCopyUnsupported_, from.path, to.path);
    // Starts writing the copy to disk at once, in the background: a caller that then makes
    // it durable (the swap of an update) finds little left to flush. Only a hint.
    ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    applyAttributes(status, {in.get(), nullptr}, from.path, out.get(), to);
    if (::close(out.release()) != 0) fail("write", to.path, errno);
    if (tracked) hardLinks_.emplace(std::pair{status.st_dev, status.st_ino}, to.path);
  }

  void copyLink(const Location& from, const struct stat& status, const Location& to) {
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    for (;;) {
      const ssize_t length =
          ::readlinkat(from.directory, from.name.c_str(), target.data(), target.size());
      if (length < 0) fail("read link", from.path, errno);
      if (static_cast<std::size_t>(length) < target.size()) {
        target.resize(static_cast<std::size_t>(length));
        break;
      }
      target.resize(target.size() * 2);  // the link grew since it was inspected
    }
    if (::symlinkat(target.c_str(), to.directory, to.name.c_str()) != 0) {
      fail("create link", to.path, errno);
    }
    markCreated(to);
    applyAttributes(status, {-1, from.path.c_str()}, from.path, -1, to);
  }

  void copySpecial(const Location& from, const struct stat& status, const Location& to) {
    if (asOwnFiles_) {
      const char* kind = S_ISFIFO(status.st_mode)   ? "a FIFO"
                         : S_ISSOCK(status.st_mode) ? "a socket"
                                                    : "a device";
      throw PlatformError("copy", from.path, std::string("refusing to copy ") + kind);
    }
    if (::mknodat(to.directory, to.name.c_str(), (status.st_mode & S_IFMT) | 0600,
                  status.st_rdev) != 0) {
      fail("create", to.path, errno);
    }
    markCreated(to);
    applyAttributes(status, {-1, from.path.c_str()}, from.path, -1, to);
  }

  // Ownership, mode, extended attributes and times, in that order: a change of owner
  // clears set-user-ID bits, and setting attributes may touch the times. Through out
  // when the copy is open, otherwise by name without following a link.
  void applyAttributes(const struct stat& status, const AttributeHolder& source,
                       const std::string& sourcePath, int out, const Location& to) {
    const bool isLink = S_ISLNK(status.st_mode);
    mode_t mode;
    if (asOwnFiles_) {
      // The copy was created by this process and stays its own. An explicit mode also
      // clears the set-group-ID bit that a directory inherits from its parent.
      mode = S_ISDIR(status.st_mode) || (status.st_mode & 0111) != 0 ? 0755 : 0644;
    } else {
      mode = status.st_mode & 07777;
      const int owned = out >= 0 ? ::fchown(out, status.st_uid, status.st_gid)
                                 : ::fchownat(to.directory, to.name.c_str(), status.st_uid,
                                              status.st_gid, AT_SYMLINK_NOFOLLOW);
      if (owned != 0) {
        if (errno != EPERM) fail("change owner of", to.path, errno);
        mode &= ~mode_t{S_ISUID | S_ISGID};  // never hand our own files set-ID bits
      }
    }
    if (!isLink) {
      const int changed =
          out >= 0 ? ::fchmod(out, mode) : ::fchmodat(to.directory, to.name.c_str(), mode, 0);
      if (changed != 0) fail("change mode of", to.path, errno);
    }
    // Someone else's attributes are left behind: no signature seals them, and the
    // privileged namespaces hold capabilities, labels and ACLs.
    if (!asOwnFiles_) copyExtendedAttributes(source, sourcePath, {out, to.path.c_str()}, to.path);
    const timespec times[2] = {status.st_atim, status.st_mtim};
    const int timed = out >= 0
                          ? ::futimens(out, times)
                          : ::utimensat(to.directory, to.name.c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (timed != 0) fail("set times of", to.path, errno);
  }

  void markCreated(const Location& to) {
    if (to.directory == AT_FDCWD) createdDestination = true;
  }

  const bool followSourceLink_;
  const bool asOwnFiles_;
  std::atomic<bool> kernelCopyUnsupported_ = false;
  // Walk thread only. The first copy of each multiply-linked source file, so that its other
  // names become links to the copy.
  std::map<std::pair<dev_t, ino_t>, std::string> hardLinks_;
  // Last, so that it is gone before anything its tasks use.
  WorkerPool pool_;
};

}  // namespace

void copyTree(const std::filesystem::path& source, const std::filesystem::path& destination,
              const TreeCopyOptions& options) {
  TreeCopier copier(options);
  try {
    copier.copyTop(source, destination);
  } catch (...) {
    if (copier.createdDestination) {
      try {
        removeItem(destination);
      } catch (const PlatformError&) {
        // The copy's failure is what the caller must hear about.
      }
    }
    throw;
  }
}

}  // namespace TamblorUpdater::platform
