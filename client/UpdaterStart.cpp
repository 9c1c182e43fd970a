/*
 * Refuses a relative updater or plan path and a plan that cannot be stat'ed, then starts the
 * updater detached with "--plan", the plan path, "--parent-pid" and this process's id. A start
 * failure is raised again with the updater's path in its message.
 */
#include "client/UpdaterStart.h"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "client/ClientError.h"
#include "platform/DetachedProcess.h"
#include "platform/System.h"

namespace tamblor::internal {

namespace {

constexpr std::string_view kOperation = "Cannot start the updater";

// Only a leading "/" is checked, so "" and "bin/x" are refused with
// TAMBLOR_ERROR_INVALID_ARGUMENT, but "/a/../b" passes.
void requireAbsolute(const std::string& path, std::string_view what) {
  if (path.empty() || path.front() != '/') {
    throw ClientError(TAMBLOR_ERROR_INVALID_ARGUMENT, std::string(kOperation) + ": " +
                                                          std::string(what) + " \"" + path +
                                                          "\" is not an absolute path");
  }
}

}  // namespace

pid_t startUpdater(const std::string& updaterPath, const std::string& planPath) {
  requireAbsolute(updaterPath, "the updater");
  requireAbsolute(planPath, "the plan");
  // Without its plan the updater could not even report its failure.
  struct stat planStatus {};
  // stat follows symbolic links, so a link to an existing plan passes; ENOENT and others surface
  // as PlatformError before any process is started.
  if (::stat(planPath.c_str(), &planStatus) != 0) {
    throw PlatformError::fromErrno(std::string(kOperation) + ": plan", planPath, errno);
  }
  try {
    return TamblorUpdater::platform::startDetachedProcess(
        updaterPath, {"--plan", planPath, "--parent-pid",
                      std::to_string(TamblorUpdater::platform::thisProcessId())});
  } catch (const PlatformError& failure) {
    // Keeps the reason, errno and resource-exhaustion flag of the failure.
    throw PlatformError(std::string(kOperation) + " " + updaterPath + ": " + failure.reason(),
                        failure.reason(), failure.errnum(), failure.resourceExhausted());
  }
}

}  // namespace tamblor::internal
