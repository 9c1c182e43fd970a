#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "formats/InstallRecords.h"

// The status file: a JSON object with "succeeded" (a boolean), "message" and "version"
// (strings), and "outcome" (a string, UpdateOutcome.h's name).
namespace TamblorUpdater::formats {

inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusMessage = "message";
inline constexpr std::string_view kStatusVersion = "version";
// Optional: readers of the three members above need nothing else.
inline constexpr std::string_view kStatusOutcome = "outcome";

// A status holds one sentence and a version; anything larger is not a status.
inline constexpr std::size_t kStatusSizeLimit = std::size_t{1} << 20;

// Compact JSON with no line break at the end; text that is not UTF-8 is written with
// U+FFFD.
std::string encodeInstallStatus(const InstallStatus& status);

// Decodes a status file's bytes, "outcome" when present (as any text: a newer updater may
// name outcomes this build does not know); members of other names are ignored. Raises FormatError
// with the reason.
InstallStatus decodeInstallStatus(std::string_view bytes);

}  // namespace TamblorUpdater::formats
