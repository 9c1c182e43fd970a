#include "platform/InstalledLayout.h"

#include "platform/PlatformError.h"

namespace TamblorUpdater::platform {

InstalledLayout InstalledLayout::underPrefix(const std::filesystem::path& prefix) {
  return InstalledLayout{
      .prefix = prefix,
      .diskImageTool = prefix / "libexec/tamblor/hdiutil",
      .copyTool = prefix / "libexec/tamblor/ditto",
      .launchTool = prefix / "libexec/tamblor/open",
      .trustedSigners = prefix / "share/tamblor/trusted-signers.pem",
  };
}

namespace {

InstalledLayout resolveRunningLayout() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw PlatformError("Cannot resolve", "/proc/self/exe", error.message());
  // <prefix>/bin/<executable>
  return InstalledLayout::underPrefix(executable.parent_path().parent_path());
}

}  // namespace

const InstalledLayout& installedLayout() {
  static const InstalledLayout layout = resolveRunningLayout();
  return layout;
}

}  // namespace TamblorUpdater::platform
