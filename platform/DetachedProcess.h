#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace TamblorUpdater::platform {

// Starts the executable (an absolute path; no search, no shell) with the arguments after
// its own name, detached from this process: a grandchild in a session of its own, handed
// to the system at once (never this process's child, never its zombie), its standard
// streams on /dev/null, "/" as its working directory, every signal at its default
// handling and unblocked, no descriptor of this process, this process's environment. Safe
// in a process with threads and signal handlers of its own: none of them runs in the
// children. Returns its process id once the executable has been started. Raises
// PlatformError ("start", the executable) otherwise, with the errno; its reason names
// the step that failed before the executable's own ("cannot fork: ...").
pid_t startDetachedProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments);

}  // namespace TamblorUpdater::platform
