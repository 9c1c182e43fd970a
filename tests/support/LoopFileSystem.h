#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::testing {

enum class FileSystemType { ext4, xfs };

std::string_view nameOf(FileSystemType type);
// The program that makes file systems of the type.
std::filesystem::path mkfsOf(FileSystemType type);

// Writes a new sparse image file holding an empty file system of the type, as small as
// the type allows; only the blocks that hold something take room.
void makeFileSystemImage(FileSystemType type, const std::filesystem::path& image);
// Copies an image file, keeping it sparse.
void copyImage(const std::filesystem::path& from, const std::filesystem::path& to);

// An image file attached to a free loop device, detached when the object goes (and by
// the kernel once nothing uses it, should the process die first).
class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& backingFile);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }

 private:
  platform::FileDescriptor descriptor_;
  std::string path_;
};

// A mount, or a bind mount when type is empty, taken down when the object goes.
class Mount {
 public:
  Mount(const std::string& source, std::filesystem::path target, const std::string& type,
        const std::string& options);
  Mount(Mount&& other) noexcept : target_(std::exchange(other.target_, {})) {}
  Mount& operator=(Mount&&) = delete;
  ~Mount();

  // Unmounts, waiting a while for anything still busy there (an application launched
  // from it, on its way out); throws std::system_error when it stays busy.
  void unmount();

 private:
  std::filesystem::path target_;
};

// A file system of its own, in an image file on a loop device, that a test can pull the
// power from. Mounted at a folder; each (folder in the file system, place) of the binds
// shows that folder at the place too, so that programs can find their folders where they
// expect them and still write to this disk.
class LoopFileSystem {
 public:
  using Binds = std::vector<std::pair<std::filesystem::path, std::filesystem::path>>;

  LoopFileSystem(FileSystemType type, std::filesystem::path image, std::filesystem::path mountPoint,
                 Binds binds);
  ~LoopFileSystem();
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;

  // Writes everything to the disk.
  void sync() const;
  // The power goes: the file system stops at once, its log not flushed, so that the disk
  // keeps only what was made durable (the shutdown ioctl, as xfstests' godown does). Then
  // it is unmounted and its loop device detached. Throws std::system_error with the
  // ioctl's error when the file system cannot be shut down (ENOTTY, EOPNOTSUPP).
  void cutPower();
  // The power comes back: the image on a fresh loop device, so that nothing of the old
  // device's cache is seen, mounted again (the log is replayed), with its binds.
  void mountAgain();

 private:
  void mount();

  FileSystemType type_;
  std::filesystem::path image_;
  std::filesystem::path mountPoint_;
  Binds binds_;
  // In the order they are made; taken down in reverse.
  std::optional<LoopDevice> device_;
  std::optional<Mount> mount_;
  std::vector<Mount> bound_;
};

}  // namespace TamblorUpdater::testing
