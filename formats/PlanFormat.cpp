/*
 * Turns an InstallPlan into plan-file JSON and back, driven by the member tables kPlanMembers and
 * kOptionalPlanMembers. Each optional member's variant kind (seconds, flag or path) selects,
 * through std::visit, how it is checked, written and read, and a member pointer in the kind
 * reaches the plan's field. Encoding writes formatVersion first, raised to the lowest version that
 * carries the set members, then the required strings, then the set optional members. Decoding
 * reads the version before anything else, so a newer plan is refused before its members are
 * interpreted, then checks each present optional member against that version.
 */
#include "formats/PlanFormat.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "formats/FormatError.h"
#include "formats/JsonObject.h"

namespace TamblorUpdater::formats {

namespace {

std::string quoted(std::string_view name) { return "member \"" + std::string(name) + "\""; }

// 600 rather than 600.000000.
std::string secondsText(double seconds) {
  // Whole values go through a long so the JSON has no fraction: 604800.0 is written as 604800,
  // while 0.5 stays 0.5.
  return nlohmann::json(seconds == std::floor(seconds) ? nlohmann::json(static_cast<long>(seconds))
                                                       : nlohmann::json(seconds))
      .dump();
}

// The maximum comes from the member's row (600 for confirmationTimeout, 604800 for
// parentExitTimeout); 0 and negative values fail as well.
void requireSeconds(std::string_view name, const SecondsValue& kind, double seconds) {
  // Written so that NaN fails too.
  if (!(seconds > 0 && seconds <= kind.maximum)) {
    throw FormatError(quoted(name) + " must be a number of seconds above 0 and at most " +
                      secondsText(kind.maximum));
  }
}

// Whether the member is set in the plan.
bool isSet(const OptionalPlanMember& member, const InstallPlan& plan) {
  // Every kind holds a pointer to an optional field, so "set" means has_value whatever the kind.
  return std::visit([&](const auto& kind) { return (plan.*kind.field).has_value(); }, member.value);
}

// Called only for members isSet reports as set, which is why the lambda can dereference the
// optional without checking it.
void encodeMember(const OptionalPlanMember& member, const InstallPlan& plan,
                  nlohmann::ordered_json& document) {
  const std::string name(member.name);
  std::visit(
      [&](const auto& kind) {
        const auto& value = plan.*kind.field;
        if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, SecondsValue>) {
          requireSeconds(member.name, kind, *value);
        }
        // UTF-8 is checked before emptiness, so a path that is neither is reported as not UTF-8;
        // flags need no check.
        if constexpr (std::is_same_v<std::decay_t<decltype(kind)>, PathValue>) {
          requireUtf8(member.name, *value);
          if (value->empty()) throw FormatError(quoted(member.name) + " must not be empty");
        }
        document[name] = *value;
      },
      member.value);
}

void decodeMember(const OptionalPlanMember& member, const nlohmann::json& value,
                  InstallPlan& plan) {
  std::visit(
      [&](const auto& kind) {
        using Kind = std::decay_t<decltype(kind)>;
        // A seconds member that parseJsonObject turned to 0 because it overflowed a double fails
        // here as not above 0.
        if constexpr (std::is_same_v<Kind, SecondsValue>) {
          if (!value.is_number()) {
            throw FormatError(quoted(member.name) + " must be a number, found " +
                              jsonTypeName(value));
          }
          const double seconds = value.get<double>();
          requireSeconds(member.name, kind, seconds);
          plan.*kind.field = seconds;
        } else if constexpr (std::is_same_v<Kind, PathValue>) {
          if (!value.is_string() || value.get<std::string>().empty()) {
            throw FormatError(quoted(member.name) + " must be a non-empty string, found " +
                              jsonTypeName(value));
          }
          plan.*kind.field = value.get<std::string>();
        } else {
          if (!value.is_boolean()) {
            throw FormatError(quoted(member.name) + " must be true or false, found " +
                              jsonTypeName(value));
          }
          plan.*kind.field = value.get<bool>();
        }
      },
      member.value);
}

// The plan's format version; a plan without one is of the first.
int formatVersionOf(const nlohmann::json& document) {
  const auto found = document.find(kFormatVersionMember);
  if (found == document.end()) return kFirstPlanFormatVersion;
  if (!found->is_number()) {
    throw FormatError(quoted(kFormatVersionMember) + " must be a number, found " +
                      jsonTypeName(*found));
  }
  const double version = found->get<double>();
  // Accepts 2.0 as 2 but refuses 1.5, 0 and negative numbers; the negated comparison also refuses
  // NaN.
  if (!(version >= kFirstPlanFormatVersion) || version != std::floor(version)) {
    throw FormatError(quoted(kFormatVersionMember) + " must be a whole number from 1, found " +
                      found->dump());
  }
  // Runs before any member is read, since decodeInstallPlan calls this first.
  if (version > kPlanFormatVersion) {
    throw FormatError("the plan's format version " + found->dump() +
                      " is newer than this updater reads (up to " +
                      std::to_string(kPlanFormatVersion) + ")");
  }
  return static_cast<int>(version);
}

// Nothing confirms the start of an application that is not started.
void requireConsistent(const InstallPlan& plan) {
  // Comparing the optional with false holds only when relaunch is set and false; an unset relaunch
  // counts as relaunched.
  if (plan.relaunch == false && plan.confirmationTimeout) {
    throw FormatError(
        "member \"confirmationTimeout\" needs the application relaunched, but \"relaunch\" is "
        "false");
  }
}

}  // namespace

// Example: a plan with only confirmationTimeout set needs 1, one with relaunch set needs 2, one
// with deltaPath set needs 3.
int planFormatVersion(const InstallPlan& plan) {
  int version = kFirstPlanFormatVersion;
  for (const OptionalPlanMember& member : kOptionalPlanMembers) {
    if (isSet(member, plan) && member.sinceVersion > version) version = member.sinceVersion;
  }
  return version;
}

std::string encodeInstallPlan(const InstallPlan& plan) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  // std::max keeps a higher declared version, so a decoded version-2 plan that uses no version-2
  // member is written back as 2, yet the version is never lower than its members need.
  document[std::string(kFormatVersionMember)] =
      std::max(plan.formatVersion, planFormatVersion(plan));
  for (const PlanMember& member : kPlanMembers) {
    // Checked here so the failure names the member, rather than surfacing later from dump.
    requireUtf8(member.name, plan.*member.field);
    document[std::string(member.name)] = plan.*member.field;
  }
  for (const OptionalPlanMember& member : kOptionalPlanMembers) {
    if (isSet(member, plan)) encodeMember(member, plan, document);
  }
  // Runs after the members are written, so a UTF-8 or range failure is reported before an
  // inconsistency.
  requireConsistent(plan);
  return document.dump();
}

InstallPlan decodeInstallPlan(std::string_view bytes) {
  const nlohmann::json document = parseJsonObject(bytes);
  const int version = formatVersionOf(document);
  InstallPlan plan;
  // Kept in the plan so that encoding it again preserves the declared version.
  plan.formatVersion = version;
  for (const PlanMember& member : kPlanMembers) {
    plan.*member.field = stringMember(document, member.name);
  }
  for (const OptionalPlanMember& member : kOptionalPlanMembers) {
    const auto found = document.find(member.name);
    if (found == document.end()) continue;
    // A member newer than the declared version is refused, not ignored: deltaPath (since 3) in a
    // plan declaring 2 fails.
    if (member.sinceVersion > version) {
      throw FormatError(quoted(member.name) + " needs format version " +
                        std::to_string(member.sinceVersion) + " or later, the plan has " +
                        std::to_string(version));
    }
    decodeMember(member, *found, plan);
  }
  requireConsistent(plan);
  return plan;
}

}  // namespace TamblorUpdater::formats
