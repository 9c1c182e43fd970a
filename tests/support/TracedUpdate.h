#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/WorkerPool.h"
#include "tests/support/SyscallInjection.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {

// A scenario's updater run under the tracer, with a parent that is already gone.
struct UpdateRun {
  TracedRun trace;
  std::string standardError;
};

// A path in the form it takes in call keys, the same in every scenario and every run:
// the scenario's folder is "<scenario>", random names are fixed words.
std::string normalisedPath(const UpdateScenario& scenario, const std::string& path);

// Traces the updater, its tools and the programs they run, but not the image's FUSE
// daemon nor the application launched: those outlive the update by design.
// With a parent, that process is the application the updater waits for.
UpdateRun runTracedUpdate(const UpdateScenario& scenario, std::vector<Injection> injections = {},
                          std::optional<pid_t> parent = std::nullopt);

// The injection at this call of an earlier run. The copy tool's threads race to be the
// first to try a kernel copy (the others then know it is not supported here), so that
// call is named by its order rather than by its file.
Injection injectionAt(const FileSystemCall& call,
                      Injection::Action action = Injection::Action::killAll, int error = 0);

// The folders the disk-image tool made to mount the image on.
std::vector<std::filesystem::path> imageVolumesOf(const TracedRun& trace);

// The version of a whole, validly signed Tamblor at the path, if there is one.
std::optional<std::string> validVersion(const std::filesystem::path& bundle);

// Whether the previous application (1.0) is still whole at the target or in a hidden
// sibling.
bool previousSurvives(const UpdateScenario& scenario);

// Whether the image is still mounted, by the scenario's image or the run's own volumes.
bool imageMounted(const UpdateScenario& scenario, const TracedRun& trace);

// Takes down what a run left mounted of the image (a kernel mount and its loop device, or
// a FUSE daemon) and the folders made to mount on; adds what it cannot to the problems.
void cleanImageMounts(const UpdateScenario& scenario, const TracedRun& trace,
                      std::vector<std::string>& problems);

// A write of the status file (or of its folder) by the updater.
bool isStatusWrite(const FileSystemCall& call);
// A removal of the previous application, once the update has succeeded.
bool isPreviousRemoval(const FileSystemCall& call);

// Runs job(0) .. job(count - 1) on a few threads at once; each job must be a world of its
// own.
template <typename Job>
void forEachConcurrently(std::size_t count, const Job& job) {
  platform::WorkerPool(8).forEach(count, [&job](std::size_t i) { job(i); });
}

}  // namespace TamblorUpdater::testing
