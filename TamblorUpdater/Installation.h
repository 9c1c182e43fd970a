#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TamblorUpdater/Plan.h"
#include "TamblorUpdater/UpdateObserver.h"
#include "platform/FolderLock.h"
#include "platform/Process.h"
#include "platform/UserFiles.h"

// The installation transaction: replacing the installed application with a backup,
// relaunching it, and rolling back.
//
// What install leaves behind when it fails. The image file and the plan are never changed
// here, and the installed path holds a whole application in every case but the last.
// - Before the image is attached (invalidArguments for the target, the image or the
//   extension; the read error or checksumMismatch at the checksum; the installed-app
//   gate's error; the attach's error): nothing changed and nothing mounted.
// - Locating, or the candidate gate: nothing changed; the image detached.
// - The copy (installationFailed with the copy tool's message, or the error of starting
//   it), or the staged gate: the staging copy removed; the image detached.
// - The swap (installationFailed: the reason followed by the advice on ownership): the
//   installed application untouched and the staging copy removed; or, when the swap went
//   half-way and could not be undone, the new application installed and the previous one
//   kept at the staging name; or, when only the folder's final sync failed, the new
//   application installed and the previous one at the backup name.
// - The post-swap gate (its own error, unwrapped): the previous application swapped back
//   in (kept at the backup name should that fail too); or, when the backup has vanished
//   meanwhile, nothing at the installed path.
// On success the new application is installed, the previous one is at the backup location
// returned, and no staging copy is left.
// The clean-ups (removing the staging copy, then detaching the image) run on every exit
// after the attach and drop their own failures: a copy that cannot be removed or a volume
// that cannot be detached stays, and what is reported is what caused the exit.
//
// rollback changes nothing without a backup. Otherwise the previous application is back at
// the target and the rejected one removed; or it fails with installationFailed ("The new
// app did not launch and restoring the previous app failed: " and the reason), the
// previous application at the backup name if it could not be moved, and the target empty
// only when both the exchange and the plain move failed.
//
// launchApplication changes nothing on disk. It fails with installationFailed carrying the
// launch tool's message, or with the error of starting the tool.
namespace TamblorUpdater {

// The folder of the installed application, held by one update so that no other update
// works in it meanwhile: from before install to the clean-up after the relaunch.
struct InstallationLock {
  platform::FolderLock folder;
  // The installed application, its folder resolved as install resolves it.
  std::filesystem::path target;
};

// Waits until no other update holds the folder of the plan's installed application, for
// up to 5 minutes, and holds it. None when there is no such folder (install then refuses
// the plan). Raises InstallerError::installationFailed when another update still holds
// it at the deadline, and PlatformError when the folder cannot be opened.
std::optional<InstallationLock> lockInstallation(const InstallPlan& plan);
std::optional<InstallationLock> lockInstallation(const InstallPlan& plan,
                                                 std::chrono::steady_clock::duration timeout);

// The hidden items that earlier updates, stopped before their own clean-up, left beside
// the installed application: staging copies, backups, rejected bundles and half-made
// moves. Any of them may be the only copy of the previous application, so they may go
// only once the new one is installed and relaunched.
std::vector<std::filesystem::path> leftoversOfEarlierUpdates(const InstallationLock& lock);

// Replaces the installed application with the one in the plan's disk image and returns
// the location of the previous bundle, kept beside it as a backup. The image is opened as
// the plan's user (`as`) and read here through that descriptor; the installed
// application is replaced with this process's own permissions. Volumes that earlier runs
// left mounted from the same image file are detached first, so the caller holds
// lockInstallation(plan). The observer, when given, is told the transaction's phases,
// from the checksum to the detach.
std::filesystem::path install(const InstallPlan& plan, platform::UserFiles& as,
                              UpdateObserver* observer = nullptr);

// The user an application is launched for by a run with more privilege, and the
// environment built for that user (platform::environmentFor).
struct LaunchUser {
  platform::ProcessUser user;
  std::vector<std::string> environment;
};

// The launch tool's time to start the application: it only starts it, and whatever stops
// the tool must not hold the run (and its lock).
inline constexpr std::chrono::seconds kLaunchDeadline{30};

// Opens a new instance of the application with the installed launch tool, as the user
// given (in a session of its own, its input on /dev/null, with that user's environment
// only), else as this process's user. The tool is ended at kLaunchDeadline.
void launchApplication(const std::filesystem::path& at, const std::optional<LaunchUser>& as = {});

// Puts the backup back at the target; nothing to do when there is no backup.
void rollback(const std::filesystem::path& target,
              const std::optional<std::filesystem::path>& backup);

// The location of a path from the working directory, without changing what the file
// system makes of it: the working directory itself for an empty path.
std::filesystem::path absoluteLocation(const std::filesystem::path& path);

}  // namespace TamblorUpdater
