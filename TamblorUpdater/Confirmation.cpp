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
#include "formats/ConfirmationFolder.h"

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

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string(text) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

std::filesystem::path confirmationPath(std::string_view statusPath) {
  return std::filesystem::path(std::string(statusPath) + ".confirmed");
}

void clearConfirmation(const InstallPlan& plan, platform::UserFiles& as) noexcept {
  try {
    as.removeItem(confirmationPath(plan.statusPath));
  } catch (...) {
    // Nothing there, or not removable: then a stale one is refused by its owner or
    // counts as the same user's word.
  }
}

ConfirmationFolder::ConfirmationFolder(const InstallPlan& plan, platform::UserFiles& as,
                                       uid_t confirmingUser)
    : folder_(-1), confirmingUser_(confirmingUser) {
  const std::filesystem::path at = confirmationPath(plan.statusPath);
  const std::filesystem::path folderPath = at.parent_path().empty() ? "." : at.parent_path();
  name_ = at.filename().string();
  as.createDirectory(folderPath, platform::Visibility::ownerOnly);
  folder_ = as.openFolder(folderPath);
  struct stat status {};
  if (::fstat(folder_, &status) != 0 || !S_ISDIR(status.st_mode) ||
      formats::othersMayCreateNames(status, confirmingUser)) {
    ::close(folder_);
    throw InstallerError::installationFailed("Tamblor " + plan.expectedVersion +
                                             " cannot confirm its start in " + folderPath.string() +
                                             ": other users may create names in that folder.");
  }
}

ConfirmationFolder::~ConfirmationFolder() { ::close(folder_); }

// Only a regular file of the confirming user's with no other name, not reached through a
// link, counts: nobody else can make one, or link one of the user's files to the name.
// Looked at without being opened, so that nothing in its place can stall the wait.
bool ConfirmationFolder::confirmed() const {
  const Descriptor file(::openat(folder_, name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) return false;
  struct stat status {};
  return ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         status.st_uid == confirmingUser_ && status.st_nlink == 1;
}

void requireConfirmedStart(const InstallPlan& plan, InstallationLock& lock,
                           const std::filesystem::path& backup, const ConfirmationFolder& folder) {
  const double seconds = plan.confirmationTimeout.value_or(0);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  while (!folder.confirmed()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      rollback(lock, backup);
      throw InstallerError::installationFailed(
          "Tamblor " + plan.expectedVersion + " did not confirm its start within " +
          secondsText(seconds) + "; the previous version was restored.");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace TamblorUpdater
