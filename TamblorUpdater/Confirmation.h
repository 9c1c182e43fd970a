#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "TamblorUpdater/Installation.h"
#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/WaitClock.h"
#include "platform/HeldFolder.h"
#include "platform/Process.h"
#include "platform/UserFiles.h"

// The relaunched application's word that it started well: a regular file beside the
// status, "<statusPath>.confirmed", made by the user the application runs as. A file
// needs no rendezvous with a process that may not be running yet, survives the updater
// being stopped, and its owner tells who made it.
namespace TamblorUpdater {

std::filesystem::path confirmationPath(std::string_view statusPath);

// Removes a confirmation left by an earlier run, as the plan's user, so that only one
// made after this launch counts. Never fails.
void clearConfirmation(const InstallPlan& plan, platform::UserFiles& as) noexcept;

// The folder that holds the plan's confirmation, opened (and made when missing, private,
// as the status would make it) as the plan's user, and held, so that the folder checked is
// the folder read.
class ConfirmationFolder {
 public:
  // Raises InstallerError::installationFailed when somebody but confirmingUser and root
  // may create names in the folder (othersMayCreateNames): anybody could take the
  // confirmation's name first. PlatformError when it cannot be opened.
  ConfirmationFolder(const InstallPlan& plan, platform::UserFiles& as, uid_t confirmingUser,
                     std::string_view appName = "Tamblor");

  // Whether a confirmation of confirmingUser's is there (countsAsConfirmation).
  bool confirmed() const;
  // The application's name, for the texts about its start.
  const std::string& appName() const { return appName_; }

 private:
  platform::HeldFolder folder_;
  std::string name_;
  uid_t confirmingUser_;
  std::string appName_;
};

// The instance of the application that the run started, and the user's side of the run
// that may signal it.
struct LaunchedInstance {
  // Leads a session and process group of its own (the launch tool's doing).
  pid_t process;
  platform::UserFiles& as;
};

// Waits, on the monotonic clock, up to the plan's confirmationTimeout for the
// confirmation in the folder; when the launched instance is known, only for as long as it
// runs. Without one in time ends the launched instance's process group (endInstance), puts
// the backup back at the held installation's target and raises InstallerError saying why
// (or the rollback's own failure).
void requireConfirmedStart(const InstallPlan& plan, InstallationLock& lock,
                           const std::filesystem::path& backup, const ConfirmationFolder& folder,
                           std::optional<LaunchedInstance> launched = std::nullopt);

// The same wait in the clock's time.
void requireConfirmedStart(const InstallPlan& plan, InstallationLock& lock,
                           const std::filesystem::path& backup, const ConfirmationFolder& folder,
                           WaitClock& clock,
                           std::optional<LaunchedInstance> launched = std::nullopt);

// The same waits, putting the previous application back with `restore`.
void requireConfirmedStart(const InstallPlan& plan, const std::function<void()>& restore,
                           const ConfirmationFolder& folder,
                           std::optional<LaunchedInstance> launched = std::nullopt);
void requireConfirmedStart(const InstallPlan& plan, const std::function<void()>& restore,
                           const ConfirmationFolder& folder, WaitClock& clock,
                           std::optional<LaunchedInstance> launched = std::nullopt);

// How long an instance that is asked to end has before it is made to.
inline constexpr std::chrono::seconds kInstanceEndGrace{3};

// Ends the instance and whatever it started in its process group, as the plan's user: asks
// (SIGTERM), then after kInstanceEndGrace makes it (SIGKILL). Never fails.
void endInstance(const LaunchedInstance& instance, WaitClock& clock) noexcept;

// Whether anybody but the user and root may create, rename or link items in the folder,
// and so take the confirmation's name first or put a file of the user's, such as the
// status, there (formats::othersMayCreateNames).
bool othersMayCreateNames(const platform::ItemStatus& folder, uid_t user, bool groupIsUsersOwn);

// Whether the item (none when it could not be opened) is a confirmation the user made: a
// regular file of the user's with no other name. Nobody else can make one, or link one of
// the user's files to the name.
bool countsAsConfirmation(const std::optional<platform::ItemStatus>& item, uid_t user);

}  // namespace TamblorUpdater
