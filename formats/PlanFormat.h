#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "formats/InstallRecords.h"

// The plan file: a JSON object whose eight required members are strings named after the
// fields of InstallPlan, its format version, and the optional members below.
namespace TamblorUpdater::formats {

struct PlanMember {
  std::string_view name;
  std::string InstallPlan::*field;
};

// The members in the order the application writes them.
inline constexpr std::array<PlanMember, 8> kPlanMembers{{
    {"dmgPath", &InstallPlan::dmgPath},
    {"targetAppPath", &InstallPlan::targetAppPath},
    {"expectedBundleIdentifier", &InstallPlan::expectedBundleIdentifier},
    {"expectedTeamIdentifier", &InstallPlan::expectedTeamIdentifier},
    {"expectedVersion", &InstallPlan::expectedVersion},
    {"expectedBuild", &InstallPlan::expectedBuild},
    {"expectedSHA256", &InstallPlan::expectedSHA256},
    {"statusPath", &InstallPlan::statusPath},
}};

// A number of seconds in (0, maximum].
struct SecondsValue {
  std::optional<double> InstallPlan::*field;
  double maximum;
};
// A JSON true or false.
struct FlagValue {
  std::optional<bool> InstallPlan::*field;
};
// A path, a non-empty JSON string.
struct PathValue {
  std::optional<std::string> InstallPlan::*field;
};

// An optional member: absent, the updater does what it did before the member existed.
// A member that changes what a plan means raises the format version (sinceVersion one
// above the highest so far): plans that use it say so, and an updater that does not know
// it refuses them instead of ignoring the member. Adding one: a row here, its field in
// InstallPlan, and for apps its member at the end of tamblor_plan_options (client.h,
// client/PlanOptions.cpp) and in tamblor::Plan (client.hpp).
struct OptionalPlanMember {
  std::string_view name;
  int sinceVersion;
  std::variant<SecondsValue, FlagValue, PathValue> value;
};

inline constexpr std::array<OptionalPlanMember, 4> kOptionalPlanMembers{{
    {"confirmationTimeout", 1, SecondsValue{&InstallPlan::confirmationTimeout, 600}},
    // Up to 7 days for the application to quit: the update is made at the user's quit.
    {"parentExitTimeout", 2, SecondsValue{&InstallPlan::parentExitTimeout, 604800}},
    // false: not started again after the update (nor confirmed, so no confirmationTimeout).
    {"relaunch", 2, FlagValue{&InstallPlan::relaunch}},
    // The update is made from this delta rather than from the image.
    {"deltaPath", 3, PathValue{&InstallPlan::deltaPath}},
}};

// "formatVersion": a whole number from 1. Plans written before the member existed have
// none and read as version 1: the eight members and confirmationTimeout.
inline constexpr std::string_view kFormatVersionMember = "formatVersion";
inline constexpr int kFirstPlanFormatVersion = 1;

// The newest version this build reads and writes.
inline constexpr int kPlanFormatVersion = [] {
  int newest = kFirstPlanFormatVersion;
  for (const OptionalPlanMember& member : kOptionalPlanMembers) {
    newest = member.sinceVersion > newest ? member.sinceVersion : newest;
  }
  return newest;
}();

// From this version on, an application that is still running when the wait for it ends
// is not started a second time beside itself.
inline constexpr int kSingleInstanceFormatVersion = 2;

// A plan holds eight paths and texts; anything larger is not a plan.
inline constexpr std::size_t kPlanSizeLimit = std::size_t{1} << 20;

// The lowest format version that carries everything the plan holds, so that every
// updater that can carry the plan out reads it.
int planFormatVersion(const InstallPlan& plan);

// Compact JSON: formatVersion (the plan's, or planFormatVersion when higher), the members in
// kPlanMembers order, then the optional members that are set. Raises FormatError naming the first
// member that is not UTF-8, which JSON cannot carry, or an optional value out of range.
std::string encodeInstallPlan(const InstallPlan& plan);

// Decodes a plan file's bytes. A formatVersion newer than kPlanFormatVersion is refused
// before anything else, since a newer format may mean anything; then every member of
// kPlanMembers must be present and a string, and each optional member, when present, of
// its kind, in range and no newer than the plan's version. Other members are ignored.
// Raises FormatError with the reason.
InstallPlan decodeInstallPlan(std::string_view bytes);

}  // namespace TamblorUpdater::formats
