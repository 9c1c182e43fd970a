/*
 * UTF-8 helpers built on utf8proc: validation, repair, escaping of characters that control or
 * reorder a terminal's display, canonical comparison and trimming of Unicode white space. Each
 * walks its input one code point at a time through decodeOne, treating a zero or negative length
 * as malformed. canonicalComposition refuses text with more than 30 combining marks in a row
 * before it reaches utf8proc_map, so canonicallyEqual can only compare such text byte for byte.
 * trimWhiteSpace returns a view into its argument, valid only while the caller's bytes live.
 */
#include "platform/Unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "platform/Hex.h"

namespace TamblorUpdater::platform {

namespace {

constexpr utf8proc_int32_t kReplacementCharacter = 0xFFFD;

// Decodes one code point at the start of bytes; returns its length, or a negative
// value for an invalid sequence.
utf8proc_ssize_t decodeOne(std::string_view bytes, utf8proc_int32_t& codePoint) {
  return utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(bytes.data()),
                          static_cast<utf8proc_ssize_t>(bytes.size()), &codePoint);
}

bool isWhiteSpace(utf8proc_int32_t codePoint) {
  // U+0009 to U+000D and U+0085 are control characters, not category Z, so the category check
  // alone would miss them.
  if ((codePoint >= 0x09 && codePoint <= 0x0D) || codePoint == 0x85) return true;
  switch (utf8proc_category(codePoint)) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

// Valid UTF-8 in which no more than kMaxNonStarters combining marks follow one another.
// Reordering a run of marks costs the square of its length, and no text in use has longer
// runs (the stream-safe limit).
bool isStreamSafe(std::string_view bytes) {
  constexpr int kMaxNonStarters = 30;
  int run = 0;
  while (!bytes.empty()) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = decodeOne(bytes, codePoint);
    if (length <= 0) return false;
    // Class 0 starts a new run: "a" followed by 31 marks brings run to 31, over the limit, and
    // gives false.
    run = utf8proc_get_property(codePoint)->combining_class == 0 ? 0 : run + 1;
    if (run > kMaxNonStarters) return false;
    bytes.remove_prefix(static_cast<size_t>(length));
  }
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
  while (!bytes.empty()) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = decodeOne(bytes, codePoint);
    if (length <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(length));
  }
  return true;
}

// Each malformed byte becomes one U+FFFD and is skipped alone: the truncated "\xe2\x82" gives two
// replacements, 6 bytes from 2, so the reserve is only a first guess.
std::string repairUtf8(std::string_view bytes) {
  std::string result;
  result.reserve(bytes.size());
  while (!bytes.empty()) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = decodeOne(bytes, codePoint);
    if (length > 0) {
      result.append(bytes.substr(0, static_cast<size_t>(length)));
      bytes.remove_prefix(static_cast<size_t>(length));
    } else {
      utf8proc_uint8_t encoded[4];
      // U+FFFD takes 3 bytes in UTF-8.
      const utf8proc_ssize_t size = utf8proc_encode_char(kReplacementCharacter, encoded);
      result.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(size));
      bytes.remove_prefix(1);
    }
  }
  return result;
}

namespace {

// The marks, embeddings, overrides and isolates that reorder what a terminal shows.
bool isBidiControl(utf8proc_int32_t codePoint) {
  return codePoint == 0x061C || codePoint == 0x200E || codePoint == 0x200F ||
         (codePoint >= 0x202A && codePoint <= 0x202E) ||
         (codePoint >= 0x2066 && codePoint <= 0x2069);
}

}  // namespace

std::string escapedControlCharacters(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  while (!text.empty()) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = decodeOne(text, codePoint);
    // Undecodable bytes are shown one at a time as \xHH, with two uppercase hex digits.
    if (length <= 0) {
      const auto byte = static_cast<unsigned char>(text.front());
      result += "\\x";
      appendHex(result, byte, HexLetters::uppercase);
      text.remove_prefix(1);
      continue;
    }
    // C0 controls, DEL, the C1 range, the line and paragraph separators and the bidi controls; LF,
    // CR and tab are among them but get short escapes, as they are tested first.
    const bool control = codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) ||
                         codePoint == 0x2028 || codePoint == 0x2029 || isBidiControl(codePoint);
    if (codePoint == '\n') {
      result += "\\n";
    } else if (codePoint == '\r') {
      result += "\\r";
    } else if (codePoint == '\t') {
      result += "\\t";
    } else if (control) {
      result += "\\u";
      appendHex(result, static_cast<std::uint8_t>(codePoint >> 8), HexLetters::uppercase);
      appendHex(result, static_cast<std::uint8_t>(codePoint & 0xFF), HexLetters::uppercase);
    } else {
      result.append(text.substr(0, static_cast<size_t>(length)));
    }
    text.remove_prefix(static_cast<size_t>(length));
  }
  return result;
}

std::optional<std::string> canonicalComposition(std::string_view text) {
  if (!isStreamSafe(text)) return std::nullopt;
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &composed,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::nullopt;
  // utf8proc_map allocates the result with malloc; the owner frees it once the bytes are copied
  // into the string.
  const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
  return std::string(reinterpret_cast<const char*>(composed), static_cast<size_t>(length));
}

bool canonicallyEqual(std::string_view lhs, std::string_view rhs) {
  // Identical bytes are equal without composing, so text past the mark limit still equals itself.
  // Text either side fails to compose, invalid or over the limit, is unequal to anything else.
  if (lhs == rhs) return true;
  const auto composedLhs = canonicalComposition(lhs);
  const auto composedRhs = canonicalComposition(rhs);
  return composedLhs && composedRhs && *composedLhs == *composedRhs;
}

std::string_view trimWhiteSpace(std::string_view text) {
  // Leading end.
  while (!text.empty()) {
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = decodeOne(text, codePoint);
    if (length <= 0 || !isWhiteSpace(codePoint)) break;
    text.remove_prefix(static_cast<size_t>(length));
  }
  // Trailing end: step back over continuation bytes to the start of the last code point.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t codePoint = 0;
    const utf8proc_ssize_t length = decodeOne(text.substr(start), codePoint);
    if (length <= 0 || !isWhiteSpace(codePoint)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace TamblorUpdater::platform
