#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

// The driver: the command line, the plan, the update run and the one failure report.
namespace TamblorUpdater {

struct Arguments {
  std::filesystem::path planURL;
  std::int32_t parentPID = 0;
};

// Reads "--plan PATH" and "--parent-pid PID" (first occurrences; PID at least 2) from
// the whole argument list, program path included. Raises InvalidArguments otherwise.
Arguments parseArguments(std::span<const std::string> arguments);

// The whole run; never returns.
[[noreturn]] void main(int argc, char** argv);

}  // namespace TamblorUpdater
