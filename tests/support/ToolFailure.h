#pragma once

#include <string>
#include <string_view>

#include "platform/Process.h"

namespace TamblorUpdater::testing {

// A tool's failure the way the updater reads it: a non-zero status, nothing on standard
// output, and one line on standard error that begins with the tool's name and ": ".
void expectOneLineFailure(std::string_view tool, int status, const std::string& standardOutput,
                          const std::string& standardError);

inline void expectOneLineFailure(std::string_view tool, const platform::FinishedProcess& result) {
  expectOneLineFailure(tool, result.status, result.standardOutput, result.standardError);
}

}  // namespace TamblorUpdater::testing
