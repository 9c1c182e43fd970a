#pragma once

#include <string_view>

// Builds (CFBundleVersion) as the feed and the update check order them: dot-separated
// numbers, each compared as a number of any length, a missing part counting as 0, so
// that "2.10" follows "2.9" and "1.0" equals "1".
namespace TamblorUpdater::formats {

// True for one or more parts of decimal digits separated by single dots.
bool isBuildNumber(std::string_view text);

// Negative, zero or positive. Both must be build numbers (isBuildNumber).
int compareBuildNumbers(std::string_view left, std::string_view right);

}  // namespace TamblorUpdater::formats
