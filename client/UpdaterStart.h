#pragma once

#include <sys/types.h>

#include <string>

namespace tamblor::internal {

// Starts the updater at updaterPath (absolute) with "--plan planPath --parent-pid" and
// this process's id, detached: a grandchild of this process in a session of its own,
// standard streams on /dev/null, "/" as working directory, default signal handling and
// no other descriptor. Returns its process id once its executable has been started;
// raises PlatformError naming the step that failed otherwise.
pid_t startUpdater(const std::string& updaterPath, const std::string& planPath);

}  // namespace tamblor::internal
