#include "platform/ActingUser.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/PlatformError.h"
#include "platform/Users.h"

namespace TamblorUpdater::platform {

namespace {

// An id the kernel never accepts: setfsuid and setfsgid then only report the current one.
constexpr uid_t kQueryUser = static_cast<uid_t>(-1);
constexpr gid_t kQueryGroup = static_cast<gid_t>(-1);

// The system call itself: glibc's setgroups changes every thread of the process.
int setThreadGroups(const std::vector<gid_t>& groups) {
  return static_cast<int>(::syscall(SYS_setgroups, groups.size(), groups.data()));
}

[[noreturn]] void refuse(const ProcessUser& user, std::string_view reason) {
  throw PlatformError("act as user " + std::to_string(user.user) + ": " + std::string(reason));
}

}  // namespace

ActingUser::ActingUser(const std::optional<ProcessUser>& user) {
  if (!user) return;
  const int count = ::getgroups(0, nullptr);
  if (count < 0) refuse(*user, std::strerror(errno));
  previousGroups_.resize(static_cast<std::size_t>(count));
  if (::getgroups(count, previousGroups_.data()) != count) refuse(*user, std::strerror(errno));
  previousUser_ = static_cast<uid_t>(::setfsuid(kQueryUser));
  previousGroup_ = static_cast<gid_t>(::setfsgid(kQueryGroup));

  changed_ = true;
  if (setThreadGroups(groupsOf(*user)) != 0) {
    const int reason = errno;
    restore();
    refuse(*user, std::strerror(reason));
  }
  ::setfsgid(user->group);
  ::setfsuid(user->user);
  // setfsuid and setfsgid report no failure of their own: read the ids back.
  if (static_cast<uid_t>(::setfsuid(kQueryUser)) != user->user ||
      static_cast<gid_t>(::setfsgid(kQueryGroup)) != user->group) {
    restore();
    refuse(*user, "the file-system ids cannot be changed");
  }
}

ActingUser::~ActingUser() { restore(); }

void ActingUser::restore() noexcept {
  if (!changed_) return;
  // The user id first: back to root, the file capabilities return to effect.
  ::setfsuid(previousUser_);
  ::setfsgid(previousGroup_);
  setThreadGroups(previousGroups_);
  changed_ = false;
}

uid_t actingUser() { return static_cast<uid_t>(::setfsuid(kQueryUser)); }

}  // namespace TamblorUpdater::platform
