#pragma once

#include <filesystem>
#include <memory>

namespace TamblorUpdater::platform {

// The backend's owner of an open descriptor.
class FileDescriptor;

// A file kept open with a shared lock for the object's lifetime, so that others can tell
// that whoever made it is still running: the lock goes with the process, however it
// ends. Opened without following a link at the path, by this process alone (no child
// inherits it).
class HeldFile {
 public:
  // Raises PlatformError naming the file when it cannot be opened or locked.
  explicit HeldFile(const std::filesystem::path& file);
  // The same for a descriptor of the file opened elsewhere (platform/UserFiles.h), taken
  // over.
  HeldFile(int openDescriptor, const std::filesystem::path& file);
  ~HeldFile();
  HeldFile(HeldFile&& other) noexcept;
  HeldFile& operator=(HeldFile&& other) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  std::unique_ptr<FileDescriptor> file_;
};

}  // namespace TamblorUpdater::platform
