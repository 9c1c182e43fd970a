#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Process.h"

namespace TamblorUpdater::platform {

// The backend's owner of an open descriptor.
class FileDescriptor;

// A small file the updater keeps beside an installation, used through one descriptor so
// that nothing can redirect it between two calls, and locked by those who ask for its
// lock (flock: advisory, held by this process alone, no child inherits it).
class RecordFile {
 public:
  // Opens the file `name` directly in the folder, creating it with mode 0600, given to
  // `owner` when that is not this process's user (only root may). Raises PlatformError
  // naming the file when it cannot be opened, or when it is a link, not a regular file,
  // has another name too, or belongs to neither this process's user nor `owner`.
  RecordFile(const std::filesystem::path& folder, const std::string& name,
             const std::optional<ProcessUser>& owner = {});
  ~RecordFile();
  RecordFile(RecordFile&& other) noexcept;
  RecordFile& operator=(RecordFile&& other) noexcept;
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // Takes the exclusive lock unless someone else holds it, and says whether it is held
  // now. Raises PlatformError naming the file for any other failure.
  bool tryToLock();
  // Locks apart from the first: the marks of runs waiting for whoever holds the first,
  // one slot per update they bring, so that the holder may give way to another update.
  // Taken unless someone else has that slot, and says whether it is held now; released
  // by stopWaiting or when the object goes away.
  bool tryToMarkWaiting(std::uint32_t slot);
  void stopWaiting() noexcept;
  // Whether another opening of the file holds a waiting mark in a slot other than this.
  bool othersWaiting(std::uint32_t exceptSlot) const;

  // Who holds the lock, as "process 1234 (name)"; empty when that cannot be told.
  std::string holder() const;

  // The first `limit` bytes of the file.
  std::string read(std::size_t limit) const;
  // Adds the bytes at the end and syncs them to disk.
  void append(std::string_view bytes);
  // Makes the bytes the whole file and syncs them to disk. Stopped half-way, it leaves
  // them followed by the end of what was there (torn lines, lines made again), so that a
  // reader that skips torn lines loses none of the new ones.
  void replace(std::string_view bytes);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::unique_ptr<FileDescriptor> file_;
  bool held_ = false;
  std::filesystem::path path_;
};

}  // namespace TamblorUpdater::platform
