#pragma once

#include <filesystem>

namespace TamblorUpdater::platform {

// An exclusive lock on a folder, taken on the folder itself so that nothing is created
// for it, and held until the object goes away (by this process alone: no child inherits
// it). Advisory: it keeps out only those who ask for the same lock.
class FolderLock {
 public:
  // Opens the folder, without locking it yet. Raises PlatformError naming the folder when
  // it cannot be opened.
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the lock unless someone else holds it, and says whether it is held now. Raises
  // PlatformError naming the folder for any other failure.
  bool tryToLock();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  int descriptor_ = -1;
  bool held_ = false;
  std::filesystem::path folder_;
};

}  // namespace TamblorUpdater::platform
