#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace TamblorUpdater::platform {

// One finished child process.
struct FinishedProcess {
  int status = 0;  // exit code, or the number of the signal that ended it
  std::string standardOutput;
  std::string standardError;
};

// Starts the executable (an absolute path; no search, no shell) with the arguments after
// its own name, standard input, environment and working directory inherited, and its
// output and error streams captured. Returns once the child has exited and both streams
// have reached their end; there is no time limit. No descriptor of this process other
// than the standard input reaches the child. Raises PlatformError naming the path when
// the child cannot be started.
FinishedProcess runProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments);

}  // namespace TamblorUpdater::platform
