/*
 * Turns the plan's paths into the locations the installation works on: relative paths are taken
 * from the working directory, the download loses trailing separators and "." components, and the
 * application's folder is resolved by the file system while its own name is kept. checkedTarget is
 * the gate built from these.
 */
#include "TamblorUpdater/PlanLocations.h"

#include <algorithm>
#include <string>

#include "TamblorUpdater/InstallerError.h"
#include "platform/FileManager.h"

namespace TamblorUpdater {

std::filesystem::path absoluteLocation(const std::filesystem::path& path) {
  if (path.is_absolute()) return path;
  // std::filesystem::absolute refuses an empty path, which is the working directory.
  const std::filesystem::path workingDirectory = std::filesystem::current_path();
  return path.empty() ? workingDirectory : workingDirectory / path;
}

std::filesystem::path downloadLocation(const InstallPlan& plan) {
  return fileLocation(plan.deltaPath ? *plan.deltaPath : plan.dmgPath);
}

std::filesystem::path fileLocation(const std::filesystem::path& path) {
  std::string text = absoluteLocation(path).native();
  // Cuts from the end until neither rule applies: "/a/b/./" becomes "/a/b/." and then "/a/b". The
  // size tests keep the root "/" itself.
  for (;;) {
    if (text.size() > 1 && text.ends_with('/')) {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      return text;
    }
  }
}

std::optional<std::filesystem::path> installedLocation(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const std::size_t slash = text.rfind('/');
  const std::string name = slash == std::string::npos ? text : text.substr(slash + 1);
  // A last name of ".", ".." or none is a folder step, so the whole path is resolved rather than
  // split.
  if (name.empty() || name == "." || name == "..") return platform::resolvedDirectory(text);
  const std::string folder =
      slash == std::string::npos ? std::string() : text.substr(0, std::max<std::size_t>(slash, 1));
  const auto resolved = platform::resolvedDirectory(folder);
  if (!resolved) return std::nullopt;
  return *resolved / name;
}

std::filesystem::path installedApplication(const InstallPlan& plan) {
  std::optional<std::filesystem::path> installed = installedLocation(plan.targetAppPath);
  if (!installed || !platform::fileExists(*installed) ||
      !platform::hasApplicationExtension(*installed)) {
    throw InstallerError::invalidArguments();
  }
  return std::move(*installed);
}

std::filesystem::path checkedTarget(const InstallPlan& plan) {
  // The download is tested first, so its absence raises before the application's folder is
  // resolved.
  if (!platform::fileExists(downloadLocation(plan))) throw InstallerError::invalidArguments();
  return installedApplication(plan);
}

}  // namespace TamblorUpdater
