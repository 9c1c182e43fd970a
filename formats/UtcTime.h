#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// Points in time as the feed carries them: RFC 3339 in UTC, "2027-01-15T00:00:00Z".
namespace TamblorUpdater::formats {

using UtcTime = std::chrono::sys_seconds;

// "YYYY-MM-DDTHH:MM:SSZ".
std::string formatUtcTime(UtcTime time);

// A date and time "YYYY-MM-DDTHH:MM:SS", optionally with a fraction of a second
// (dropped), ending in "Z": UTC only, so that every reader agrees on the instant. None
// for anything else, an impossible date or time included.
std::optional<UtcTime> parseUtcTime(std::string_view text);

}  // namespace TamblorUpdater::formats
