#pragma once

#include <string_view>

namespace sample {

// Orders versions the way people read them: "2.10" after "2.9", "2.0.1" after "2.0".
// Dot-separated parts are compared as numbers when both are digits, as text otherwise;
// a missing part counts as 0. Negative, zero or positive.
int compareVersions(std::string_view left, std::string_view right);

}  // namespace sample
