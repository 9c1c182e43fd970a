#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"
#include "platform/ReadOnlyFile.h"

// Who the users around a run are: the user of a process, a user's primary and
// supplementary groups.
namespace TamblorUpdater::platform {

// The user a running process belongs to (its real user and group ids), or none when no
// process has the identifier.
std::optional<ProcessUser> userOfProcess(pid_t pid);

// The user with the primary group of its account; `group` when it has no account.
ProcessUser userWithPrimaryGroup(uid_t user, gid_t group);

// The user's primary group and the groups its account is a member of, as a login would
// give them; the primary group alone when it has no account.
std::vector<gid_t> groupsOf(const ProcessUser& user);

// True when the group is the user's primary group and lists no other member: the user's
// alone, as a umask of 002 leaves folders group-writable.
bool isPrivateGroupOf(gid_t group, uid_t user);

// The user this process acts with (its effective user id).
uid_t userOfThisProcess();

// True when this process may do what the user may not: it runs as root and the user is
// not root.
bool hasMorePrivilegeThan(uid_t user);

// The display and session variables of a running process ("NAME=value": DISPLAY,
// WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, LANG and LC_*), so that
// what is started for its user finds that user's desktop; none when they cannot be read.
std::vector<std::string> sessionVariablesOf(pid_t pid);

// An environment for a process started for the user, nothing of this process's: HOME,
// USER, LOGNAME and SHELL from the user's account (when it has one), a standard PATH, and
// the session variables given.
std::vector<std::string> environmentFor(const ProcessUser& user,
                                        const std::vector<std::string>& sessionVariables);

// The owner of a file, and whether the system vouches for it.
struct FileOwner {
  ProcessUser user;
  // False on a volume whose files name whichever owner its maker chose (one mounted from
  // a disk image or through FUSE): there the owner is only a claim.
  bool vouchedFor = false;
};

// The owner of the regular file at the path, reached through no link that is not this
// process's user's or root's. Raises PlatformError ("read") when there is none.
FileOwner ownerOfFile(const std::filesystem::path& path);
// The owner of a file already open.
FileOwner ownerOfFile(const ReadOnlyFile& file);

}  // namespace TamblorUpdater::platform
