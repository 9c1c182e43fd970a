#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace TamblorUpdater::platform {

// One finished child process.
struct FinishedProcess {
  int status = 0;  // exit code, or the number of the signal that ended it
  std::string standardOutput;
  std::string standardError;
};

// A user a child process can be made to run as.
struct ProcessUser {
  uid_t user = 0;
  gid_t group = 0;
};

struct ProcessOptions {
  // The child gives up this process's identity before it starts: it runs with the user's
  // ids and supplementary groups only, in a session of its own, its standard input on
  // /dev/null. Needs the privilege to change ids, unless the user is this process's own.
  std::optional<ProcessUser> runAs;
  // The child's environment, "NAME=value" each; this process's own when none.
  std::optional<std::vector<std::string>> environment;
  // How long the child may take: then it is killed (with its process group, when it has
  // a session of its own) and runProcess fails. None: no limit.
  std::optional<std::chrono::milliseconds> deadline;
  // A descriptor of this process that the child receives as its descriptor 3
  // (kPassedDescriptor), so that it can be named to the child as "/dev/fd/3".
  std::optional<int> passedDescriptor;
};

inline constexpr int kPassedDescriptor = 3;

// The name of the passed descriptor in the child: "/dev/fd/3".
inline std::string passedDescriptorPath() { return "/dev/fd/" + std::to_string(kPassedDescriptor); }

// The exit status of a tool that ran out of open files, processes or threads (sysexits'
// EX_TEMPFAIL): its failure says nothing of its input.
inline constexpr int kOutOfResourcesExitStatus = 75;

// Starts the executable (an absolute path; no search, no shell) with the arguments after
// its own name, standard input, environment and working directory inherited (unless the
// options say otherwise), and its output and error streams captured. Returns once the
// child has exited and both streams have reached their end, or raises PlatformError at
// the options' deadline. No descriptor of this process other
// than the standard input and the passed descriptor reaches the child. Raises
// PlatformError naming the path when the child cannot be started.
FinishedProcess runProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           const ProcessOptions& options = {});

}  // namespace TamblorUpdater::platform
