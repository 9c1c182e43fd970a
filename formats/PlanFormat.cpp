#include "formats/PlanFormat.h"

#include <nlohmann/json.hpp>

#include "formats/JsonObject.h"

namespace TamblorUpdater::formats {

std::string encodeInstallPlan(const InstallPlan& plan) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const PlanMember& member : kPlanMembers) {
    requireUtf8(member.name, plan.*member.field);
    document[std::string(member.name)] = plan.*member.field;
  }
  return document.dump();
}

InstallPlan decodeInstallPlan(std::string_view bytes) {
  const nlohmann::json document = parseJsonObject(bytes);
  InstallPlan plan;
  for (const PlanMember& member : kPlanMembers) {
    plan.*member.field = stringMember(document, member.name);
  }
  return plan;
}

}  // namespace TamblorUpdater::formats
