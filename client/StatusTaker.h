#pragma once

#include <optional>
#include <string>

#include "formats/InstallRecords.h"

namespace tamblor::internal {

// Reads the status file at statusPath (absolute) and clears it: renamed away
// atomically, so that no status is ever read twice, then read and removed, the removal
// synced. None when there is no status file. A file that is not a status raises
// TAMBLOR_ERROR_MALFORMED_STATUS and is cleared all the same.
std::optional<TamblorUpdater::InstallStatus> takeStatus(const std::string& statusPath);

}  // namespace tamblor::internal
