#pragma once

#include <filesystem>
#include <optional>

#include "TamblorUpdater/Plan.h"
#include "platform/Process.h"

// The installation transaction: replacing the installed application with a backup,
// relaunching it, and rolling back.
namespace TamblorUpdater {

// Replaces the installed application with the one in the plan's disk image and returns
// the location of the previous bundle, kept beside it as a backup. The image is read with
// the permissions of planAuthor when given (the user the plan's paths belong to); the
// installed application is replaced with this process's own.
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
