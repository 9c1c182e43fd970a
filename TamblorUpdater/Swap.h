#pragma once

#include <filesystem>
#include <optional>

#include "TamblorUpdater/InstallationLock.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/StagedUpdate.h"

// Putting the staged application in place of the installed one, and the previous one back.
//
// What commit leaves behind when it fails. The image file and the plan are never changed
// here, and the installed path holds a whole application in every case but the last.
// - The swap (installationFailed: the reason followed by the advice on ownership): the
//   installed application untouched and the staging copy removed (when the staged update
//   goes); or, when the swap went half-way and could not be undone, the new application
//   installed and the previous one kept at the staging name; or, when only the folder's
//   final sync failed, the new application installed and the previous one at the backup
//   name.
// - The post-swap gate (its own error, unwrapped; or installationFailed when a copy
//   changed since its flush could not be flushed again): the previous application swapped
//   back in (kept at the backup name should that fail too); or, when the backup has vanished
//   meanwhile, nothing at the installed path.
// On success the new application is installed, the previous one is at the backup location
// returned, and no staging copy is left.
//
// rollback changes nothing without a backup. Otherwise the previous application is back at
// the target and the rejected one removed; or it fails with installationFailed ("The new
// app did not launch and restoring the previous app failed: " and the reason), the
// previous application at the backup name if it could not be moved, and the target empty
// only when both the exchange and the plain move failed.
namespace TamblorUpdater {

// Swaps the staged copy in with this process's own permissions, keeping the previous
// application as a backup, validates the result, and returns the backup's location.
// A copy recorded and flushed when it was validated is not flushed again, and its gate
// reads its files again only when the record no longer shows them unchanged (then they
// are flushed as well). Whatever it raises, the staged update still owes its clean-up.
std::filesystem::path commit(StagedUpdate& staged, const InstallPlan& plan, InstallationLock& lock);

// Puts the backup back at the held installation's target; nothing to do when there is no
// backup.
void rollback(InstallationLock& lock, const std::optional<std::filesystem::path>& backup);

}  // namespace TamblorUpdater
