/*
 * Writes and reads the status file: succeeded, message and version always, outcome only when it is
 * not empty.
 */
#include "formats/StatusFormat.h"

#include <nlohmann/json.hpp>

#include "formats/FormatError.h"
#include "formats/JsonObject.h"

namespace TamblorUpdater::formats {

std::string encodeInstallStatus(const InstallStatus& status) {
  nlohmann::ordered_json document;
  document[std::string(kStatusSucceeded)] = status.succeeded;
  document[std::string(kStatusMessage)] = status.message;
  document[std::string(kStatusVersion)] = status.version;
  if (!status.outcome.empty()) document[std::string(kStatusOutcome)] = status.outcome;
  // The replace handler writes non-UTF-8 text with U+FFFD instead of throwing, so a status can
  // always be written, unlike a plan or release record.
  return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

InstallStatus decodeInstallStatus(std::string_view bytes) {
  const nlohmann::json document = parseJsonObject(bytes);
  const auto succeeded = document.find(kStatusSucceeded);
  if (succeeded == document.end()) {
    throw FormatError("member \"" + std::string(kStatusSucceeded) + "\" is missing");
  }
  // A boolean is required: a status holding 1 or "true" for succeeded is refused.
  if (!succeeded->is_boolean()) {
    throw FormatError("member \"" + std::string(kStatusSucceeded) + "\" must be a boolean, found " +
                      jsonTypeName(*succeeded));
  }
  // An absent outcome decodes as the empty string, the same value that makes encodeInstallStatus
  // leave it out, so encoding and decoding agree.
  return InstallStatus{
      .succeeded = succeeded->get<bool>(),
      .message = stringMember(document, kStatusMessage),
      .version = stringMember(document, kStatusVersion),
      .outcome = document.contains(kStatusOutcome) ? stringMember(document, kStatusOutcome)
                                                   : std::string(),
  };
}

}  // namespace TamblorUpdater::formats
