#include "platform/linux/PathResolution.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <string>

#include "platform/ActingUser.h"
#include "platform/PlatformError.h"

namespace TamblorUpdater::platform {

namespace {

// As the kernel's own limit on links in one resolution.
constexpr int kMaxLinks = 40;

std::deque<std::string> componentsOf(std::string_view text) {
  std::deque<std::string> components;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('/'), text.size());
    const std::string_view component = text.substr(0, end);
    if (!component.empty() && component != ".") components.emplace_back(component);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return components;
}

// One resolution: the folder reached so far and the components still to go.
class Walk {
 public:
  Walk(std::string_view operation, const std::filesystem::path& path)
      : operation_(operation), path_(path), actingUser_(actingUser()) {
    start(path.string());
  }

  bool done() const { return pending_.empty(); }
  std::size_t remaining() const { return pending_.size(); }
  const std::string& next() const { return pending_.front(); }
  std::string take() {
    std::string name = std::move(pending_.front());
    pending_.pop_front();
    return name;
  }
  const FileDescriptor& folder() const { return folder_; }
  FileDescriptor releaseFolder() { return std::move(folder_); }

  // Makes the folder `name` of the current one ("..": its parent) the current one.
  void enter(FileDescriptor folder, const std::string& name) {
    folder_ = std::move(folder);
    reached_ /= name;
  }

  // Refuses the link `name` unless it may be followed.
  void checkOwner(const struct stat& status, const std::string& name) const {
    if (status.st_uid == actingUser_ || status.st_uid == 0) return;
    throw PlatformError(operation_, path_,
                        "not following the symbolic link " + (reached_ / name).string() +
                            ": it belongs to user " + std::to_string(status.st_uid));
  }

  // Continues through the link `name`, open as O_PATH|O_NOFOLLOW, if it may be followed.
  void follow(const FileDescriptor& link, const struct stat& status, const std::string& name) {
    checkOwner(status, name);
    if (++links_ > kMaxLinks) fail(ELOOP);
    // A link's target never changes: this is the target of the link whose owner was checked.
    std::string target(PATH_MAX + 1, '\0');
    const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
    if (length < 0) fail(errno);
    if (static_cast<std::size_t>(length) == target.size()) fail(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    if (target.empty()) fail(ENOENT);
    std::deque<std::string> spliced = componentsOf(target);
    pending_.insert(pending_.begin(), spliced.begin(), spliced.end());
    if (target.front() == '/') start("/");
  }

  [[noreturn]] void fail(int errnum) const {
    throw PlatformError::fromErrno(operation_, path_, errnum);
  }

 private:
  void start(const std::string& text) {
    const bool absolute = !text.empty() && text.front() == '/';
    folder_ =
        FileDescriptor(openAt(AT_FDCWD, absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder_.valid()) fail(errno);
    reached_ = absolute ? "/" : "";
    if (text != "/") {
      std::deque<std::string> components = componentsOf(text);
      pending_.insert(pending_.begin(), components.begin(), components.end());
    }
  }

  std::string_view operation_;
  const std::filesystem::path& path_;
  uid_t actingUser_;
  FileDescriptor folder_;
  std::filesystem::path reached_;  // as spelt, for messages
  std::deque<std::string> pending_;
  int links_ = 0;
};

// The links of /proc (/proc/self, a process's open files) lead to what the process has,
// not to the path their text shows: only the kernel can follow them.
bool isProcessLink(const FileDescriptor& link) {
  struct statfs fileSystem {};
  return ::fstatfs(link.get(), &fileSystem) == 0 && fileSystem.f_type == PROC_SUPER_MAGIC;
}

// Takes the walk's next component, which must be a folder or a link to follow.
void stepIntoFolder(Walk& walk, std::optional<mode_t> createMode) {
  const std::string name = walk.take();
  if (name == "..") {
    FileDescriptor parent(openAt(walk.folder().get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) walk.fail(errno);
    walk.enter(std::move(parent), name);
    return;
  }
  FileDescriptor item(openAt(walk.folder().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!item.valid() && errno == ENOENT && createMode) {
    if (::mkdirat(walk.folder().get(), name.c_str(), *createMode) != 0 && errno != EEXIST) {
      walk.fail(errno);
    }
    item =
        FileDescriptor(openAt(walk.folder().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!item.valid()) walk.fail(errno);
  struct stat status {};
  if (::fstat(item.get(), &status) != 0) walk.fail(errno);
  if (S_ISDIR(status.st_mode)) {
    walk.enter(std::move(item), name);
  } else if (S_ISLNK(status.st_mode) && isProcessLink(item)) {
    walk.checkOwner(status, name);
    FileDescriptor through(
        openAt(walk.folder().get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!through.valid()) walk.fail(errno);
    walk.enter(std::move(through), name);
  } else if (S_ISLNK(status.st_mode)) {
    walk.follow(item, status, name);
  } else {
    walk.fail(ENOTDIR);
  }
}

}  // namespace

FileDescriptor openDirectory(std::string_view operation, const std::filesystem::path& path,
                             std::optional<mode_t> createMode) {
  Walk walk(operation, path);
  while (!walk.done()) stepIntoFolder(walk, createMode);
  return walk.releaseFolder();
}

FileDescriptor openItem(std::string_view operation, const std::filesystem::path& path, int flags) {
  Walk walk(operation, path);
  while (!walk.done()) {
    if (walk.remaining() > 1 || walk.next() == "..") {
      stepIntoFolder(walk, std::nullopt);
      continue;
    }
    const std::string name = walk.take();
    FileDescriptor item(openAt(walk.folder().get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
    if (item.valid()) return item;
    if (errno != ELOOP) walk.fail(errno);
    // O_NOFOLLOW refuses a link with ELOOP: examine the link itself.
    FileDescriptor link(openAt(walk.folder().get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!link.valid() || ::fstat(link.get(), &status) != 0) walk.fail(errno);
    if (!S_ISLNK(status.st_mode)) walk.fail(ELOOP);
    if (isProcessLink(link)) {
      walk.checkOwner(status, name);
      FileDescriptor through(openAt(walk.folder().get(), name.c_str(), flags | O_CLOEXEC));
      if (!through.valid()) walk.fail(errno);
      return through;
    }
    walk.follow(link, status, name);
  }
  // The path names a folder ("", ".", "..", or a link to a folder ending the path).
  FileDescriptor item(openAt(walk.folder().get(), ".", flags | O_CLOEXEC));
  if (!item.valid()) walk.fail(errno);
  return item;
}

std::filesystem::path pathOfDescriptor(int fd) {
  std::error_code error;
  std::filesystem::path path =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  if (error) throw PlatformError("resolve", "/proc/self/fd/" + std::to_string(fd), error.message());
  return path;
}

}  // namespace TamblorUpdater::platform
