/*
 * Waits for the relaunched application's confirmation file and undoes the update when it does not
 * come. ConfirmationFolder opens the status folder as the plan's user and refuses it when others
 * may create names there. requireConfirmedStart polls confirmed() on a WaitClock until the plan's
 * timeout, or until the launched process is gone. On failure it ends the instance's process group,
 * restores the previous version and raises InstallerError. The overloads without a clock use
 * MonotonicClock; those with a lock restore by rolling back to the backup.
 */
#include "TamblorUpdater/Confirmation.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "formats/BundleLayout.h"
#include "formats/ConfirmationFolder.h"
#include "platform/FileManager.h"
#include "platform/PlatformError.h"
#include "platform/System.h"
#include "platform/Users.h"

namespace TamblorUpdater {

namespace {

// 50 ms between looks at the confirmation and, in endInstance, at whether the group still exists,
// so a deadline may be passed by up to one interval.
constexpr auto kPollInterval = std::chrono::milliseconds(50);

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return std::string(text) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

bool othersMayCreateNames(const platform::ItemStatus& folder, uid_t user, bool groupIsUsersOwn) {
  return formats::othersMayCreateNames(folder.owner, folder.permissions, user, groupIsUsersOwn);
}

bool countsAsConfirmation(const std::optional<platform::ItemStatus>& item, uid_t user) {
  // Every test must hold. An item that could not be looked at arrives as nullopt and never counts.
  return item && item->regularFile && item->owner == user && item->links == 1;
}

std::filesystem::path confirmationPath(std::string_view statusPath) {
  return formats::confirmedPathFor(statusPath);
}

void clearConfirmation(const InstallPlan& plan, platform::UserFiles& as) noexcept {
  try {
    as.removeItem(confirmationPath(plan.statusPath));
  } catch (...) {
    // Nothing there, or not removable: then a stale one is refused by its owner or
    // counts as the same user's word.
  }
}

namespace {

// The confirmation's folder, made when missing and opened as the user.
platform::HeldFolder openedAs(platform::UserFiles& as, const std::filesystem::path& folder) {
  // The folder is created first so that a first run, with no status folder yet, still has one to
  // open.
  as.createDirectory(folder, platform::Visibility::ownerOnly);
  return platform::HeldFolder(as.openFolder(folder), folder);
}

std::filesystem::path folderOf(const InstallPlan& plan) {
  const std::filesystem::path folder = confirmationPath(plan.statusPath).parent_path();
  // A bare status name such as "status.json" has an empty parent; "." keeps the folder openable
  // and the refusal text readable.
  return folder.empty() ? "." : folder;
}

}  // namespace

ConfirmationFolder::ConfirmationFolder(const InstallPlan& plan, platform::UserFiles& as,
                                       uid_t confirmingUser, std::string_view appName)
    : folder_(openedAs(as, folderOf(plan))),
      name_(confirmationPath(plan.statusPath).filename().string()),
      confirmingUser_(confirmingUser),
      appName_(appName) {
  // The folder's group counts as the user's own only when it is the user's private group, so group
  // write is tolerated only then.
  const platform::ItemStatus status = folder_.status();
  if (othersMayCreateNames(status, confirmingUser,
                           platform::isPrivateGroupOf(status.group, confirmingUser))) {
    throw InstallerError::installationFailed(
        appName_ + " " + plan.expectedVersion + " cannot confirm its start in " +
        folderOf(plan).string() + ": other users may create names in that folder.");
  }
}

bool ConfirmationFolder::confirmed() const {
  return countsAsConfirmation(folder_.statusOfItem(name_), confirmingUser_);
}

void endInstance(const LaunchedInstance& instance, WaitClock& clock) noexcept {
  try {
    // A false answer is taken as the group already being gone, so no grace is waited for.
    if (!instance.as.signalProcessGroup(instance.process, platform::GroupSignal::terminate)) {
      return;
    }
    // Probes every poll until the group is gone or the grace has passed; SIGKILL comes only after
    // the whole kInstanceEndGrace of clock time.
    const auto deadline = clock.now() + kInstanceEndGrace;
    while (clock.now() < deadline) {
      clock.sleepFor(kPollInterval);
      if (!instance.as.signalProcessGroup(instance.process, platform::GroupSignal::probe)) return;
    }
    instance.as.signalProcessGroup(instance.process, platform::GroupSignal::kill);
  } catch (...) {
    // The user's side is gone: nothing is left that could signal as the user.
  }
}

void requireConfirmedStart(const InstallPlan& plan, InstallationLock& lock,
                           const std::filesystem::path& backup, const ConfirmationFolder& folder,
                           std::optional<LaunchedInstance> launched) {
  MonotonicClock clock;
  requireConfirmedStart(plan, lock, backup, folder, clock, launched);
}

void requireConfirmedStart(const InstallPlan& plan, InstallationLock& lock,
                           const std::filesystem::path& backup, const ConfirmationFolder& folder,
                           WaitClock& clock, std::optional<LaunchedInstance> launched) {
  requireConfirmedStart(
      plan, [&] { rollback(lock, backup); }, folder, clock, launched);
}

void requireConfirmedStart(const InstallPlan& plan, const std::function<void()>& restore,
                           const ConfirmationFolder& folder,
                           std::optional<LaunchedInstance> launched) {
  MonotonicClock clock;
  requireConfirmedStart(plan, restore, folder, clock, launched);
}

void requireConfirmedStart(const InstallPlan& plan, const std::function<void()>& restore,
                           const ConfirmationFolder& folder, WaitClock& clock,
                           std::optional<LaunchedInstance> launched) {
  // No timeout in the plan means a zero deadline: the folder is looked at once and, unconfirmed,
  // the previous version is restored at once.
  const double seconds = plan.confirmationTimeout.value_or(0);
  // Converting through duration<double> keeps a fractional timeout such as 2.5 seconds in the
  // clock's own units.
  const auto deadline = clock.now() + std::chrono::duration_cast<WaitClock::duration>(
                                          std::chrono::duration<double>(seconds));
  // The unconfirmed version, and what it left running, goes before the previous one
  // comes back: never two versions at once.
  const auto restorePrevious = [&] {
    // endInstance cannot throw, so restore runs even when signalling the instance fails.
    if (launched) endInstance(*launched, clock);
    restore();
  };
  // One that has ended without a word will not give one.
  while (!folder.confirmed()) {
    // Asked before the confirmation is looked at again: one made just before the end
    // counts.
    if (launched && !platform::processExists(launched->process) && !folder.confirmed()) {
      restorePrevious();
      throw InstallerError::installationFailed(
          folder.appName() + " " + plan.expectedVersion +
          " quit before confirming its start; the previous version was restored.")
          .withOutcome(formats::UpdateOutcome::quitBeforeConfirming);
    }
    if (clock.now() >= deadline) {
      restorePrevious();
      throw InstallerError::installationFailed(
          folder.appName() + " " + plan.expectedVersion + " did not confirm its start within " +
          secondsText(seconds) + "; the previous version was restored.")
          .withOutcome(formats::UpdateOutcome::startNotConfirmed);
    }
    // The sleep follows both checks, so with a 3-second timeout the last look falls at most one
    // interval past the deadline.
    clock.sleepFor(kPollInterval);
  }
}

}  // namespace TamblorUpdater
