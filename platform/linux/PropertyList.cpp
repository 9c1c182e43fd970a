/*
 * Turns raw property-list bytes into a PropertyListValue. Input over kMaxPropertyListSize is
 * refused first, then the leading magic picks the binary or XML reader. refuse gives every reader
 * failure the same PlatformError prefix.
 */
#include "platform/PropertyList.h"

#include <cstddef>
#include <string>

#include "platform/PlatformError.h"
#include "platform/linux/PropertyListReaders.h"

namespace TamblorUpdater::platform {

namespace propertylist {

void refuse(const std::string& reason) {
  throw PlatformError("Cannot parse property list: " + reason);
}

}  // namespace propertylist

const PropertyListValue* PropertyListValue::find(std::string_view key) const {
  const Dictionary* entries = dictionary();
  if (entries == nullptr) return nullptr;
  // Linear scan that returns the first entry whose name matches.
  for (const auto& [name, entry] : *entries)
    if (name == key) return &entry;
  return nullptr;
}

PropertyListValue parsePropertyList(std::string_view bytes) {
  if (bytes.size() > kMaxPropertyListSize)
    propertylist::refuse("larger than " + std::to_string(kMaxPropertyListSize) + " bytes");
  // Only the eight-byte "bplist00" magic selects the binary reader, so anything else, even empty
  // input, goes to the XML reader.
  if (bytes.starts_with("bplist00")) return propertylist::readBinary(bytes);
  return propertylist::readXml(bytes);
}

}  // namespace TamblorUpdater::platform
