#include "formats/JsonObject.h"

#include <stdexcept>

#include "formats/FormatError.h"

namespace TamblorUpdater::formats {

namespace {

// Deeper JSON is refused before it can exhaust the stack or the heap.
constexpr int kMaxNesting = 64;

// The library's texts begin with a bracketed identifier that means nothing to a user.
std::string withoutExceptionTag(std::string_view text) {
  if (text.starts_with('[')) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

}  // namespace

nlohmann::json parseJsonObject(std::string_view bytes) {
  nlohmann::json document;
  try {
    document =
        nlohmann::json::parse(bytes.begin(), bytes.end(),
                              [](int depth, nlohmann::json::parse_event_t, const nlohmann::json&) {
                                if (depth > kMaxNesting)
                                  throw std::length_error("JSON is nested too deeply");
                                return true;
                              });
  } catch (const nlohmann::json::exception& failure) {
    throw FormatError(withoutExceptionTag(failure.what()));
  } catch (const std::length_error& failure) {
    throw FormatError(failure.what());
  }
  if (!document.is_object()) {
    throw FormatError("expected a JSON object, found " + jsonTypeName(document));
  }
  return document;
}

std::string jsonTypeName(const nlohmann::json& value) {
  return value.is_null() ? "null" : value.type_name();
}

void requireUtf8(std::string_view member, const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
  } catch (const nlohmann::json::type_error&) {
    throw FormatError("member \"" + std::string(member) + "\" is not UTF-8 text");
  }
}

std::string stringMember(const nlohmann::json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end()) throw FormatError("member \"" + std::string(name) + "\" is missing");
  if (!found->is_string()) {
    throw FormatError("member \"" + std::string(name) + "\" must be a string, found " +
                      jsonTypeName(*found));
  }
  return found->get<std::string>();
}

}  // namespace TamblorUpdater::formats
