#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "TamblorUpdater/WaitClock.h"
#include "platform/Process.h"

namespace TamblorUpdater {

// How the child ended and what it wrote.
using ProcessResult = platform::FinishedProcess;

// Runs the executable (an absolute path) with the arguments, no shell, and waits until
// it has exited and both output streams have ended. Raises PlatformError when the child
// cannot be started. The options can make the child run as another user, or hand it one
// descriptor of this process.
ProcessResult run(const std::filesystem::path& executable,
                  const std::vector<std::string>& arguments,
                  const platform::ProcessOptions& options = {});

// A step's time limit for its tool.
struct ToolDeadline {
  // What the tool does for the run, as the failure names it: "copying the new app".
  std::string_view step;
  std::chrono::seconds limit;
};

// run with a deadline in the clock's time: when the tool has not finished by then, it is
// ended with whatever it started in its process group (it leads one of its own), and the
// step fails with InstallerError::installationFailed ("copying the new app took longer
// than 30 minutes; the tool was ended."). The tool runs in real time meanwhile: the clock
// is read between intervals of at most a tenth of a second.
ProcessResult run(const std::filesystem::path& executable,
                  const std::vector<std::string>& arguments, platform::ProcessOptions options,
                  const ToolDeadline& deadline, WaitClock& clock);
// The same on the monotonic clock.
ProcessResult run(const std::filesystem::path& executable,
                  const std::vector<std::string>& arguments, platform::ProcessOptions options,
                  const ToolDeadline& deadline);

// Raises PlatformError::outOfResources with the tool's message when the tool ran out of
// open files, processes or threads (platform::kOutOfResourcesExitStatus): that failure is
// no verdict on what the tool was given.
void passOnToolExhaustion(const ProcessResult& result, std::string_view fallback);

// The captured output as a one-message text: strict UTF-8, white space trimmed at both
// ends; the fallback when that leaves nothing or the bytes are not UTF-8.
std::string messageFromOutput(std::string_view output, std::string_view fallback);

}  // namespace TamblorUpdater
