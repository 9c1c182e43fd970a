#include "formats/PlanFormat.h"

#include <nlohmann/json.hpp>

#include "formats/FormatError.h"
#include "formats/JsonObject.h"

namespace TamblorUpdater::formats {

namespace {

void requireConfirmationTimeout(double seconds) {
  // Written so that NaN fails too.
  if (!(seconds > 0 && seconds <= kMaxConfirmationTimeout)) {
    throw FormatError("member \"" + std::string(kConfirmationTimeoutMember) +
                      "\" must be a number of seconds above 0 and at most 600");
  }
}

std::optional<double> confirmationTimeoutMember(const nlohmann::json& document) {
  const auto found = document.find(kConfirmationTimeoutMember);
  if (found == document.end()) return std::nullopt;
  if (!found->is_number()) {
    throw FormatError("member \"" + std::string(kConfirmationTimeoutMember) +
                      "\" must be a number, found " + jsonTypeName(*found));
  }
  const double seconds = found->get<double>();
  requireConfirmationTimeout(seconds);
  return seconds;
}

}  // namespace

std::string encodeInstallPlan(const InstallPlan& plan) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const PlanMember& member : kPlanMembers) {
    requireUtf8(member.name, plan.*member.field);
    document[std::string(member.name)] = plan.*member.field;
  }
  if (plan.confirmationTimeout) {
    requireConfirmationTimeout(*plan.confirmationTimeout);
    document[std::string(kConfirmationTimeoutMember)] = *plan.confirmationTimeout;
  }
  return document.dump();
}

InstallPlan decodeInstallPlan(std::string_view bytes) {
  const nlohmann::json document = parseJsonObject(bytes);
  InstallPlan plan;
  for (const PlanMember& member : kPlanMembers) {
    plan.*member.field = stringMember(document, member.name);
  }
  plan.confirmationTimeout = confirmationTimeoutMember(document);
  return plan;
}

}  // namespace TamblorUpdater::formats
