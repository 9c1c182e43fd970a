/*
 * Holds a folder by an O_PATH descriptor and reports the owner, group, permission bits,
 * regular-file flag and link count of the folder or of a name inside it. Both are read with fstat
 * through descriptors, so the answers are about the folder held, even if its path now leads
 * elsewhere.
 */
#include "platform/HeldFolder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/PlatformError.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::platform {

namespace {

// Mode 0100644 gives permissions 0644 and regularFile true; the 07777 mask keeps setuid, setgid
// and sticky bits.
ItemStatus statusOf(const struct stat& status) {
  return ItemStatus{.owner = status.st_uid,
                    .group = status.st_gid,
                    .permissions = status.st_mode & 07777,
                    .regularFile = S_ISREG(status.st_mode),
                    .links = status.st_nlink};
}

}  // namespace

HeldFolder::HeldFolder(const std::filesystem::path& folder)
    : folder_(folder),
      descriptor_(std::make_unique<FileDescriptor>(
          openAt(AT_FDCWD, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC))) {
  if (!descriptor_->valid()) throw PlatformError::fromErrno("open", folder, errno);
}

// Adopts the descriptor without checking that it is valid.
HeldFolder::HeldFolder(int openDescriptor, const std::filesystem::path& folder)
    : folder_(folder), descriptor_(std::make_unique<FileDescriptor>(openDescriptor)) {}

HeldFolder::HeldFolder(HeldFolder&&) noexcept = default;
HeldFolder::~HeldFolder() = default;

ItemStatus HeldFolder::status() const {
  struct stat status {};
  if (::fstat(descriptor_->get(), &status) != 0)
    throw PlatformError::fromErrno("inspect", folder_, errno);
  return statusOf(status);
}

std::optional<ItemStatus> HeldFolder::statusOfItem(const std::string& name) const {
  // Only named, never opened: whoever may make names here may make a FIFO or a device, and
  // opening one does something.
  const FileDescriptor item(
      openAt(descriptor_->get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  // A missing name and any other failure both give no status.
  if (!item.valid() || ::fstat(item.get(), &status) != 0) return std::nullopt;
  return statusOf(status);
}

}  // namespace TamblorUpdater::platform
