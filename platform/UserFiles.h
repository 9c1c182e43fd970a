#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileManager.h"
#include "platform/HeldFile.h"
#include "platform/Process.h"
#include "platform/ReadOnlyFile.h"

namespace TamblorUpdater::platform {

// The file operations a run does on its user's behalf, on paths that user chose, and the
// signals it sends to what it started for that user: with
// only that user's rights, through no symbolic link that is not that user's or root's
// (platform/linux/PathResolution.h). Given a user that this process has more privilege
// than, they run in a process of their own that has given up every id for the user's
// (no way back) and hands this process results and open descriptors, never paths to
// use; otherwise, in this process, the same way. A request that gets no answer within
// kUserRequestDeadline ends that process and fails, as do all later ones. Requests may come
// from several threads; they are answered one at a time. Failures are
// PlatformError naming the operation, the path and the reason.
// Long enough for removing a large image on a slow disk; a stopped process of the
// user's must not hold the run for ever.
inline constexpr std::chrono::seconds kUserRequestDeadline{60};

// What a process group can be sent: nothing (to ask whether any of it is left), a request
// to end, or the end.
enum class GroupSignal : char { probe, terminate, kill };

class UserFiles {
 public:
  explicit UserFiles(const std::optional<ProcessUser>& dropTo = std::nullopt);
  ~UserFiles();
  UserFiles(const UserFiles&) = delete;
  UserFiles& operator=(const UserFiles&) = delete;

  // A whole regular file; one larger than sizeLimit is refused.
  std::string readFile(const std::filesystem::path& path, std::size_t sizeLimit);
  // A regular file, open for reading.
  ReadOnlyFile openForReading(const std::filesystem::path& path);
  // A regular file, kept open with a shared lock (see HeldFile).
  HeldFile holdFile(const std::filesystem::path& path);
  // True when the user may make and remove items in the folder.
  bool mayWriteIn(const std::filesystem::path& folder);
  // True when an item is at the path (see fileExists).
  bool fileExists(const std::filesystem::path& path);
  // Creates the folder and its missing ancestors (see createDirectory).
  void createDirectory(const std::filesystem::path& path,
                       Visibility visibility = Visibility::byUmask);
  // Writes the file atomically (see writeFileAtomically).
  void writeFile(const std::filesystem::path& path, std::string_view bytes,
                 Visibility visibility = Visibility::byUmask);
  // Removes the item; never follows a link at the path itself.
  void removeItem(const std::filesystem::path& path);
  // Sends the signal to the process group (above 1), with the user's rights only: true
  // when a process of the group was there, one the user may not signal included.
  bool signalProcessGroup(pid_t group, GroupSignal signal);
  // The folder, as a descriptor that only names it (for fstat and openat with O_PATH);
  // the caller owns it.
  int openFolder(const std::filesystem::path& path);

 private:
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace TamblorUpdater::platform
