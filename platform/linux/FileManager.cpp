#include "platform/FileManager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/Hex.h"
#include "platform/PlatformError.h"
#include "platform/linux/DescriptorOperations.h"
#include "platform/linux/FileDescriptor.h"
#include "platform/linux/ItemReplacement.h"
#include "platform/linux/PathResolution.h"
#include "platform/linux/RandomBytes.h"
#include "platform/linux/SealedTree.h"
#include "platform/linux/TreeCopy.h"

namespace TamblorUpdater::platform {
namespace {

[[noreturn]] void fail(std::string_view operation, const std::filesystem::path& path, int errnum) {
  throw PlatformError::fromErrno(operation, path, errnum);
}

// An item named through its parent directory's descriptor, so that the operations on
// it cannot be redirected by a link swapped into the path between two calls. The parent
// is found as platform/linux/PathResolution.h resolves paths; the item itself is never
// followed.
struct ItemInDirectory {
  std::filesystem::path path;  // as given, for messages
  std::filesystem::path parentPath;
  FileDescriptor parent;
  std::string name;
};

ItemInDirectory openParent(std::string_view operation, const std::filesystem::path& path) {
  ItemInDirectory item;
  item.path = path;
  std::string_view text = path.native();
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);  // "a/b/" names b
  const std::size_t slash = text.rfind('/');
  item.name = std::string(slash == std::string_view::npos ? text : text.substr(slash + 1));
  if (item.name.empty() || item.name == "." || item.name == "..") {
    throw PlatformError(operation, path, "the path does not name an item");
  }
  if (slash != std::string_view::npos)
    item.parentPath = text.substr(0, std::max<std::size_t>(slash, 1));
  const FileDescriptor folder = openDirectory(operation, item.parentPath);
  // Readable, unlike the O_PATH descriptor, so that it can be synced.
  item.parent = FileDescriptor(openAt(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!item.parent.valid()) fail(operation, path, errno);
  return item;
}

// A path that names the open folder's entry whatever becomes of the folder's own path.
std::filesystem::path entryOf(int directory, const std::string& name) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(directory) / name;
}

bool sameDirectory(int a, int b) {
  struct stat first {};
  struct stat second {};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

void syncDirectory(std::string_view operation, int directory, const std::filesystem::path& path) {
  if (::fsync(directory) != 0) fail(operation, path, errno);
}

// What moveItem names its copy across file systems until it is whole: "." + the item's
// name + kMovingMarker + a random suffix.
constexpr std::string_view kMovingMarker = ".moving-";
constexpr std::size_t kRandomSuffixSize = 16;

// "." + the item's name + kMovingMarker. Built by appending: GCC 12 at -O3 takes
// `"." + std::string(...)` for an overlapping copy (a false -Wrestrict).
std::string unfinishedMovePrefix(std::string_view itemName) {
  std::string prefix = ".";
  prefix.append(itemName).append(kMovingMarker);
  return prefix;
}

std::string randomSuffix() {
  std::array<std::uint8_t, 8> bytes{};
  fillRandom(bytes, "draw random bytes");
  return hexOf(bytes);
}

}  // namespace

bool fileExists(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

void removeItem(const std::filesystem::path& path) {
  const ItemInDirectory item = openParent("remove", path);
  removeIn(item.parent.get(), item.name, item.path);
}

void flushFileSystemOf(const std::filesystem::path& item) {
  const ItemInDirectory at = openParent("flush", item);
  if (::syncfs(at.parent.get()) != 0) fail("flush", item, errno);
}

void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination,
              const std::function<void(const std::string& name)>& announce) {
  const ItemInDirectory from = openParent("move", source);
  const ItemInDirectory to = openParent("move", destination);
  const std::string operation = "move " + from.path.string() + " to";
  if (renameNoReplace(from.parent.get(), from.name.c_str(), to.parent.get(), to.name.c_str()) ==
      0) {
    syncDirectory(operation, to.parent.get(), to.path);
    if (!sameDirectory(from.parent.get(), to.parent.get())) {
      syncDirectory("move", from.parent.get(), from.path);
    }
    return;
  }
  if (errno != EXDEV) fail(operation, to.path, errno);

  // Across file systems: a complete, durable copy under a hidden name first, so that the
  // destination name only ever holds a whole item; then the source goes.
  struct stat existing {};
  if (::fstatat(to.parent.get(), to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    fail(operation, to.path, EEXIST);
  }
  const std::string temporaryName = unfinishedMovePrefix(to.name) + randomSuffix();
  const std::filesystem::path temporary = to.parentPath / temporaryName;
  if (announce) announce(temporaryName);
  copyTree(entryOf(from.parent.get(), from.name), entryOf(to.parent.get(), temporaryName));
  if (::syncfs(to.parent.get()) != 0 || renameNoReplace(to.parent.get(), temporaryName.c_str(),
                                                        to.parent.get(), to.name.c_str()) != 0) {
    const int reason = errno;
    try {
      removeIn(to.parent.get(), temporaryName, temporary);
    } catch (const PlatformError&) {
      // The failure to report is the move's.
    }
    fail(operation, to.path, reason);
  }
  syncDirectory(operation, to.parent.get(), to.path);
  removeIn(from.parent.get(), from.name, from.path);
  syncDirectory("move", from.parent.get(), from.path);
}

// The swap keeps the target name occupied throughout: RENAME_EXCHANGE puts the new item
// at the target and the previous one at the new item's location in one step, then the
// previous item is renamed to the backup name. A crash between the two steps leaves the
// new item at the target and the previous one, whole, at the new item's former
// location.
bool hasApplicationExtension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.size() < 4) return false;
  const std::string_view extension = std::string_view(name).substr(name.size() - 4);
  return extension[0] == '.' && (extension[1] | 0x20) == 'a' && (extension[2] | 0x20) == 'p' &&
         (extension[3] | 0x20) == 'p';
}

bool isUnfinishedMoveName(std::string_view name, std::string_view itemName) {
  const std::string prefix = unfinishedMovePrefix(itemName);
  if (name.size() != prefix.size() + kRandomSuffixSize || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void replaceItem(const std::filesystem::path& target, const std::filesystem::path& newItem,
                 const std::string& backupName, NewItem state) {
  replaceItem(systemRenameCalls(), target, newItem, backupName, state);
}

void replaceItem(const RenameCalls& calls, const std::filesystem::path& target,
                 const std::filesystem::path& newItem, const std::string& backupName,
                 NewItem state) {
  const ItemInDirectory old = openParent("replace", target);
  const ItemInDirectory replacement = openParent("replace", newItem);
  if (backupName.empty() || backupName == "." || backupName == ".." ||
      backupName.find('/') != std::string::npos) {
    throw PlatformError("replace", target, "the backup name \"" + backupName + "\" is not a name");
  }
  const int oldDirectory = old.parent.get();
  const int newDirectory = replacement.parent.get();

  // The new item must be on disk before any name points at it.
  struct stat status {};
  if (::fstatat(newDirectory, replacement.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    fail("replace", replacement.path, errno);
  }
  if (state == NewItem::toFlush && ::syncfs(newDirectory) != 0) {
    fail("replace", replacement.path, errno);
  }

  if (calls.renameat2(newDirectory, replacement.name.c_str(), oldDirectory, old.name.c_str(),
                      RENAME_EXCHANGE) == 0) {
    if (renameNoReplace(newDirectory, replacement.name.c_str(), oldDirectory, backupName.c_str(),
                        calls) != 0) {
      const int reason = errno;
      // Undo the exchange so that a reported failure leaves both items where they were.
      // Should that fail too, both items still exist: the new one at the target, the
      // previous one at the new item's location.
      if (calls.renameat2(newDirectory, replacement.name.c_str(), oldDirectory, old.name.c_str(),
                          RENAME_EXCHANGE) != 0) {
        const std::string undo = std::strerror(errno);
        ::fsync(oldDirectory);
        throw IncompleteReplacement("replace", target,
                                    std::string("cannot keep the previous item as ") + backupName +
                                        ": " + std::strerror(reason) + "; the new item is at " +
                                        target.string() + " and the previous item at " +
                                        newItem.string() + " (" + undo + ")");
      }
      ::fsync(oldDirectory);
      throw PlatformError(
          "replace", target,
          "cannot keep the previous item as " + backupName + ": " + std::strerror(reason));
    }
  } else {
    if (errno != EINVAL && errno != ENOSYS) fail("replace", old.path, errno);
    // No exchange on this file system: two renames, the target briefly absent.
    if (renameNoReplace(oldDirectory, old.name.c_str(), oldDirectory, backupName.c_str(), calls) !=
        0) {
      fail("replace", old.path, errno);
    }
    if (renameNoReplace(newDirectory, replacement.name.c_str(), oldDirectory, old.name.c_str(),
                        calls) != 0) {
      const int reason = errno;
      calls.renameat(oldDirectory, backupName.c_str(), oldDirectory, old.name.c_str());
      ::fsync(oldDirectory);
      fail("replace", old.path, reason);
    }
  }
  syncDirectory("replace", oldDirectory, old.path);
  if (!sameDirectory(oldDirectory, newDirectory)) {
    syncDirectory("replace", newDirectory, replacement.path);
  }
}

std::optional<ProcessUser> ownerOf(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return ProcessUser{.user = status.st_uid, .group = status.st_gid};
}

std::optional<FolderOwnership> folderOwnership(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return FolderOwnership{.owner = {.user = status.st_uid, .group = status.st_gid},
                         .writableByOthers = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0};
}

void createDirectory(const std::filesystem::path& path, Visibility visibility) {
  openDirectory("create directory", path, visibility == Visibility::ownerOnly ? 0700 : 0777);
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  return namesInFolder(openDirectory("list", folder).get(), folder);
}

std::optional<std::filesystem::path> resolvedDirectory(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.empty() ? "." : path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    return std::nullopt;
  }
  const FileDescriptor folder = openDirectory("resolve", path);
  return pathOfDescriptor(folder.get());
}

OwnedFile readOwnedFile(const std::filesystem::path& path, std::size_t sizeLimit) {
  // O_NONBLOCK so that opening a FIFO with no writer cannot hang; cleared right after.
  FileDescriptor file(openAt(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) fail("read", path, errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) fail("read", path, errno);
  if (S_ISDIR(status.st_mode)) fail("read", path, EISDIR);
  const std::string tooLarge = "the file is larger than " + std::to_string(sizeLimit) + " bytes";
  if (S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) > sizeLimit) {
    throw PlatformError("read", path, tooLarge);
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    fail("read", path, errno);
  }
  auto contents = readAll(
      file.get(), sizeLimit, S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0,
      [&path](int errnum) { return PlatformError::fromErrno("read", path, errnum); });
  if (!contents) throw PlatformError("read", path, tooLarge);
  return OwnedFile{.contents = std::move(*contents),
                   .owner = {.user = status.st_uid, .group = status.st_gid}};
}

std::string readWholeFile(const std::filesystem::path& path, std::size_t sizeLimit) {
  return readOwnedFile(path, sizeLimit).contents;
}

std::string readFileInBundle(const std::filesystem::path& bundle,
                             const std::filesystem::path& relative, std::size_t sizeLimit) {
  const FileDescriptor folder = openDirectory("read", bundle);
  try {
    return sealed::readFileBeneath(folder.get(), relative.string(), sizeLimit);
  } catch (const sealed::ItemError& failure) {
    throw PlatformError("read", bundle / relative,
                        failure.errnum() == EFBIG
                            ? "the file is larger than " + std::to_string(sizeLimit) + " bytes"
                            : failure.reason());
  }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         Visibility visibility) {
  // A path ending in a separator names a folder, which a file cannot replace.
  if (path.native().ends_with('/')) fail("write", path, EISDIR);
  const ItemInDirectory item = openParent("write", path);
  const int directory = item.parent.get();
  std::string temporaryName;
  FileDescriptor file;
  for (int attempt = 0; !file.valid(); ++attempt) {
    temporaryName = "." + item.name + ".tmp-" + randomSuffix();
    file = FileDescriptor(openAt(directory, temporaryName.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 visibility == Visibility::ownerOnly ? 0600 : 0666));
    if (!file.valid() && (errno != EEXIST || attempt == 8)) fail("write", item.path, errno);
  }
  try {
    const std::filesystem::path temporary = item.parentPath / temporaryName;
    writeAll(file.get(), bytes, temporary);
    if (::fsync(file.get()) != 0) fail("write", temporary, errno);
    if (::close(file.release()) != 0) fail("write", temporary, errno);
    if (::renameat(directory, temporaryName.c_str(), directory, item.name.c_str()) != 0) {
      fail("write", item.path, errno);
    }
  } catch (...) {
    ::unlinkat(directory, temporaryName.c_str(), 0);
    throw;
  }
  syncDirectory("write", directory, item.path);
}

struct DirectoryEnumerator::State {
  struct Level {
    DirectoryStream stream;
    std::filesystem::path path;
  };
  // One open directory per level of the walk; a level ends when its listing does.
  std::vector<Level> levels;
  // The directory last yielded, to be entered on the next call.
  std::string pendingName;
  std::filesystem::path pendingPath;
};

DirectoryEnumerator::DirectoryEnumerator(const std::filesystem::path& root)
    : state_(std::make_unique<State>()) {
  FileDescriptor directory(openAt(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) fail("enumerate", root, errno);
  DirectoryStream stream(::fdopendir(directory.get()));
  if (!stream) fail("enumerate", root, errno);
  directory.release();
  state_->levels.push_back({std::move(stream), root});
}

DirectoryEnumerator::~DirectoryEnumerator() = default;

std::optional<std::filesystem::path> DirectoryEnumerator::next() {
  auto& levels = state_->levels;
  if (!state_->pendingName.empty() && !levels.empty()) {
    // A directory that cannot be opened now (unreadable, gone, replaced by a link) is
    // passed over.
    FileDescriptor directory(openAt(::dirfd(levels.back().stream.get()),
                                    state_->pendingName.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (directory.valid()) {
      DirectoryStream stream(::fdopendir(directory.get()));
      if (stream) {
        directory.release();
        levels.push_back({std::move(stream), std::move(state_->pendingPath)});
      }
    }
    state_->pendingName.clear();
  }
  while (!levels.empty()) {
    State::Level& level = levels.back();
    const dirent* entry = ::readdir(level.stream.get());
    if (entry == nullptr) {
      // The end of the listing, or a read error: either way this folder is done.
      levels.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;  // also "." and ".."
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status {};
      if (::fstatat(::dirfd(level.stream.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) !=
          0) {
        continue;  // gone since it was listed
      }
      isDirectory = S_ISDIR(status.st_mode);
    }
    std::filesystem::path path = level.path / name;
    if (isDirectory && !hasApplicationExtension(name)) {
      state_->pendingName = name;
      state_->pendingPath = path;
    }
    return path;
  }
  return std::nullopt;
}

}  // namespace TamblorUpdater::platform
