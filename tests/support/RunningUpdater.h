#pragma once

#include <sys/types.h>

#include <filesystem>

#include "tests/support/ChildProcess.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {

// The scenario's updater, started for its plan with a parent already gone and left
// running, its standard error in <root>/updater.err.
class RunningUpdater : public ChildProcess {
 public:
  explicit RunningUpdater(const UpdateScenario& scenario);
  // The same with the plan at planPath and this parent.
  RunningUpdater(const UpdateScenario& scenario, const std::filesystem::path& planPath,
                 pid_t parent, const std::filesystem::path& standardError);
};

}  // namespace TamblorUpdater::testing
