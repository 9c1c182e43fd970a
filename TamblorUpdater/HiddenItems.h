#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "TamblorUpdater/InstallationLock.h"

// The hidden items that runs make beside the installed application (staging copies,
// backups, rejected bundles, handover folders, half-made moves), their names, and what
// stopped runs left of them.
namespace TamblorUpdater {

// The record of the installed application at target: ".NAME.update-record" beside it.
std::filesystem::path recordLocation(const std::filesystem::path& target);

// The names a run gives its hidden siblings, each from the token (the 8-4-4-4-12 form of
// a UUID) that it draws once: the staging copy, the backup, and the folder of root's in
// which the staging copy of another user's application is made.
std::string stagingNameOf(std::string_view token);
std::string backupNameOf(std::string_view token);
std::string handoverNameOf(std::string_view token);
// A rejected bundle's name, with a token of its own.
std::string newRejectedName();

// Records a hidden item's name before it is made, so that a run stopped right after still
// knows it. Raises PlatformError, and then the item must not be made.
void recordHiddenItem(InstallationLock& lock, const std::string& name);

// The hidden items that runs of this installation recorded and that are still beside
// it: staging copies, backups, rejected bundles and half-made moves, each checked to be
// one of those names directly in the application's folder, whatever the record claims.
// Any of them may be the only copy of the previous application, so they may go only once
// the new one is installed and relaunched.
std::vector<std::filesystem::path> leftoversOfEarlierUpdates(const InstallationLock& lock);

// Removes the leftovers, and forgets in the record those that are gone. Never fails: what
// cannot be removed stays recorded for the next successful run.
void removeLeftovers(InstallationLock& lock) noexcept;

}  // namespace TamblorUpdater
