// Info.plist files and tool reports, XML or binary. Any bytes parse or raise a
// PlatformError, within the parser's bounds on time and memory; the tree that comes out
// is walked whole and read the way bundle metadata is read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/PlatformError.h"
#include "platform/PropertyList.h"

namespace {

using TamblorUpdater::platform::PropertyListValue;

std::size_t walk(const PropertyListValue& value) {
  std::size_t seen = 1;
  if (const std::string* text = value.string()) seen += text->size();
  if (const PropertyListValue::Array* array = value.array())
    for (const PropertyListValue& element : *array) seen += walk(element);
  if (const PropertyListValue::Dictionary* dictionary = value.dictionary()) {
    for (const auto& [key, element] : *dictionary) seen += key.size() + walk(element);
  }
  return seen;
}

const std::string* textEntry(const PropertyListValue& root, std::string_view key) {
  const PropertyListValue* value = root.find(key);
  return value == nullptr ? nullptr : value->string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const PropertyListValue root = TamblorUpdater::platform::parsePropertyList(bytes);
    volatile std::size_t seen = walk(root);
    (void)seen;
    for (const std::string_view key :
         {"CFBundleIdentifier", "CFBundleShortVersionString", "CFBundleVersion"}) {
      if (const std::string* text = textEntry(root, key)) {
        volatile std::size_t length = text->size();
        (void)length;
      }
    }
  } catch (const TamblorUpdater::PlatformError&) {
  }
  return 0;
}
