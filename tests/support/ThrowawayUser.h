#pragma once

#include <sys/types.h>

#include <string>

#include "platform/Process.h"

namespace TamblorUpdater::testing {

// A user account made for one test (needs root) with a group of its own, removed when
// the object goes away: the attacker or the victim of a run as root.
class ThrowawayUser {
 public:
  explicit ThrowawayUser(const std::string& role);
  ~ThrowawayUser();
  ThrowawayUser(const ThrowawayUser&) = delete;
  ThrowawayUser& operator=(const ThrowawayUser&) = delete;

  const std::string& name() const { return name_; }
  uid_t uid() const { return user_.user; }
  gid_t gid() const { return user_.group; }
  const platform::ProcessUser& user() const { return user_; }

 private:
  std::string name_;
  platform::ProcessUser user_;
};

}  // namespace TamblorUpdater::testing
