#include "TamblorUpdater/Launch.h"

#include <string_view>

#include "TamblorUpdater/InstallerError.h"
#include "TamblorUpdater/PlanLocations.h"
#include "TamblorUpdater/Subprocess.h"
#include "TamblorUpdater/ToolDeadlines.h"
#include "platform/InstalledLayout.h"

namespace TamblorUpdater {

namespace {

// The launch tool's report: the started process's identifier on one line. None when it
// says anything else.
std::optional<pid_t> launchedProcess(std::string_view report) {
  if (!report.ends_with('\n')) return std::nullopt;
  report.remove_suffix(1);
  if (report.empty() || report.size() > 9) return std::nullopt;
  pid_t pid = 0;
  for (const char c : report) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid > 0 ? std::optional(pid) : std::nullopt;
}

}  // namespace

std::optional<pid_t> launchApplication(const std::filesystem::path& at,
                                       const std::optional<LaunchUser>& as) {
  platform::ProcessOptions options;
  if (as) {
    options.runAs = as->user;
    options.environment = as->environment;
  }
  // An absolute path can never be taken for one of the tool's options.
  const ProcessResult launch =
      run(platform::installedLayout().launchTool, {"-n", absoluteLocation(at).string()}, options,
          {.step = "relaunching Tamblor", .limit = toolDeadlines().launch});
  if (launch.status != 0) {
    throw InstallerError::installationFailed(
        messageFromOutput(launch.standardError, "Could not relaunch Tamblor."));
  }
  return launchedProcess(launch.standardOutput);
}

}  // namespace TamblorUpdater
