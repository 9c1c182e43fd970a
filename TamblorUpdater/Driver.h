#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "TamblorUpdater/UpdateObserver.h"

// The driver: the command line, the plan, the update run and the one failure report.
namespace TamblorUpdater {

struct Arguments {
  std::filesystem::path planPath;
  std::int32_t parentPID = 0;
};

// Reads "--plan PATH" and "--parent-pid PID" from the whole argument list, the
// program's own path included. The first occurrence of an option counts; the PID is a
// signed 32-bit decimal of at least 2. Raises InstallerError::invalidArguments.
Arguments parseArguments(std::span<const std::string> arguments);

// The whole run, from the command line to the exit status; never returns. The observer,
// when given, is told the run's phases.
[[noreturn]] void main(int argc, char** argv, UpdateObserver* observer = nullptr);

}  // namespace TamblorUpdater
