#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace TamblorUpdater::platform {

// The backend's owner of an open descriptor.
class FileDescriptor;

// Who owns an item and what may be done with it, as the file system tells.
struct ItemStatus {
  uid_t owner = 0;
  gid_t group = 0;
  // The permission bits with the setuid, setgid and sticky bits (07777).
  mode_t permissions = 0;
  bool regularFile = false;
  std::uint64_t links = 0;  // the names the item has
};

// A folder held open for as long as the object lives, so that the folder checked and the
// folder looked into stay the same whatever becomes of its path meanwhile.
class HeldFolder {
 public:
  // Raises PlatformError naming the folder when it cannot be opened.
  explicit HeldFolder(const std::filesystem::path& folder);
  // Takes over a descriptor of the folder opened elsewhere (platform/UserFiles.h).
  HeldFolder(int openDescriptor, const std::filesystem::path& folder);
  HeldFolder(HeldFolder&&) noexcept;
  ~HeldFolder();
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // The folder's own status. Raises PlatformError naming the folder.
  ItemStatus status() const;

  // The status of the item of that name in the folder, a link at the name itself; the item
  // is never opened, so a FIFO or a device there sees nothing of it. None when nothing is
  // there.
  std::optional<ItemStatus> statusOfItem(const std::string& name) const;

 private:
  std::filesystem::path folder_;
  std::unique_ptr<FileDescriptor> descriptor_;
};

}  // namespace TamblorUpdater::platform
