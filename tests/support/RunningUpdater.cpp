/*
 * Starts the installed bin/TamblorUpdater of the scenario's prefix, giving it a plan path and a
 * parent pid, with its standard error sent to a file.
 */
#include "tests/support/RunningUpdater.h"

#include <string>

namespace TamblorUpdater::testing {

// exitedProcessIdentifier() gives the updater a parent that has already ended.
RunningUpdater::RunningUpdater(const UpdateScenario& scenario)
    : RunningUpdater(scenario, scenario.planPath(), exitedProcessIdentifier(),
                     scenario.root() / "updater.err") {}

RunningUpdater::RunningUpdater(const UpdateScenario& scenario,
                               const std::filesystem::path& planPath, pid_t parent,
                               const std::filesystem::path& standardError)
    : ChildProcess(scenario.prefix() / "bin/TamblorUpdater",
                   {"--plan", planPath.string(), "--parent-pid", std::to_string(parent)},
                   {.runAs = {}, .environment = {}, .standardError = standardError}) {}

}  // namespace TamblorUpdater::testing
