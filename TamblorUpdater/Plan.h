#pragma once

#include <string>
#include <string_view>

// The plan the application writes for the updater, and the status the updater writes
// back.
namespace TamblorUpdater {

struct InstallPlan {
  std::string dmgPath;
  std::string targetAppPath;
  std::string expectedBundleIdentifier;
  std::string expectedTeamIdentifier;
  std::string expectedVersion;
  std::string expectedBuild;
  std::string expectedSHA256;
  std::string statusPath;
};

struct InstallStatus {
  bool succeeded = false;
  std::string message;
  std::string version;
};

// Decodes a plan file's bytes: a JSON object with the eight string members. Raises
// PlatformError with a one-line description when the bytes are not such a plan.
InstallPlan decodeInstallPlan(std::string_view bytes);

// The status as compact JSON; text that is not UTF-8 is written with U+FFFD.
std::string encodeInstallStatus(const InstallStatus& status);

// Writes the status file atomically, creating missing parent folders. Never fails:
// every failure is dropped.
void writeStatus(const InstallStatus& status, std::string_view statusPath) noexcept;

}  // namespace TamblorUpdater
