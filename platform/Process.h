#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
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
  // The child leads a process group of its own (with runAs it leads a session), so that
  // ending it ends whatever it started there too.
  bool ownProcessGroup = false;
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

// A child being run, its output and error streams read as they fill. Going away before
// the child has finished, it ends the child (with its process group, when it leads one)
// and reaps it.
class RunningProcess {
 public:
  ~RunningProcess();
  RunningProcess(RunningProcess&&) noexcept;
  RunningProcess& operator=(RunningProcess&&) = delete;

  // Reads what the child writes for up to the interval: true as soon as it has exited and
  // both streams have reached their end (and then result() holds it), false when the
  // interval passed first. Raises PlatformError when the streams cannot be read.
  bool finishWithin(std::chrono::milliseconds interval);
  // The finished child: how it ended and all it wrote.
  const FinishedProcess& result() const;
  // Ends the child at once (SIGKILL, which a stopped child gets too), with its process
  // group when it leads one, and reaps it. Never fails.
  void kill() noexcept;

 private:
  struct State;
  explicit RunningProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;

  friend RunningProcess startProcess(const std::filesystem::path&, const std::vector<std::string>&,
                                     const ProcessOptions&);
};

// Starts the executable (an absolute path; no search, no shell) with the arguments after
// its own name, standard input, environment and working directory inherited (unless the
// options say otherwise), and its output and error streams captured. No descriptor of
// this process other than the standard input and the passed descriptor reaches the
// child. Raises PlatformError naming the path when the child cannot be started.
RunningProcess startProcess(const std::filesystem::path& executable,
                            const std::vector<std::string>& arguments,
                            const ProcessOptions& options = {});

// startProcess, then waits for as long as it takes until the child has exited and both
// streams have reached their end.
FinishedProcess runProcess(const std::filesystem::path& executable,
                           const std::vector<std::string>& arguments,
                           const ProcessOptions& options = {});

}  // namespace TamblorUpdater::platform
