/*
 * Runs the updater's child tools and turns what they write into error text. The plain run hands
 * straight to platform::runProcess. The deadline run starts the tool itself and polls it in short
 * waits against a WaitClock, killing it and raising installationFailed once the clock passes the
 * end. passOnToolExhaustion and messageFromOutput work on a finished result: the first turns the
 * out-of-resources status into a PlatformError, and the second gives that error its text.
 */
#include "TamblorUpdater/Subprocess.h"

#include <string>
#include <utility>

#include "TamblorUpdater/InstallerError.h"
#include "platform/PlatformError.h"
#include "platform/Process.h"
#include "platform/Unicode.h"

namespace TamblorUpdater {

ProcessResult run(const std::filesystem::path& executable,
                  const std::vector<std::string>& arguments,
                  const platform::ProcessOptions& options) {
  return platform::runProcess(executable, arguments, options);
}

namespace {

// How often a deadline is looked at while the tool runs.
constexpr std::chrono::milliseconds kDeadlineCheckInterval{100};

// "1 second", "30 seconds", "1 minute", "30 minutes".
std::string spelledOut(std::chrono::seconds duration) {
  // Minutes are used only for a whole number of them: 60 gives "1 minute" and 1800 gives "30
  // minutes", but 90 stays "90 seconds". The plural s is dropped only for a count of 1.
  const bool inMinutes = duration.count() >= 60 && duration.count() % 60 == 0;
  const auto count = inMinutes ? duration.count() / 60 : duration.count();
  const std::string unit = inMinutes ? "minute" : "second";
  return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
}

}  // namespace

ProcessResult run(const std::filesystem::path& executable,
                  const std::vector<std::string>& arguments, platform::ProcessOptions options,
                  const ToolDeadline& deadline, WaitClock& clock) {
  // The tool leads a process group of its own, so kill can end whatever it started as well.
  options.ownProcessGroup = true;
  // The end is fixed before the start, so the time the launch takes counts against the limit.
  const WaitClock::time_point end = clock.now() + deadline.limit;
  platform::RunningProcess tool = platform::startProcess(executable, arguments, options);
  while (!tool.finishWithin(kDeadlineCheckInterval)) {
    if (clock.now() >= end) {
      tool.kill();
      throw InstallerError::installationFailed(std::string(deadline.step) + " took longer than " +
                                               spelledOut(deadline.limit) +
                                               "; the tool was ended.");
    }
  }
  return tool.result();
}

ProcessResult run(const std::filesystem::path& executable,
                  const std::vector<std::string>& arguments, platform::ProcessOptions options,
                  const ToolDeadline& deadline) {
  MonotonicClock clock;
  return run(executable, arguments, std::move(options), deadline, clock);
}

void passOnToolExhaustion(const ProcessResult& result, std::string_view fallback) {
  if (result.status == platform::kOutOfResourcesExitStatus) {
    throw PlatformError::outOfResources(messageFromOutput(result.standardError, fallback));
  }
}

std::string messageFromOutput(std::string_view output, std::string_view fallback) {
  if (!platform::isValidUtf8(output)) return std::string(fallback);
  const std::string_view trimmed = platform::trimWhiteSpace(output);
  return std::string(trimmed.empty() ? fallback : trimmed);
}

}  // namespace TamblorUpdater
