#include "TamblorUpdater/Swap.h"

#include <exception>
#include <string>
#include <string_view>

#include "TamblorUpdater/HiddenItems.h"
#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/ScopeGuard.h"
#include "TamblorUpdater/Verification.h"
#include "platform/FileManager.h"

namespace TamblorUpdater {

namespace {

constexpr std::string_view kSwapFailureAdvice =
    " If Tamblor is owned by another user, install the DMG manually or correct the "
    "application permissions.";

// Puts the previous bundle at backup back at the held installation's target. What is at
// the target is swapped out and only then removed, so that the target holds a whole
// application at every moment, whenever the updater may be stopped. If the swap cannot
// be made, the plain way: remove the target, then move the backup in.
void restorePrevious(InstallationLock& lock, const std::filesystem::path& backup) {
  const std::filesystem::path& target = lock.target;
  // Bringing the previous application back comes first: a name the record cannot take is
  // made all the same, and removed right after.
  const auto recordMove = [&](const std::string& name) {
    ignoringFailure([&] { recordHiddenItem(lock, name); });
  };
  if (!platform::fileExists(target)) {
    platform::moveItem(backup, target, recordMove);
    return;
  }
  const std::string rejectedName = newRejectedName();
  recordMove(rejectedName);
  try {
    platform::replaceItem(target, backup, rejectedName);
  } catch (const platform::IncompleteReplacement&) {
    // The previous bundle is at the target already; the rejected one is at backup.
    ignoringFailure([&] { removeFromFolder(lock, backup); });
    return;
  } catch (const std::exception&) {
    // Unless the swap went through before the failure (a failed sync of the folder).
    if (platform::fileExists(backup)) {
      ignoringFailure([&] { removeFromFolder(lock, target); });
      platform::moveItem(backup, target, recordMove);
    }
  }
  // Wherever the rejected bundle ended up under its name (the two-rename fallback can
  // leave it there too), it goes.
  ignoringFailure([&] { removeFromFolder(lock, target.parent_path() / rejectedName); });
}

}  // namespace

std::filesystem::path commit(StagedUpdate& staged, const InstallPlan& plan,
                             InstallationLock& lock) {
  UpdateObserver* const observer = staged.observer();
  const platform::TreeSnapshot* const stagingRecord = staged.stagingRecord();
  const std::filesystem::path& target = staged.target();
  const std::string backupName = backupNameOf(staged.token());
  const std::filesystem::path backup = target.parent_path() / backupName;

  observePhase(observer, UpdatePhase::swap, [&] {
    try {
      platform::replaceItem(
          target, staged.staging(), backupName,
          stagingRecord ? platform::NewItem::durable : platform::NewItem::toFlush);
    } catch (const platform::IncompleteReplacement& failure) {
      // The staging name holds the previous application now, which must never be removed.
      staged.disownStaging();
      throw InstallerError::installationFailed(failure.what() + std::string(kSwapFailureAdvice));
    } catch (const std::exception& failure) {
      throw InstallerError::installationFailed(failure.what() + std::string(kSwapFailureAdvice));
    }
  });
  // The staging copy is the installed application now.
  staged.disownStaging();

  // Until the result passes its gate, the previous application is to come back.
  ScopeGuard restore([&] {
    ignoringFailure([&] {
      if (platform::fileExists(backup)) {
        restorePrevious(lock, backup);
      } else {
        removeFromFolder(lock, target);
      }
    });
  });
  observePhase(observer, UpdatePhase::validateSwapped, [&] {
    if (stagingRecord == nullptr) {
      validateApplication(target, plan.expectedBundleIdentifier, plan.expectedTeamIdentifier,
                          plan.expectedVersion, plan.expectedBuild);
    } else if (!revalidateApplication(*stagingRecord, target, plan.expectedBundleIdentifier,
                                      plan.expectedTeamIdentifier, plan.expectedVersion,
                                      plan.expectedBuild)) {
      // Changed since its flush, and yet valid: durable before it counts as installed.
      try {
        platform::flushFileSystemOf(target);
      } catch (const std::exception& failure) {
        throw InstallerError::installationFailed(failure.what());
      }
    }
  });
  restore.cancel();
  return backup;
}

void rollback(InstallationLock& lock, const std::optional<std::filesystem::path>& backup) {
  if (!backup || !platform::fileExists(*backup)) return;
  try {
    restorePrevious(lock, *backup);
  } catch (const std::exception& failure) {
    throw InstallerError::installationFailed(
        "The new app did not launch and restoring the previous app failed: " +
        std::string(failure.what()))
        .withOutcome(formats::UpdateOutcome::rollbackFailed);
  }
}

}  // namespace TamblorUpdater
