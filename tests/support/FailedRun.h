#pragma once

#include <string>

#include "TamblorUpdater/Subprocess.h"
#include "tests/support/UpdateScenario.h"

namespace TamblorUpdater::testing {

// What every run that fails after loading the plan leaves, checked in one place: exit
// status 1, nothing on standard output, "TamblorUpdater: " + line on standard error and
// nothing else, a failure status with that line and the plan's version, the image and
// the plan kept for another try, no hidden sibling beside the application and the image
// mounted nowhere. A line ending in "..." is matched up to there. Returns the line the
// run wrote. The installed application and the relaunch are the caller's to check.
std::string expectFailedRunKeptEverything(const UpdateScenario& scenario,
                                          const ProcessResult& result, const std::string& line);

}  // namespace TamblorUpdater::testing
