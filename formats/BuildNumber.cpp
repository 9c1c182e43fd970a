/*
 * Both functions walk the text one dot-separated part at a time through nextPart, which returns a
 * part and removes it and its dot from the caller's view, and compareNumbers orders each pair of
 * parts by their digits.
 */
#include "formats/BuildNumber.h"

#include <algorithm>

namespace TamblorUpdater::formats {

namespace {

std::string_view nextPart(std::string_view& text) {
  const std::size_t dot = text.find('.');
  const std::string_view part = text.substr(0, dot);
  // Without a dot, the whole rest is consumed and the view is left empty.
  text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
  return part;
}

// Compared by their digits, so that no part is too long for an integer type.
int compareNumbers(std::string_view left, std::string_view right) {
  // An all-zero part has no other digit, so min clamps npos and "000" becomes empty, equal to a
  // missing part.
  left.remove_prefix(std::min(left.find_first_not_of('0'), left.size()));
  right.remove_prefix(std::min(right.find_first_not_of('0'), right.size()));
  if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
  const int order = left.compare(right);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

bool isBuildNumber(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    const bool lastPart = text.find('.') == std::string_view::npos;
    const std::string_view part = nextPart(text);
    if (part.empty() ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (!lastPart && text.empty()) return false;  // a trailing dot
  }
  return true;
}

int compareBuildNumbers(std::string_view left, std::string_view right) {
  while (!left.empty() || !right.empty()) {
    if (const int order = compareNumbers(nextPart(left), nextPart(right)); order != 0) return order;
  }
  return 0;
}

}  // namespace TamblorUpdater::formats
