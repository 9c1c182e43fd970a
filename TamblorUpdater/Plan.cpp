#include "TamblorUpdater/Plan.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/FileManager.h"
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

// The length of the JSON number at the start of text, or 0 when none starts there.
std::size_t numberLength(std::string_view text) {
  std::size_t at = 0;
  const auto digits = [&] {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > start;
  };
  if (at < text.size() && text[at] == '-') ++at;
  if (at < text.size() && text[at] == '0') {
    ++at;
  } else if (!digits()) {
    return 0;
  }
  if (at < text.size() && text[at] == '.') {
    ++at;
    if (!digits()) return 0;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digits()) return 0;
  }
  return at;
}

// The library refuses a whole document for a number beyond a double's range, whichever
// member holds it. No plan member is a number (one in a member we read is refused as
// the wrong type), so such numbers are read as 0; the rest of the text is unchanged.
std::string withNumbersInRange(std::string_view json) {
  std::string result;
  result.reserve(json.size());
  bool inString = false;
  for (std::size_t at = 0; at < json.size();) {
    const char c = json[at];
    if (inString) {
      if (c == '\\' && at + 1 < json.size()) {
        result.append(json.substr(at, 2));
        at += 2;
        continue;
      }
      inString = c != '"';
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const std::size_t length = numberLength(json.substr(at));
      if (length > 0) {
        const std::string number(json.substr(at, length));
        const bool overflows = !std::isfinite(std::strtod(number.c_str(), nullptr));
        result += overflows ? std::string("0") : number;
        at += length;
        continue;
      }
    }
    result += c;
    ++at;
  }
  return result;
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
    const std::string text = withNumbersInRange(bytes);
    document = nlohmann::json::parse(
        text.begin(), text.end(),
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
