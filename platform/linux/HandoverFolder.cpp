#include "platform/HandoverFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/linux/DescriptorOperations.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/PathResolution.h"

namespace TamblorUpdater::platform {

namespace {

[[noreturn]] void fail(std::string_view operation, const std::filesystem::path& path, int errnum) {
  throw PlatformError::fromErrno(operation, path, errnum);
}

// The folder `name` of the open folder, opened O_NOFOLLOW, when it is this process's
// user's and nobody else may enter it (its group bits are the mask of any access list).
FileDescriptor openClosedFolder(std::string_view operation, int parent, const std::string& name,
                                const std::filesystem::path& path) {
  FileDescriptor folder(
      openAt(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) fail(operation, path, errno);
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) fail(operation, path, errno);
  if (status.st_uid != ::geteuid() || (status.st_mode & 077) != 0) {
    throw PlatformError(operation, path, "not a folder that only this process's user may enter");
  }
  return folder;
}

// Gives everything below the open folder to the user. Only this process may enter the
// folder it is in, so no name below can change meanwhile; links are changed themselves.
void giveContents(int folder, const std::filesystem::path& path, const ProcessUser& to) {
  for (const std::string& name : namesInFolder(folder, path)) {
    const std::filesystem::path item = path / name;
    FileDescriptor child(
        openAt(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (child.valid()) {
      giveContents(child.get(), item, to);
    } else if (errno != ENOTDIR && errno != ELOOP) {
      fail("change owner of", item, errno);
    }
    if (::fchownat(folder, name.c_str(), to.user, to.group, AT_SYMLINK_NOFOLLOW) != 0) {
      fail("change owner of", item, errno);
    }
  }
}

}  // namespace

HandoverFolder::HandoverFolder(const std::filesystem::path& folder, const std::string& name)
    : path_(folder / name), name_(name) {
  parent_ = std::make_unique<FileDescriptor>(openDirectory("create directory", folder));
  if (::mkdirat(parent_->get(), name.c_str(), 0700) != 0) fail("create directory", path_, errno);
  folder_ = std::make_unique<FileDescriptor>(
      openClosedFolder("create directory", parent_->get(), name, path_));
}

HandoverFolder::~HandoverFolder() {
  try {
    for (const std::string& name : namesInFolder(folder_->get(), path_)) {
      removeIn(folder_->get(), name, path_ / name);
    }
  } catch (const PlatformError&) {
    // Left as it is; nobody else can enter it.
  }
  // Whatever is at the name now goes only when empty: nothing of anyone's is lost.
  struct stat held {};
  struct stat named {};
  if (::fstat(folder_->get(), &held) == 0 &&
      ::fstatat(parent_->get(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
    ::unlinkat(parent_->get(), name_.c_str(), AT_REMOVEDIR);
  }
}

int HandoverFolder::descriptor() const { return folder_->get(); }

void HandoverFolder::handOver(const std::string& name, const ProcessUser& to) {
  const std::filesystem::path item = path_ / name;
  FileDescriptor top(
      openAt(folder_->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.valid()) {
    giveContents(top.get(), item, to);
  } else if (errno != ENOTDIR && errno != ELOOP) {
    fail("change owner of", item, errno);
  }
  if (::fchownat(folder_->get(), name.c_str(), to.user, to.group, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("change owner of", item, errno);
  }
  if (renameNoReplace(folder_->get(), name.c_str(), parent_->get(), name.c_str()) != 0) {
    fail("move " + item.string() + " to", path_.parent_path() / name, errno);
  }
}

void removeLeftHandoverFolder(const std::filesystem::path& folder, const std::string& name,
                              const std::string& expectedItem) {
  const std::filesystem::path path = folder / name;
  const FileDescriptor parent = openDirectory("remove", folder);
  const FileDescriptor left = openClosedFolder("remove", parent.get(), name, path);
  const std::vector<std::string> items = namesInFolder(left.get(), path);
  for (const std::string& item : items) {
    if (item != expectedItem) {
      throw PlatformError("remove", path, "it holds " + item + ", which no update made");
    }
  }
  for (const std::string& item : items) removeIn(left.get(), item, path / item);
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) fail("remove", path, errno);
}

}  // namespace TamblorUpdater::platform
