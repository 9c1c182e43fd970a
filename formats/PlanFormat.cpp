#include "formats/PlanFormat.h"

#include <nlohmann/json.hpp>

#include "formats/FormatError.h"
#include "formats/JsonObject.h"

namespace TamblorUpdater::formats {

namespace {

void requireSeconds(std::string_view name, double seconds, double maximum,
                    std::string_view maximumText) {
  // Written so that NaN fails too.
  if (!(seconds > 0 && seconds <= maximum)) {
    throw FormatError("member \"" + std::string(name) +
                      "\" must be a number of seconds above 0 and at most " +
                      std::string(maximumText));
  }
}

void requireConfirmationTimeout(double seconds) {
  requireSeconds(kConfirmationTimeoutMember, seconds, kMaxConfirmationTimeout, "600");
}

void requireParentExitTimeout(double seconds) {
  requireSeconds(kParentExitTimeoutMember, seconds, kMaxParentExitTimeout, "604800");
}

std::optional<double> secondsMember(const nlohmann::json& document, std::string_view name,
                                    void (*require)(double)) {
  const auto found = document.find(name);
  if (found == document.end()) return std::nullopt;
  if (!found->is_number()) {
    throw FormatError("member \"" + std::string(name) + "\" must be a number, found " +
                      jsonTypeName(*found));
  }
  const double seconds = found->get<double>();
  require(seconds);
  return seconds;
}

std::optional<bool> relaunchMember(const nlohmann::json& document) {
  const auto found = document.find(kRelaunchMember);
  if (found == document.end()) return std::nullopt;
  if (!found->is_boolean()) {
    throw FormatError("member \"" + std::string(kRelaunchMember) +
                      "\" must be true or false, found " + jsonTypeName(*found));
  }
  return found->get<bool>();
}

// Nothing confirms the start of an application that is not started.
void requireConsistent(const InstallPlan& plan) {
  if (plan.relaunch == false && plan.confirmationTimeout) {
    throw FormatError("member \"" + std::string(kConfirmationTimeoutMember) +
                      "\" needs the application relaunched, but \"" + std::string(kRelaunchMember) +
                      "\" is false");
  }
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
  if (plan.parentExitTimeout) {
    requireParentExitTimeout(*plan.parentExitTimeout);
    document[std::string(kParentExitTimeoutMember)] = *plan.parentExitTimeout;
  }
  if (plan.relaunch) document[std::string(kRelaunchMember)] = *plan.relaunch;
  requireConsistent(plan);
  return document.dump();
}

InstallPlan decodeInstallPlan(std::string_view bytes) {
  const nlohmann::json document = parseJsonObject(bytes);
  InstallPlan plan;
  for (const PlanMember& member : kPlanMembers) {
    plan.*member.field = stringMember(document, member.name);
  }
  plan.confirmationTimeout =
      secondsMember(document, kConfirmationTimeoutMember, requireConfirmationTimeout);
  plan.parentExitTimeout =
      secondsMember(document, kParentExitTimeoutMember, requireParentExitTimeout);
  plan.relaunch = relaunchMember(document);
  requireConsistent(plan);
  return plan;
}

}  // namespace TamblorUpdater::formats
