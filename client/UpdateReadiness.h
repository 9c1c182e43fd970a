#pragma once

#include <string>

namespace tamblor::internal {

// Whether an updater has prepared the update whose plan has this status path and waits
// for the application to quit: "<statusPath>.prepared" is a regular file of this
// process's user that a live updater holds (a killed one leaves it unheld). statusPath
// must be absolute.
bool updatePrepared(const std::string& statusPath);

}  // namespace tamblor::internal
