#pragma once

#include <sys/types.h>

#include <filesystem>

#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {

// The scenario's updater, started for its plan with a parent already gone and left
// running, its standard error in <root>/updater.err. Killed and reaped at the end if
// still there.
class RunningUpdater {
 public:
  explicit RunningUpdater(const UpdateScenario& scenario);
  // The same with the plan at planPath and this parent.
  RunningUpdater(const UpdateScenario& scenario, const std::filesystem::path& planPath,
                 pid_t parent, const std::filesystem::path& standardError);
  ~RunningUpdater();
  RunningUpdater(const RunningUpdater&) = delete;
  RunningUpdater& operator=(const RunningUpdater&) = delete;

  pid_t pid() const { return pid_; }

  // Whether it is still running; it is not reaped.
  bool running() const;

  // Waits for the end and returns the wait status.
  int wait();

  // Kills it outright and returns its wait status.
  int killNow();

 private:
  pid_t pid_ = -1;
};

}  // namespace TamblorUpdater::testing
