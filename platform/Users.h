#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/Process.h"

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

}  // namespace TamblorUpdater::platform
