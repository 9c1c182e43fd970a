#pragma once

#include <filesystem>
#include <string>

// Operations on items named through an open directory's descriptor, so that nothing can
// redirect them between two calls by swapping a link or a folder into a path.
namespace TamblorUpdater::platform {

// The system calls that change an item's name, each returning as the call does (0, or -1
// with errno set): the system's own, or a test's wrapper that makes a chosen one fail.
class RenameCalls {
 public:
  virtual ~RenameCalls() = default;
  virtual int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to,
                        unsigned flags) const;
  virtual int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) const;
};

// The system's calls, unwrapped.
const RenameCalls& systemRenameCalls();

// rename without ever replacing an item at the destination, as renameat2 returns. Where
// the file system lacks RENAME_NOREPLACE, an existence check stands in (not atomic, but
// no caller races itself).
int renameNoReplace(int fromDirectory, const char* from, int toDirectory, const char* to,
                    const RenameCalls& calls = systemRenameCalls());

// Removes the item `name` of the open directory `parent`, a directory with everything in
// it, depth first, never following a link: every step is relative to a descriptor of a
// directory opened O_NOFOLLOW. `path` names the item in messages. Raises PlatformError
// ("remove").
void removeIn(int parent, const std::string& name, const std::filesystem::path& path);

}  // namespace TamblorUpdater::platform
