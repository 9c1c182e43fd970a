#pragma once

#include <sys/types.h>

// Where a start-up confirmation ("<statusPath>.confirmed") can count: the rule that the
// updater and the client library's plan writing share.
namespace TamblorUpdater::formats {

// Whether anybody but the user and root may create, rename or link items in a folder of
// that owner and permission bits (07777), and so take the confirmation's name first or
// put a file of the user's there: it is not the user's or root's, or others may write in
// it (sticky or not: stickiness only keeps others from renaming what is not theirs), or
// its group may and is not the user's own (groupIsUsersOwn).
bool othersMayCreateNames(uid_t owner, mode_t permissions, uid_t user, bool groupIsUsersOwn);

}  // namespace TamblorUpdater::formats
