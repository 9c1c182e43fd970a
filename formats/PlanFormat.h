#pragma once

#include <array>
#include <string>
#include <string_view>

#include "formats/InstallRecords.h"

// The plan file: a JSON object whose eight members are strings named after the fields
// of InstallPlan.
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

// The optional member: a number of seconds in (0, kMaxConfirmationTimeout].
inline constexpr std::string_view kConfirmationTimeoutMember = "confirmationTimeout";
inline constexpr double kMaxConfirmationTimeout = 600;
// Optional: seconds in (0, kMaxParentExitTimeout] to wait for the application to quit.
inline constexpr std::string_view kParentExitTimeoutMember = "parentExitTimeout";
inline constexpr double kMaxParentExitTimeout = 604800;
// Optional: true or false; a plan with false has no confirmationTimeout.
inline constexpr std::string_view kRelaunchMember = "relaunch";

// A plan holds eight paths and texts; anything larger is not a plan.
inline constexpr std::size_t kPlanSizeLimit = std::size_t{1} << 20;

// Compact JSON, members in kPlanMembers order, then confirmationTimeout when set. Raises
// FormatError naming the first member that is not UTF-8, which JSON cannot carry.
std::string encodeInstallPlan(const InstallPlan& plan);

// Decodes a plan file's bytes: every member of kPlanMembers must be present and a string,
// confirmationTimeout, when present, a number in range; other members are ignored. Raises
// FormatError with the reason.
InstallPlan decodeInstallPlan(std::string_view bytes);

}  // namespace TamblorUpdater::formats
