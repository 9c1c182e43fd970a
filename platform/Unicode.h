#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace TamblorUpdater::platform {

bool isValidUtf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

// Normalization form C of valid UTF-8 text; absent when the text is not valid UTF-8.
std::optional<std::string> canonicalComposition(std::string_view text);

// True when the texts are the same after canonical composition (invalid UTF-8 is
// compared byte for byte).
bool canonicallyEqual(std::string_view lhs, std::string_view rhs);

// Valid UTF-8 text without the white space at both ends: general category Z,
// U+0009 to U+000D and U+0085.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace TamblorUpdater::platform
