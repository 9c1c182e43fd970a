#pragma once

#include <string>

namespace TamblorUpdater::platform {

// A new random (version 4) UUID in its 36-character upper-case form, 8-4-4-4-12.
std::string randomUuidString();

}  // namespace TamblorUpdater::platform
