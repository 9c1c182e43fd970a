/*
 * Creates a throwaway system account with a group of its own and no home folder, and deletes it
 * again in the destructor. Both steps retry, because other tests may hold the lock on the account
 * files at the same moment. The constructor then reads the new account back to learn the user and
 * group IDs the system gave it.
 */
#include "tests/support/ThrowawayUser.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "TamblorUpdater/Subprocess.h"

namespace TamblorUpdater::testing {

namespace {

// Counts the users this process has made, so that names stay distinct within one process while the
// process ID keeps them distinct across processes.
std::atomic<int> made{0};

}  // namespace

// Only the first 8 characters of the role are kept. For example, role "victim" in process 4321, as
// its third user, gives "ttvictim4321-2".
ThrowawayUser::ThrowawayUser(const std::string& role)
    : name_("tt" + role.substr(0, 8) + std::to_string(::getpid()) + "-" + std::to_string(made++)) {
  // Other tests edit the account files at the same time: useradd fails while they hold
  // the lock.
  for (int attempt = 0;; ++attempt) {
    const ProcessResult added =
        run("/usr/sbin/useradd", {"--system", "--user-group", "--no-create-home", "--home-dir",
                                  "/nonexistent", "--shell", "/bin/sh", name_});
    if (added.status == 0) break;
    // Gives up after 51 tries, about five seconds of 100 ms pauses, and reports useradd's standard
    // error.
    if (attempt == 50) throw std::runtime_error("useradd " + name_ + ": " + added.standardError);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Reading the entry back is the only way to learn the user and group IDs that useradd picked.
  const passwd* entry = ::getpwnam(name_.c_str());
  if (entry == nullptr) throw std::runtime_error("no account " + name_ + " after useradd");
  user_ = {.user = entry->pw_uid, .group = entry->pw_gid};
}

ThrowawayUser::~ThrowawayUser() {
  // The destructor never throws: if all 50 tries fail, the account is simply left in place.
  for (int attempt = 0; attempt < 50; ++attempt) {
    if (run("/usr/sbin/userdel", {name_}).status == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace TamblorUpdater::testing
