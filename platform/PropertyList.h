#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "formats/BundleLayout.h"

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

// The most bytes a property list may have; the parser refuses more. An installed
// application's Info.plist is read up to here: apps with many document types have large
// ones.
inline constexpr std::size_t kMaxPropertyListSize = std::size_t{8} << 20;

// The Info.plist of every bundle met while searching an image is read, decoys included,
// up to this many bytes: the bound keeps the search's cost in seconds.
inline constexpr std::size_t kMaxInfoPlistSizeInImage = std::size_t{4} << 20;

// Where a bundle keeps its Info.plist.
using formats::kInfoPlistPath;

// Parses an XML or binary property list. Raises PlatformError when the bytes are not a
// property list or exceed the parser's bounds on size and nesting.
PropertyListValue parsePropertyList(std::string_view bytes);

}  // namespace TamblorUpdater::platform
