#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace TamblorUpdater::platform {

// Fills `bytes` from the kernel's random source. Raises PlatformError (`operation`,
// "getrandom") when it cannot.
void fillRandom(std::span<std::uint8_t> bytes, std::string_view operation);

}  // namespace TamblorUpdater::platform
