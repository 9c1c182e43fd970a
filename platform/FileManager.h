#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/Process.h"

// The file-manager operations the updater relies on. Every failure is raised as a
// PlatformError whose description names the operation, the path and the reason.
// The Linux implementation is platform/linux/FileManager.cpp.
//
// Paths are used as given and resolved by the file system: a relative path from the
// working directory, ".." as the parent of the folder reached so far. Removal, move,
// replacement, atomic writes and folder creation follow a symbolic link on the way only
// when it belongs to the acting user or to root (platform/linux/PathResolution.h); the
// permissions checked are this process's (platform/UserFiles.h acts as another user).
namespace TamblorUpdater::platform {

// True when an item is at the path; follows symbolic links, so a dangling link is not
// an item.
bool fileExists(const std::filesystem::path& path);

// Removes the item, a directory with everything in it. Never follows links.
void removeItem(const std::filesystem::path& path);

// Flushes to disk what has been written on the file system that holds the item, so that
// a replaceItem with it later has little left to flush.
void flushFileSystemOf(const std::filesystem::path& item);

// Moves the item to the destination, which must not exist: rename(2), falling back to
// copy-and-remove across file systems. The destination's directory is synced. Across file
// systems the copy is made under a hidden name beside the destination,
// "." + its name + ".moving-" + 16 lowercase hexadecimal digits: announce, when given,
// hears that name before it is made, and a failure it raises stops the move.
void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination,
              const std::function<void(const std::string& name)>& announce = {});

// True when the path's last component ends in ".app" in any letter case: the name of an
// application bundle.
bool hasApplicationExtension(const std::filesystem::path& path);

// True when `name` is one moveItem gives its copy of an item named `itemName` until the
// copy is whole.
bool isUnfinishedMoveName(std::string_view name, std::string_view itemName);

// A replacement that failed half-way and could not be undone: the new item is at the
// target and the previous item still at the new item's former location.
class IncompleteReplacement : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// Whether newItem still has to be flushed to disk before replaceItem names it.
enum class NewItem { toFlush, durable };

// Puts newItem at target and keeps the previous item of target as backupName in the
// same directory; newItem's location is empty afterwards. newItem is flushed to disk
// first (unless the caller made it durable, and nothing changed it since) and the
// directory synced after, so a power cut leaves one whole application at target. The
// target name is never without an item. A failure leaves both items where they were, or
// raises IncompleteReplacement.
void replaceItem(const std::filesystem::path& target, const std::filesystem::path& newItem,
                 const std::string& backupName, NewItem state = NewItem::toFlush);

// The user and group that own the item, not following a link at the path; none when
// nothing is there.
std::optional<ProcessUser> ownerOf(const std::filesystem::path& path);

// Who owns a folder, and whether anybody but its owner may write in it (its group or
// others have write permission).
struct FolderOwnership {
  ProcessUser owner;
  bool writableByOthers = false;
};

// The ownership of the folder at the path, not following a link at the path; none when
// no folder is there.
std::optional<FolderOwnership> folderOwnership(const std::filesystem::path& path);

// Who may read what a write creates: everyone the umask allows, or the owner alone
// whatever the umask (files 0600, folders 0700).
enum class Visibility { byUmask, ownerOnly };

// Creates the directory and its missing ancestors.
void createDirectory(const std::filesystem::path& path,
                     Visibility visibility = Visibility::byUmask);

// The names of the items in the folder, hidden ones included, in the order the file
// system lists them.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

// The folder's absolute location with no link, "." or ".." in it, as the file system
// finds it now; none when there is no folder at the path.
std::optional<std::filesystem::path> resolvedDirectory(const std::filesystem::path& path);

// Reads a whole file. Files larger than sizeLimit are refused.
std::string readWholeFile(const std::filesystem::path& path,
                          std::size_t sizeLimit = std::size_t{64} << 20);

// Reads a whole regular file inside a bundle (relative: "Contents/Info.plist"): the
// bundle found as the other operations find paths, the file below it through no link at
// all, as the code signature checks read a bundle. Larger than sizeLimit is refused.
std::string readFileInBundle(const std::filesystem::path& bundle,
                             const std::filesystem::path& relative, std::size_t sizeLimit);

struct OwnedFile {
  std::string contents;
  ProcessUser owner;  // of the file read, when it was read
};

// Reads a whole file as readWholeFile does, and who owns it.
OwnedFile readOwnedFile(const std::filesystem::path& path, std::size_t sizeLimit);

// Writes the bytes through a temporary file in the same directory, fsync, rename over
// path and a sync of the directory: a reader sees the previous file or the new one. A
// link at the path is replaced, not followed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         Visibility visibility = Visibility::byUmask);

// A depth-first walk below a directory, each directory before its contents, entries of
// one directory in the order the file system lists them. Hidden entries (names
// beginning with ".") are skipped, application bundles (directories whose name ends in
// ".app" in any letter case) and symbolic links are yielded but never descended into,
// and unreadable folders are passed over.
class DirectoryEnumerator {
 public:
  // Fails when the walk cannot start (root missing or unreadable).
  explicit DirectoryEnumerator(const std::filesystem::path& root);
  ~DirectoryEnumerator();
  DirectoryEnumerator(const DirectoryEnumerator&) = delete;
  DirectoryEnumerator& operator=(const DirectoryEnumerator&) = delete;

  // The next entry, or none at the end of the walk.
  std::optional<std::filesystem::path> next();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace TamblorUpdater::platform
