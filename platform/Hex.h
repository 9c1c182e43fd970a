#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace TamblorUpdater::platform {

enum class HexLetters { lowercase, uppercase };

// Appends the byte's two hexadecimal digits, the high one first.
void appendHex(std::string& text, std::uint8_t byte, HexLetters letters = HexLetters::lowercase);

// Two hexadecimal digits per byte, in order.
std::string hexOf(std::span<const std::uint8_t> bytes, HexLetters letters = HexLetters::lowercase);

}  // namespace TamblorUpdater::platform
