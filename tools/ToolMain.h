#pragma once

#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "platform/PlatformError.h"
#include "platform/Process.h"
#include "platform/linux/FileDescriptor.h"

namespace TamblorUpdater::tools {

// Runs a tool's body and turns any failure into one line on standard error ("name:
// reason") and exit status 1, or platform::kOutOfResourcesExitStatus when the system ran
// out of something the tool needed. The body returns the exit status.
template <typename Body>
int runTool(std::string_view name, Body&& body) noexcept {
  std::string line;
  int status = 1;
  try {
    return body();
  } catch (const PlatformError& failure) {
    line = std::string(name) + ": " + oneLine(failure.what()) + "\n";
    if (failure.resourceExhausted()) status = platform::kOutOfResourcesExitStatus;
  } catch (const std::exception& failure) {
    line = std::string(name) + ": " + oneLine(failure.what()) + "\n";
  } catch (...) {
    line = std::string(name) + ": unexpected failure\n";
  }
  // One write, unbuffered, so the line is never interleaved or lost.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  return status;
}

// The failure of a command line the tool does not take: its usage, on the one line.
inline PlatformError usageError(std::string_view usage) {
  return PlatformError(std::string(usage));
}

// Writes all of a tool's output to standard output, or fails.
inline void writeOut(std::string_view text) {
  platform::writeAll(STDOUT_FILENO, text, "standard output");
}

}  // namespace TamblorUpdater::tools
