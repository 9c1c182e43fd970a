#pragma once

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "formats/CommandLine.h"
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

// Runs a program on its command line (formats/CommandLine.h): --help and --version are
// answered on standard output with exit status 0, a command line it cannot run fails
// with its usage, and otherwise the body runs on the arguments read, as runTool runs it.
template <typename Body>
int runProgram(const formats::Program& program, int argc, char** argv, Body&& body) noexcept {
  return runTool(program.name, [&] {
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    const formats::ParsedCommandLine parsed = formats::parseCommandLine(program, words);
    switch (parsed.request) {
      case formats::CommandRequest::help:
        writeOut(formats::helpText(program));
        return 0;
      case formats::CommandRequest::version:
        writeOut(formats::versionText(program.name));
        return 0;
      case formats::CommandRequest::run:
        break;
    }
    return body(*parsed.arguments);
  });
}

}  // namespace TamblorUpdater::tools
