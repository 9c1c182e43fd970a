#include "formats/JsonObject.h"

#include <cmath>
#include <cstdlib>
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
// member holds it. Such numbers are read as 0, which no number member that a record
// reads accepts; the rest of the text is unchanged.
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

}  // namespace

nlohmann::json parseJsonObject(std::string_view bytes) {
  nlohmann::json document;
  try {
    const std::string text = withNumbersInRange(bytes);
    document =
        nlohmann::json::parse(text.begin(), text.end(),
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
