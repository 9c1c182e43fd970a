/*
 * Makes a random version 4 UUID from 16 bytes of system randomness, as 36 uppercase hex
 * characters.
 */
#include "platform/Uuid.h"

#include <array>
#include <cstdint>

#include "platform/Hex.h"
#include "platform/linux/RandomBytes.h"

namespace TamblorUpdater::platform {

std::string randomUuidString() {
  std::array<std::uint8_t, 16> bytes{};
  fillRandom(bytes, "Cannot draw random bytes");
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Two hex digits per byte plus four dashes fill the 36 reserved characters in 8-4-4-4-12
    // groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    appendHex(text, bytes[i], HexLetters::uppercase);
  }
  return text;
}

}  // namespace TamblorUpdater::platform
