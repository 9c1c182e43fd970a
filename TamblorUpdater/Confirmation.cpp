#include "TamblorUpdater/Confirmation.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/InstallerError.h"
#include "platform/ActingUser.h"
#include "platform/FileManager.h"

namespace TamblorUpdater {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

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

// Whether anybody but the user and root may rename or link items in the folder, and so
// put a file of the user's, such as the status, at the confirmation's name. In a sticky
// folder only an item's owner may rename or remove it.
bool othersMayChange(const struct stat& folder, uid_t user) {
  if (folder.st_uid != user && folder.st_uid != 0) return true;
  if ((folder.st_mode & S_ISVTX) != 0) return false;
  if ((folder.st_mode & S_IWOTH) != 0) return true;
  return (folder.st_mode & S_IWGRP) != 0 && !isPrivateGroupOf(folder.st_gid, user);
}

// Only a regular file of the confirming user's with no other name, not reached through a
// link, counts: nobody else can make one, or link one of the user's files to the name.
// Opened without blocking so that a FIFO in its place cannot stall the wait.
bool confirmed(int folder, const std::string& name, uid_t confirmingUser) {
  const Descriptor file(
      ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return false;
  struct stat status {};
  return ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_uid == confirmingUser && status.st_nlink == 1;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string(text) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

std::filesystem::path confirmationPath(std::string_view statusPath) {
  return std::filesystem::path(std::string(statusPath) + ".confirmed");
}

void clearConfirmation(const InstallPlan& plan,
                       const std::optional<platform::ProcessUser>& as) noexcept {
  try {
    const platform::ActingUser user(as);
    platform::removeItem(confirmationPath(plan.statusPath));
  } catch (...) {
    // Nothing there, or not removable: then a stale one is refused by its owner or
    // counts as the same user's word.
  }
}

void requireConfirmedStart(const InstallPlan& plan, InstallationLock& lock,
                           const std::filesystem::path& backup, uid_t confirmingUser) {
  const double seconds = plan.confirmationTimeout.value_or(0);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  const std::filesystem::path at = confirmationPath(plan.statusPath);
  const std::filesystem::path folderPath = at.parent_path();
  // Held for the whole wait, so that the folder checked is the folder read.
  const Descriptor folder(::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat folderStatus {};
  std::optional<std::string> unusable;
  if (folder.get() < 0) {
    unusable = std::strerror(errno);
  } else if (::fstat(folder.get(), &folderStatus) != 0 ||
             othersMayChange(folderStatus, confirmingUser)) {
    unusable = "other users may change that folder";
  }
  // Even where nothing can count, the new application has its time, as in any other
  // failure to confirm: no rollback under a start still in progress.
  while (unusable || !confirmed(folder.get(), at.filename().string(), confirmingUser)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      rollback(lock, backup);
      throw InstallerError::installationFailed(
          "Tamblor " + plan.expectedVersion +
          (unusable ? " cannot confirm its start in " + folderPath.string() + ": " + *unusable
                    : " did not confirm its start within " + secondsText(seconds)) +
          "; the previous version was restored.");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace TamblorUpdater
