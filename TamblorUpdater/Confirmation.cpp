#include "TamblorUpdater/Confirmation.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "platform/ActingUser.h"
#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/System.h"
#include "platform/Users.h"

namespace TamblorUpdater {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string(text) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

bool othersMayChange(const platform::ItemStatus& folder, uid_t user, bool groupIsUsersOwn) {
  if (folder.owner != user && folder.owner != 0) return true;
  if ((folder.permissions & S_ISVTX) != 0) return false;
  if ((folder.permissions & S_IWOTH) != 0) return true;
  return (folder.permissions & S_IWGRP) != 0 && !groupIsUsersOwn;
}

bool countsAsConfirmation(const std::optional<platform::ItemStatus>& item, uid_t user) {
  return item && item->regularFile && item->owner == user && item->links == 1;
}

std::filesystem::path confirmationPath(std::string_view statusPath) {
  return std::filesystem::path(std::string(statusPath) + ".confirmed");
}

void clearConfirmation(const InstallPlan& plan,
                       const std::optional<platform::ProcessUser>& as) noexcept {
  // Nothing there, or not removable: then a stale one is refused by its owner or counts as
  // the same user's word.
  ignoringFailure([&] {
    const platform::ActingUser user(as);
    platform::removeItem(confirmationPath(plan.statusPath));
  });
}

void requireConfirmedStart(const InstallPlan& plan, InstallationLock& lock,
                           const std::filesystem::path& backup, uid_t confirmingUser,
                           std::optional<pid_t> launched) {
  MonotonicClock clock;
  requireConfirmedStart(plan, lock, backup, confirmingUser, clock, launched);
}

void requireConfirmedStart(const InstallPlan& plan, InstallationLock& lock,
                           const std::filesystem::path& backup, uid_t confirmingUser,
                           WaitClock& clock, std::optional<pid_t> launched) {
  const double seconds = plan.confirmationTimeout.value_or(0);
  const auto deadline = clock.now() + std::chrono::duration_cast<WaitClock::duration>(
                                          std::chrono::duration<double>(seconds));
  const std::filesystem::path at = confirmationPath(plan.statusPath);
  const std::filesystem::path folderPath = at.parent_path();
  // Held for the whole wait, so that the folder checked is the folder read.
  std::optional<platform::HeldFolder> folder;
  std::optional<std::string> unusable;
  try {
    folder.emplace(folderPath);
    const platform::ItemStatus status = folder->status();
    if (othersMayChange(status, confirmingUser,
                        platform::isPrivateGroupOf(status.group, confirmingUser)))
      unusable = "other users may change that folder";
  } catch (const PlatformError& failure) {
    unusable = failure.reason();
  }
  const auto isConfirmed = [&] {
    return !unusable &&
           countsAsConfirmation(folder->statusOfItem(at.filename().string()), confirmingUser);
  };
  // Even where nothing can count, the new application has its time, as in any other
  // failure to confirm: no rollback under a start still in progress. One that has ended
  // without a word will not give one.
  while (!isConfirmed()) {
    // Asked before the confirmation is looked at again: one made just before the end
    // counts.
    if (launched && !platform::processExists(*launched) && !isConfirmed()) {
      rollback(lock, backup);
      throw InstallerError::installationFailed(
          "Tamblor " + plan.expectedVersion +
          " quit before confirming its start; the previous version was restored.");
    }
    if (clock.now() >= deadline) {
      rollback(lock, backup);
      throw InstallerError::installationFailed(
          "Tamblor " + plan.expectedVersion +
          (unusable ? " cannot confirm its start in " + folderPath.string() + ": " + *unusable
                    : " did not confirm its start within " + secondsText(seconds)) +
          "; the previous version was restored.");
    }
    clock.sleepFor(kPollInterval);
  }
}

}  // namespace TamblorUpdater
