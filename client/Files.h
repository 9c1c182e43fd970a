#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>

// The file operations of the client calls. Failures are ClientError.
namespace tamblor::internal {

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// An absolute path's folder, open for the *at calls, and its last component.
struct ItemInFolder {
  FileDescriptor folder;
  std::string name;
};

// Raises TAMBLOR_ERROR_INVALID_ARGUMENT, with the operation in the message, when the path
// is not absolute or names no item in a folder (ends in "/", ".", "..").
void requireFileName(std::string_view operation, const std::string& path);

// Raises TAMBLOR_ERROR_INVALID_ARGUMENT as requireFileName does; a system error when the
// folder cannot be opened.
ItemInFolder openFolderOf(std::string_view operation, const std::string& path);

// Writes the bytes through a temporary file in the same folder (mode, fsync), renames it
// over the path and syncs the folder. A failure removes the temporary file and leaves
// whatever was at the path untouched.
void writeFileAtomically(std::string_view operation, const std::string& path,
                         std::string_view bytes, mode_t mode);

// Makes the folder's changes of names durable.
void syncFolder(std::string_view operation, const ItemInFolder& item, const std::string& path);

// A name beside the item's own that no other writer picks: "." + name + tag + random.
std::string hiddenSibling(const std::string& name, std::string_view tag);

}  // namespace tamblor::internal
