#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "TamblorUpdater/Plan.h"
#include "platform/FolderLock.h"
#include "platform/Process.h"

// The installation transaction: replacing the installed application with a backup,
// relaunching it, and rolling back.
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
// the location of the previous bundle, kept beside it as a backup. The image is read with
// the permissions of planAuthor when given (the user the plan's paths belong to); the
// installed application is replaced with this process's own. Volumes that earlier runs
// left mounted from the same image file are detached first, so the caller holds
// lockInstallation(plan).
std::filesystem::path install(const InstallPlan& plan,
                              const std::optional<platform::ProcessUser>& planAuthor = {});

// Opens a new instance of the application with the installed launch tool, as the user
// given, else as this process's user.
void launchApplication(const std::filesystem::path& at,
                       const std::optional<platform::ProcessUser>& as = {});

// Puts the backup back at the target; nothing to do when there is no backup.
void rollback(const std::filesystem::path& target,
              const std::optional<std::filesystem::path>& backup);

// The location of a path from the working directory, without changing what the file
// system makes of it: the working directory itself for an empty path.
std::filesystem::path absoluteLocation(const std::filesystem::path& path);

}  // namespace TamblorUpdater
