#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace TamblorUpdater::platform {

// A decoded property list, as far as the updater reads one: dictionaries, arrays and
// text. Numbers, booleans, dates and data are kept only as Other, so that they never
// count as text.
struct PropertyListValue {
  struct Other {};
  using Array = std::vector<PropertyListValue>;
  using Dictionary = std::vector<std::pair<std::string, PropertyListValue>>;

  std::variant<Other, std::string, Array, Dictionary> value;

  const std::string* string() const { return std::get_if<std::string>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }

  // The value of a dictionary's key; none for a missing key or a value that is not a
  // dictionary.
  const PropertyListValue* find(std::string_view key) const;
};

// Parses an XML or binary property list. Raises PlatformError when the bytes are not a
// property list or exceed the parser's bounds on size and nesting.
PropertyListValue parsePropertyList(std::string_view bytes);

}  // namespace TamblorUpdater::platform
