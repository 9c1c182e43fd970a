/*
 * Writes and reads UTC timestamps of the form YYYY-MM-DDTHH:MM:SSZ. Formatting drops any fraction
 * of a second; parsing reads fields at fixed offsets, accepts lower-case t and z and a fractional
 * part, and discards the fraction.
 */
#include "formats/UtcTime.h"

#include <cstdio>

namespace TamblorUpdater::formats {

namespace {

// The number of `digits` digits at `at`, or -1.
int number(std::string_view text, std::size_t at, std::size_t digits) {
  // A field that would run past the end fails, so short text is refused without reading out of
  // range.
  if (at + digits > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + digits; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool separatorAt(std::string_view text, std::size_t at, std::string_view allowed) {
  return at < text.size() && allowed.find(text[at]) != std::string_view::npos;
}

}  // namespace

std::string formatUtcTime(UtcTime time) {
  // Flooring to days before splitting keeps the time of day non-negative for instants before 1970.
  const auto day = std::chrono::floor<std::chrono::days>(time);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::optional<UtcTime> parseUtcTime(std::string_view text) {
  // The offsets follow the fixed layout: year at 0, month at 5, day at 8, hour at 11, minute at
  // 14, second at 17.
  const int year = number(text, 0, 4);
  const int month = number(text, 5, 2);
  const int day = number(text, 8, 2);
  const int hour = number(text, 11, 2);
  const int minute = number(text, 14, 2);
  const int second = number(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 ||
      !separatorAt(text, 4, "-") || !separatorAt(text, 7, "-") || !separatorAt(text, 10, "Tt") ||
      !separatorAt(text, 13, ":") || !separatorAt(text, 16, ":"))
    return std::nullopt;
  std::size_t end = 19;
  // A fraction needs at least one digit: ":06.Z" is refused, while ":06.250Z" is read as second 6.
  if (separatorAt(text, end, ".")) {
    ++end;
    const std::size_t digitsStart = end;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == digitsStart) return std::nullopt;
  }
  // Exactly one Z or z must end the text, so a numeric offset such as +00:00 or any trailing
  // character is refused.
  if (end + 1 != text.size() || !separatorAt(text, end, "Zz")) return std::nullopt;
  // date.ok() refuses days the month lacks, such as February 30, or February 29 outside a leap
  // year.
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // A leap second has no instant of its own here; it is refused like any other 60.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

}  // namespace TamblorUpdater::formats
