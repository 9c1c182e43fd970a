#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "formats/InstallRecords.h"
#include "formats/PlanFormat.h"
#include "platform/UserFiles.h"

// The plan the application writes for the updater, and the status the updater writes
// back.
namespace TamblorUpdater {

// InstallPlan and InstallStatus are the records of formats/InstallRecords.h, shared
// with the client library.

// A plan holds eight paths and texts; anything larger is not a plan.
inline constexpr std::size_t kPlanSizeLimit = formats::kPlanSizeLimit;

// The plan's image checksum as the checksum gate compares it, and as the installation's
// record keeps it: in lowercase.
std::string expectedImageDigest(const InstallPlan& plan);

// Decodes a plan file's bytes: a JSON object with the eight members, each a string;
// other members are ignored. Raises formats::FormatError naming the source when the bytes are
// not such a plan.
InstallPlan decodeInstallPlan(std::string_view bytes, const std::filesystem::path& source);

// The status as compact JSON; text that is not UTF-8 is written with U+FFFD.
std::string encodeInstallStatus(const InstallStatus& status);

// Writes the status file atomically, creating missing parent folders, as the user given
// (this process's own by default). Never fails: every failure is dropped.
void writeStatus(const InstallStatus& status, std::string_view statusPath,
                 platform::UserFiles& as) noexcept;
void writeStatus(const InstallStatus& status, std::string_view statusPath) noexcept;

}  // namespace TamblorUpdater
