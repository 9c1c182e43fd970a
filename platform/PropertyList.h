#pragma once

#include <cstddef>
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
  struct Entry;  // a key and its value, read like a std::pair
  using Array = std::vector<PropertyListValue>;
  using Dictionary = std::vector<Entry>;

  std::variant<Other, std::string, Array, Dictionary> value;

  const std::string* string() const;
  const Array* array() const;
  const Dictionary* dictionary() const;

  // The value of a dictionary's key; none for a missing key or a value that is not a
  // dictionary.
  const PropertyListValue* find(std::string_view key) const;
};

// Not a std::pair: with clang, libstdc++'s C++20 pair cannot hold the type it is part of.
struct PropertyListValue::Entry {
  template <typename Key, typename Value>
  Entry(Key&& key, Value&& entryValue)
      : first(std::forward<Key>(key)), second(std::forward<Value>(entryValue)) {}

  std::string first;
  PropertyListValue second;
};

inline const std::string* PropertyListValue::string() const {
  return std::get_if<std::string>(&value);
}
inline const PropertyListValue::Array* PropertyListValue::array() const {
  return std::get_if<Array>(&value);
}
inline const PropertyListValue::Dictionary* PropertyListValue::dictionary() const {
  return std::get_if<Dictionary>(&value);
}

// Info.plist files are read with at most this many bytes: real ones hold a few KiB, and
// every candidate bundle in an image is read, so the bound also bounds the search.
inline constexpr std::size_t kMaxInfoPlistSize = std::size_t{1} << 20;
// Where a bundle keeps its Info.plist.
inline constexpr std::string_view kInfoPlistPath = "Contents/Info.plist";

// Parses an XML or binary property list. Raises PlatformError when the bytes are not a
// property list or exceed the parser's bounds on size and nesting.
PropertyListValue parsePropertyList(std::string_view bytes);

}  // namespace TamblorUpdater::platform
