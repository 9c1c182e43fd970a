#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/WaitClock.h"
#include "platform/HeldFolder.h"
#include "platform/Process.h"

// The relaunched application's word that it started well: a regular file beside the
// status, "<statusPath>.confirmed", made by the user the application runs as. A file
// needs no rendezvous with a process that may not be running yet, survives the updater
// being stopped, and its owner tells who made it.
namespace TamblorUpdater {

std::filesystem::path confirmationPath(std::string_view statusPath);

// Removes a confirmation left by an earlier run, acting as the given user, so that only
// one made after this launch counts. Never fails.
void clearConfirmation(const InstallPlan& plan,
                       const std::optional<platform::ProcessUser>& as) noexcept;

// Waits, on the monotonic clock, up to the plan's confirmationTimeout for a confirmation
// owned by confirmingUser, with no other name, in a folder that no other user but root
// may change (owned by that user or root; writable by others only when sticky, by its
// group only when that is the user's private group). Without one in time (or, when the
// folder does not qualify, at the deadline all the same) puts the backup back at the
// held installation's target and raises InstallerError saying why (or the rollback's own
// failure). When the launched process is known and ends without having confirmed, the
// same at once.
void requireConfirmedStart(const InstallPlan& plan, InstallationLock& lock,
                           const std::filesystem::path& backup, uid_t confirmingUser,
                           std::optional<pid_t> launched = std::nullopt);

// The same wait in the clock's time.
void requireConfirmedStart(const InstallPlan& plan, InstallationLock& lock,
                           const std::filesystem::path& backup, uid_t confirmingUser,
                           WaitClock& clock, std::optional<pid_t> launched = std::nullopt);

// Whether anybody but the user and root may rename or link items in the folder, and so
// put a file of the user's, such as the status, at the confirmation's name: yes when
// another user owns it, or others may write in it (unless it is sticky, where only an
// item's owner may rename or remove it), or its group may and is not the user's own.
bool othersMayChange(const platform::ItemStatus& folder, uid_t user, bool groupIsUsersOwn);

// Whether the item (none when it could not be opened) is a confirmation the user made: a
// regular file of the user's with no other name. Nobody else can make one, or link one of
// the user's files to the name.
bool countsAsConfirmation(const std::optional<platform::ItemStatus>& item, uid_t user);

}  // namespace TamblorUpdater
