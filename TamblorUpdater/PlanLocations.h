#pragma once

#include <filesystem>
#include <optional>

#include "TamblorUpdater/Plan.h"

// Where the plan's paths lead: the locations the rest of the installation works on.
namespace TamblorUpdater {

// The location of a path from the working directory, without changing what the file
// system makes of it: the working directory itself for an empty path.
std::filesystem::path absoluteLocation(const std::filesystem::path& path);

// The location of a file named by a path, as absoluteLocation gives it but without the
// separators and "." components after its last name, which the file system allows after
// a folder's name only.
std::filesystem::path fileLocation(const std::filesystem::path& path);

// The plan's download: its delta when it names one, else its image.
std::filesystem::path downloadLocation(const InstallPlan& plan);

// The installed application's location: its folder as the file system resolves it now
// (so that the staging copy, the swap and the backup all happen in the folder the path
// names, whatever links or ".." it holds), and its name. None when there is no folder.
std::optional<std::filesystem::path> installedLocation(const std::filesystem::path& path);

// The plan's installed application, located as installedLocation does: an item whose
// name ends in ".app", else InstallerError::invalidArguments.
std::filesystem::path installedApplication(const InstallPlan& plan);

// The precondition gate: the image and the installed application exist, and the latter's
// name ends in ".app" (else InstallerError::invalidArguments). Returns the application's
// location as installedLocation gives it.
std::filesystem::path checkedTarget(const InstallPlan& plan);

}  // namespace TamblorUpdater
