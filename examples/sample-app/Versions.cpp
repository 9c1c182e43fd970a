/*
 * Compares versions part by part. nextPart cuts one dot-separated part off the front, and
 * compareParts ranks two parts. compareVersions loops until both strings are used up, so the
 * shorter side's missing parts arrive empty and count as "0".
 */
#include "Versions.h"

#include <algorithm>
#include <string>

namespace sample {

namespace {

std::string_view nextPart(std::string_view& version) {
  const std::size_t dot = version.find('.');
  const std::string_view part = version.substr(0, dot);
  // "2.10" yields "2" and leaves "10"; with no dot the rest is used up and the view becomes empty.
  version.remove_prefix(dot == std::string_view::npos ? version.size() : dot + 1);
  return part;
}

bool allDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int compareParts(std::string_view left, std::string_view right) {
  if (left.empty()) left = "0";
  if (right.empty()) right = "0";
  if (allDigits(left) && allDigits(right)) {
    // Leading zeros go but one digit stays: "007" becomes "7", and "000" becomes "0", because npos
    // is capped at size-1. Comparing lengths first orders digit strings of any length without
    // conversion: "10" beats "9".
    left.remove_prefix(std::min(left.find_first_not_of('0'), left.size() - 1));
    right.remove_prefix(std::min(right.find_first_not_of('0'), right.size() - 1));
    if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
  }
  // Mixed parts, and digit parts of equal length, compare byte by byte: "0b" > "0a".
  const int order = left.compare(right);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

}  // namespace

int compareVersions(std::string_view left, std::string_view right) {
  while (!left.empty() || !right.empty()) {
    if (const int order = compareParts(nextPart(left), nextPart(right)); order != 0) return order;
  }
  return 0;
}

}  // namespace sample
