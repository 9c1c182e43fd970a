#include "formats/ConfirmationFolder.h"

#include <grp.h>
#include <pwd.h>

#include <string>
#include <vector>

namespace TamblorUpdater::formats {

namespace {

// The user's primary group, listing no other member: the user's alone, as a umask of 002
// leaves folders group-writable.
bool isPrivateGroupOf(gid_t group, uid_t user) {
  std::vector<char> buffer(1 << 16);
  passwd account{};
  passwd* foundAccount = nullptr;
  if (::getpwuid_r(user, &account, buffer.data(), buffer.size(), &foundAccount) != 0 ||
      foundAccount == nullptr || account.pw_gid != group) {
    return false;
  }
  const std::string name = account.pw_name;
  ::group entry{};
  ::group* foundGroup = nullptr;
  if (::getgrgid_r(group, &entry, buffer.data(), buffer.size(), &foundGroup) != 0 ||
      foundGroup == nullptr) {
    return false;
  }
  for (char** member = entry.gr_mem; *member != nullptr; ++member) {
    if (name != *member) return false;
  }
  return true;
}

}  // namespace

bool othersMayCreateNames(const struct stat& folder, uid_t user) {
  if (folder.st_uid != user && folder.st_uid != 0) return true;
  if ((folder.st_mode & S_IWOTH) != 0) return true;
  return (folder.st_mode & S_IWGRP) != 0 && !isPrivateGroupOf(folder.st_gid, user);
}

}  // namespace TamblorUpdater::formats
