#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

// The JSON reading and writing shared by the record formats. Internal to formats/.
namespace TamblorUpdater::formats {

// Parses one JSON text whose top level must be an object. Numbers beyond a double's
// range are read as 0, so that a member nobody reads cannot refuse the document. Raises
// FormatError with the parser's reason, without the library's bracketed tag, or when
// nesting is deeper than any record needs.
nlohmann::json parseJsonObject(std::string_view bytes);

// The value's JSON type as a reader would name it ("null", "number", "array", ...).
std::string jsonTypeName(const nlohmann::json& value);

// Raises FormatError naming the member when the text is not UTF-8, which JSON cannot
// carry.
void requireUtf8(std::string_view member, const std::string& text);

// The string member, or FormatError naming the member when it is missing or not text.
std::string stringMember(const nlohmann::json& object, std::string_view name);

}  // namespace TamblorUpdater::formats
