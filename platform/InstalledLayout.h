#pragma once

#include <filesystem>

namespace TamblorUpdater::platform {

// Where the updater's tools and trusted roots are. Fixed by where the updater is
// installed; nothing in the environment, the command line or the plan changes it.
struct InstalledLayout {
  std::filesystem::path prefix;
  std::filesystem::path diskImageTool;   // libexec/tamblor/hdiutil
  std::filesystem::path copyTool;        // libexec/tamblor/ditto
  std::filesystem::path launchTool;      // libexec/tamblor/open
  std::filesystem::path trustedSigners;  // share/tamblor/trusted-signers.pem

  static InstalledLayout underPrefix(const std::filesystem::path& prefix);
};

// The layout of the running executable: its real location (/proc/self/exe) is
// <prefix>/bin/<name>. Resolved once, on first use, and never changed afterwards.
const InstalledLayout& installedLayout();

}  // namespace TamblorUpdater::platform
