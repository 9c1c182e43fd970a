#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/Process.h"

namespace TamblorUpdater::platform {

// For its lifetime, the calling thread's file operations are checked as the user's: the
// thread's file-system user and group ids and its supplementary groups are the user's,
// so that the kernel grants exactly what the user may do, and root's file capabilities
// are out of effect. Other threads keep their ids; threads started meanwhile inherit
// these. With no user, nothing changes. Raises PlatformError when the ids cannot be
// taken, so that nothing is ever done with more privilege than asked for.
class ActingUser {
 public:
  explicit ActingUser(const std::optional<ProcessUser>& user);
  ~ActingUser();
  ActingUser(const ActingUser&) = delete;
  ActingUser& operator=(const ActingUser&) = delete;

 private:
  void restore() noexcept;

  bool changed_ = false;
  uid_t previousUser_ = 0;
  gid_t previousGroup_ = 0;
  std::vector<gid_t> previousGroups_;
};

// The user whose permissions the calling thread's file operations are checked against
// (its file-system user id).
uid_t actingUser();

}  // namespace TamblorUpdater::platform
