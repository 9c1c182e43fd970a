#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace TamblorUpdater::platform {

bool isValidUtf8(std::string_view bytes);

// The bytes with every invalid UTF-8 sequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

// The text as it may be shown on one line of a terminal: control characters (C0, DEL,
// C1, U+2028 and U+2029) and the bidirectional controls (U+061C, U+200E, U+200F, U+202A
// to U+202E, U+2066 to U+2069) become escapes such as \n or \u202E, and bytes that are
// not UTF-8 become \xNN. Everything else is kept as it is.
std::string escapedControlCharacters(std::string_view text);

// Normalization form C of valid UTF-8 text; absent when the text is not valid UTF-8 or
// has a run of more than 30 combining marks, which no real text has and whose reordering
// would cost time quadratic in its length.
std::optional<std::string> canonicalComposition(std::string_view text);

// True when the texts are the same after canonical composition (text that has none is
// compared byte for byte).
bool canonicallyEqual(std::string_view lhs, std::string_view rhs);

// Valid UTF-8 text without the white space at both ends: general category Z,
// U+0009 to U+000D and U+0085.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace TamblorUpdater::platform
