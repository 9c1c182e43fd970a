#pragma once

#include <filesystem>
#include <optional>

#include "TamblorUpdater/Plan.h"

// The installation transaction: replacing the installed application with a backup,
// relaunching it, and rolling back.
namespace TamblorUpdater {

// Replaces the installed application with the one in the plan's disk image and returns
// the location of the previous bundle, kept beside it as a backup.
std::filesystem::path install(const InstallPlan& plan);

// Opens a new instance of the application with the installed launch tool.
void launchApplication(const std::filesystem::path& at);

// Puts the backup back at the target; nothing to do when there is no backup.
void rollback(const std::filesystem::path& target,
              const std::optional<std::filesystem::path>& backup);

}  // namespace TamblorUpdater
