/*
 * Writes and reads a release record by walking kReleaseMembers in both directions, so names and
 * order come from one table; each member is a required string.
 */
#include "formats/ReleaseRecord.h"

#include <nlohmann/json.hpp>

#include "formats/JsonObject.h"

namespace TamblorUpdater::formats {

std::string encodeReleaseRecord(const ReleaseRecord& record) {
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (const ReleaseMember& member : kReleaseMembers) {
    requireUtf8(member.name, record.*member.field);
    document[std::string(member.name)] = record.*member.field;
  }
  // Two-space indentation and a final line break, unlike the compact plan and status files.
  return document.dump(2) + "\n";
}

ReleaseRecord decodeReleaseRecord(std::string_view bytes) {
  const nlohmann::json document = parseJsonObject(bytes);
  ReleaseRecord record;
  for (const ReleaseMember& member : kReleaseMembers) {
    record.*member.field = stringMember(document, member.name);
  }
  return record;
}

}  // namespace TamblorUpdater::formats
