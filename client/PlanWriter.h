#pragma once

#include <string>

#include "formats/InstallRecords.h"

namespace tamblor::internal {

// Refuses, with TAMBLOR_ERROR_INVALID_PLAN naming the member, a plan that the updater
// would refuse or misread: an empty member, a path that is not absolute, a checksum
// that is not 64 hexadecimal digits, text that is not UTF-8.
void checkPlan(const TamblorUpdater::InstallPlan& plan);

// Checks the plan and writes it atomically at planPath with mode 0600.
void writePlan(const TamblorUpdater::InstallPlan& plan, const std::string& planPath);

}  // namespace tamblor::internal
