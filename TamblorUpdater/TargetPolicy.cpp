/*
 * Refuses an update unless the installed application may be replaced for the requesting user. The
 * application must be that user's, in a folder they may write in, or root's, with it and its
 * folder writable by no one else. Its build must also not be newer than the plan's.
 */
#include "TamblorUpdater/TargetPolicy.h"

#include <filesystem>
#include <optional>
#include <string>

#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/PlanLocations.h"
#include "TamblorUpdater/Verification.h"
#include "formats/BuildNumber.h"
#include "platform/FileManager.h"

namespace TamblorUpdater {

bool installedForAllUsers(const std::filesystem::path& target) {
  const auto bundleOwnership = platform::folderOwnership(target);
  const auto folderOwnership = platform::folderOwnership(target.parent_path());
  // When the ownership of either the bundle or its folder cannot be read, the bundle does not
  // count as installed for all users.
  return bundleOwnership && folderOwnership && bundleOwnership->owner.user == 0 &&
         folderOwnership->owner.user == 0 && !bundleOwnership->writableByOthers &&
         !folderOwnership->writableByOthers;
}

void requireTargetOpenTo(const InstallPlan& plan, const platform::ProcessUser& user,
                         platform::UserFiles& as) {
  const std::optional<std::filesystem::path> target = installedLocation(plan.targetAppPath);
  // With nothing installed, or no location for it, there is nothing here to refuse.
  if (!target || !platform::fileExists(*target)) return;
  const std::filesystem::path folder = target->parent_path();
  const auto bundleOwnership = platform::folderOwnership(*target);
  const bool usersOwn =
      bundleOwnership && bundleOwnership->owner.user == user.user && as.mayWriteIn(folder);
  if (!usersOwn && !installedForAllUsers(*target)) {
    throw InstallerError::installationFailed(
        target->string() + " is neither an app of user " + std::to_string(user.user) +
        ", who asked for the update, in a folder that user may write in, nor installed for all "
        "users by root.");
  }
  std::string installedBuild;
  try {
    installedBuild = applicationMetadata(*target).build;
  } catch (const InstallerError&) {
    // The installed application's gate says what is wrong with it.
    return;
  }
  // Equal builds pass. A value that is not a build number on either side is refused, as is an
  // installed build above the plan's: installed 120 against expected 119 fails.
  if (!formats::isBuildNumber(installedBuild) || !formats::isBuildNumber(plan.expectedBuild) ||
      formats::compareBuildNumbers(installedBuild, plan.expectedBuild) > 0) {
    throw InstallerError::installationFailed("Tamblor build " + installedBuild +
                                             " is installed; an update run as root does not put "
                                             "build " +
                                             plan.expectedBuild + " in its place.");
  }
}

}  // namespace TamblorUpdater
