#include "TamblorUpdater/Plan.h"

#include <array>
#include <nlohmann/json.hpp>

#include "TamblorUpdater/FileManager.h"
#include "platform/PlatformError.h"

namespace TamblorUpdater {

namespace {

// Deeper JSON is refused before it can exhaust the stack or the heap.
constexpr int kMaxPlanNesting = 64;

struct PlanMember {
  const char* name;
  std::string InstallPlan::*field;
};

constexpr std::array<PlanMember, 8> kPlanMembers{{
    {"dmgPath", &InstallPlan::dmgPath},
    {"targetAppPath", &InstallPlan::targetAppPath},
    {"expectedBundleIdentifier", &InstallPlan::expectedBundleIdentifier},
    {"expectedTeamIdentifier", &InstallPlan::expectedTeamIdentifier},
    {"expectedVersion", &InstallPlan::expectedVersion},
    {"expectedBuild", &InstallPlan::expectedBuild},
    {"expectedSHA256", &InstallPlan::expectedSHA256},
    {"statusPath", &InstallPlan::statusPath},
}};

// The library's texts begin with a bracketed identifier that means nothing to a user.
std::string withoutExceptionTag(std::string_view text) {
  if (text.starts_with('[')) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

std::string_view typeName(const nlohmann::json& value) {
  return value.is_null() ? "null" : value.type_name();
}

}  // namespace

InstallPlan decodeInstallPlan(std::string_view bytes, const std::filesystem::path& source) {
  const auto refuse = [&](const std::string& reason) {
    return PlatformError("Cannot decode the install plan", source, reason);
  };

  nlohmann::json document;
  try {
    document = nlohmann::json::parse(
        bytes.begin(), bytes.end(),
        [](int depth, nlohmann::json::parse_event_t, const nlohmann::json&) {
          if (depth > kMaxPlanNesting) throw std::length_error("JSON is nested too deeply");
          return true;
        });
  } catch (const nlohmann::json::exception& failure) {
    throw refuse(withoutExceptionTag(failure.what()));
  } catch (const std::length_error& failure) {
    throw refuse(failure.what());
  }

  if (!document.is_object()) {
    throw refuse("expected a JSON object, found " + std::string(typeName(document)));
  }
  InstallPlan plan;
  for (const PlanMember& member : kPlanMembers) {
    const auto found = document.find(member.name);
    if (found == document.end()) {
      throw refuse("member \"" + std::string(member.name) + "\" is missing");
    }
    if (!found->is_string()) {
      throw refuse("member \"" + std::string(member.name) + "\" must be a string, found " +
                   std::string(typeName(*found)));
    }
    plan.*member.field = found->get<std::string>();
  }
  return plan;
}

std::string encodeInstallStatus(const InstallStatus& status) {
  nlohmann::ordered_json document;
  document["succeeded"] = status.succeeded;
  document["message"] = status.message;
  document["version"] = status.version;
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void writeStatus(const InstallStatus& status, std::string_view statusPath) noexcept {
  try {
    const std::filesystem::path location(statusPath);
    // A path ending in a separator, "." or ".." (or an empty one) names a folder, which
    // cannot take the status: nothing is created for it.
    if (!location.has_filename() || location.filename() == "." || location.filename() == "..") {
      return;
    }
    try {
      if (location.has_parent_path()) createDirectory(location.parent_path());
    } catch (const std::exception&) {
      // The write below reports nothing either; a missing folder just means no status.
    }
    writeFileAtomically(location, encodeInstallStatus(status));
  } catch (...) {
    // The status is advisory: the run's outcome and exit status never depend on it.
  }
}

}  // namespace TamblorUpdater
