#include "TamblorUpdater/Confirmation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "platform/FileManager.h"
#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/InstallerError.h"
#include "platform/ActingUser.h"

namespace TamblorUpdater {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

// Only a regular file of the confirming user's, not reached through a link at its last
// component, counts: anyone else who can write the status folder cannot confirm. Opened
// without blocking so that a FIFO in its place cannot stall the wait.
bool confirmed(const std::filesystem::path& at, uid_t confirmingUser) {
  const int fd = ::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat status {};
  const bool ok =
      ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == confirmingUser;
  ::close(fd);
  return ok;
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
    removeItem(confirmationPath(plan.statusPath));
  } catch (...) {
    // Nothing there, or not removable: then a stale one is refused by its owner or
    // counts as the same user's word.
  }
}

void requireConfirmedStart(const InstallPlan& plan, const std::filesystem::path& target,
                           const std::filesystem::path& backup, uid_t confirmingUser) {
  const double seconds = plan.confirmationTimeout.value_or(0);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  const std::filesystem::path at = confirmationPath(plan.statusPath);
  while (!confirmed(at, confirmingUser)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      rollback(target, backup);
      throw InstallerError::installationFailed(
          "Tamblor " + plan.expectedVersion + " did not confirm its start within " +
          secondsText(seconds) + "; the previous version was restored.");
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

}  // namespace TamblorUpdater
