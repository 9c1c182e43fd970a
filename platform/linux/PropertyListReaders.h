#pragma once

#include <string>
#include <string_view>

#include "platform/PropertyList.h"

// The two forms of property list, each read by its own reader behind parsePropertyList.
namespace TamblorUpdater::platform::propertylist {

// Deep enough for any real document, shallow enough that recursion over the result is
// safe.
inline constexpr int kMaxNesting = 512;

[[noreturn]] void refuse(const std::string& reason);

// "bplist00": bounded in the values and text that shared references can expand to.
PropertyListValue readBinary(std::string_view bytes);

// XML 1.0 in any encoding the declaration or a byte-order mark names.
PropertyListValue readXml(std::string_view bytes);

}  // namespace TamblorUpdater::platform::propertylist
