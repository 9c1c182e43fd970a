#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/Process.h"

// Starting the installed application again.
//
// launchApplication changes nothing on disk. It returns the started application's process
// identifier as the launch tool reports it (none when it reports none). It fails with
// InstallerError::installationFailed carrying the launch tool's message, or with the
// error of starting the tool.
namespace TamblorUpdater {

// The user an application is launched for by a run with more privilege, and the
// environment built for that user (platform::environmentFor).
struct LaunchUser {
  platform::ProcessUser user;
  std::vector<std::string> environment;
};

// Opens a new instance of the application with the installed launch tool, as the user
// given (in a session of its own, its input on /dev/null, with that user's environment
// only), else as this process's user. The tool is ended at its deadline (ToolDeadlines.h).
std::optional<pid_t> launchApplication(const std::filesystem::path& at,
                                       const std::optional<LaunchUser>& as = {});

}  // namespace TamblorUpdater
