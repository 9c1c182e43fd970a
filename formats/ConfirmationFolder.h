#pragma once

#include <sys/stat.h>
#include <sys/types.h>

// Where a start-up confirmation ("<statusPath>.confirmed") can count: the rule that the
// updater and the client library's plan writing share.
namespace TamblorUpdater::formats {

// Whether anybody but the user and root may create, rename or link items in the folder,
// and so take the confirmation's name first or put a file of the user's, such as the
// status, there: it is not the user's or root's, or it is writable by others (sticky or
// not: stickiness only keeps others from renaming what is not theirs), or by a group that
// is not the user's private one (the user's primary group, with no other member).
bool othersMayCreateNames(const struct stat& folder, uid_t user);

}  // namespace TamblorUpdater::formats
