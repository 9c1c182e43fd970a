#pragma once

#include <string>

namespace tamblor::internal {

// Tells a waiting updater that the relaunched application started well: writes
// "<statusPath>.confirmed" atomically, holding this process's id, owned by this
// process's user. statusPath must be absolute.
void confirmUpdate(const std::string& statusPath);

}  // namespace tamblor::internal
