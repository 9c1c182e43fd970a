#include "platform/InstalledLayout.h"

#include <optional>
#include <string_view>
#include <vector>

#include "platform/PlatformError.h"
#include "platform/System.h"
#include "platform/linux/InstallDirs.h"

namespace TamblorUpdater::platform {

InstalledLayout InstalledLayout::underPrefix(const std::filesystem::path& prefix) {
  const std::filesystem::path tools = prefix / installDirs::kTools;
  return InstalledLayout{
      .prefix = prefix,
      .diskImageTool = tools / "hdiutil",
      .copyTool = tools / "ditto",
      .launchTool = tools / "open",
  };
}

namespace {

// The names of a relative folder, without "." and empty ones ("bin/" is "bin").
std::vector<std::filesystem::path> namesOf(std::string_view folder) {
  std::vector<std::filesystem::path> names;
  for (const auto& name : std::filesystem::path(folder).lexically_normal()) {
    if (!name.empty() && name != ".") names.push_back(name);
  }
  return names;
}

// The folder without the trailing names, or none when it does not end with them.
std::optional<std::filesystem::path> withoutTail(const std::filesystem::path& folder,
                                                 const std::vector<std::filesystem::path>& tail) {
  std::filesystem::path rest = folder;
  for (auto name = tail.rbegin(); name != tail.rend(); ++name) {
    if (rest.filename() != *name || rest == rest.parent_path()) return std::nullopt;
    rest = rest.parent_path();
  }
  return rest;
}

// The executable is <prefix>/<tool dir>/<name> for a tool, <prefix>/<bin dir>/<name>
// otherwise; a copy of the updater elsewhere takes the folders above as its prefix, as
// many as the bin dir has.
std::filesystem::path prefixOf(const std::filesystem::path& executable) {
  const std::filesystem::path folder = executable.parent_path();
  if (auto prefix = withoutTail(folder, namesOf(installDirs::kTools))) return *prefix;
  std::filesystem::path prefix = folder;
  for (std::size_t i = 0; i < namesOf(installDirs::kPrograms).size(); ++i) {
    prefix = prefix.parent_path();
  }
  return prefix;
}

}  // namespace

const InstalledLayout& installedLayout() {
  static const InstalledLayout layout = InstalledLayout::underPrefix(prefixOf(runningExecutable()));
  return layout;
}

}  // namespace TamblorUpdater::platform
