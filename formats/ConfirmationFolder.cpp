/*
 * Judges from a folder's owner and mode whether users other than the given one and root could
 * create names there.
 */
#include "formats/ConfirmationFolder.h"

#include <sys/stat.h>

namespace TamblorUpdater::formats {

bool othersMayCreateNames(uid_t owner, mode_t permissions, uid_t user, bool groupIsUsersOwn) {
  if (owner != user && owner != 0) return true;
  if ((permissions & S_IWOTH) != 0) return true;
  return (permissions & S_IWGRP) != 0 && !groupIsUsersOwn;
}

}  // namespace TamblorUpdater::formats
