#pragma once

#include <filesystem>

namespace TamblorUpdater::platform {

// Where the updater's tools are. Fixed by where the updater is installed; nothing in the
// environment, the command line or the plan changes it.
struct InstalledLayout {
  std::filesystem::path prefix;
  std::filesystem::path diskImageTool;  // <tool dir>/hdiutil
  std::filesystem::path copyTool;       // <tool dir>/ditto
  std::filesystem::path launchTool;     // <tool dir>/open

  static InstalledLayout underPrefix(const std::filesystem::path& prefix);
};

// The layout of the running executable, found from its real location. Resolved once, on
// first use, and never changed afterwards.
const InstalledLayout& installedLayout();

}  // namespace TamblorUpdater::platform
