/*
 * Writes bytes as two hexadecimal digits each, high half first, in either letter case.
 */
#include "platform/Hex.h"

namespace TamblorUpdater::platform {

void appendHex(std::string& text, std::uint8_t byte, HexLetters letters) {
  static constexpr char kDigits[] = "0123456789abcdef0123456789ABCDEF";
  // Byte 0xAF gives "af"; the table's second half gives "AF".
  const char* digits = letters == HexLetters::lowercase ? kDigits : kDigits + 16;
  text += digits[byte >> 4];
  text += digits[byte & 0x0F];
}

std::string hexOf(std::span<const std::uint8_t> bytes, HexLetters letters) {
  std::string text;
  text.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) appendHex(text, byte, letters);
  return text;
}

}  // namespace TamblorUpdater::platform
